// The window system on a Wayland desktop without Xwayland. The compositor
// shows no program another program's windows, so there are none to list,
// describe or follow: game mode records the screen (seesEveryWindow is
// false) and window mode leaves the choice to the desktop's dialog. Monitors are the
// compositor's outputs, read through a connection of our own.

#include "core/linux/window_systems.h"

#include "media/linux/wayland_outputs.h"

namespace krel::linux_ws {

namespace {

// Nothing to report: the foreground stays unknown.
class NoForegroundWatch final : public WindowSystem::Watch {};

class WaylandWindowSystem final : public WindowSystem {
public:
    std::vector<MonitorInfo> monitors() override { return outputs_.monitors(); }
    MonitorInfo primaryMonitor() override { return primaryOf(monitors()); }
    MonitorInfo monitorNearest(const ScreenRect& rect) override { return nearestOf(monitors(), rect); }

    std::optional<WindowId> foregroundWindow() override { return std::nullopt; }
    std::vector<WindowId> topLevelWindows() override { return {}; }
    WindowState describe(WindowId) override { return {}; }
    std::unique_ptr<Watch> watchForeground(std::function<void(WindowId)>) override {
        return std::make_unique<NoForegroundWatch>();
    }

    bool seesEveryWindow() override { return false; }

private:
    platform::WaylandOutputs outputs_; // connects on construction; locks per call
};

} // namespace

std::unique_ptr<WindowSystem> createWaylandWindowSystem() { return std::make_unique<WaylandWindowSystem>(); }

} // namespace krel::linux_ws
