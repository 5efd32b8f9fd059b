// The overlay's platform half on Windows until its web view lands: the
// monitor under the pointer is real; the view itself reports why there is
// none, and the program runs on without an overlay.

#include "ui/overlay_view.h"

#include "config/log.h"

#include <windows.h>

#include <shellscalingapi.h>

#include <fmt/format.h>

#include <string>

namespace krel {

void (*gOverlayViewCreatedHook)(void* nativeWebView) = nullptr;

namespace {

// The installed web view runtime's version, as its updater records it
// (per machine, either registry view, or per user); the result of the
// lookup: S_OK with a version, else the registry's error.
HRESULT findWebViewRuntime(std::wstring& version) {
    static constexpr wchar_t kClientKey[] =
        L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    static constexpr wchar_t kClientKeyWow[] =
        L"Software\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    struct Place {
        HKEY root;
        const wchar_t* key;
    };
    const Place places[] = {{HKEY_LOCAL_MACHINE, kClientKeyWow},
                            {HKEY_LOCAL_MACHINE, kClientKey},
                            {HKEY_CURRENT_USER, kClientKey}};
    LSTATUS status = ERROR_FILE_NOT_FOUND;
    for (const Place& place : places) {
        wchar_t value[64] = {};
        DWORD size = sizeof value;
        status = RegGetValueW(place.root, place.key, L"pv", RRF_RT_REG_SZ, nullptr, value, &size);
        // "0.0.0.0" stays behind after an uninstall.
        if (status == ERROR_SUCCESS && value[0] && std::wstring(value) != L"0.0.0.0") {
            version = value;
            return S_OK;
        }
        if (status == ERROR_SUCCESS) status = ERROR_FILE_NOT_FOUND;
    }
    return HRESULT_FROM_WIN32(status);
}

} // namespace

MonitorArea monitorUnderPointer() {
    POINT pointer{};
    if (!GetCursorPos(&pointer)) pointer = {0, 0}; // no input desktop: the primary monitor
    HMONITOR monitor = MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY);
    MonitorArea area;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!monitor || !GetMonitorInfoW(monitor, &info)) return area;
    area.left = info.rcMonitor.left;
    area.top = info.rcMonitor.top;
    area.right = info.rcMonitor.right;
    area.bottom = info.rcMonitor.bottom;
    UINT dpiX = 0, dpiY = 0;
    if (SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) && dpiX) {
        area.dpi = static_cast<int>(dpiX);
    } else if (HDC screen = GetDC(nullptr)) {
        area.dpi = GetDeviceCaps(screen, LOGPIXELSX);
        ReleaseDC(nullptr, screen);
    }
    return area;
}

std::unique_ptr<OverlayView> createOverlayView(const MonitorArea&, int32_t, OverlayViewEvents) {
    std::wstring version;
    HRESULT hr = findWebViewRuntime(version);
    // With the runtime installed this build still has no view to host it.
    if (SUCCEEDED(hr)) hr = E_NOTIMPL;
    logLine(fmt::format("WebView2 nicht verfügbar (0x{:08X})", static_cast<uint32_t>(hr)));
    return nullptr;
}

} // namespace krel
