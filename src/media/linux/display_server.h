#pragma once
// Which display server answers for the desktop's monitors and windows: the
// X server where one is reachable (also Xwayland on a Wayland desktop),
// else the Wayland compositor itself on a Wayland desktop without
// Xwayland, where only the screen can be recorded (through the screen-cast
// portal) and no window is known.

namespace krel::platform {

enum class DisplayServer { X11, Wayland };

// Tries an X display each time (a test connection, closed at once), so a
// desktop whose Xwayland starts later is taken as it is then. Logs the
// answer the first time and whenever it changes. Throws a German
// std::runtime_error when there is neither an X display nor a Wayland
// desktop.
DisplayServer displayServer();

// The error of a window capture on a Wayland desktop without Xwayland.
inline constexpr const char* kWindowCaptureNeedsX11 =
    "Fensteraufnahme braucht X11 (Xwayland), das auf diesem Wayland-Desktop fehlt – "
    "Monitor- und Spielmodus nehmen den Bildschirm auf";

} // namespace krel::platform
