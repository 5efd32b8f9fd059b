#pragma once
// What the Windows capture and window system ask of the desktop: the
// monitors as the capture knows them, and the title and program of a
// top-level window. Stateless; any thread.

#include "media/capture_source.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace krel::platform {

// One monitor as GetMonitorInfoW describes it; `index` is left 0.
MonitorInfo describeMonitor(HMONITOR monitor);
// The handle of a listed monitor (matched by its device name, else the
// monitor nearest to its centre); null when there is no monitor at all.
HMONITOR monitorHandle(const MonitorInfo& monitor);
// The listed monitor behind a handle; none when it is not listed.
std::optional<MonitorInfo> listedMonitor(HMONITOR monitor);

// The window's title (GetWindowTextW, at most 255 characters) as UTF-8.
std::string windowTitle(HWND window);
// The file name of the window's process image (after the last backslash of
// the full path), in the letter case the system reports; empty when the
// process cannot be opened or queried.
std::string windowProcessName(HWND window);

} // namespace krel::platform
