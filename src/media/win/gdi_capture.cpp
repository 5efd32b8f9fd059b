// Monitor and window capture through GDI, where Windows.Graphics.Capture
// is missing (Windows 10 before 1903, Wine): a thread grabs at most 60
// pictures a second, the monitor by BitBlt from the screen and a window by
// PrintWindow (PW_RENDERFULLCONTENT, so that windows drawn by the GPU come
// out too), into a DIB section, uploads it into one of two textures of the
// sink's device and publishes that. A destroyed window or a vanished monitor
// closes the source.

#include "config/win/unique_handle.h"
#include "core/clock.h"
#include "core/hr_error.h"
#include "core/thread_name.h"
#include "core/win/sdk/high_resolution_timer.h"
#include "media/capture.h"
#include "media/win/capture_backends.h"
#include "media/win/desktop.h"

#include <d3d11.h>
#include <wrl/client.h>

#include <memory>
#include <thread>

#ifndef PW_RENDERFULLCONTENT
#define PW_RENDERFULLCONTENT 0x00000002
#endif

namespace krel::platform {
namespace {

using Microsoft::WRL::ComPtr;

constexpr int64_t kGrabPeriodHns = 10'000'000 / 60;

struct DcDeleter {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
struct GdiObjectDeleter {
    void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
using MemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter>;

HRESULT lastError() {
    return HRESULT_FROM_WIN32(GetLastError());
}

class GdiCapture final : public CaptureSource {
public:
    GdiCapture(CaptureSink& sink, bool cursor, HWND window, const MonitorInfo& monitor)
        : sink_(sink), cursor_(cursor), window_(window), monitor_(monitor) {
        device_ = sink_.device();
        device_->GetImmediateContext(&context_);
        memoryDc_.reset(CreateCompatibleDC(nullptr));
        if (!memoryDc_) throw HrError("CreateCompatibleDC(nullptr)", lastError());
        stop_ = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop_) throw HrError("CreateEventW(nullptr, TRUE, FALSE, nullptr)", lastError());
        // A high-resolution timer where there is one: the default timer
        // resolution (15.6 ms) would halve the rate.
        timer_ = UniqueHandle(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                                     TIMER_ALL_ACCESS));
        if (!timer_) timer_ = UniqueHandle(CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS));
        if (!timer_)
            throw HrError("CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS)", lastError());
        thread_ = std::thread([this] { run(); });
    }
    ~GdiCapture() override {
        halt();
        if (memoryDc_ && previousBitmap_) SelectObject(memoryDc_.get(), previousBitmap_);
    }

    const char* method() const override { return "gdi"; }
    void halt() override {
        if (!thread_.joinable()) return;
        SetEvent(stop_.get());
        thread_.join();
    }

private:
    enum class Grab { Picture, Nothing, Closed };

    void run();
    Grab grab();
    void ensureBuffers(uint32_t w, uint32_t h);
    void drawCursor(POINT origin);

    CaptureSink& sink_;
    const bool cursor_;
    const HWND window_; // null for a monitor
    const MonitorInfo monitor_;
    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11DeviceContext> context_;
    UniqueHandle stop_;
    UniqueHandle timer_;
    std::thread thread_;

    MemoryDc memoryDc_;
    Bitmap dib_;
    HGDIOBJ previousBitmap_ = nullptr;
    void* bits_ = nullptr;
    uint32_t width_ = 0, height_ = 0;
    ComPtr<ID3D11Texture2D> textures_[2];
    int next_ = 0;

    HCURSOR cursorShape_ = nullptr;
    POINT hotspot_{};
};

void GdiCapture::run() {
    nameThisThread("krel-gdi-capture");
    std::string lastError;
    int64_t next = nowHns();
    for (;;) {
        Grab result = Grab::Nothing;
        try {
            result = grab();
            lastError.clear();
        } catch (const std::exception& e) {
            // One line per kind of failure, not one per picture.
            if (e.what() != lastError) {
                lastError = e.what();
                sink_.frameError(lastError);
            }
        }
        if (result == Grab::Closed) {
            sink_.closed();
            return;
        }
        next += kGrabPeriodHns;
        const int64_t now = nowHns();
        if (next < now) next = now; // fell behind: no burst to catch up
        LARGE_INTEGER due{};
        due.QuadPart = -(next - now); // negative: relative, in 100-ns units
        if (due.QuadPart < 0 && SetWaitableTimer(timer_.get(), &due, 0, nullptr, nullptr, FALSE)) {
            const HANDLE waits[2] = {stop_.get(), timer_.get()};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
        } else if (WaitForSingleObject(stop_.get(), 0) != WAIT_TIMEOUT) {
            return;
        }
    }
}

GdiCapture::Grab GdiCapture::grab() {
    RECT rect{};
    if (window_) {
        if (!IsWindow(window_)) return Grab::Closed;
        if (IsIconic(window_) || !GetWindowRect(window_, &rect)) return Grab::Nothing;
    } else {
        rect = {monitor_.x, monitor_.y, monitor_.x + static_cast<LONG>(monitor_.width),
                monitor_.y + static_cast<LONG>(monitor_.height)};
        const HMONITOR now = MonitorFromRect(&rect, MONITOR_DEFAULTTONULL);
        if (!now) return Grab::Closed;
        const MonitorInfo current = describeMonitor(now);
        if (current.name != monitor_.name || current.x != monitor_.x || current.y != monitor_.y ||
            current.width != monitor_.width || current.height != monitor_.height)
            return Grab::Closed;
    }
    if (rect.right <= rect.left || rect.bottom <= rect.top) return Grab::Nothing;
    const auto w = static_cast<uint32_t>(rect.right - rect.left);
    const auto h = static_cast<uint32_t>(rect.bottom - rect.top);
    ensureBuffers(w, h);
    const int64_t grabbed = nowHns();
    if (window_) {
        if (!PrintWindow(window_, memoryDc_.get(), PW_RENDERFULLCONTENT)) {
            if (!IsWindow(window_)) return Grab::Closed;
            throw HrError("PrintWindow(window, dc, PW_RENDERFULLCONTENT)", lastError());
        }
    } else {
        HDC screen = GetDC(nullptr);
        if (!screen) throw HrError("GetDC(nullptr)", lastError());
        const BOOL ok = BitBlt(memoryDc_.get(), 0, 0, static_cast<int>(w), static_cast<int>(h), screen,
                               rect.left, rect.top, SRCCOPY | CAPTUREBLT);
        const HRESULT error = lastError();
        ReleaseDC(nullptr, screen);
        if (!ok) throw HrError("BitBlt(dc, 0, 0, w, h, screen, x, y, SRCCOPY | CAPTUREBLT)", error);
    }
    if (cursor_) drawCursor({rect.left, rect.top});
    GdiFlush();
    ID3D11Texture2D* texture = textures_[next_].Get();
    context_->UpdateSubresource(texture, 0, nullptr, bits_, 4 * w, 0);
    next_ ^= 1; // the other texture next time: the published one stays as it is
    sink_.publish(TexturePicture{texture, w, h, grabbed});
    return Grab::Picture;
}

// A top-down 32-bit DIB section of the capture size and two BGRA textures
// of the same size; re-made only when the size changes.
void GdiCapture::ensureBuffers(uint32_t w, uint32_t h) {
    if (dib_ && w == width_ && h == height_) return;
    if (previousBitmap_) SelectObject(memoryDc_.get(), previousBitmap_);
    previousBitmap_ = nullptr;
    dib_.reset();
    textures_[0].Reset();
    textures_[1].Reset();
    width_ = height_ = 0;

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = static_cast<LONG>(w);
    info.bmiHeader.biHeight = -static_cast<LONG>(h);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    dib_.reset(CreateDIBSection(memoryDc_.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!dib_ || !bits)
        throw HrError("CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0)", lastError());
    bits_ = bits;
    previousBitmap_ = SelectObject(memoryDc_.get(), dib_.get());

    D3D11_TEXTURE2D_DESC d{};
    d.Width = w;
    d.Height = h;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    for (auto& texture : textures_) {
        if (const HRESULT hr = device_->CreateTexture2D(&d, nullptr, &texture); FAILED(hr))
            throw HrError("device->CreateTexture2D(&d, nullptr, &texture)", hr);
    }
    width_ = w;
    height_ = h;
}

// The mouse pointer at its place in the picture whose top-left corner is
// `origin` on the desktop.
void GdiCapture::drawCursor(POINT origin) {
    CURSORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetCursorInfo(&info) || !(info.flags & CURSOR_SHOWING) || !info.hCursor) return;
    if (info.hCursor != cursorShape_) {
        ICONINFO icon{};
        if (!GetIconInfo(info.hCursor, &icon)) return;
        if (icon.hbmMask) DeleteObject(icon.hbmMask);
        if (icon.hbmColor) DeleteObject(icon.hbmColor);
        cursorShape_ = info.hCursor;
        hotspot_ = {static_cast<LONG>(icon.xHotspot), static_cast<LONG>(icon.yHotspot)};
    }
    DrawIconEx(memoryDc_.get(), info.ptScreenPos.x - origin.x - hotspot_.x,
               info.ptScreenPos.y - origin.y - hotspot_.y, info.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
}

} // namespace

std::unique_ptr<CaptureSource> openGdiMonitorCapture(const MonitorInfo& monitor, bool cursor,
                                                     CaptureSink& sink) {
    return std::make_unique<GdiCapture>(sink, cursor, nullptr, monitor);
}

std::unique_ptr<CaptureSource> openGdiWindowCapture(HWND window, bool cursor, CaptureSink& sink) {
    if (!IsWindow(window)) throw HrError("IsWindow(window)", HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
    return std::make_unique<GdiCapture>(sink, cursor, window, MonitorInfo{});
}

} // namespace krel::platform
