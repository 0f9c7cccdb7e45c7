// The suite's application icon, shared by the service's window and tray and by the editor.
#pragma once

#include <QIcon>

QIcon windowIcon();
