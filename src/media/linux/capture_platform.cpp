// Picks the capture on Linux: on a Wayland desktop the screen comes through
// the screen-cast portal (X11 grabs see only Xwayland's windows there);
// windows are X11 windows (Xwayland's on Wayland) and are grabbed directly.

#include "core/linux/wayland_desktop.h"
#include "media/capture.h"
#include "media/linux/capture_backends.h"

namespace krel::platform {

std::vector<MonitorInfo> listMonitors() {
    return listX11Monitors();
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
    return openX11WindowCapture(window, cursor, sink, description);
}

} // namespace krel::platform
