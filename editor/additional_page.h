// The editor's third page: server, display switches, number of groups, log directory. Every
// change goes straight into EditorSettings.
#pragma once

#include <QWidget>

class QCheckBox;
class QLineEdit;
class QSpinBox;

class AdditionalPage : public QWidget {
  public:
    explicit AdditionalPage(QWidget* parent = nullptr);
    // Fills the controls; the modes are turned to capitals on the way.
    void initialise();

    QLineEdit* server() const { return server_; }
    QCheckBox* detailed() const { return detailed_; }
    QCheckBox* shown() const { return shown_; }
    QSpinBox* groups() const { return groups_; }
    QLineEdit* logDirectory() const { return log_; }

  private:
    QLineEdit* server_;
    QCheckBox* detailed_;
    QCheckBox* shown_;
    QSpinBox* groups_;
    QLineEdit* log_;
};
