// The threads of the Media Foundation VideoEncoder: feeding the transform,
// collecting its output and packing it into packets.

#include "config/log.h"
#include "core/hr_error.h"
#include "media/win/mf_encoder_impl.h"
#include "media/win/mf_support.h"
#include "core/annexb.h"
#include "core/thread_name.h"
#include "media/win/sdk/mf_tracked_sample.h"

#include <mfapi.h>
#include <mferror.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace krel {

using Microsoft::WRL::ComPtr;
using win::checkHr;
using win::setCodecValue;

void win::setCodecValue(ICodecAPI* api, const GUID& property, UINT32 value) {
    VARIANT v{};
    v.vt = VT_UI4;
    v.ulVal = value;
    const HRESULT hr = api->SetValue(&property, &v);
    if (FAILED(hr))
        logLine(fmt::format("Encoder: Einstellung nicht unterstützt (0x{:08X})", static_cast<uint32_t>(hr)));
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
    bool released = false;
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
        released = true;
        checkHr(hr, "MFCreateMemoryBuffer(size, &buf)");
        checkHr(MFCreateSample(&sample), "MFCreateSample(&sample)");
        checkHr(sample->AddBuffer(buf.Get()), "sample->AddBuffer(buf.Get())");
        sample->SetSampleTime(entry.pts);
        sample->SetSampleDuration(frameHns);
    } catch (const std::exception& e) {
        // Once given back the slot may already hold the next frame.
        if (!released) queue->releaseSlot(entry.slot);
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
        StreamDescription& d = first.emplace(encodedVideoDescription(codec, cfg));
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
            if (hasParameterSets(payload, codec == Codec::Hevc)) {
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

} // namespace krel
