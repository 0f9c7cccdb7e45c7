#include "editor/editor_prompts.h"

namespace {

// Every question is one that a stray Enter must not answer Yes.
bool askWithBox(QWidget* parent, const QString& text) {
    return QMessageBox::question(parent, QString(), text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}
void informWithBox(QWidget* parent, const QString& text, QMessageBox::Icon icon) {
    QMessageBox box(icon, QString(), text, QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

EditorPrompts& editorPrompts() {
    static EditorPrompts prompts{&askWithBox, &informWithBox};
    return prompts;
}
