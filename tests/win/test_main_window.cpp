#include "test_main_window.h"

#include "ui/win/main_window_handle.h"

#include <stdexcept>

namespace krel {
namespace {

HWND gWindow = nullptr;
std::function<bool(const std::string&)> gCopyData;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!gCopyData || !data) return FALSE;
        const std::string text(static_cast<const char*>(data->lpData), data->cbData);
        return gCopyData(text) ? TRUE : FALSE;
    }
    if (message == WM_DESTROY) {
        gWindow = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

namespace win {

HWND mainWindowHandle() { return gWindow; }

void setCopyDataHandler(std::function<bool(const std::string& text)> handler) { gCopyData = std::move(handler); }

void setMessageHandler(const char*, MessageHandler) {}

} // namespace win

namespace test {

HWND createMainWindow(const std::wstring& className) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = className.c_str();
    if (!RegisterClassW(&windowClass)) throw std::runtime_error("RegisterClassW failed");
    gWindow = CreateWindowExW(0, className.c_str(), L"KREL Play", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              windowClass.hInstance, nullptr);
    if (!gWindow) throw std::runtime_error("CreateWindowExW failed");
    return gWindow;
}

} // namespace test
} // namespace krel
