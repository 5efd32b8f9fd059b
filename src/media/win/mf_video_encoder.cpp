// VideoEncoder over Media Foundation: the asynchronous hardware encoder
// transform of the recording adapter, reading the pool textures through the
// DXGI device manager; or, for the software record, the system's synchronous
// H.264 transform fed with the frames read back into memory.
//
// Threads (hardware): the event thread waits for the transform's events and
// turns each output into a packet; the input thread answers each input
// request with the next finished frame (EncoderQueue hands frames over in
// submission order); the transform's own threads release input samples,
// which frees their pool slots. Software: one encoder thread feeds the
// transform and collects its output.

#include "config/log.h"
#include "config/win/wide_text.h"
#include "core/hr_error.h"
#include "media/win/mf_encoder_impl.h"
#include "media/win/mf_support.h"
#include "media/win/sdk/mf_hardware_enum.h"

#include <mfapi.h>
#include <mferror.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace krel {

using Microsoft::WRL::ComPtr;
using win::checkHr;
using win::setCodecValue;

namespace {

constexpr int kDrainPollMs = 10;

Codec codecFor(int32_t index) { return index == 1 ? Codec::Hevc : index == 2 ? Codec::Av1 : Codec::H264; }

} // namespace

void VideoEncoder::Impl::open() {
    const MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, win::encoderSubtype(cfg.codec)};
    win::ActivateList list;
    if (software) {
        checkHr(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER,
                          MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER, nullptr, &out,
                          list.put(), list.count()),
                "MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_SYNCMFT, nullptr, &out, &acts, &count)");
    } else {
        ComPtr<IMFAttributes> enumAttrs;
        checkHr(MFCreateAttributes(&enumAttrs, 1), "MFCreateAttributes(&enumAttrs, 1)");
        const LUID luid = win::toLuid(d3d.gpu.luid);
        checkHr(enumAttrs->SetBlob(MFT_ENUM_ADAPTER_LUID, reinterpret_cast<const UINT8*>(&luid), sizeof(luid)),
                "enumAttrs->SetBlob(MFT_ENUM_ADAPTER_LUID, &luid, sizeof(luid))");
        checkHr(MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, nullptr,
                         &out, enumAttrs.Get(), list.put(), list.count()),
                "MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, nullptr, "
                "&out, enumAttrs.Get(), &acts, &count)");
    }
    if (list.size() == 0) throw std::runtime_error("Kein Hardware-Encoder für diesen Codec");

    WCHAR* friendly = nullptr;
    UINT32 length = 0;
    if (SUCCEEDED(list[0]->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &friendly, &length)) && friendly) {
        name = utf8FromWide(std::wstring_view(friendly, length));
        CoTaskMemFree(friendly);
    }
    const HRESULT hrAct = list[0]->ActivateObject(IID_PPV_ARGS(&mft));
    list.reset();
    checkHr(hrAct, "hrAct");

    if (!software) {
        ComPtr<IMFAttributes> attrs;
        checkHr(mft->GetAttributes(&attrs), "mft_->GetAttributes(&attrs)");
        checkHr(attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE), "attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE)");
        attrs->SetUINT32(MF_LOW_LATENCY, TRUE);
        checkHr(mft.As(&events), "mft_.As(&events_)");
        checkHr(mft->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(d3d.manager.Get())),
                "mft_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(d3d.manager.Get()))");
    }

    DWORD in = 0, outStream = 0;
    const HRESULT hrIds = mft->GetStreamIDs(1, &in, 1, &outStream);
    if (SUCCEEDED(hrIds)) {
        inId = in;
        outId = outStream;
    }
}

void VideoEncoder::Impl::configure() {
    if (FAILED(mft->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(codecApi.ReleaseAndGetAddressOf())))) return;
    ICodecAPI* api = codecApi.Get();
    const UINT32 mode = cfg.rate == 0   ? eAVEncCommonRateControlMode_CBR
                        : cfg.rate == 1 ? eAVEncCommonRateControlMode_PeakConstrainedVBR
                                        : eAVEncCommonRateControlMode_Quality;
    setCodecValue(api, CODECAPI_AVEncCommonRateControlMode, mode);
    setCodecValue(api, CODECAPI_AVEncCommonMeanBitRate, static_cast<UINT32>(cfg.bitrateKbps) * 1000u);
    if (cfg.rate == 1)
        setCodecValue(api, CODECAPI_AVEncCommonMaxBitRate, static_cast<UINT32>(cfg.bitrateKbps) * 1500u);
    setCodecValue(api, CODECAPI_AVEncMPVGOPSize, static_cast<UINT32>(cfg.fps) * 2u);
    setCodecValue(api, CODECAPI_AVEncMPVDefaultBPictureCount, 0);
    setCodecValue(api, CODECAPI_AVEncCommonQualityVsSpeed, static_cast<UINT32>(cfg.qualityPreset) * 25u);
    if (cfg.rate == 2) setCodecValue(api, CODECAPI_AVEncCommonQuality, 70);
}

void VideoEncoder::Impl::setTypes() {
    ComPtr<IMFMediaType> out;
    checkHr(MFCreateMediaType(&out), "MFCreateMediaType(&out)");
    out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    out->SetGUID(MF_MT_SUBTYPE, win::encoderSubtype(cfg.codec));
    out->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(cfg.bitrateKbps) * 1000u);
    out->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    MFSetAttributeSize(out.Get(), MF_MT_FRAME_SIZE, static_cast<UINT32>(cfg.width), static_cast<UINT32>(cfg.height));
    MFSetAttributeRatio(out.Get(), MF_MT_FRAME_RATE, static_cast<UINT32>(cfg.fps), 1);
    MFSetAttributeRatio(out.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (codec == Codec::H264) out->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_High);
    if (codec == Codec::Hevc) out->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH265VProfile_Main_420_8);
    checkHr(mft->SetOutputType(outId, out.Get(), 0), "mft_->SetOutputType(outId_, out.Get(), 0)");

    for (DWORD i = 0;; ++i) {
        ComPtr<IMFMediaType> in;
        if (FAILED(mft->GetInputAvailableType(inId, i, &in))) break;
        GUID subtype{};
        if (FAILED(in->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_NV12) continue;
        MFSetAttributeSize(in.Get(), MF_MT_FRAME_SIZE, static_cast<UINT32>(cfg.width), static_cast<UINT32>(cfg.height));
        MFSetAttributeRatio(in.Get(), MF_MT_FRAME_RATE, static_cast<UINT32>(cfg.fps), 1);
        checkHr(mft->SetInputType(inId, in.Get(), 0), "mft_->SetInputType(inId_, in.Get(), 0)");
        return;
    }
    throw std::runtime_error("Encoder nimmt kein NV12 an");
}

void VideoEncoder::Impl::createPool() {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = static_cast<UINT>(cfg.width);
    d.Height = static_cast<UINT>(cfg.height);
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_NV12;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_DEFAULT;
    ComPtr<ID3D11VideoDevice> video;
    if (software && FAILED(d3d.device.As(&video))) {
        // No video processor: the scaler converts on the CPU, so the frames
        // stay in CPU-visible memory, written and read in place.
        d.Usage = D3D11_USAGE_STAGING;
        d.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
        for (auto& tex : pool)
            checkHr(d3d.device->CreateTexture2D(&d, nullptr, &tex), "d3d.device->CreateTexture2D(&d, nullptr, &s.tex)");
    } else {
        const UINT variants[] = {D3D11_BIND_RENDER_TARGET | D3D11_BIND_VIDEO_ENCODER, D3D11_BIND_RENDER_TARGET};
        for (auto& tex : pool) {
            HRESULT hr = E_FAIL;
            for (size_t v = 0; v < 2 && FAILED(hr); ++v) {
                d.BindFlags = variants[v];
                hr = d3d.device->CreateTexture2D(&d, nullptr, &tex);
            }
            checkHr(hr, "d3d.device->CreateTexture2D(&d, nullptr, &s.tex)");
        }
    }
    for (uint32_t i = 0; i < callbacks.size(); ++i) callbacks[i].Attach(new win::ReleaseCallback(queue, i));
}

int VideoEncoder::Impl::slotOf(const ID3D11Texture2D* tex) const {
    for (size_t i = 0; i < pool.size(); ++i)
        if (tex && pool[i].Get() == tex) return static_cast<int>(i);
    return -1;
}
VideoEncoder::VideoEncoder(const D3D& d3d, const EncoderConfig& cfg, PacketSink sink)
    : impl_(std::make_unique<Impl>(d3d, cfg)) {
    Impl& I = *impl_;
    I.sink = std::move(sink);
    I.codec = codecFor(cfg.codec);
    I.software = d3d.backend == EncoderBackend::Software;
    I.frameHns = kHnsPerSecond / std::max(cfg.fps, 1);
    try {
        I.open();
        I.configure();
        I.setTypes();
        I.createPool();
        D3D11_TEXTURE2D_DESC poolDesc{};
        I.pool[0]->GetDesc(&poolDesc);
        if (I.software && poolDesc.Usage != D3D11_USAGE_STAGING) {
            D3D11_TEXTURE2D_DESC d = poolDesc;
            d.Usage = D3D11_USAGE_STAGING;
            d.BindFlags = 0;
            d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            checkHr(d3d.device->CreateTexture2D(&d, nullptr, &I.staging),
                    "d3d.device->CreateTexture2D(&d, nullptr, &staging)");
        }
        checkHr(I.mft->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0),
                "mft_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0)");
        checkHr(I.mft->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0),
                "mft_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0)");
        if (I.software) {
            I.eventThread = std::thread([&I] { I.softwareLoop(); });
        } else {
            I.eventThread = std::thread([&I] { I.eventLoop(); });
            I.inputThread = std::thread([&I] { I.inputLoop(); });
        }
    } catch (...) {
        // An asynchronous transform keeps its own threads until it is shut
        // down; that also ends a waiting GetEvent.
        ComPtr<IMFShutdown> shutdown;
        if (I.mft && SUCCEEDED(I.mft.As(&shutdown))) shutdown->Shutdown();
        I.queue->stop();
        if (I.eventThread.joinable()) I.eventThread.join();
        throw;
    }
    logLine(fmt::format("Encoder: {} {}x{} @{} fps, {} kbit/s", I.name, cfg.width, cfg.height, cfg.fps,
                        cfg.bitrateKbps));
}

VideoEncoder::~VideoEncoder() {
    Impl& I = *impl_;
    I.stopping.store(true);
    {
        std::lock_guard lock(I.requestLock);
        I.requested.notify_all();
    }
    I.queue->stop();
    if (I.software) {
        // The encoder thread drains the transform itself and then ends.
        I.eventThread.join();
    } else {
        I.inputThread.join();
        I.mft->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, I.inId);
        I.mft->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
        ComPtr<IMFShutdown> shutdown;
        if (SUCCEEDED(I.mft.As(&shutdown))) {
            for (int i = 0; i < kDrainWaitMs / kDrainPollMs && !I.eventsEnded.load() && !I.drained.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
            // Ends a GetEvent that is still waiting.
            shutdown->Shutdown();
        }
        I.eventThread.join();
    }
    {
        std::lock_guard lock(I.sinkLock);
        I.sink = nullptr;
    }
    I.queue->clear();
    I.events.Reset();
    I.codecApi.Reset();
    I.mft.Reset();
}

ID3D11Texture2D* VideoEncoder::acquireSlot() {
    const auto slot = impl_->queue->acquireSlot();
    return slot ? impl_->pool[*slot].Get() : nullptr;
}

void VideoEncoder::releaseSlot(ID3D11Texture2D* frame) {
    const int slot = impl_->slotOf(frame);
    if (slot >= 0) impl_->queue->releaseSlot(static_cast<uint32_t>(slot));
}

void VideoEncoder::submit(ID3D11Texture2D* frame, int64_t pts) {
    const int slot = impl_->slotOf(frame);
    if (slot < 0) return;
    impl_->queue->submit(static_cast<uint32_t>(slot), pts);
}

void VideoEncoder::requestKeyFrame() { impl_->queue->requestKeyFrame(); }

std::optional<StreamDescription> VideoEncoder::outputType() const {
    std::lock_guard lock(impl_->outLock);
    return impl_->outType;
}

uint64_t VideoEncoder::dropped() const { return impl_->queue->dropped(); }
size_t VideoEncoder::pendingCount() const { return impl_->queue->pendingCount(); }
const std::string& VideoEncoder::name() const { return impl_->name; }
const EncoderConfig& VideoEncoder::config() const { return impl_->cfg; }
int64_t VideoEncoder::frameHns() const { return impl_->frameHns; }

} // namespace krel
