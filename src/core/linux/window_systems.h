#pragma once
// The Linux window systems behind createWindowSystem() (window_system.cpp
// picks one), and the monitor rules they share.

#include "core/window_system.h"

#include <memory>
#include <vector>

namespace krel::linux_ws {

// Throws when no X display opens.
std::unique_ptr<WindowSystem> createX11WindowSystem();
// Throws when no Wayland compositor answers.
std::unique_ptr<WindowSystem> createWaylandWindowSystem();

// The monitor marked primary, else the first; empty when there is none.
MonitorInfo primaryOf(const std::vector<MonitorInfo>& monitors);
// The monitor that the rectangle overlaps most, else the nearest one; empty
// when there is none.
MonitorInfo nearestOf(const std::vector<MonitorInfo>& monitors, const ScreenRect& rect);

} // namespace krel::linux_ws
