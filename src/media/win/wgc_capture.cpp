// Monitor and window capture through Windows.Graphics.Capture: a capture
// item for the monitor or window, a free-threaded frame pool of two BGRA
// buffers on the shared device, and a session. The pool raises FrameArrived
// on a system worker thread; the handler hands the frame's texture to the
// sink (which copies it), and re-creates the pool's buffers when the content
// size changed. The item's Closed event tells the sink that the source is
// gone.

#include "core/clock.h"
#include "core/hr_error.h"
#include "media/capture.h"
#include "media/win/capture_backends.h"
#include "media/win/sdk/graphics_capture.h"

#include <roapi.h>
#include <winstring.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace krel::platform {
namespace {

using Microsoft::WRL::ComPtr;
using namespace ABI::Windows::Graphics;
using namespace ABI::Windows::Graphics::Capture;
using ABI::Windows::Foundation::IClosable;
using DirectX::DirectXPixelFormat_B8G8R8A8UIntNormalized;
using DirectX::Direct3D11::IDirect3DDevice;
using DirectX::Direct3D11::IDirect3DSurface;
using ::Windows::Graphics::DirectX::Direct3D11::IDirect3DDxgiInterfaceAccess;

constexpr INT32 kBuffers = 2;

// A failed call of the capture service: its result code and the system's
// text for it.
[[noreturn]] void throwService(HRESULT hr) {
    throw HrError(systemMessage(hr), hr);
}

void checkService(HRESULT hr) {
    if (FAILED(hr)) throwService(hr);
}

// The activation factories, obtained once per process and reused.
struct Service {
    ComPtr<IGraphicsCaptureItemInterop> interop;
    ComPtr<IDirect3D11CaptureFramePoolStatics2> poolStatics;
    CreateDirect3D11DeviceFromDXGIDeviceFn createDevice = nullptr;
    std::string missing; // why the service cannot be used; empty when it can
};

HRESULT activationFactory(const wchar_t* className, REFIID iid, void** factory) {
    HSTRING_HEADER header{};
    HSTRING name = nullptr;
    const HRESULT hr =
        WindowsCreateStringReference(className, static_cast<UINT32>(wcslen(className)), &header, &name);
    if (FAILED(hr)) return hr;
    return RoGetActivationFactory(name, iid, factory);
}

const Service& service() {
    static const Service s = [] {
        Service s;
        // Keeps a multithreaded apartment alive for the life of the process,
        // so that the capture may be started from any thread, initialised
        // for COM or not; the service's own threads run in it.
        CO_MTA_USAGE_COOKIE cookie{};
        (void)CoIncrementMTAUsage(&cookie);
        HMODULE d3d11 = GetModuleHandleW(L"d3d11.dll");
        if (!d3d11) d3d11 = LoadLibraryExW(L"d3d11.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        FARPROC proc = d3d11 ? GetProcAddress(d3d11, "CreateDirect3D11DeviceFromDXGIDevice") : nullptr;
        s.createDevice =
            reinterpret_cast<CreateDirect3D11DeviceFromDXGIDeviceFn>(reinterpret_cast<void*>(proc));
        if (!s.createDevice) {
            s.missing = "CreateDirect3D11DeviceFromDXGIDevice fehlt in d3d11.dll";
            return s;
        }
        HRESULT hr =
            activationFactory(L"Windows.Graphics.Capture.GraphicsCaptureItem", IID_PPV_ARGS(&s.interop));
        if (SUCCEEDED(hr))
            hr = activationFactory(L"Windows.Graphics.Capture.Direct3D11CaptureFramePool",
                                   IID_PPV_ARGS(&s.poolStatics));
        if (FAILED(hr)) {
            s.interop.Reset();
            s.poolStatics.Reset();
            s.missing = HrError("RoGetActivationFactory(Windows.Graphics.Capture)", hr).what();
        }
        return s;
    }();
    return s;
}

// What the two event handlers reach: the capture while it runs. halt()
// clears it under the lock, so no handler reaches the sink afterwards, even
// one the service raised just before the handler was revoked.
template <class Target> struct HandlerGate {
    std::mutex lock;
    Target* target = nullptr;
};

// A delegate object for one event: agile (the service calls it on its own
// threads), reference-counted, forwarding Invoke to `Target::*method`.
template <class Interface, class Sender, class Target, void (Target::*method)()>
class Handler final : public Interface {
public:
    explicit Handler(std::shared_ptr<HandlerGate<Target>> gate) : gate_(std::move(gate)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface) || iid == __uuidof(IAgileObject)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Sender*, IInspectable*) override {
        std::lock_guard lock(gate_->lock);
        if (gate_->target) (gate_->target->*method)();
        return S_OK;
    }

private:
    ~Handler() = default;
    std::atomic<ULONG> refs_{1};
    std::shared_ptr<HandlerGate<Target>> gate_;
};

class WgcCapture final : public CaptureSource {
public:
    WgcCapture(CaptureSink& sink, bool cursor)
        : sink_(sink), cursor_(cursor), gate_(std::make_shared<HandlerGate<WgcCapture>>()) {}
    ~WgcCapture() override { halt(); }

    void start(ComPtr<IGraphicsCaptureItem> item);
    void halt() override;
    const char* method() const override { return "wgc"; }

    void frameArrived() noexcept;
    void itemClosed() noexcept;

private:
    CaptureSink& sink_;
    const bool cursor_;
    std::shared_ptr<HandlerGate<WgcCapture>> gate_;
    ComPtr<IGraphicsCaptureItem> item_;
    ComPtr<IDirect3DDevice> device_;
    ComPtr<IDirect3D11CaptureFramePool> framePool_;
    ComPtr<IGraphicsCaptureSession> session_;
    EventRegistrationToken frameArrivedToken_{};
    EventRegistrationToken closedToken_{};
    bool frameArrivedAdded_ = false;
    bool closedAdded_ = false;
    SizeInt32 content_{};
};

using FrameHandler =
    Handler<FrameArrivedHandler, IDirect3D11CaptureFramePool, WgcCapture, &WgcCapture::frameArrived>;
using ClosedHandler = Handler<ItemClosedHandler, IGraphicsCaptureItem, WgcCapture, &WgcCapture::itemClosed>;

void WgcCapture::start(ComPtr<IGraphicsCaptureItem> item) {
    const Service& s = service();
    item_ = std::move(item);

    ComPtr<IDXGIDevice> dxgi;
    ID3D11Device* dev = sink_.device();
    if (const HRESULT hr = dev->QueryInterface(IID_PPV_ARGS(&dxgi)); FAILED(hr))
        throw HrError("dev->QueryInterface(IID_PPV_ARGS(&dxgi))", hr);
    ComPtr<IInspectable> insp;
    if (const HRESULT hr = s.createDevice(dxgi.Get(), &insp); FAILED(hr))
        throw HrError("CreateDirect3D11DeviceFromDXGIDevice(dxgi.Get(), insp.put())", hr);
    checkService(insp.As(&device_));

    checkService(item_->get_Size(&content_));
    checkService(s.poolStatics->CreateFreeThreaded(device_.Get(), DirectXPixelFormat_B8G8R8A8UIntNormalized,
                                                   kBuffers, content_, &framePool_));

    gate_->target = this; // nothing is registered yet: no handler can run
    ComPtr<FrameArrivedHandler> onFrame;
    onFrame.Attach(new FrameHandler(gate_));
    checkService(framePool_->add_FrameArrived(onFrame.Get(), &frameArrivedToken_));
    frameArrivedAdded_ = true;
    ComPtr<ItemClosedHandler> onClosed;
    onClosed.Attach(new ClosedHandler(gate_));
    checkService(item_->add_Closed(onClosed.Get(), &closedToken_));
    closedAdded_ = true;

    checkService(framePool_->CreateCaptureSession(item_.Get(), &session_));
    ComPtr<IGraphicsCaptureSession2> session2;
    checkService(session_.As(&session2));
    checkService(session2->put_IsCursorCaptureEnabled(cursor_ ? TRUE : FALSE));
    // No yellow border around what is captured; the interface is missing
    // before Windows 11, and the system may refuse: either is fine.
    ComPtr<IGraphicsCaptureSession3> session3;
    if (SUCCEEDED(session_.As(&session3))) (void)session3->put_IsBorderRequired(FALSE);
    checkService(session_->StartCapture());
}

void WgcCapture::halt() {
    {
        std::lock_guard lock(gate_->lock);
        gate_->target = nullptr;
    }
    if (framePool_ && frameArrivedAdded_) (void)framePool_->remove_FrameArrived(frameArrivedToken_);
    if (item_ && closedAdded_) (void)item_->remove_Closed(closedToken_);
    frameArrivedAdded_ = closedAdded_ = false;
    ComPtr<IClosable> closable;
    if (session_ && SUCCEEDED(session_.As(&closable))) (void)closable->Close();
    if (framePool_ && SUCCEEDED(framePool_.As(&closable))) (void)closable->Close();
    session_.Reset();
    framePool_.Reset();
    item_.Reset();
}

void WgcCapture::frameArrived() noexcept {
    try {
        ComPtr<IDirect3D11CaptureFrame> frame;
        checkService(framePool_->TryGetNextFrame(&frame));
        if (!frame) return;
        SizeInt32 size{};
        checkService(frame->get_ContentSize(&size));
        ComPtr<IDirect3DSurface> surface;
        checkService(frame->get_Surface(&surface));
        ComPtr<IDirect3DDxgiInterfaceAccess> access;
        checkService(surface.As(&access));
        ComPtr<ID3D11Texture2D> tex;
        if (const HRESULT hr = access->GetInterface(IID_PPV_ARGS(&tex)); FAILED(hr))
            throw HrError("access->GetInterface(IID_PPV_ARGS(&tex))", hr);
        D3D11_TEXTURE2D_DESC desc{};
        tex->GetDesc(&desc);
        // Right after a size change the buffers may be smaller or larger than
        // the content: only the part that holds current content is copied.
        const auto [w, h] =
            copyExtent(desc.Width, desc.Height, static_cast<uint32_t>(std::max(size.Width, 0)),
                       static_cast<uint32_t>(std::max(size.Height, 0)));
        if (w > 0 && h > 0) sink_.publish(TexturePicture{tex.Get(), w, h, nowHns()});
        if ((size.Width != content_.Width || size.Height != content_.Height) && size.Width > 0 &&
            size.Height > 0) {
            content_ = size;
            checkService(framePool_->Recreate(device_.Get(), DirectXPixelFormat_B8G8R8A8UIntNormalized,
                                              kBuffers, size));
        }
        // Releasing texture and frame returns the buffer to the pool.
    } catch (const std::exception& e) {
        sink_.frameError(e.what());
    } catch (...) {
        sink_.frameError("unbekannter Fehler");
    }
}

void WgcCapture::itemClosed() noexcept {
    try {
        sink_.closed();
    } catch (...) {
        // the engine's callback does not throw; nothing must reach the service
    }
}

std::unique_ptr<CaptureSource> startOnItem(ComPtr<IGraphicsCaptureItem> item, bool cursor,
                                           CaptureSink& sink) {
    auto capture = std::make_unique<WgcCapture>(sink, cursor);
    capture->start(std::move(item));
    return capture;
}

} // namespace

bool wgcAvailable(std::string* reason) {
    const Service& s = service();
    if (reason) *reason = s.missing;
    return s.missing.empty();
}

std::unique_ptr<CaptureSource> openWgcMonitorCapture(HMONITOR mon, bool cursor, CaptureSink& sink) {
    const auto& interop = service().interop;
    ComPtr<IGraphicsCaptureItem> item;
    if (const HRESULT hr = interop->CreateForMonitor(mon, __uuidof(IGraphicsCaptureItem), &item); FAILED(hr))
        throw HrError("interop->CreateForMonitor(mon, winrt::guid_of<wgc::GraphicsCaptureItem>(), "
                      "winrt::put_abi(item))",
                      hr);
    return startOnItem(std::move(item), cursor, sink);
}

std::unique_ptr<CaptureSource> openWgcWindowCapture(HWND hwnd, bool cursor, CaptureSink& sink) {
    const auto& interop = service().interop;
    ComPtr<IGraphicsCaptureItem> item;
    if (const HRESULT hr = interop->CreateForWindow(hwnd, __uuidof(IGraphicsCaptureItem), &item); FAILED(hr))
        throw HrError("interop->CreateForWindow(hwnd, winrt::guid_of<wgc::GraphicsCaptureItem>(), "
                      "winrt::put_abi(item))",
                      hr);
    return startOnItem(std::move(item), cursor, sink);
}

} // namespace krel::platform
