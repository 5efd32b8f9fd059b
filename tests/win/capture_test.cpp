// Screen and window capture and the window system on the display Wine
// draws into (Xvfb): a window of the test painted in four known colours is
// found by the window system, captured (GDI here, Windows.Graphics.Capture
// where the system has it) and read back from the texture exactly.
#include "core/source_selection.h"
#include "core/window_system.h"
#include "media/capture.h"
#include "media/win/capture_backends.h"

#include <gtest/gtest.h>

#include <d3d11_4.h>
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace krel::test {
namespace {

using Microsoft::WRL::ComPtr;
using namespace std::chrono_literals;

constexpr int kLeft = 100, kTop = 100, kWidth = 320, kHeight = 240;
constexpr wchar_t kTitle[] = L"KREL Testfenster";
constexpr wchar_t kClass[] = L"KrelCaptureTestWindow";
// Quadrants top-left, top-right, bottom-left, bottom-right as COLORREF.
constexpr COLORREF kColours[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 0)};

void paintQuadrants(HDC dc) {
    for (int q = 0; q < 4; ++q) {
        const RECT r{(q % 2) * kWidth / 2, (q / 2) * kHeight / 2, (q % 2 + 1) * kWidth / 2,
                     (q / 2 + 1) * kHeight / 2};
        HBRUSH brush = CreateSolidBrush(kColours[q]);
        FillRect(dc, &r, brush);
        DeleteObject(brush);
    }
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        paintQuadrants(dc);
        EndPaint(window, &ps);
        return 0;
    }
    case WM_PRINTCLIENT:
        paintQuadrants(reinterpret_cast<HDC>(wParam));
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// A borderless top-most window (window = client area) on a thread of its
// own with a message loop, so that it answers PrintWindow while the test
// waits.
class TestWindow {
public:
    TestWindow() {
        std::promise<HWND> created;
        auto handle = created.get_future();
        thread_ = std::thread([promise = std::move(created)]() mutable {
            WNDCLASSW wc{};
            wc.lpfnWndProc = windowProc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = kClass;
            RegisterClassW(&wc);
            HWND window = CreateWindowExW(WS_EX_TOPMOST, kClass, kTitle, WS_POPUP | WS_VISIBLE, kLeft, kTop,
                                          kWidth, kHeight, nullptr, nullptr, wc.hInstance, nullptr);
            promise.set_value(window);
            if (!window) return;
            UpdateWindow(window);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0)
                DispatchMessageW(&msg);
        });
        window_ = handle.get();
    }
    ~TestWindow() {
        close();
        thread_.join();
    }
    HWND get() const { return window_; }
    WindowId id() const { return static_cast<WindowId>(reinterpret_cast<uintptr_t>(window_)); }
    void close() {
        if (IsWindow(window_)) PostMessageW(window_, WM_CLOSE, 0, 0);
    }

private:
    HWND window_ = nullptr;
    std::thread thread_;
};

// The device record as the engine has it, on a plain Direct3D 11 device
// (the encoder part stays empty: Wine has no encoder transforms).
D3D makeDevice() {
    D3D d3d;
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    HRESULT hr =
        D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                          levels, 2, D3D11_SDK_VERSION, &d3d.device, nullptr, &d3d.context);
    if (FAILED(hr))
        hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                               levels, 2, D3D11_SDK_VERSION, &d3d.device, nullptr, &d3d.context);
    EXPECT_HRESULT_SUCCEEDED(hr);
    ComPtr<ID3D11Multithread> multithread;
    if (d3d.context && SUCCEEDED(d3d.context.As(&multithread))) multithread->SetMultithreadProtected(TRUE);
    return d3d;
}

// The BGRA pixels of the top-left width x height of a texture.
struct Pixels {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> bgra;
    COLORREF at(uint32_t x, uint32_t y) const {
        const uint32_t p = bgra[static_cast<size_t>(y) * width + x];
        return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
    }
};

Pixels readBack(const D3D& d3d, ID3D11Texture2D* texture, uint32_t width, uint32_t height) {
    D3D11_TEXTURE2D_DESC d{};
    texture->GetDesc(&d);
    d.Width = width;
    d.Height = height;
    d.Usage = D3D11_USAGE_STAGING;
    d.BindFlags = 0;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    d.MiscFlags = 0;
    ComPtr<ID3D11Texture2D> staging;
    Pixels pixels;
    if (FAILED(d3d.device->CreateTexture2D(&d, nullptr, &staging))) return pixels;
    const D3D11_BOX box{0, 0, 0, width, height, 1};
    d3d.context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, texture, 0, &box);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(d3d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) return pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.bgra.resize(static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(&pixels.bgra[static_cast<size_t>(y) * width],
                    static_cast<const uint8_t*>(mapped.pData) + y * mapped.RowPitch,
                    4 * static_cast<size_t>(width));
    d3d.context->Unmap(staging.Get(), 0);
    return pixels;
}

// The colours of the quadrant centres of the test window whose top-left
// corner lies at (x, y) of the picture.
void expectQuadrants(const Pixels& p, uint32_t x, uint32_t y) {
    ASSERT_GE(p.width, x + kWidth);
    ASSERT_GE(p.height, y + kHeight);
    for (int q = 0; q < 4; ++q) {
        const uint32_t cx = x + (q % 2) * kWidth / 2 + kWidth / 4,
                       cy = y + (q / 2) * kHeight / 2 + kHeight / 4;
        EXPECT_EQ(p.at(cx, cy), kColours[q]) << "Quadrant " << q;
    }
}

template <class Predicate> bool waitFor(Predicate done, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        d3d_ = makeDevice();
        ASSERT_TRUE(d3d_.device);
        window_ = std::make_unique<TestWindow>();
        if (!window_->get()) GTEST_SKIP() << "kein Bildschirm für Wine-Fenster (DISPLAY fehlt?)";
    }
    D3D d3d_;
    std::unique_ptr<TestWindow> window_;
};

// The engine's path: Capture on the window, newest picture through
// withLatest, the end of the window through onClosed.
TEST_F(CaptureTest, WindowPictureAndItsEnd) {
    Capture capture(d3d_);
    std::atomic<int> closed{0};
    capture.onClosed = [&] { ++closed; };
    EXPECT_FALSE(capture.withLatest([](const CapturedPicture&) { FAIL() << "kein Bild vor dem Start"; }));
    capture.startWindow(window_->id(), false);
    ASSERT_TRUE(waitFor([&] {
        return capture.latestSize() == std::pair<uint32_t, uint32_t>(kWidth, kHeight);
    })) << capture.latestSize().first
        << "x" << capture.latestSize().second;
    // The window is painted by then at the latest.
    std::this_thread::sleep_for(200ms);
    Pixels pixels;
    ASSERT_TRUE(capture.withLatest([&](const CapturedPicture& p) {
        EXPECT_EQ(p.width, uint32_t(kWidth));
        EXPECT_EQ(p.height, uint32_t(kHeight));
        pixels = readBack(d3d_, p.texture, p.width, p.height);
    }));
    expectQuadrants(pixels, 0, 0);

    // A larger window: the newest picture follows at the new size.
    SetWindowPos(window_->get(), nullptr, 0, 0, kWidth + 80, kHeight + 60, SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_TRUE(waitFor(
        [&] { return capture.latestSize() == std::pair<uint32_t, uint32_t>(kWidth + 80, kHeight + 60); }));

    window_->close();
    EXPECT_TRUE(waitFor([&] { return closed.load() > 0; })) << "onClosed nicht gerufen";
    capture.stop();
    capture.stop();
    // The newest picture outlives the source.
    EXPECT_EQ(capture.latestSize(), (std::pair<uint32_t, uint32_t>(kWidth + 80, kHeight + 60)));
    EXPECT_TRUE(capture.withLatest([](const CapturedPicture& p) { EXPECT_NE(p.texture, nullptr); }));
}

// A monitor's picture has the monitor's size and shows the window where it is.
TEST_F(CaptureTest, MonitorPictureShowsTheWindow) {
    const auto monitors = platform::listMonitors();
    ASSERT_FALSE(monitors.empty());
    const auto primary =
        std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
    ASSERT_NE(primary, monitors.end());
    Capture capture(d3d_);
    capture.startMonitor(*primary, false);
    ASSERT_TRUE(waitFor([&] { return capture.latestSize().first != 0; }));
    EXPECT_EQ(capture.latestSize(), (std::pair<uint32_t, uint32_t>(primary->width, primary->height)));
    std::this_thread::sleep_for(200ms);
    Pixels pixels;
    ASSERT_TRUE(capture.withLatest(
        [&](const CapturedPicture& p) { pixels = readBack(d3d_, p.texture, p.width, p.height); }));
    expectQuadrants(pixels, static_cast<uint32_t>(kLeft - primary->x),
                    static_cast<uint32_t>(kTop - primary->y));
}

// A sink of our own for the two capture services one by one.
class ReadBackSink final : public CaptureSink {
public:
    explicit ReadBackSink(const D3D& d3d) : d3d_(d3d) {}
    void publish(const CapturedPicture& picture) override {
        Pixels p = readBack(d3d_, picture.texture, picture.width, picture.height);
        std::lock_guard lock(lock_);
        last_ = std::move(p);
        ++published;
    }
    void frameError(const std::string& message) override { ADD_FAILURE() << message; }
    void closed() override { ++closedCount; }
    ID3D11Device* device() const override { return d3d_.device.Get(); }
    Pixels last() {
        std::lock_guard lock(lock_);
        return last_;
    }
    std::atomic<int> closedCount{0};
    std::atomic<int> published{0};

private:
    const D3D& d3d_;
    std::mutex lock_;
    Pixels last_;
};

void expectWindowCaptured(ReadBackSink& sink, TestWindow& window, CaptureSource& source) {
    ASSERT_TRUE(waitFor([&] { return sink.last().width == uint32_t(kWidth); }));
    std::this_thread::sleep_for(200ms);
    expectQuadrants(sink.last(), 0, 0);
    window.close();
    EXPECT_TRUE(waitFor([&] { return sink.closedCount.load() > 0; }));
    source.halt();
    source.halt();
}

TEST_F(CaptureTest, GdiGrabsTheWindow) {
    ReadBackSink sink(d3d_);
    auto source = platform::openGdiWindowCapture(window_->get(), true, sink);
    // Paced: a still window is grabbed again and again, at most 60 times a
    // second.
    ASSERT_TRUE(waitFor([&] { return sink.published.load() > 0; }));
    const int before = sink.published.load();
    std::this_thread::sleep_for(1s);
    const int grabs = sink.published.load() - before;
    EXPECT_GE(grabs, 5);
    EXPECT_LE(grabs, 62);
    expectWindowCaptured(sink, *window_, *source);
}

TEST_F(CaptureTest, GraphicsCaptureServiceGrabsTheWindow) {
    std::string reason;
    if (!platform::wgcAvailable(&reason)) GTEST_SKIP() << "Windows.Graphics.Capture fehlt: " << reason;
    ReadBackSink sink(d3d_);
    auto source = platform::openWgcWindowCapture(window_->get(), false, sink);
    expectWindowCaptured(sink, *window_, *source);
}

std::string ownProcessName() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).filename().string();
}

TEST_F(CaptureTest, WindowSystemDescribesTheWindow) {
    auto ws = createWindowSystem();
    const auto windows = ws->topLevelWindows();
    EXPECT_NE(std::find(windows.begin(), windows.end(), window_->id()), windows.end());
    const WindowState state = ws->describe(window_->id());
    EXPECT_TRUE(state.exists);
    EXPECT_TRUE(state.visible);
    EXPECT_FALSE(state.minimized);
    EXPECT_FALSE(state.desktopOrDock);
    EXPECT_EQ(state.title, "KREL Testfenster");
    EXPECT_EQ(state.className, "KrelCaptureTestWindow");
    EXPECT_EQ(state.process, ownProcessName());
    EXPECT_EQ(state.outer, (ScreenRect{kLeft, kTop, kLeft + kWidth, kTop + kHeight}));
    EXPECT_EQ(state.clientWidth, uint32_t(kWidth));
    EXPECT_EQ(state.clientHeight, uint32_t(kHeight));
    const MonitorInfo primary = ws->primaryMonitor();
    EXPECT_TRUE(primary.primary);
    EXPECT_EQ(ws->monitorNearest(state.outer).name, primary.name);
    EXPECT_EQ(ws->monitors().size(), platform::listMonitors().size());

    // Game detection over this backend: in the foreground, a window becomes
    // a game once it covers its monitor.
    SetForegroundWindow(window_->get());
    ASSERT_TRUE(waitFor([&] { return ws->foregroundWindow() == window_->id(); }));
    EXPECT_EQ(detectGame(*ws), std::nullopt);
    SetWindowPos(window_->get(), nullptr, primary.x, primary.y, static_cast<int>(primary.width),
                 static_cast<int>(primary.height), SWP_NOZORDER);
    EXPECT_TRUE(waitFor([&] { return detectGame(*ws) == window_->id(); }));

    window_->close();
    EXPECT_TRUE(waitFor([&] { return !ws->describe(window_->id()).exists; }));
}

// Another program's window coming to the foreground is reported; the
// program's own windows are not.
TEST_F(CaptureTest, ForegroundWatchReportsOtherPrograms) {
    auto ws = createWindowSystem();
    std::mutex lock;
    std::vector<WindowId> seen;
    auto watch = ws->watchForeground([&](WindowId w) {
        std::lock_guard guard(lock);
        seen.push_back(w);
    });
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring command = L"\"" + (std::filesystem::path(system) / L"notepad.exe").wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process));
    const bool reported = waitFor(
        [&] {
            std::lock_guard guard(lock);
            return std::any_of(seen.begin(), seen.end(), [&](WindowId w) {
                DWORD pid = 0;
                GetWindowThreadProcessId(reinterpret_cast<HWND>(static_cast<uintptr_t>(w)), &pid);
                return pid == process.dwProcessId;
            });
        },
        10s);
    SetForegroundWindow(window_->get());
    std::this_thread::sleep_for(600ms);
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, 5000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    watch.reset();
    EXPECT_TRUE(reported) << "Vordergrundwechsel zu notepad.exe nicht gemeldet";
    std::lock_guard guard(lock);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), window_->id()), seen.end());
}

} // namespace
} // namespace krel::test
