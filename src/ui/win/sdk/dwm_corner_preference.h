#pragma once
// The window-corner attribute of the desktop window manager (Windows 11);
// MinGW-w64's dwmapi.h stops before it. Values as dwmapi.h of the Windows
// SDK 10.0.22000 and later defines them. Earlier systems refuse the
// attribute, which only leaves the corners square.

#include <windows.h>

namespace krel::win {

inline constexpr DWORD kDwmwaWindowCornerPreference = 33; // DWMWA_WINDOW_CORNER_PREFERENCE
inline constexpr DWORD kDwmwcpRound = 2;                  // DWMWCP_ROUND

} // namespace krel::win
