// VideoScaler on Windows: the device's video processor scales, converts to
// limited-range BT.709 NV12 and paints the bars in one GPU pass. A device
// without a video processor (the software rasteriser of some systems) gets
// the same frame from the CPU converter: the picture is read back through a
// staging texture, converted, and uploaded into the destination.

#include "media/video_scaler.h"

#include "config/log.h"
#include "core/hr_error.h"
#include "media/win/mf_support.h"

#include <d3d11.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include <map>

namespace krel {

using Microsoft::WRL::ComPtr;
using win::checkHr;

struct VideoScaler::Impl {
    // Video processor path.
    ComPtr<ID3D11VideoDevice> vdev_;
    ComPtr<ID3D11VideoContext> vctx_;
    ComPtr<ID3D11VideoProcessorEnumerator> enum_;
    ComPtr<ID3D11VideoProcessor> proc_;
    uint32_t inWidth = 0;
    uint32_t inHeight = 0;
    std::map<ID3D11Texture2D*, ComPtr<ID3D11VideoProcessorOutputView>> outViews;

    // CPU path: read-back of the picture and the NV12 frame to upload.
    ComPtr<ID3D11Texture2D> bgraStaging;
    ComPtr<ID3D11Texture2D> nv12Staging;

    bool gpu() const { return vdev_ != nullptr; }
    void convertOnCpu(const D3D& d3d, Nv12Converter& cpu, const Placement& placement, const TexturePicture& src,
                      ID3D11Texture2D* dst, uint32_t outWidth, uint32_t outHeight);
};

namespace {

RECT toRect(const Rect& r) { return RECT{r.left, r.top, r.right, r.bottom}; }

// A staging texture of the given size and format, re-created only when the
// size changes.
void ensureStaging(ID3D11Device* device, ComPtr<ID3D11Texture2D>& tex, uint32_t width, uint32_t height,
                   DXGI_FORMAT format, UINT cpuAccess, const char* call) {
    if (tex) {
        D3D11_TEXTURE2D_DESC d{};
        tex->GetDesc(&d);
        if (d.Width == width && d.Height == height && d.Format == format) return;
        tex.Reset();
    }
    D3D11_TEXTURE2D_DESC d{};
    d.Width = width;
    d.Height = height;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = format;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_STAGING;
    d.CPUAccessFlags = cpuAccess;
    checkHr(device->CreateTexture2D(&d, nullptr, &tex), call);
}

// Unmaps a mapped subresource when it goes out of scope.
class MappedTexture {
public:
    MappedTexture(ID3D11DeviceContext* ctx, ID3D11Texture2D* tex, D3D11_MAP type, const char* call)
        : ctx_(ctx), tex_(tex) {
        checkHr(ctx_->Map(tex_, 0, type, 0, &mapped_), call);
    }
    ~MappedTexture() { ctx_->Unmap(tex_, 0); }
    MappedTexture(const MappedTexture&) = delete;
    MappedTexture& operator=(const MappedTexture&) = delete;
    const D3D11_MAPPED_SUBRESOURCE& get() const { return mapped_; }

private:
    ID3D11DeviceContext* ctx_;
    ID3D11Texture2D* tex_;
    D3D11_MAPPED_SUBRESOURCE mapped_{};
};

} // namespace

// The CPU path: the picture is read back, converted by `cpu` and written
// into the destination.
void VideoScaler::Impl::convertOnCpu(const D3D& d3d, Nv12Converter& cpu, const Placement& placement,
                                     const TexturePicture& src, ID3D11Texture2D* dst, uint32_t outWidth,
                                     uint32_t outHeight) {
    ID3D11Device* device = d3d.device.Get();
    ID3D11DeviceContext* ctx = d3d.context.Get();
    D3D11_TEXTURE2D_DESC sd{};
    src.texture->GetDesc(&sd);
    const bool bgra = sd.Format == DXGI_FORMAT_B8G8R8A8_UNORM || sd.Format == DXGI_FORMAT_B8G8R8X8_UNORM ||
                      sd.Format == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB;
    if (!bgra || src.width > sd.Width || src.height > sd.Height)
        throw HrError("VideoScaler::process(src.texture format)", E_INVALIDARG);
    ensureStaging(device, bgraStaging, src.width, src.height, sd.Format,
                  D3D11_CPU_ACCESS_READ, "d3d.device->CreateTexture2D(&d, nullptr, &bgraStaging)");
    // A CPU-writable destination (the software encoder's pool on a
    // device without video processor) is written in place; any other
    // goes through a staging texture.
    D3D11_TEXTURE2D_DESC dd{};
    dst->GetDesc(&dd);
    if (dd.Format != DXGI_FORMAT_NV12 || dd.Width != outWidth || dd.Height != outHeight)
        throw HrError("VideoScaler::process(dst format)", E_INVALIDARG);
    const bool direct = dd.Usage == D3D11_USAGE_STAGING && (dd.CPUAccessFlags & D3D11_CPU_ACCESS_WRITE) != 0;
    if (!direct)
        ensureStaging(device, nv12Staging, outWidth, outHeight, DXGI_FORMAT_NV12, D3D11_CPU_ACCESS_WRITE,
                      "d3d.device->CreateTexture2D(&d, nullptr, &nv12Staging)");
    ID3D11Texture2D* target = direct ? dst : nv12Staging.Get();
    // Only the content part of the picture: a capture texture may be
    // larger right after a resize.
    const D3D11_BOX box{0, 0, 0, src.width, src.height, 1};
    ctx->CopySubresourceRegion(bgraStaging.Get(), 0, 0, 0, 0, src.texture, 0, &box);
    {
        MappedTexture in(ctx, bgraStaging.Get(), D3D11_MAP_READ, "d3d.context->Map(bgraStaging, D3D11_MAP_READ)");
        MappedTexture out(ctx, target, D3D11_MAP_WRITE, "d3d.context->Map(nv12, D3D11_MAP_WRITE)");
        const BgraImage image{static_cast<const uint8_t*>(in.get().pData), static_cast<int32_t>(in.get().RowPitch),
                              src.width, src.height, src.capturedHns};
        auto* y = static_cast<uint8_t*>(out.get().pData);
        const auto pitch = static_cast<int32_t>(out.get().RowPitch);
        // The chroma plane follows the luma plane's rows in a mapped
        // NV12 texture.
        const Nv12Planes planes{y, pitch, y + static_cast<size_t>(pitch) * outHeight, pitch, outWidth,
                                outHeight};
        cpu.convert(image, placement, planes);
    }
    if (!direct) ctx->CopyResource(dst, nv12Staging.Get());
}

VideoScaler::VideoScaler(const D3D& d3d, uint32_t outWidth, uint32_t outHeight, uint32_t fps)
    : d3d_(d3d), outWidth_(outWidth), outHeight_(outHeight), fps_(fps), impl_(std::make_unique<Impl>()) {
    const HRESULT hr = d3d_.device.As(&impl_->vdev_);
    if (hr == E_NOINTERFACE) {
        logLine(fmt::format("Skalierung: kein Videoprozessor (0x{:08X}), Umrechnung auf der CPU",
                            static_cast<uint32_t>(hr)));
        return;
    }
    checkHr(hr, "d3d.device.As(&vdev_)");
    checkHr(d3d_.context.As(&impl_->vctx_), "d3d.context.As(&vctx_)");
    logLine("Skalierung: Videoprozessor der Grafikkarte");
}

VideoScaler::~VideoScaler() = default;

void VideoScaler::process(const TexturePicture& src, ID3D11Texture2D* dst) {
    if (!src.texture || !dst) throw HrError("VideoScaler::process(src.texture, dst)", E_POINTER);
    const uint32_t mode = scaleMode == kScaleOriginal ? kScaleFit : scaleMode;
    last_ = computePlacement(src.width, src.height, outWidth_, outHeight_, mode);
    Impl& I = *impl_;

    if (!I.gpu()) {
        I.convertOnCpu(d3d_, cpu_, last_, src, dst, outWidth_, outHeight_);
        return;
    }

    // Prepare the processor for this source size.
    if (!I.enum_ || src.width != I.inWidth || src.height != I.inHeight) {
        I.outViews.clear();
        I.proc_.Reset();
        I.enum_.Reset();
        D3D11_VIDEO_PROCESSOR_CONTENT_DESC cd{};
        cd.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
        cd.InputFrameRate = {fps_, 1};
        cd.InputWidth = src.width;
        cd.InputHeight = src.height;
        cd.OutputFrameRate = {fps_, 1};
        cd.OutputWidth = outWidth_;
        cd.OutputHeight = outHeight_;
        cd.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
        HRESULT hr = I.vdev_->CreateVideoProcessorEnumerator(&cd, &I.enum_);
        const char* call = "vdev_->CreateVideoProcessorEnumerator(&cd, &enum_)";
        if (SUCCEEDED(hr)) {
            hr = I.vdev_->CreateVideoProcessor(I.enum_.Get(), 0, &I.proc_);
            call = "vdev_->CreateVideoProcessor(enum_.Get(), 0, &proc_)";
        }
        if (hr == E_NOTIMPL || hr == E_NOINTERFACE || hr == DXGI_ERROR_UNSUPPORTED) {
            // A video device that cannot process (some software
            // rasterisers): the CPU takes over for good.
            logLine(fmt::format("Skalierung: Videoprozessor nicht nutzbar (0x{:08X}), Umrechnung auf der CPU",
                                static_cast<uint32_t>(hr)));
            I.enum_.Reset();
            I.vctx_.Reset();
            I.vdev_.Reset();
            I.convertOnCpu(d3d_, cpu_, last_, src, dst, outWidth_, outHeight_);
            return;
        }
        if (FAILED(hr)) {
            I.enum_.Reset(); // the next call prepares again
            throw HrError(call, hr);
        }
        I.vctx_->VideoProcessorSetStreamAutoProcessingMode(I.proc_.Get(), 0, FALSE);
        D3D11_VIDEO_PROCESSOR_COLOR_SPACE in{}; // RGB, full range 0-255
        I.vctx_->VideoProcessorSetStreamColorSpace(I.proc_.Get(), 0, &in);
        D3D11_VIDEO_PROCESSOR_COLOR_SPACE out{};
        out.YCbCr_Matrix = 1;  // BT.709
        out.Nominal_Range = 1; // 16-235
        I.vctx_->VideoProcessorSetOutputColorSpace(I.proc_.Get(), &out);
        D3D11_VIDEO_COLOR black{};
        black.YCbCr = {0.0625f, 0.5f, 0.5f, 1.0f};
        I.vctx_->VideoProcessorSetOutputBackgroundColor(I.proc_.Get(), TRUE, &black);
        I.inWidth = src.width;
        I.inHeight = src.height;
    }

    ComPtr<ID3D11VideoProcessorOutputView>& ov = I.outViews[dst];
    if (!ov) {
        D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC od{};
        od.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
        od.Texture2D.MipSlice = 0;
        checkHr(I.vdev_->CreateVideoProcessorOutputView(dst, I.enum_.Get(), &od, &ov),
                "vdev_->CreateVideoProcessorOutputView(dst, enum_.Get(), &od, &ov)");
    }

    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC id{};
    id.FourCC = 0;
    id.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    id.Texture2D.MipSlice = 0;
    id.Texture2D.ArraySlice = 0;
    ComPtr<ID3D11VideoProcessorInputView> iv;
    checkHr(I.vdev_->CreateVideoProcessorInputView(src.texture, I.enum_.Get(), &id, &iv),
            "vdev_->CreateVideoProcessorInputView(src, enum_.Get(), &id, &iv)");

    const RECT s = toRect(last_.source);
    const RECT d = toRect(last_.destination);
    const RECT target{0, 0, static_cast<LONG>(outWidth_), static_cast<LONG>(outHeight_)};
    I.vctx_->VideoProcessorSetStreamSourceRect(I.proc_.Get(), 0, TRUE, &s);
    I.vctx_->VideoProcessorSetStreamDestRect(I.proc_.Get(), 0, TRUE, &d);
    I.vctx_->VideoProcessorSetOutputTargetRect(I.proc_.Get(), TRUE, &target);

    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = iv.Get();
    checkHr(I.vctx_->VideoProcessorBlt(I.proc_.Get(), ov.Get(), 0, 1, &stream),
            "vctx_->VideoProcessorBlt(proc_.Get(), ov.Get(), 0, 1, &stream)");
}

} // namespace krel
