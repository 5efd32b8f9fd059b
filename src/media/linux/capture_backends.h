#pragma once
// The ways pictures are taken on Linux, behind platform::openMonitorCapture
// and its siblings (linux/capture_platform.cpp picks one): X11 grabs
// (x11_capture.cpp) and the screen-cast portal's PipeWire stream on Wayland.

#include "media/capture_source.h"

#include <memory>
#include <vector>

namespace krel::platform {

std::vector<MonitorInfo> listX11Monitors();
std::unique_ptr<CaptureSource> openX11MonitorCapture(const MonitorInfo& monitor, bool cursor, CaptureSink& sink);
std::unique_ptr<CaptureSource> openX11WindowCapture(WindowId window, bool cursor, CaptureSink& sink,
                                                    WindowDescription& description);

// A monitor or a window through the screen-cast portal: asks the user the
// first time, later starts with the restore token stored for that kind.
enum class ScreenCastKind { Monitor, Window };
std::unique_ptr<CaptureSource> openPortalCapture(ScreenCastKind kind, bool cursor, CaptureSink& sink);

} // namespace krel::platform
