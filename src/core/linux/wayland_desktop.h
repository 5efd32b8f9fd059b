#pragma once
// Whether the program runs on a Wayland desktop. There, X11 (Xwayland) sees
// only the windows of X11 programs: the screen, native windows and global
// keys belong to the compositor and come through its portals.

#include <cstdlib>
#include <cstring>

namespace krel::platform {

inline bool waylandDesktop() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (display && *display) || (type && std::strcmp(type, "wayland") == 0);
}

} // namespace krel::platform
