// One title-width rule for the dialogs of both window programs.
#pragma once

class QWidget;

// Makes a dialog at least as wide as its title beside a window manager's buttons, so that the
// title is not cut; call it once the title is set.
void widenForTitle(QWidget& window);
