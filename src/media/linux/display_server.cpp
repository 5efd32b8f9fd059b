#include "media/linux/display_server.h"

#include "config/log.h"

#include <atomic>

namespace krel::platform {

void noteDisplayServer(DisplayServer server) {
    // -1: nothing logged yet.
    static std::atomic<int> logged{-1};
    if (logged.exchange(static_cast<int>(server)) == static_cast<int>(server)) return;
    logLine(server == DisplayServer::X11 ? "Fenster: X11" : "Fenster: Wayland ohne Xwayland – nur Bildschirmaufnahme");
}

} // namespace krel::platform
