// The editor's message boxes, replaceable for tests: every page and dialog of the editor asks
// and informs through them.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// ask: a Yes/No question, No by default (true for Yes); inform: a box with the given icon and an
// OK button.
struct EditorPrompts {
    bool (*ask)(QWidget* parent, const QString& text);
    void (*inform)(QWidget* parent, const QString& text, QMessageBox::Icon icon);
};
EditorPrompts& editorPrompts();
