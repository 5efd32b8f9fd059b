// Picks the window system of the Linux desktop: X11 wherever an X display
// opens (an X11 desktop, or Xwayland on a Wayland desktop), else the
// compositor's own view on a Wayland desktop without Xwayland.

#include "core/linux/window_systems.h"

#include "media/linux/display_server.h"

#include <algorithm>
#include <limits>

namespace krel {

std::unique_ptr<WindowSystem> createWindowSystem() {
    return platform::onDisplayServer(linux_ws::createX11WindowSystem, linux_ws::createWaylandWindowSystem);
}

namespace linux_ws {

MonitorInfo primaryOf(const std::vector<MonitorInfo>& monitors) {
    if (monitors.empty()) return {};
    const auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
    return primary != monitors.end() ? *primary : monitors.front();
}

MonitorInfo nearestOf(const std::vector<MonitorInfo>& monitors, const ScreenRect& rect) {
    if (monitors.empty()) return {};
    // Most overlap first; without any overlap, the shortest distance.
    const MonitorInfo* best = nullptr;
    int64_t bestOverlap = 0;
    for (const auto& m : monitors) {
        const int64_t w = std::min<int64_t>(rect.right, m.x + int64_t{m.width}) - std::max<int64_t>(rect.left, m.x);
        const int64_t h = std::min<int64_t>(rect.bottom, m.y + int64_t{m.height}) - std::max<int64_t>(rect.top, m.y);
        if (w > 0 && h > 0 && w * h > bestOverlap) {
            bestOverlap = w * h;
            best = &m;
        }
    }
    if (best) return *best;
    int64_t bestDistance = std::numeric_limits<int64_t>::max();
    for (const auto& m : monitors) {
        const int64_t dx = std::max<int64_t>({0, m.x - int64_t{rect.right}, int64_t{rect.left} - (m.x + int64_t{m.width})});
        const int64_t dy = std::max<int64_t>({0, m.y - int64_t{rect.bottom}, int64_t{rect.top} - (m.y + int64_t{m.height})});
        if (dx * dx + dy * dy < bestDistance) {
            bestDistance = dx * dx + dy * dy;
            best = &m;
        }
    }
    return *best;
}

} // namespace linux_ws
} // namespace krel
