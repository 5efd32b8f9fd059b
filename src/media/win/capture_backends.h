#pragma once
// The two ways the Windows build captures a monitor or a window:
// Windows.Graphics.Capture (win/wgc_capture.cpp) and, where that service is
// missing (Windows 10 before 1903, Wine), GDI grabs (win/gdi_capture.cpp).
// platform::openMonitorCapture / openWindowCapture pick one.

#include "media/capture_source.h"

#include <windows.h>

#include <memory>
#include <string>

namespace krel::platform {

// True when Windows.Graphics.Capture can be activated in this process
// (checked once); otherwise `reason` tells why not.
bool wgcAvailable(std::string* reason = nullptr);

// Windows.Graphics.Capture. Throw HrError on a failed start.
std::unique_ptr<CaptureSource> openWgcMonitorCapture(HMONITOR monitor, bool cursor, CaptureSink& sink);
std::unique_ptr<CaptureSource> openWgcWindowCapture(HWND window, bool cursor, CaptureSink& sink);

// GDI: BitBlt of the screen / PrintWindow of the window, paced, uploaded
// into textures of the sink's device. Throw HrError on a failed start.
std::unique_ptr<CaptureSource> openGdiMonitorCapture(const MonitorInfo& monitor, bool cursor,
                                                     CaptureSink& sink);
std::unique_ptr<CaptureSource> openGdiWindowCapture(HWND window, bool cursor, CaptureSink& sink);

// The system's message text for a result code (FormatMessageW), UTF-8;
// "HRESULT" when the system has none.
std::string systemMessage(HRESULT hr);

} // namespace krel::platform
