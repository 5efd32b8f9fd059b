#pragma once
// Which display server answers for the desktop's monitors and windows: the
// X server where one is reachable (also Xwayland on a Wayland desktop),
// else the Wayland compositor itself on a Wayland desktop without
// Xwayland, where only the screen can be recorded (through the screen-cast
// portal) and no window is known.

#include "core/linux/wayland_desktop.h"

#include <stdexcept>

namespace krel::platform {

enum class DisplayServer { X11, Wayland };

// No X display opens (openDisplayConnection in x11_support.h).
class NoXDisplay : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Logs which display server answers, the first time and whenever that
// changes.
void noteDisplayServer(DisplayServer server);

inline constexpr const char* kNoGraphicalSession =
    "Keine grafische Sitzung: weder ein X-Server (DISPLAY) noch ein Wayland-Desktop (WAYLAND_DISPLAY)";

// Runs `x11` (which opens its X display itself); where no X display opens,
// runs `wayland` instead on a Wayland desktop, and throws
// kNoGraphicalSession elsewhere. Asking anew each time takes a desktop
// whose Xwayland starts later as it is then, and tries no display twice.
template <class X11, class Wayland>
auto onDisplayServer(X11&& x11, Wayland&& wayland) -> decltype(x11()) {
    try {
        auto result = x11();
        noteDisplayServer(DisplayServer::X11);
        return result;
    } catch (const NoXDisplay&) {
        if (!waylandDesktop()) throw std::runtime_error(kNoGraphicalSession);
    }
    noteDisplayServer(DisplayServer::Wayland);
    return wayland();
}

// The error of a window capture on a Wayland desktop without Xwayland.
inline constexpr const char* kWindowCaptureNeedsX11 =
    "Fensteraufnahme braucht X11 (Xwayland), das auf diesem Wayland-Desktop fehlt – "
    "Monitor- und Spielmodus nehmen den Bildschirm auf";

} // namespace krel::platform
