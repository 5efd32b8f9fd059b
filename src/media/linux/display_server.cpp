#include "media/linux/display_server.h"

#include "config/log.h"
#include "core/linux/wayland_desktop.h"
#include "media/linux/x11_support.h"

#include <atomic>
#include <stdexcept>

namespace krel::platform {

namespace {

void noteChoice(DisplayServer server) {
    // -1: nothing logged yet.
    static std::atomic<int> logged{-1};
    if (logged.exchange(static_cast<int>(server)) == static_cast<int>(server)) return;
    logLine(server == DisplayServer::X11 ? "Fenster: X11" : "Fenster: Wayland ohne Xwayland – nur Bildschirmaufnahme");
}

} // namespace

DisplayServer displayServer() {
    DisplayServer server = DisplayServer::X11;
    try {
        openDisplayConnection(nullptr);
    } catch (const std::runtime_error&) {
        if (!waylandDesktop())
            throw std::runtime_error(
                "Keine grafische Sitzung: weder ein X-Server (DISPLAY) noch ein Wayland-Desktop (WAYLAND_DISPLAY)");
        server = DisplayServer::Wayland;
    }
    noteChoice(server);
    return server;
}

} // namespace krel::platform
