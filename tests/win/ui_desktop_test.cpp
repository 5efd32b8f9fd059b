// The notice window, the sound cues and the desktop shell on the display and
// the sound server that scripts/services.sh starts (Wine draws its windows
// on the X display and plays into PulseAudio's null sink): the toast is read
// back from the screen, a cue is heard on the sink's monitor, the clipboard
// and the window list are read back through the system's own calls.
#include "config/data_directory.h"
#include "config/win/wide_text.h"
#include "media/audio_server.h"
#include "media/audio_thread.h"
#include "media/microphone_list.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "ui/desktop_shell.h"
#include "ui/sound_cues.h"
#include "ui/toast_window.h"

#include "audio_tone.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

namespace krel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs this thread's messages until `done` holds or `timeout` has passed.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= end) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

uint32_t screenPixel(int x, int y) {
    HDC screen = GetDC(nullptr);
    const COLORREF c = GetPixel(screen, x, y);
    ReleaseDC(nullptr, screen);
    return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

// Within a few steps per channel: the 242/255 opacity blends a little of
// what lies below where a compositor runs.
bool closeTo(uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 24)
            return false;
    return true;
}

HWND toastWindow() {
    return FindWindowW((L"KrelPlayOsd" + wideFromUtf8(portableSuffix())).c_str(), nullptr);
}

RECT windowRect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

TEST(WindowsDesktop, ToastShowsTopRightThenGivesWayOrExpires) {
    test::ScopedEnv capturable("KREL_PLAY_TEST_CAPTURABLE", "1");
    const POINT pointer{300, 300};
    SetCursorPos(pointer.x, pointer.y);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY), &monitor));
    const double scale = GetDpiForSystem() / 96.0;
    const auto scaled = [scale](int v) { return static_cast<LONG>(std::lround(v * scale)); };

    showToast("Mikrofon stumm", ToastKind::Warning);
    const HWND first = toastWindow();
    ASSERT_NE(first, nullptr);
    const LONG_PTR ex = GetWindowLongPtrW(first, GWL_EXSTYLE);
    const LONG_PTR wanted = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_TRANSPARENT;
    EXPECT_EQ(ex & wanted, wanted);
    EXPECT_NE(GetWindowLongPtrW(first, GWL_STYLE) & WS_POPUP, 0);
    BYTE alpha = 0;
    DWORD flags = 0;
    EXPECT_TRUE(GetLayeredWindowAttributes(first, nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, kToastAlpha);
    EXPECT_EQ(flags & LWA_ALPHA, static_cast<DWORD>(LWA_ALPHA));
    if (DWORD affinity = 99; GetWindowDisplayAffinity(first, &affinity)) {
        EXPECT_EQ(affinity, static_cast<DWORD>(WDA_NONE));
    }

    RECT r = windowRect(first);
    EXPECT_EQ(r.right, monitor.rcMonitor.right - scaled(20));
    EXPECT_EQ(r.top, monitor.rcMonitor.top + scaled(20));
    EXPECT_EQ(r.bottom - r.top, scaled(44));
    EXPECT_GE(r.right - r.left, scaled(200));
    EXPECT_LT(r.right - r.left, scaled(420));

    // Marker (x 16 to 27 around the middle) and background, as the screen
    // shows them.
    const int middle = r.top + (r.bottom - r.top) / 2;
    uint32_t marker = 0, background = 0;
    EXPECT_TRUE(pumpUntil(
        [&] {
            marker = screenPixel(r.left + 21, middle);
            background = screenPixel(r.left + 6, middle);
            return closeTo(marker, 0xC98A8A) && closeTo(background, kToastBackground);
        },
        1500ms))
        << std::hex << "marker " << marker << " background " << background;
    EXPECT_NE(GetForegroundWindow(), first);
    EXPECT_NE(WindowFromPoint(POINT{(r.left + r.right) / 2, middle}), first) << "the toast takes clicks";

    // A newer notice replaces it at once; a long text gets the widest
    // window, and it goes after its own lifetime.
    showToast("Clip gespeichert · " + std::string(120, 'x'), ToastKind::Done);
    EXPECT_FALSE(IsWindow(first));
    const auto shownAt = Clock::now();
    const HWND second = toastWindow();
    ASSERT_NE(second, nullptr);
    r = windowRect(second);
    EXPECT_EQ(r.right - r.left, scaled(420));
    EXPECT_TRUE(pumpUntil([&] { return closeTo(marker = screenPixel(r.left + 21, middle), 0xD6D6D6); }, 1500ms))
        << std::hex << marker;
    ASSERT_TRUE(pumpUntil([&] { return !IsWindow(second); }, 4000ms));
    const auto lifetime = Clock::now() - shownAt;
    EXPECT_GE(lifetime, 1900ms);
    EXPECT_LT(lifetime, 3000ms);
    EXPECT_EQ(toastWindow(), nullptr);
    EXPECT_TRUE(pumpUntil([&] { return !closeTo(screenPixel(r.left + 21, middle), 0xD6D6D6); }, 1000ms));

    // One word still gets the narrowest window; dismissToast takes it away.
    showToast("OK", ToastKind::Info);
    const HWND third = toastWindow();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(windowRect(third).right - windowRect(third).left, scaled(200));
    dismissToast();
    EXPECT_FALSE(IsWindow(third));
    EXPECT_EQ(toastWindow(), nullptr);
}

TEST(WindowsDesktop, ToastIsKeptOutOfScreenCaptures) {
    test::ScopedEnv capturable("KREL_PLAY_TEST_CAPTURABLE", std::nullopt);
    showToast("Aufnahme gestartet", ToastKind::Recording);
    const HWND toast = toastWindow();
    ASSERT_NE(toast, nullptr);
    DWORD affinity = 0;
    const bool read = GetWindowDisplayAffinity(toast, &affinity);
    // Whether this system can exclude a window at all, asked of a window
    // of the test's own.
    const HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    const bool supported = probe && SetWindowDisplayAffinity(probe, WDA_EXCLUDEFROMCAPTURE);
    if (probe) DestroyWindow(probe);
    dismissToast();
    if (!supported) GTEST_SKIP() << "no capture exclusion on this system (Wine's stub): the toast stays visible";
    EXPECT_TRUE(read);
    EXPECT_EQ(affinity, static_cast<DWORD>(WDA_EXCLUDEFROMCAPTURE));
}

// Reads `capture` every 4 ms for `duration`, calling `between` each time.
void recordFor(AudioCapture& capture, std::vector<float>& samples, std::chrono::milliseconds duration,
               const std::function<void()>& between = {}) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(4ms);
        size_t frames = 0;
        capture.read(samples, frames);
        if (between) between();
    }
}

// 20 ms blocks of the left channel in which one of cue 0's notes sounds.
int blocksWithCue(const std::vector<float>& samples) {
    constexpr size_t kBlock = 960 * 2;
    int blocks = 0;
    for (size_t at = 0; at + kBlock <= samples.size(); at += kBlock)
        if (std::max(test::toneAmplitude(samples, at, at + kBlock, 2, 1318.5),
                     test::toneAmplitude(samples, at, at + kBlock, 2, 1760.0)) > 0.02)
            ++blocks;
    return blocks;
}

TEST(WindowsDesktop, CueIsHeardOnTheSinkMonitorWithoutBlocking) {
    AudioThreadScope scope("Pro Audio"); // COM for the capture side
    AudioServer server;
    ASSERT_TRUE(server.connect());
    const MicInfo* monitor = nullptr;
    const std::vector<MicInfo> mics = listMicrophones();
    for (const auto& m : mics)
        if (m.name.find("Monitor") != std::string::npos && m.name.find("KrelNull") != std::string::npos) monitor = &m;
    if (monitor == nullptr) GTEST_SKIP() << "no monitor of the test sink among the capture endpoints (real Windows)";
    auto capture = server.openCapture(monitor->id);
    ASSERT_NE(capture, nullptr);

    // The endpoint delivers after a while; then half a second of quiet.
    std::vector<float> quiet;
    const auto start = Clock::now();
    while (quiet.empty() && Clock::now() - start < 5s) recordFor(*capture, quiet, 100ms);
    ASSERT_FALSE(quiet.empty()) << "the monitor endpoint delivers nothing";
    quiet.clear();
    recordFor(*capture, quiet, 500ms);

    std::vector<float> sound;
    auto lastCue = Clock::now() - 1s;
    Clock::duration longestCall{};
    recordFor(*capture, sound, 3000ms, [&] {
        if (Clock::now() - lastCue < 600ms) return;
        lastCue = Clock::now();
        playCue(0);
        longestCall = std::max(longestCall, Clock::now() - lastCue);
    });
    EXPECT_EQ(blocksWithCue(quiet), 0);
    // Wine plays PlaySoundW into PulseAudio unevenly: some of the notes
    // must come through.
    EXPECT_GE(blocksWithCue(sound), 3) << "of " << sound.size() / 1920 << " blocks";
    EXPECT_LT(longestCall, 200ms);
}

LRESULT CALLBACK plainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

struct WindowDestroy {
    void operator()(HWND w) const { DestroyWindow(w); }
};
using WindowPtr = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroy>;

WindowPtr testWindow(const wchar_t* title, DWORD exStyle, HWND owner, bool visible) {
    static const ATOM atom = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = plainWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KrelDesktopTestWindow";
        return RegisterClassW(&wc);
    }();
    EXPECT_NE(atom, 0);
    return WindowPtr(CreateWindowExW(exStyle, L"KrelDesktopTestWindow", title,
                                     WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), 50, 50, 200, 100, owner,
                                     nullptr, GetModuleHandleW(nullptr), nullptr));
}

TEST(WindowsDesktop, ClipboardWindowListAndShellRefusal) {
    const std::string link = "https://play.example/c/Zwölf Äpfel 🎬";
    setClipboardText(link);
    ASSERT_TRUE(OpenClipboard(nullptr));
    const HANDLE data = GetClipboardData(CF_UNICODETEXT);
    std::string pasted;
    if (const auto* text = data ? static_cast<const wchar_t*>(GlobalLock(data)) : nullptr) {
        pasted = utf8FromWide(text);
        GlobalUnlock(data);
    }
    CloseClipboard();
    EXPECT_EQ(pasted, link);

    const WindowPtr game = testWindow(L"Spiel – Fenster 1", 0, nullptr, true);
    const WindowPtr tool = testWindow(L"KREL Werkzeugfenster", WS_EX_TOOLWINDOW, nullptr, true);
    const WindowPtr owned = testWindow(L"KREL Dialogfenster", 0, game.get(), true);
    const WindowPtr ours = testWindow(L"KREL Play", 0, nullptr, true);
    const WindowPtr hidden = testWindow(L"KREL Verborgen", 0, nullptr, false);
    ASSERT_TRUE(game && tool && owned && ours && hidden);
    const std::vector<std::string> titles = pickableWindowTitles();
    const auto has = [&](const std::string& t) { return std::find(titles.begin(), titles.end(), t) != titles.end(); };
    EXPECT_TRUE(has("Spiel – Fenster 1"));
    for (const char* t : {"KREL Werkzeugfenster", "KREL Dialogfenster", "KREL Play", "KREL Verborgen", ""})
        EXPECT_FALSE(has(t)) << t;

    EXPECT_FALSE(openPath(std::filesystem::path(L"C:\\krel-missing\\nothing.mp4")));
}

std::atomic<int> gTicks{0};
void CALLBACK countTick(HWND, UINT, UINT_PTR, DWORD) { ++gTicks; }

// Finds the picker of this process by its title and presses `button`;
// after 20 s closes whatever windows this process shows, so that a picker
// that was never found cannot hold the test.
// With `folder`, that text goes into the dialog's name field first.
std::thread pressInPicker(const std::wstring& title, WPARAM button, const std::wstring& folder,
                          std::atomic<int>& ticksWhileOpen) {
    return std::thread([title, button, folder, &ticksWhileOpen] {
        struct Search {
            std::wstring title;
            HWND found = nullptr;
        } search{title};
        const auto start = Clock::now();
        while (!search.found && Clock::now() - start < 20s) {
            std::this_thread::sleep_for(100ms);
            EnumWindows(
                [](HWND w, LPARAM p) -> BOOL {
                    auto& s = *reinterpret_cast<Search*>(p);
                    DWORD pid = 0;
                    GetWindowThreadProcessId(w, &pid);
                    if (pid != GetCurrentProcessId() || !IsWindowVisible(w)) return TRUE;
                    wchar_t text[128] = {};
                    DWORD_PTR copied = 0;
                    SendMessageTimeoutW(w, WM_GETTEXT, 128, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 500,
                                        &copied);
                    if (s.title == text) s.found = w;
                    return s.found == nullptr;
                },
                reinterpret_cast<LPARAM>(&search));
        }
        if (!search.found) {
            EnumWindows(
                [](HWND w, LPARAM) -> BOOL {
                    DWORD pid = 0;
                    GetWindowThreadProcessId(w, &pid);
                    if (pid == GetCurrentProcessId() && IsWindowVisible(w)) PostMessageW(w, WM_CLOSE, 0, 0);
                    return TRUE;
                },
                0);
            return;
        }
        // The main thread is inside the dialog: its other work goes on.
        const int before = gTicks.load();
        std::this_thread::sleep_for(400ms);
        ticksWhileOpen = gTicks.load() - before;
        if (!folder.empty()) {
            HWND edit = nullptr;
            EnumChildWindows(
                search.found,
                [](HWND w, LPARAM p) -> BOOL {
                    wchar_t cls[32] = {};
                    GetClassNameW(w, cls, 32);
                    if (lstrcmpiW(cls, L"Edit") != 0 || !IsWindowVisible(w)) return TRUE;
                    *reinterpret_cast<HWND*>(p) = w;
                    return FALSE;
                },
                reinterpret_cast<LPARAM>(&edit));
            if (edit) SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder.c_str()),
                                          SMTO_ABORTIFHUNG, 2000, nullptr);
        }
        PostMessageW(search.found, WM_COMMAND, button, 0);
        // A dialog that stays up after OK (nothing to choose) is cancelled.
        for (int i = 0; i < 30 && IsWindow(search.found); ++i) std::this_thread::sleep_for(100ms);
        if (IsWindow(search.found)) PostMessageW(search.found, WM_COMMAND, IDCANCEL, 0);
    });
}

TEST(WindowsDesktop, FolderPickerOpensFromTheLoopAndAnswersOnTheMainThread) {
    const std::string title = "Ordner für Clips und Aufnahmen";
    const DWORD mainThread = GetCurrentThreadId();
    std::optional<std::optional<std::filesystem::path>> answer;
    DWORD answeredOn = 0;
    const auto done = [&](std::optional<std::filesystem::path> folder) {
        answer = std::move(folder);
        answeredOn = GetCurrentThreadId();
    };
    const UINT_PTR ticker = SetTimer(nullptr, 0, 50, countTick);
    const test::TempDir temp;
    const std::filesystem::path chosen = temp.path() / "Clips";
    std::filesystem::create_directories(chosen);

    for (const WPARAM button : {WPARAM{IDCANCEL}, WPARAM{IDOK}}) {
        answer.reset();
        ASSERT_TRUE(chooseFolder(title, 0, done));
        EXPECT_TRUE(folderChooserOpen());
        EXPECT_FALSE(chooseFolder("Noch ein Ordner", 0, [](auto) {})) << "a second picker";
        EXPECT_FALSE(answer.has_value()) << "chooseFolder waited for the dialog";
        std::atomic<int> ticksWhileOpen{-1};
        std::thread presser =
            pressInPicker(wideFromUtf8(title), button, button == IDOK ? chosen.wstring() : L"", ticksWhileOpen);
        const bool answered = pumpUntil([&] { return answer.has_value(); }, 30s);
        presser.join();
        ASSERT_TRUE(answered);
        EXPECT_GT(ticksWhileOpen.load(), 0) << "the main thread's timers stood still while the picker was open";
        EXPECT_EQ(answeredOn, mainThread);
        EXPECT_FALSE(folderChooserOpen());
        if (button == IDCANCEL) {
            EXPECT_FALSE(answer->has_value());
        } else if (answer->has_value()) {
            EXPECT_TRUE(std::filesystem::equivalent(**answer, chosen)) << (*answer)->string();
        } else {
            std::cout << "[ INFO ] the picker took no typed folder here\n";
        }
    }
    KillTimer(nullptr, ticker);
}

} // namespace
} // namespace krel
