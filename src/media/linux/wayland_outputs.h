#pragma once
// The monitors of a Wayland desktop as its compositor announces them: one
// wl_output global per monitor (mode, position, from version 4 its name)
// and, where the compositor offers xdg-output, each monitor's position in
// the desktop's layout and its name. Used where no X display is there to
// ask (a Wayland desktop without Xwayland).
//
// The object keeps a connection of its own, opened on construction. The
// compositor announces outputs coming and going and their changes as
// events; each call of monitors() takes them in with one round trip, so the
// list is always current and costs one exchange with the compositor (well
// under a millisecond on the local socket), not a reconnection. Calls may
// come from any thread; they take turns under the object's lock.

#include "media/capture_source.h"

#include <memory>
#include <mutex>
#include <vector>

namespace krel::platform {

class WaylandOutputs {
public:
    // Throws a German std::runtime_error when no compositor answers.
    WaylandOutputs();
    ~WaylandOutputs();
    WaylandOutputs(const WaylandOutputs&) = delete;
    WaylandOutputs& operator=(const WaylandOutputs&) = delete;

    // Monitors in the order the compositor announced them, the first one
    // primary. Each has its current mode as width and height (turned with
    // the output's rotation), its layout position (xdg-output's logical
    // position, else the output's geometry) and its name (wl_output's,
    // else xdg-output's, else "WL-<n>" with the compositor's number of the
    // output). Empty once the connection broke.
    std::vector<MonitorInfo> monitors();

    struct State; // the connection and the outputs, touched by the listeners

private:
    std::mutex lock_;
    std::unique_ptr<State> state_;
};

// The monitors of the Wayland desktop through a connection of its own.
// Throws like WaylandOutputs().
std::vector<MonitorInfo> listWaylandMonitors();

} // namespace krel::platform
