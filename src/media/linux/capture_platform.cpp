// Picks the capture on Linux: on a Wayland desktop the screen comes through
// the screen-cast portal (X11 grabs see only Xwayland's windows there);
// windows are X11 windows (Xwayland's on Wayland) and are grabbed directly.
// Monitors are the X server's where one is reachable, else the Wayland
// compositor's (display_server.h).

#include "core/linux/wayland_desktop.h"
#include "media/capture.h"
#include "media/linux/capture_backends.h"
#include "media/linux/display_server.h"
#include "media/linux/wayland_outputs.h"

#include <stdexcept>

namespace krel::platform {

std::vector<MonitorInfo> listMonitors() {
    return onDisplayServer([] { return listX11Monitors(); }, [] { return listWaylandMonitors(); });
}

std::unique_ptr<CaptureSource> openMonitorCapture(const MonitorInfo& monitor, bool cursor, CaptureSink& sink) {
    if (waylandDesktop()) return openPortalCapture(ScreenCastKind::Monitor, cursor, sink);
    return openX11MonitorCapture(monitor, cursor, sink);
}

std::unique_ptr<CaptureSource> openPickedWindowCapture(bool cursor, CaptureSink& sink) {
    if (!waylandDesktop()) throw std::runtime_error("Fensterwahl durch den Desktop gibt es nur unter Wayland");
    return openPortalCapture(ScreenCastKind::Window, cursor, sink);
}

std::unique_ptr<CaptureSource> openWindowCapture(WindowId window, bool cursor, CaptureSink& sink,
                                                 WindowDescription& description) {
    return onDisplayServer([&] { return openX11WindowCapture(window, cursor, sink, description); },
                           []() -> std::unique_ptr<CaptureSource> { throw std::runtime_error(kWindowCaptureNeedsX11); });
}

} // namespace krel::platform
