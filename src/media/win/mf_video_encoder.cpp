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

#include "media/video_encoder.h"

#include "config/log.h"
#include "config/win/wide_text.h"
#include "core/annexb.h"
#include "core/hr_error.h"
#include "core/thread_name.h"
#include "media/encoder_queue.h"
#include "media/win/mf_support.h"
#include "media/win/sdk/mf_hardware_enum.h"
#include "media/win/sdk/mf_tracked_sample.h"

#include <codecapi.h>
#include <d3d11.h>
#include <strmif.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

namespace krel {

using Microsoft::WRL::ComPtr;
using win::checkHr;

namespace {

constexpr int kDrainPollMs = 10;

Codec codecFor(int32_t index) { return index == 1 ? Codec::Hevc : index == 2 ? Codec::Av1 : Codec::H264; }

// True when an Annex-B payload carries every parameter set of its codec
// (H.264: SPS and PPS; HEVC: VPS, SPS and PPS).
bool hasParameterSets(Codec codec, std::span<const uint8_t> payload) {
    bool vps = codec != Codec::Hevc, sps = false, pps = false;
    for (auto nal : splitNalUnits(payload)) {
        if (nal.empty()) continue;
        if (codec == Codec::Hevc) {
            const int t = (nal[0] >> 1) & 0x3F;
            vps = vps || t == 32;
            sps = sps || t == 33;
            pps = pps || t == 34;
        } else {
            const int t = nal[0] & 0x1F;
            sps = sps || t == 7;
            pps = pps || t == 8;
        }
    }
    return vps && sps && pps;
}

void setCodecValue(ICodecAPI* api, const GUID& property, UINT32 value) {
    VARIANT v{};
    v.vt = VT_UI4;
    v.ulVal = value;
    const HRESULT hr = api->SetValue(&property, &v);
    if (FAILED(hr))
        logLine(fmt::format("Encoder: Einstellung nicht unterstützt (0x{:08X})", static_cast<uint32_t>(hr)));
}

// Returns a pool slot when the transform has let go of the sample made from
// it. One per slot, made once; a tracked sample holds a reference to it and
// calls Invoke when its own last reference is gone. It keeps the queue alive,
// since a transform may release samples after the encoder is gone.
class ReleaseCallback final : public IMFAsyncCallback {
public:
    ReleaseCallback(std::shared_ptr<EncoderQueue> queue, uint32_t slot) : queue_(std::move(queue)), slot_(slot) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAsyncCallback)) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult*) override {
        queue_->releaseSlot(slot_);
        return S_OK;
    }

private:
    ~ReleaseCallback() = default;
    std::atomic<ULONG> refs_{1};
    std::shared_ptr<EncoderQueue> queue_;
    uint32_t slot_;
};

} // namespace

struct VideoEncoder::Impl {
    const D3D& d3d;
    EncoderConfig cfg;
    Codec codec = Codec::H264;
    bool software = false;
    std::string name;
    int64_t frameHns = 0;

    // Declared before the transform so that it outlives it: the release
    // callbacks hold it, and the transform lets go of its samples last.
    std::shared_ptr<EncoderQueue> queue = std::make_shared<EncoderQueue>();
    std::array<ComPtr<ID3D11Texture2D>, EncoderQueue::kSlots> pool;
    std::array<ComPtr<ReleaseCallback>, EncoderQueue::kSlots> callbacks;

    ComPtr<IMFTransform> mft;
    ComPtr<IMFMediaEventGenerator> events;
    ComPtr<ICodecAPI> codecApi;
    DWORD inId = 0;
    DWORD outId = 0;

    // Software path: where the frames are read back (none when the pool
    // itself is CPU-readable).
    ComPtr<ID3D11Texture2D> staging;
    // The output sample when the transform does not supply its own; reused.
    ComPtr<IMFSample> ownOutput;
    ComPtr<IMFMediaBuffer> ownBuffer;

    std::atomic<bool> stopping{false};
    std::atomic<bool> drained{false};
    std::atomic<bool> eventsEnded{false};

    // Input requests of the transform not yet answered by the input thread.
    std::mutex requestLock;
    std::condition_variable requested;
    int32_t requests = 0;

    std::mutex sinkLock; // the sink is called and dropped under it
    PacketSink sink;
    mutable std::mutex outLock;
    std::optional<StreamDescription> outType;
    // Output thread only.
    bool typeTaken = false;
    std::vector<uint8_t> parameterSets;  // of the last key frame that carried them
    std::vector<uint8_t> sequenceHeader; // of the output type, Annex-B; empty when it has none

    std::thread eventThread;
    std::thread inputThread;

    Impl(const D3D& d, const EncoderConfig& c) : d3d(d), cfg(c) {}

    void open();
    void configure();
    void setTypes();
    void createPool();
    int slotOf(const ID3D11Texture2D* tex) const;

    void eventLoop();
    void inputLoop();
    void softwareLoop();
    void feed(const EncoderQueue::Entry& entry);
    void feedSoftware(const EncoderQueue::Entry& entry);
    // One ProcessOutput call; true when a sample came out.
    bool processOutput();
    void deliver(IMFSample* sample);
    void readOutputType(StreamDescription& d);
    void drainSoftware();
};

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
    for (uint32_t i = 0; i < callbacks.size(); ++i) callbacks[i].Attach(new ReleaseCallback(queue, i));
}

int VideoEncoder::Impl::slotOf(const ID3D11Texture2D* tex) const {
    for (size_t i = 0; i < pool.size(); ++i)
        if (tex && pool[i].Get() == tex) return static_cast<int>(i);
    return -1;
}

// Hardware: the transform's events.
void VideoEncoder::Impl::eventLoop() {
    nameThisThread("krel-encode");
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    for (;;) {
        ComPtr<IMFMediaEvent> ev;
        if (FAILED(events->GetEvent(0, &ev))) break;
        try {
            MediaEventType type = MEUnknown;
            ev->GetType(&type);
            if (type == METransformNeedInput) {
                std::lock_guard lock(requestLock);
                ++requests;
                requested.notify_one();
            } else if (type == METransformHaveOutput) {
                processOutput();
            } else if (type == METransformDrainComplete) {
                drained.store(true);
                if (stopping.load()) break;
            } else if (type == MEError) {
                HRESULT status = S_OK;
                ev->GetStatus(&status);
                logLine(fmt::format("Encoder-Fehler 0x{:08X}", static_cast<uint32_t>(status)));
            }
        } catch (const std::exception& e) {
            logLine(fmt::format("Encoder: {}", e.what()));
        }
    }
    eventsEnded.store(true);
}

// Hardware: answers each input request with the next finished frame.
void VideoEncoder::Impl::inputLoop() {
    nameThisThread("krel-encode-in");
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    for (;;) {
        {
            std::unique_lock lock(requestLock);
            requested.wait(lock, [this] { return requests > 0 || stopping.load(); });
            if (stopping.load()) return;
            --requests;
        }
        const std::optional<EncoderQueue::Entry> entry = queue->waitForInput();
        if (!entry) return;
        feed(*entry);
    }
}

void VideoEncoder::Impl::feed(const EncoderQueue::Entry& entry) {
    bool attached = false;
    try {
        ComPtr<IMFMediaBuffer> buf;
        checkHr(MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), pool[entry.slot].Get(), 0, FALSE, &buf),
                "MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), pool_[idx].tex.Get(), 0, FALSE, &buf)");
        ComPtr<IMF2DBuffer> buf2d;
        DWORD length = 0;
        if (SUCCEEDED(buf.As(&buf2d)) && SUCCEEDED(buf2d->GetContiguousLength(&length))) buf->SetCurrentLength(length);
        ComPtr<IMFTrackedSample> tracked;
        checkHr(MFCreateTrackedSample(&tracked), "MFCreateTrackedSample(&tracked)");
        ComPtr<IMFSample> sample;
        checkHr(tracked.As(&sample), "tracked.As(&sample)");
        checkHr(sample->AddBuffer(buf.Get()), "sample->AddBuffer(buf.Get())");
        sample->SetSampleTime(entry.pts);
        sample->SetSampleDuration(frameHns);
        checkHr(tracked->SetAllocator(callbacks[entry.slot].Get(), nullptr),
                "tracked->SetAllocator(callback, nullptr)");
        attached = true;
        if (entry.keyFrame && codecApi) setCodecValue(codecApi.Get(), CODECAPI_AVEncVideoForceKeyFrame, 1);
        const HRESULT hr = mft->ProcessInput(inId, sample.Get(), 0);
        if (FAILED(hr)) {
            logLine(fmt::format("Encoder: ProcessInput 0x{:08X}", static_cast<uint32_t>(hr)));
            queue->addDropped();
        }
    } catch (const std::exception& e) {
        logLine(fmt::format("Encoder-Eingabe: {}", e.what()));
        // A frame that never got its release callback would keep its slot
        // for good.
        if (!attached) queue->releaseSlot(entry.slot);
    }
}

// Software: read the frame back, hand it to the synchronous transform, and
// collect whatever it has ready.
void VideoEncoder::Impl::softwareLoop() {
    nameThisThread("krel-encode");
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    while (auto entry = queue->waitForInput()) {
        try {
            feedSoftware(*entry);
            while (processOutput()) {
            }
        } catch (const std::exception& e) {
            logLine(fmt::format("Encoder: {}", e.what()));
        }
    }
    drainSoftware();
}

void VideoEncoder::Impl::feedSoftware(const EncoderQueue::Entry& entry) {
    ComPtr<IMFSample> sample;
    try {
        ID3D11DeviceContext* ctx = d3d.context.Get();
        ID3D11Texture2D* frame = pool[entry.slot].Get();
        if (staging) {
            ctx->CopyResource(staging.Get(), frame);
            frame = staging.Get();
        }
        D3D11_MAPPED_SUBRESOURCE m{};
        checkHr(ctx->Map(frame, 0, D3D11_MAP_READ, 0, &m), "d3d.context->Map(frame, 0, D3D11_MAP_READ, 0, &m)");
        const auto w = static_cast<size_t>(cfg.width), h = static_cast<size_t>(cfg.height);
        const DWORD size = static_cast<DWORD>(w * h * 3 / 2);
        ComPtr<IMFMediaBuffer> buf;
        HRESULT hr = MFCreateMemoryBuffer(size, &buf);
        BYTE* dst = nullptr;
        if (SUCCEEDED(hr)) hr = buf->Lock(&dst, nullptr, nullptr);
        if (SUCCEEDED(hr)) {
            const auto* src = static_cast<const uint8_t*>(m.pData);
            for (size_t row = 0; row < h + h / 2; ++row) std::memcpy(dst + row * w, src + row * m.RowPitch, w);
            buf->Unlock();
            buf->SetCurrentLength(size);
        }
        ctx->Unmap(frame, 0);
        queue->releaseSlot(entry.slot); // the texture is no longer needed
        checkHr(hr, "MFCreateMemoryBuffer(size, &buf)");
        checkHr(MFCreateSample(&sample), "MFCreateSample(&sample)");
        checkHr(sample->AddBuffer(buf.Get()), "sample->AddBuffer(buf.Get())");
        sample->SetSampleTime(entry.pts);
        sample->SetSampleDuration(frameHns);
    } catch (const std::exception& e) {
        queue->releaseSlot(entry.slot);
        logLine(fmt::format("Encoder-Eingabe: {}", e.what()));
        return;
    }
    if (entry.keyFrame && codecApi) setCodecValue(codecApi.Get(), CODECAPI_AVEncVideoForceKeyFrame, 1);
    HRESULT hr = mft->ProcessInput(inId, sample.Get(), 0);
    if (hr == MF_E_NOTACCEPTING) {
        while (processOutput()) {
        }
        hr = mft->ProcessInput(inId, sample.Get(), 0);
    }
    if (FAILED(hr)) {
        logLine(fmt::format("Encoder: ProcessInput 0x{:08X}", static_cast<uint32_t>(hr)));
        queue->addDropped();
    }
}

void VideoEncoder::Impl::drainSoftware() {
    try {
        mft->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, inId);
        mft->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
        while (processOutput()) {
        }
    } catch (const std::exception& e) {
        logLine(fmt::format("Encoder: {}", e.what()));
    }
    drained.store(true);
}

bool VideoEncoder::Impl::processOutput() {
    MFT_OUTPUT_STREAM_INFO info{};
    checkHr(mft->GetOutputStreamInfo(outId, &info), "mft_->GetOutputStreamInfo(outId_, &info)");
    const bool provides =
        (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    MFT_OUTPUT_DATA_BUFFER out{};
    out.dwStreamID = outId;
    if (!provides) {
        const DWORD size = std::max<DWORD>(info.cbSize, static_cast<DWORD>(cfg.width * cfg.height));
        DWORD capacity = 0;
        if (!ownBuffer || FAILED(ownBuffer->GetMaxLength(&capacity)) || capacity < size) {
            ownOutput.Reset();
            ComPtr<IMFMediaBuffer> b;
            checkHr(MFCreateMemoryBuffer(size, &b),
                    "MFCreateMemoryBuffer(std::max<DWORD>(info.cbSize, cfg_.width * cfg_.height), &b)");
            ComPtr<IMFSample> own;
            checkHr(MFCreateSample(&own), "MFCreateSample(&own)");
            checkHr(own->AddBuffer(b.Get()), "own->AddBuffer(b.Get())");
            ownBuffer = b;
            ownOutput = own;
        }
        // The sample is reused: no flag of the previous frame may stay.
        ownOutput->DeleteAllItems();
        ownOutput->SetSampleDuration(0);
        ownBuffer->SetCurrentLength(0);
        out.pSample = ownOutput.Get();
    }
    DWORD status = 0;
    const HRESULT hr = mft->ProcessOutput(0, 1, &out, &status);
    if (out.pEvents) out.pEvents->Release();
    // A sample the transform supplied is ours to release.
    ComPtr<IMFSample> produced;
    if (provides) produced.Attach(out.pSample);
    else produced = out.pSample;

    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
        ComPtr<IMFMediaType> type;
        checkHr(mft->GetOutputAvailableType(outId, 0, &type), "mft_->GetOutputAvailableType(outId_, 0, &type)");
        checkHr(mft->SetOutputType(outId, type.Get(), 0), "mft_->SetOutputType(outId_, type.Get(), 0)");
        return true;
    }
    if (FAILED(hr) || !produced) return false;
    deliver(produced.Get());
    return true;
}

// The parameter sets of the transform's current output type, when it
// carries them as an Annex-B stream; and the frame size it encodes.
void VideoEncoder::Impl::readOutputType(StreamDescription& d) {
    ComPtr<IMFMediaType> current;
    if (FAILED(mft->GetOutputCurrentType(outId, &current))) return;
    UINT32 width = 0, height = 0;
    if (SUCCEEDED(MFGetAttributeSize(current.Get(), MF_MT_FRAME_SIZE, &width, &height)) && width && height) {
        d.width = width;
        d.height = height;
    }
    UINT32 size = 0;
    if (codec == Codec::Av1 || FAILED(current->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size < 5) return;
    sequenceHeader.resize(size);
    if (FAILED(current->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, sequenceHeader.data(), size, nullptr)) ||
        sequenceHeader[0] != 0 || sequenceHeader[1] != 0)
        sequenceHeader.clear();
}

void VideoEncoder::Impl::deliver(IMFSample* sample) {
    const bool annexB = codec != Codec::Av1;
    // The output type is taken once, at the first output sample.
    std::optional<StreamDescription> first;
    if (!typeTaken) {
        typeTaken = true;
        StreamDescription& d = first.emplace();
        d.codec = codec;
        d.width = static_cast<uint32_t>(cfg.width);
        d.height = static_cast<uint32_t>(cfg.height);
        d.fpsNum = static_cast<uint32_t>(cfg.fps);
        d.fpsDen = 1;
        d.colorPrimaries = 1;
        d.colorTransfer = 1;
        d.colorMatrix = 1;
        d.fullRange = false;
        d.bitRate = cfg.rate == 2 ? 0 : static_cast<uint32_t>(cfg.bitrateKbps) * 1000;
        readOutputType(d);
    }

    auto packet = std::make_shared<Packet>();
    LONGLONG time = 0, duration = 0;
    sample->GetSampleTime(&time);
    sample->GetSampleDuration(&duration);
    packet->pts = time;
    packet->duration = duration != 0 ? duration : frameHns;
    UINT32 clean = 0;
    packet->keyframe = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean != 0;
    packet->stream = kVideoStream;

    ComPtr<IMFMediaBuffer> buf;
    checkHr(sample->ConvertToContiguousBuffer(&buf), "sample->ConvertToContiguousBuffer(&buf)");
    BYTE* data = nullptr;
    DWORD length = 0;
    checkHr(buf->Lock(&data, nullptr, &length), "buf->Lock(&data, nullptr, &length)");
    const std::span<const uint8_t> payload(data, length);
    try {
        if (annexB && packet->keyframe && !payload.empty()) {
            if (hasParameterSets(codec, payload)) {
                parameterSets = extractParameterSets(payload, codec == Codec::Hevc);
            } else {
                // A key frame must stand alone: put the parameter sets in front.
                const std::vector<uint8_t>& known = parameterSets.empty() ? sequenceHeader : parameterSets;
                packet->data.reserve(known.size() + payload.size());
                packet->data.assign(known.begin(), known.end());
            }
        }
        if (!payload.empty()) packet->data.insert(packet->data.end(), payload.begin(), payload.end());
    } catch (...) {
        buf->Unlock();
        throw;
    }
    buf->Unlock();

    if (first) {
        if (annexB) first->extradata = sequenceHeader.empty() ? parameterSets : sequenceHeader;
        std::lock_guard lock(outLock);
        outType = std::move(first);
    }
    if (packet->data.empty()) return;
    std::lock_guard lock(sinkLock);
    if (sink) sink(std::move(packet));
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
