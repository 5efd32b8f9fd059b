// Single instance on Windows: a named mutex per mode, and WM_COPYDATA to the
// running instance's message-only main window. The system hands a mutex
// whose owner ended without releasing it to the next waiter as abandoned,
// so a crashed instance never blocks the next start.

#include "app/instance.h"

#include "config/log.h"
#include "config/win/unique_handle.h"
#include "config/win/wide_text.h"
#include "ui/win/main_window_handle.h"

#include <fmt/format.h>

#include <windows.h>

namespace krel {
namespace {

using namespace std::chrono_literals;

// Longer texts are none of ours.
constexpr size_t kMaxText = 64;
// A running instance that does not take a text within this time hangs.
constexpr auto kOpenOverlayTimeout = 3000ms;

std::wstring mutexName(const std::string& suffix) {
    return L"Local\\KREL_Play_Single" + wideFromUtf8(suffix);
}

HWND findRunning(const std::string& suffix) {
    const std::wstring className = win::kMainWindowClass + wideFromUtf8(suffix);
    // Message-only windows are found only below HWND_MESSAGE.
    return FindWindowExW(HWND_MESSAGE, nullptr, className.c_str(), nullptr);
}

UINT timeoutMs(std::chrono::milliseconds timeout) {
    return timeout.count() <= 0 ? 0u : static_cast<UINT>(timeout.count());
}

// Sends `text` as UTF-8 and reports whether the window answered TRUE
// within the timeout.
bool sendText(HWND window, std::string_view text, std::chrono::milliseconds timeout) {
    COPYDATASTRUCT data{};
    data.cbData = static_cast<DWORD>(text.size());
    data.lpData = const_cast<char*>(text.data());
    DWORD_PTR result = FALSE;
    const LRESULT sent = SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                             SMTO_ABORTIFHUNG, timeoutMs(timeout), &result);
    return sent != 0 && result == TRUE;
}

class CopyDataListener final : public InstanceListener {
public:
    CopyDataListener(std::function<void()> onOpen, std::function<void(Reply)> onClose,
                     std::function<bool(const std::string&)> onCommand)
        : onOpen_(std::move(onOpen)), onClose_(std::move(onClose)), onCommand_(std::move(onCommand)) {
        win::setCopyDataHandler([this](const std::string& text) { return receive(text); });
    }

    ~CopyDataListener() override { win::setCopyDataHandler({}); }

private:
    bool receive(const std::string& text) {
        if (text.empty() || text.size() > kMaxText) return false;
        if (text == "open-overlay") {
            onOpen_();
            return true;
        }
        if (text == "close") {
            // The sender waits for this process to end, not for a reply.
            onClose_([] {});
            return true;
        }
        // The answer comes once the action has run.
        return onCommand_(text);
    }

    std::function<void()> onOpen_;
    std::function<void(Reply)> onClose_;
    std::function<bool(const std::string&)> onCommand_;
};

} // namespace

InstanceLock::InstanceLock(const std::string& suffix) : name_(mutexName(suffix)) {}

InstanceLock::~InstanceLock() {
    release();
    if (mutex_) CloseHandle(mutex_);
}

bool InstanceLock::tryLock() {
    if (held_) return true;
    if (!mutex_) {
        mutex_ = CreateMutexW(nullptr, TRUE, name_.c_str());
        if (!mutex_) {
            // Nothing to coordinate with: run.
            logLine(fmt::format("Instanz: Mutex nicht verfügbar (Fehler {})", GetLastError()));
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            held_ = true;
            return true;
        }
    }
    // It exists: free when nobody owns it, or when its owner ended without
    // letting go.
    const DWORD wait = WaitForSingleObject(mutex_, 0);
    held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    return held_;
}

bool InstanceLock::waitLock(std::chrono::milliseconds timeout) {
    if (tryLock()) return true;
    const DWORD wait = WaitForSingleObject(mutex_, timeoutMs(timeout));
    held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    return held_;
}

void InstanceLock::release() {
    if (mutex_ && held_) ReleaseMutex(mutex_);
    held_ = false;
}

std::unique_ptr<InstanceListener> InstanceListener::start(const std::string&, std::function<void()> onOpenOverlay,
                                                          std::function<void(Reply)> onClose,
                                                          std::function<bool(const std::string&)> onCommand) {
    // The main window carries the suffix in its class name already.
    return std::make_unique<CopyDataListener>(std::move(onOpenOverlay), std::move(onClose), std::move(onCommand));
}

bool askRunningToOpenOverlay(const std::string& suffix) {
    const HWND window = findRunning(suffix);
    return window && sendText(window, "open-overlay", kOpenOverlayTimeout);
}

RemoteReply sendToRunning(const std::string& suffix, std::string_view line, std::chrono::milliseconds timeout) {
    const HWND window = findRunning(suffix);
    if (!window) return RemoteReply::NotRunning;
    return sendText(window, line, timeout) ? RemoteReply::Done : RemoteReply::NoAnswer;
}

void closeRunningInstance(const std::string& suffix, std::chrono::milliseconds timeout) {
    const HWND window = findRunning(suffix);
    if (!window) return;
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    // Opened before the request, so that the id cannot go to another
    // process once the instance has ended.
    const UniqueHandle process(processId ? OpenProcess(SYNCHRONIZE, FALSE, processId) : nullptr);
    const auto start = std::chrono::steady_clock::now();
    if (!sendText(window, "close", timeout) || !process) return;
    const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start);
    WaitForSingleObject(process.get(), timeoutMs(left));
}

} // namespace krel
