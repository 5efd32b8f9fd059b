// Picks the capture for a monitor or a window: Windows.Graphics.Capture
// where it can be activated, GDI grabs where it cannot.

#include "config/log.h"
#include "config/win/wide_text.h"
#include "core/hr_error.h"
#include "media/capture.h"
#include "media/win/capture_backends.h"
#include "media/win/desktop.h"

#include <fmt/format.h>

namespace krel::platform {
namespace {

bool useWgc() {
    std::string reason;
    if (wgcAvailable(&reason)) return true;
    logLine(fmt::format("Aufnahme über GDI: Windows.Graphics.Capture nicht verfügbar ({})", reason));
    return false;
}

} // namespace

std::string systemMessage(HRESULT hr) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring_view message(text ? text : L"", text ? length : 0);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.remove_suffix(1);
    std::string result = message.empty() ? std::string("HRESULT") : utf8FromWide(message);
    if (text) LocalFree(text);
    return result;
}

std::unique_ptr<CaptureSource> openMonitorCapture(const MonitorInfo& monitor, bool cursor,
                                                  CaptureSink& sink) {
    if (useWgc()) {
        const HMONITOR mon = monitorHandle(monitor);
        if (!mon) throw HrError("MonitorFromPoint(centre, MONITOR_DEFAULTTONEAREST)", E_INVALIDARG);
        return openWgcMonitorCapture(mon, cursor, sink);
    }
    return openGdiMonitorCapture(monitor, cursor, sink);
}

std::unique_ptr<CaptureSource> openWindowCapture(WindowId window, bool cursor, CaptureSink& sink,
                                                 WindowDescription& description) {
    const auto hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
    auto source =
        useWgc() ? openWgcWindowCapture(hwnd, cursor, sink) : openGdiWindowCapture(hwnd, cursor, sink);
    description.title = windowTitle(hwnd);
    description.process = windowProcessName(hwnd);
    return source;
}

std::unique_ptr<CaptureSource> openPickedWindowCapture(bool, CaptureSink&) {
    // Every window is in the window list here: the engine never asks.
    throw std::runtime_error("Fensterwahl durch den Desktop gibt es unter Windows nicht");
}

} // namespace krel::platform
