// The AAC encoder over the system's synchronous AAC encoder transform.
//
// Packet times do not come from the transform's output samples: every
// access unit holds 1024 input frames, so the n-th unit (from 0) starts at
// input frame 1024 × (n − 1) — the first unit is the encoder's priming —
// and the frame index maps to the clock through the same anchor as on every
// other platform (AacClock).

#include "media/aac_encoder.h"

#include "core/win/media_foundation.h"
#include "media/audio_format.h"

#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

using Microsoft::WRL::ComPtr;

namespace krel {
namespace {

constexpr int64_t kFramesPerUnit = 1024;
constexpr uint32_t kMinOutputBytes = 8192; // one access unit always fits
constexpr uint32_t kPcmBytesPerFrame = kAudioChannels * sizeof(int16_t);
// The part of HEAACWAVEINFO after its WAVEFORMATEX that leads the output
// type's MF_MT_USER_DATA; the AudioSpecificConfig follows it.
constexpr size_t kHeAacInfoBytes = 12;
// AudioSpecificConfig of AAC LC, 48 kHz (index 3), two channels: for a
// transform whose output type does not carry one.
constexpr uint8_t kAacLcStereo48k[] = {0x11, 0x90};

static_assert(kAacBitRate / 8 == 24'000);

void releaseAll(IMFActivate** acts, UINT32 n) {
    for (UINT32 i = 0; i < n; ++i)
        acts[i]->Release();
    CoTaskMemFree(acts);
}

} // namespace

AacEncoder::AacEncoder() {
    MFT_REGISTER_TYPE_INFO in{MFMediaType_Audio, MFAudioFormat_PCM};
    MFT_REGISTER_TYPE_INFO out{MFMediaType_Audio, MFAudioFormat_AAC};
    IMFActivate** acts = nullptr;
    UINT32 n = 0;
    mfCheck(MFTEnumEx(MFT_CATEGORY_AUDIO_ENCODER,
                      MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER, &in, &out,
                      &acts, &n),
            "MFTEnumEx(MFT_CATEGORY_AUDIO_ENCODER, MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | "
            "MFT_ENUM_FLAG_SORTANDFILTER, &in, &out, &acts, &n)");
    if (n == 0) {
        CoTaskMemFree(acts);
        throw std::runtime_error("Kein AAC-Encoder");
    }
    const HRESULT hr = acts[0]->ActivateObject(IID_PPV_ARGS(&mft_));
    releaseAll(acts, n);
    mfCheck(hr, "hr");

    ComPtr<IMFMediaType> it;
    mfCheck(MFCreateMediaType(&it), "MFCreateMediaType(&it)");
    it->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    it->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
    it->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    it->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT32>(kAudioRate));
    it->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, kAudioChannels);
    it->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, kPcmBytesPerFrame);
    it->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, static_cast<UINT32>(kAudioRate * kPcmBytesPerFrame));

    ComPtr<IMFMediaType> ot;
    mfCheck(MFCreateMediaType(&ot), "MFCreateMediaType(&ot)");
    ot->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    ot->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    ot->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    ot->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT32>(kAudioRate));
    ot->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, kAudioChannels);
    ot->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kAacBitRate / 8);
    ot->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0); // raw access units, no ADTS

    // The encoder wants its output type before the input type.
    mfCheck(mft_->SetOutputType(0, ot.Get(), 0), "mft->SetOutputType(0, ot.Get(), 0)");
    mfCheck(mft_->SetInputType(0, it.Get(), 0), "mft->SetInputType(0, it.Get(), 0)");
    mfCheck(mft_->GetOutputCurrentType(0, &outMediaType_), "mft->GetOutputCurrentType(0, &outMediaType_)");
    mft_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);

    MFT_OUTPUT_STREAM_INFO info{};
    mfCheck(mft_->GetOutputStreamInfo(0, &info), "mft->GetOutputStreamInfo(0, &info)");
    outSize_ = std::max<uint32_t>(info.cbSize, kMinOutputBytes);
    providesSamples_ =
        (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) ==
        MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    if (!providesSamples_) {
        mfCheck(MFCreateMemoryBuffer(outSize_, &outBuffer_), "MFCreateMemoryBuffer(outSize, &b)");
        mfCheck(MFCreateSample(&outSample_), "MFCreateSample(&s)");
        mfCheck(outSample_->AddBuffer(outBuffer_.Get()), "s->AddBuffer(b.Get())");
    }

    outType_.codec = Codec::Aac;
    outType_.sampleRate = MFGetAttributeUINT32(outMediaType_.Get(), MF_MT_AUDIO_SAMPLES_PER_SECOND,
                                               static_cast<UINT32>(kAudioRate));
    outType_.channels = MFGetAttributeUINT32(outMediaType_.Get(), MF_MT_AUDIO_NUM_CHANNELS, kAudioChannels);
    outType_.bitRate =
        MFGetAttributeUINT32(outMediaType_.Get(), MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kAacBitRate / 8) * 8;
    UINT8* userData = nullptr;
    UINT32 userBytes = 0;
    if (SUCCEEDED(outMediaType_->GetAllocatedBlob(MF_MT_USER_DATA, &userData, &userBytes))) {
        if (userBytes > kHeAacInfoBytes)
            outType_.extradata.assign(userData + kHeAacInfoBytes, userData + userBytes);
        CoTaskMemFree(userData);
    }
    if (outType_.extradata.empty())
        outType_.extradata.assign(std::begin(kAacLcStereo48k), std::end(kAacLcStereo48k));
    // The first access unit out of the encoder is its priming.
    nextFrame_ = -kFramesPerUnit;
}

AacEncoder::~AacEncoder() = default;

void AacEncoder::encode(const int16_t* pcm, size_t frames, int64_t timeHns, const PacketSink& sink) {
    if (flushed_ || frames == 0) return;
    clock_.anchor(inputFrames_, timeHns);

    const DWORD bytes = static_cast<DWORD>(frames * kPcmBytesPerFrame);
    // A buffer of its own for every block: the transform may keep the
    // sample it was given until it has encoded the frames in it.
    ComPtr<IMFMediaBuffer> b;
    mfCheck(MFCreateMemoryBuffer(bytes, &b), "MFCreateMemoryBuffer(bytes, &b)");
    BYTE* d = nullptr;
    mfCheck(b->Lock(&d, nullptr, nullptr), "b->Lock(&d, nullptr, nullptr)");
    std::memcpy(d, pcm, bytes);
    b->Unlock();
    b->SetCurrentLength(bytes);

    ComPtr<IMFSample> s;
    mfCheck(MFCreateSample(&s), "MFCreateSample(&s)");
    s->AddBuffer(b.Get());
    s->SetSampleTime(timeHns);
    s->SetSampleDuration(framesToHns(static_cast<int64_t>(frames)));
    // A transform with output still waiting takes the block once that is
    // out. A block refused even then is not reported; it is left out of the
    // frame count too, so that the packet times stay on the frames actually
    // encoded.
    HRESULT hr = mft_->ProcessInput(0, s.Get(), 0);
    if (hr == MF_E_NOTACCEPTING) {
        takeOutput(sink);
        hr = mft_->ProcessInput(0, s.Get(), 0);
    }
    if (SUCCEEDED(hr)) inputFrames_ += static_cast<int64_t>(frames);
    takeOutput(sink);
}

void AacEncoder::flush(const PacketSink& sink) {
    if (flushed_) return;
    flushed_ = true;
    mft_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    mft_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
    takeOutput(sink);
}

void AacEncoder::takeOutput(const PacketSink& sink) {
    for (;;) {
        if (outBuffer_) outBuffer_->SetCurrentLength(0);
        MFT_OUTPUT_DATA_BUFFER o{};
        o.dwStreamID = 0;
        o.pSample = providesSamples_ ? nullptr : outSample_.Get();
        DWORD status = 0;
        const HRESULT hr = mft_->ProcessOutput(0, 1, &o, &status);
        if (o.pEvents) o.pEvents->Release();
        // The transform hands back its own sample with an added reference,
        // ours without one.
        ComPtr<IMFSample> produced;
        if (providesSamples_)
            produced.Attach(o.pSample);
        else
            produced = outSample_;
        // Normally MF_E_TRANSFORM_NEED_MORE_INPUT: everything is out.
        if (FAILED(hr) || !produced) return;

        ComPtr<IMFMediaBuffer> contiguous;
        if (FAILED(produced->ConvertToContiguousBuffer(&contiguous))) return;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (FAILED(contiguous->Lock(&data, nullptr, &length))) return;
        auto packet = std::make_shared<Packet>();
        packet->data.assign(data, data + length);
        contiguous->Unlock();
        if (packet->data.empty()) {
            // A transform that reports no sample has nothing more now.
            if (o.dwStatus & MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE) return;
            continue;
        }

        packet->pts = clock_.hnsAt(nextFrame_);
        packet->duration = clock_.hnsAt(nextFrame_ + kFramesPerUnit) - packet->pts;
        packet->keyframe = true;
        packet->stream = kAudioStream;
        nextFrame_ += kFramesPerUnit;
        sink(packet);
    }
}

} // namespace krel
