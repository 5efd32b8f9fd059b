// On Windows the session's end, a log-off and the installer's request to
// close all arrive as messages to the main window (WM_QUERYENDSESSION,
// WM_ENDSESSION, WM_CLOSE), which the main loop handles; Media Foundation
// writes nothing to a console.
#include "app/desktop_platform.h"

namespace krel {

void quietMediaLibraryLogs() {}

void watchForOrderlyEnd(std::function<void()>, std::function<void()>) {}

const char* noDesktopMessage() {
    return "KREL Play kann nicht starten: Hauptfenster konnte nicht erstellt werden";
}

} // namespace krel
