// The MP4 file sink over the Media Foundation sink writer: the streams'
// input and output types are the same compressed types, so the writer only
// multiplexes (converters are disabled), and the container type comes from
// the attributes, not from the file name (clips are written as ".part").

#include "core/mp4_writer.h"

#include "core/win/media_foundation.h"

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <algorithm>
#include <cstring>

using Microsoft::WRL::ComPtr;

namespace krel {
namespace {

// What an MP4 audio track's type carries in MF_MT_USER_DATA: the part of
// HEAACWAVEINFO after its WAVEFORMATEX (payload type, profile and level,
// structure type, two reserved fields; 12 bytes, little-endian), followed by
// the AudioSpecificConfig.
constexpr size_t kHeAacInfoBytes = 12;
// AAC Low Complexity, level 2: stereo at 48 kHz.
constexpr uint16_t kAacLcLevel2 = 0x29;

// ISO/IEC 23091-2 code points to the Media Foundation enumerations; 0 for
// what Media Foundation has no name for (left unset).
UINT32 primariesOf(uint8_t cp) {
    switch (cp) {
    case 1:
        return MFVideoPrimaries_BT709;
    case 5:
        return MFVideoPrimaries_BT470_2_SysBG;
    case 6:
        return MFVideoPrimaries_SMPTE170M;
    case 9:
        return MFVideoPrimaries_BT2020;
    default:
        return 0;
    }
}
UINT32 transferOf(uint8_t cp) {
    switch (cp) {
    case 1:
    case 6:
    case 14:
    case 15:
        return MFVideoTransFunc_709;
    case 13:
        return MFVideoTransFunc_sRGB;
    case 16:
        return MFVideoTransFunc_2084;
    default:
        return 0;
    }
}
UINT32 matrixOf(uint8_t cp) {
    switch (cp) {
    case 1:
        return MFVideoTransferMatrix_BT709;
    case 5:
    case 6:
        return MFVideoTransferMatrix_BT601;
    case 9:
        return MFVideoTransferMatrix_BT2020_10;
    default:
        return 0;
    }
}

ComPtr<IMFMediaType> videoTypeOf(const StreamDescription& d) {
    ComPtr<IMFMediaType> t;
    mfCheck(MFCreateMediaType(&t), "MFCreateMediaType(&t)");
    const GUID subtype = d.codec == Codec::Hevc  ? MFVideoFormat_HEVC
                         : d.codec == Codec::Av1 ? MFVideoFormat_AV1
                                                 : MFVideoFormat_H264;
    mfCheck(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video),
            "t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)");
    mfCheck(t->SetGUID(MF_MT_SUBTYPE, subtype), "t->SetGUID(MF_MT_SUBTYPE, subtype)");
    mfCheck(MFSetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, d.width, d.height),
            "MFSetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, width, height)");
    if (d.fpsNum > 0 && d.fpsDen > 0) {
        mfCheck(MFSetAttributeRatio(t.Get(), MF_MT_FRAME_RATE, d.fpsNum, d.fpsDen),
                "MFSetAttributeRatio(t.Get(), MF_MT_FRAME_RATE, fpsNum, fpsDen)");
    }
    mfCheck(MFSetAttributeRatio(t.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1),
            "MFSetAttributeRatio(t.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1)");
    mfCheck(t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive),
            "t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive)");
    if (d.bitRate > 0)
        mfCheck(t->SetUINT32(MF_MT_AVG_BITRATE, d.bitRate), "t->SetUINT32(MF_MT_AVG_BITRATE, bitRate)");
    if (const UINT32 v = primariesOf(d.colorPrimaries)) {
        mfCheck(t->SetUINT32(MF_MT_VIDEO_PRIMARIES, v), "t->SetUINT32(MF_MT_VIDEO_PRIMARIES, primaries)");
    }
    if (const UINT32 v = transferOf(d.colorTransfer)) {
        mfCheck(t->SetUINT32(MF_MT_TRANSFER_FUNCTION, v), "t->SetUINT32(MF_MT_TRANSFER_FUNCTION, transfer)");
    }
    if (const UINT32 v = matrixOf(d.colorMatrix)) {
        mfCheck(t->SetUINT32(MF_MT_YUV_MATRIX, v), "t->SetUINT32(MF_MT_YUV_MATRIX, matrix)");
    }
    mfCheck(
        t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, d.fullRange ? MFNominalRange_0_255 : MFNominalRange_16_235),
        "t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, range)");
    // H.264 / HEVC: the parameter sets as an Annex-B byte stream; AV1: its
    // configuration as the encoder gave it.
    if (!d.extradata.empty()) {
        mfCheck(t->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, d.extradata.data(),
                           static_cast<UINT32>(d.extradata.size())),
                "t->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, extradata)");
    }
    return t;
}

ComPtr<IMFMediaType> audioTypeOf(const StreamDescription& d) {
    ComPtr<IMFMediaType> t;
    mfCheck(MFCreateMediaType(&t), "MFCreateMediaType(&t)");
    mfCheck(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio),
            "t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio)");
    mfCheck(t->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC), "t->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC)");
    mfCheck(t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, d.sampleRate),
            "t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, sampleRate)");
    mfCheck(t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, d.channels),
            "t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels)");
    mfCheck(t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16), "t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16)");
    mfCheck(t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 1), "t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 1)");
    if (d.bitRate > 0) {
        mfCheck(t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, d.bitRate / 8),
                "t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, bitRate / 8)");
    }
    mfCheck(t->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0), "t->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0)");
    mfCheck(t->SetUINT32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, kAacLcLevel2),
            "t->SetUINT32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, 0x29)");
    if (!d.extradata.empty()) {
        uint8_t info[kHeAacInfoBytes + 64] = {};
        const size_t ascBytes = std::min(d.extradata.size(), sizeof info - kHeAacInfoBytes);
        info[2] = static_cast<uint8_t>(kAacLcLevel2); // wAudioProfileLevelIndication, little-endian
        std::memcpy(info + kHeAacInfoBytes, d.extradata.data(), ascBytes);
        mfCheck(t->SetBlob(MF_MT_USER_DATA, info, static_cast<UINT32>(kHeAacInfoBytes + ascBytes)),
                "t->SetBlob(MF_MT_USER_DATA, info)");
    }
    return t;
}

// Puts the finished file's data on the medium before the caller renames it.
// The sink writer has been released, so its handle is closed; should the
// platform still hold the file (a sharing violation), the data goes to the
// medium when that handle closes and nothing more can be done here.
void flushFileToMedium(const std::filesystem::path& path) {
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) return;
        throw HrError("CreateFileW(path, GENERIC_WRITE)", HRESULT_FROM_WIN32(error));
    }
    const BOOL ok = FlushFileBuffers(h);
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) throw HrError("FlushFileBuffers(file)", HRESULT_FROM_WIN32(error));
}

} // namespace

Mp4Writer::Mp4Writer(const std::filesystem::path& path, const StreamDescription& videoDescription,
                     const std::optional<StreamDescription>& audioDescription, bool fragmented)
    : path_(path) {
    ComPtr<IMFAttributes> a;
    mfCheck(MFCreateAttributes(&a, 4), "MFCreateAttributes(&a, 4)");
    mfCheck(a->SetUINT32(MF_READWRITE_DISABLE_CONVERTERS, 1),
            "a->SetUINT32(MF_READWRITE_DISABLE_CONVERTERS, 1)");
    mfCheck(a->SetUINT32(MF_SINK_WRITER_DISABLE_THROTTLING, 1),
            "a->SetUINT32(MF_SINK_WRITER_DISABLE_THROTTLING, 1)");
    mfCheck(a->SetGUID(MF_TRANSCODE_CONTAINERTYPE,
                       fragmented ? MFTranscodeContainerType_FMPEG4 : MFTranscodeContainerType_MPEG4),
            "a->SetGUID(MF_TRANSCODE_CONTAINERTYPE, container)");
    mfCheck(MFCreateSinkWriterFromURL(path.c_str(), nullptr, a.Get(), &w_),
            "MFCreateSinkWriterFromURL(path.c_str(), nullptr, a.Get(), &w_)");

    const ComPtr<IMFMediaType> videoType = videoTypeOf(videoDescription);
    IMFMediaType* video = videoType.Get();
    DWORD index = 0;
    mfCheck(w_->AddStream(video, &index), "w_->AddStream(video, &vs_)");
    vs_ = index;
    mfCheck(w_->SetInputMediaType(vs_, video, nullptr), "w_->SetInputMediaType(vs_, video, nullptr)");

    if (audioDescription) {
        const ComPtr<IMFMediaType> audioType = audioTypeOf(*audioDescription);
        IMFMediaType* audio = audioType.Get();
        mfCheck(w_->AddStream(audio, &index), "w_->AddStream(audio, &as_)");
        as_ = index;
        mfCheck(w_->SetInputMediaType(as_, audio, nullptr), "w_->SetInputMediaType(as_, audio, nullptr)");
    }
    mfCheck(w_->BeginWriting(), "w_->BeginWriting()");
}

Mp4Writer::~Mp4Writer() {
    try {
        finalize();
    } catch (...) {
        // The file may be unplayable; the caller already knows something
        // went wrong or did not finalize on purpose.
    }
}

void Mp4Writer::writeSample(const Packet& p, int64_t baseHns) {
    if (finalized_ || p.data.empty()) return;
    const DWORD stream = p.stream != kVideoStream ? as_ : vs_;
    if (stream == kNoStream) return;

    ComPtr<IMFMediaBuffer> b;
    mfCheck(MFCreateMemoryBuffer(static_cast<DWORD>(p.data.size()), &b),
            "MFCreateMemoryBuffer(static_cast<DWORD>(p.data.size()), &b)");
    BYTE* d = nullptr;
    mfCheck(b->Lock(&d, nullptr, nullptr), "b->Lock(&d, nullptr, nullptr)");
    std::memcpy(d, p.data.data(), p.data.size());
    b->Unlock();
    mfCheck(b->SetCurrentLength(static_cast<DWORD>(p.data.size())), "b->SetCurrentLength(size)");

    ComPtr<IMFSample> s;
    mfCheck(MFCreateSample(&s), "MFCreateSample(&s)");
    mfCheck(s->AddBuffer(b.Get()), "s->AddBuffer(b.Get())");
    const int64_t t = p.pts - baseHns;
    mfCheck(s->SetSampleTime(t > 0 ? t : 0), "s->SetSampleTime(time)");
    mfCheck(s->SetSampleDuration(p.duration), "s->SetSampleDuration(p.duration)");
    if (p.keyframe || p.stream != kVideoStream) {
        mfCheck(s->SetUINT32(MFSampleExtension_CleanPoint, 1),
                "s->SetUINT32(MFSampleExtension_CleanPoint, 1)");
    }
    mfCheck(w_->WriteSample(stream, s.Get()), "w_->WriteSample(stream, s.Get())");
}

void Mp4Writer::finalize() {
    if (finalized_) return;
    finalized_ = true;
    mfCheck(w_->Finalize(), "w_->Finalize()");
    // The writer has nothing left to do; releasing it closes the file, whose
    // data then goes to the medium like on every other platform.
    w_.Reset();
    flushFileToMedium(path_);
}

} // namespace krel
