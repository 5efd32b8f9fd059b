// Monitors through EnumDisplayMonitors / GetMonitorInfoW, window titles and
// process image names through user32 and QueryFullProcessImageNameW.

#include "media/win/desktop.h"

#include "config/win/unique_handle.h"
#include "config/win/wide_text.h"

#include <cwchar>

namespace krel::platform {
namespace {

BOOL CALLBACK collectMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    auto* monitors = reinterpret_cast<std::vector<MonitorInfo>*>(data);
    try {
        MonitorInfo m = describeMonitor(monitor);
        if (m.width == 0 || m.height == 0) return TRUE;
        m.index = static_cast<uint32_t>(monitors->size());
        monitors->push_back(std::move(m));
    } catch (...) {
        return FALSE; // out of memory: the list ends here
    }
    return TRUE;
}

} // namespace

MonitorInfo describeMonitor(HMONITOR monitor) {
    MonitorInfo m;
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    if (!monitor || !GetMonitorInfoW(monitor, &info)) return m;
    m.name = utf8FromWide(std::wstring_view(info.szDevice, wcsnlen(info.szDevice, std::size(info.szDevice))));
    m.x = info.rcMonitor.left;
    m.y = info.rcMonitor.top;
    m.width = static_cast<uint32_t>(
        info.rcMonitor.right > info.rcMonitor.left ? info.rcMonitor.right - info.rcMonitor.left : 0);
    m.height = static_cast<uint32_t>(
        info.rcMonitor.bottom > info.rcMonitor.top ? info.rcMonitor.bottom - info.rcMonitor.top : 0);
    m.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    return m;
}

std::vector<MonitorInfo> listMonitors() {
    std::vector<MonitorInfo> monitors;
    EnumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&monitors));
    return monitors;
}

HMONITOR monitorHandle(const MonitorInfo& monitor) {
    struct Search {
        const MonitorInfo* wanted;
        HMONITOR found = nullptr;
    } search{&monitor};
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR handle, HDC, LPRECT, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            try {
                if (describeMonitor(handle).name != s->wanted->name) return TRUE;
            } catch (...) {
                return TRUE;
            }
            s->found = handle;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found) return search.found;
    const POINT centre{monitor.x + static_cast<LONG>(monitor.width / 2),
                       monitor.y + static_cast<LONG>(monitor.height / 2)};
    return MonitorFromPoint(centre, MONITOR_DEFAULTTONEAREST);
}

std::optional<MonitorInfo> listedMonitor(HMONITOR monitor) {
    const std::string name = describeMonitor(monitor).name;
    if (name.empty()) return std::nullopt;
    for (const MonitorInfo& m : listMonitors())
        if (m.name == name) return m;
    return std::nullopt;
}

std::string windowTitle(HWND window) {
    wchar_t title[256] = {};
    const int length = GetWindowTextW(window, title, static_cast<int>(std::size(title)));
    return utf8FromWide(std::wstring_view(title, length > 0 ? static_cast<size_t>(length) : 0));
}

std::string windowProcessName(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == 0) return {};
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    wchar_t path[260] = {};
    DWORD size = static_cast<DWORD>(std::size(path));
    if (!QueryFullProcessImageNameW(process.get(), 0, path, &size)) return {};
    std::wstring_view full(path, size);
    if (const size_t slash = full.find_last_of(L'\\'); slash != std::wstring_view::npos)
        full.remove_prefix(slash + 1);
    return utf8FromWide(full);
}

} // namespace krel::platform
