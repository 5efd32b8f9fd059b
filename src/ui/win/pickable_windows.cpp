// The windows a user can pick for window capture, in the system's
// top-to-bottom order (EnumWindows): visible top-level windows without an
// owner that are no tool windows and carry a title, except the desktop's
// own ("Program Manager") and ours.

#include "ui/desktop_shell.h"

#include "config/win/wide_text.h"

#include <windows.h>

#include <array>
#include <string_view>

namespace krel {
namespace {

constexpr int kTitleChars = 256;

BOOL CALLBACK collect(HWND window, LPARAM param) {
    auto& titles = *reinterpret_cast<std::vector<std::string>*>(param);
    if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr ||
        (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0)
        return TRUE;
    std::array<wchar_t, kTitleChars + 1> buffer{};
    const int length = GetWindowTextW(window, buffer.data(), static_cast<int>(buffer.size()));
    if (length <= 0) return TRUE;
    const std::wstring_view title(buffer.data(), static_cast<size_t>(length));
    if (title == L"Program Manager" || title == L"KREL Play") return TRUE;
    try {
        titles.push_back(utf8FromWide(title));
    } catch (...) {
        return FALSE; // out of memory: what was found so far
    }
    return TRUE;
}

} // namespace

std::vector<std::string> pickableWindowTitles() {
    std::vector<std::string> titles;
    EnumWindows(collect, reinterpret_cast<LPARAM>(&titles));
    return titles;
}

} // namespace krel
