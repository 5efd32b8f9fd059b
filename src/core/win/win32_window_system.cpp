// The window system on Windows: monitors through EnumDisplayMonitors, the
// foreground window, the z-order (EnumWindows, topmost first) and window
// states through user32, process image names through
// QueryFullProcessImageNameW, and foreground changes through an
// EVENT_SYSTEM_FOREGROUND hook on a thread of the watcher's own, backed by a
// poll of GetForegroundWindow for systems that never raise that event
// (Wine).

#include "core/window_system.h"

#include "config/log.h"
#include "config/win/wide_text.h"
#include "core/thread_name.h"
#include "media/win/desktop.h"

#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <future>
#include <thread>

namespace krel {
namespace {

HWND toHwnd(WindowId window) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
}
WindowId toId(HWND window) {
    return static_cast<WindowId>(reinterpret_cast<uintptr_t>(window));
}

bool ownWindow(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid == GetCurrentProcessId();
}

// The shell's desktop background and task bars.
bool isShellWindow(std::wstring_view className) {
    return className == L"Progman" || className == L"WorkerW" || className == L"Shell_TrayWnd" ||
           className == L"Shell_SecondaryTrayWnd";
}

constexpr UINT kPollMs = 250;

class Win32ForegroundWatch final : public WindowSystem::Watch {
public:
    explicit Win32ForegroundWatch(std::function<void(WindowId)> onChange) : onChange_(std::move(onChange)) {
        std::promise<DWORD> started;
        auto threadId = started.get_future();
        thread_ = std::thread([this, promise = std::move(started)]() mutable { run(promise); });
        threadId_ = threadId.get();
    }

    ~Win32ForegroundWatch() override {
        if (!thread_.joinable()) return;
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }

private:
    static thread_local Win32ForegroundWatch* current_;

    void run(std::promise<DWORD>& started) {
        nameThisThread("krel-fg-watch");
        // The thread's message queue exists before the owner may post to it.
        MSG msg{};
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        current_ = this;
        const HWINEVENTHOOK hook = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                                                   &Win32ForegroundWatch::onEvent, 0, 0,
                                                   WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
        const UINT_PTR timer = SetTimer(nullptr, 0, kPollMs, nullptr);
        last_ = GetForegroundWindow();
        started.set_value(GetCurrentThreadId());
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == timer) {
                changed(GetForegroundWindow());
                continue;
            }
            DispatchMessageW(&msg);
        }
        if (timer) KillTimer(nullptr, timer);
        if (hook) UnhookWinEvent(hook);
        current_ = nullptr;
    }

    static void CALLBACK onEvent(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD,
                                 DWORD) {
        if (event != EVENT_SYSTEM_FOREGROUND || object != OBJID_WINDOW || child != CHILDID_SELF) return;
        if (current_) current_->changed(window);
    }

    // Reports each new foreground window once, whether the hook or the poll
    // saw it first; never the program's own windows, never "no window".
    void changed(HWND window) {
        if (window == last_) return;
        last_ = window;
        if (!window || ownWindow(window)) return;
        try {
            onChange_(toId(window));
        } catch (const std::exception& e) {
            logLine(fmt::format("Vordergrundwechsel: {}", e.what()));
        } catch (...) {
            logLine("Vordergrundwechsel: unbekannter Fehler");
        }
    }

    std::function<void(WindowId)> onChange_;
    HWND last_ = nullptr; // touched on the watch thread only
    std::thread thread_;
    DWORD threadId_ = 0;
};

thread_local Win32ForegroundWatch* Win32ForegroundWatch::current_ = nullptr;

class Win32WindowSystem final : public WindowSystem {
public:
    std::vector<MonitorInfo> monitors() override { return platform::listMonitors(); }

    MonitorInfo primaryMonitor() override {
        const auto all = monitors();
        if (all.empty()) return {};
        const auto primary =
            std::find_if(all.begin(), all.end(), [](const MonitorInfo& m) { return m.primary; });
        if (primary != all.end()) return *primary;
        if (auto m = platform::listedMonitor(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY))) return *m;
        return all.front();
    }

    MonitorInfo monitorNearest(const ScreenRect& rect) override {
        const RECT r{rect.left, rect.top, rect.right, rect.bottom};
        if (auto m = platform::listedMonitor(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST))) return *m;
        return primaryMonitor();
    }

    std::optional<WindowId> foregroundWindow() override {
        const HWND window = GetForegroundWindow();
        if (!window) return std::nullopt;
        return toId(window);
    }

    std::vector<WindowId> topLevelWindows() override {
        std::vector<WindowId> windows;
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                try {
                    reinterpret_cast<std::vector<WindowId>*>(data)->push_back(toId(window));
                } catch (...) {
                    return FALSE; // out of memory: the list ends here
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&windows));
        return windows;
    }

    WindowState describe(WindowId id) override {
        const HWND window = toHwnd(id);
        WindowState state;
        RECT outer{}, client{};
        if (!IsWindow(window) || !GetWindowRect(window, &outer) || !GetClientRect(window, &client)) return {};
        state.visible = IsWindowVisible(window) != FALSE;
        state.minimized = IsIconic(window) != FALSE;
        state.outer = {outer.left, outer.top, outer.right, outer.bottom};
        state.clientWidth = static_cast<uint32_t>(std::max<LONG>(client.right - client.left, 0));
        state.clientHeight = static_cast<uint32_t>(std::max<LONG>(client.bottom - client.top, 0));
        state.title = platform::windowTitle(window);
        state.process = platform::windowProcessName(window);
        wchar_t className[256] = {};
        const int length = GetClassNameW(window, className, static_cast<int>(std::size(className)));
        const std::wstring_view name(className, length > 0 ? static_cast<size_t>(length) : 0);
        state.className = utf8FromWide(name);
        state.desktopOrDock = isShellWindow(name);
        // The window may have gone while it was being described.
        if (!IsWindow(window)) return {};
        state.exists = true;
        return state;
    }

    std::unique_ptr<Watch> watchForeground(std::function<void(WindowId)> onChange) override {
        return std::make_unique<Win32ForegroundWatch>(std::move(onChange));
    }
};

} // namespace

std::unique_ptr<WindowSystem> createWindowSystem() {
    return std::make_unique<Win32WindowSystem>();
}

} // namespace krel
