// The Media Foundation file side: the clip probe on a file made by another
// program, and a clip written through the AAC encoder transform, the sink
// writer and the clip writer, read back by the probe. Wine has the source
// reader but neither the sink writer nor any encoder transform; there those
// parts skip (or, for the missing encoder, prove the error text), so that a
// real Windows runs the whole path.

#include "config/utf8_path.h"
#include "core/annexb.h"
#include "core/clip_writer.h"
#include "core/hr_error.h"
#include "core/mp4_writer.h"
#include "core/output_file.h"
#include "core/win/media_foundation.h"
#include "media/aac_encoder.h"
#include "media/audio_format.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <mfapi.h>
#include <windows.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

namespace krel {
namespace {

std::filesystem::path hostPath(const char* unixPath) {
    return pathFromUtf8(std::string("Z:") + unixPath);
}

bool onWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

UINT32 aacEncoderCount() {
    MFT_REGISTER_TYPE_INFO in{MFMediaType_Audio, MFAudioFormat_PCM};
    MFT_REGISTER_TYPE_INFO out{MFMediaType_Audio, MFAudioFormat_AAC};
    IMFActivate** acts = nullptr;
    UINT32 n = 0;
    if (FAILED(MFTEnumEx(MFT_CATEGORY_AUDIO_ENCODER, MFT_ENUM_FLAG_ALL, &in, &out, &acts, &n))) return 0;
    for (UINT32 i = 0; i < n; ++i)
        acts[i]->Release();
    CoTaskMemFree(acts);
    return n;
}

// The access units of a raw H.264 stream written with access-unit
// delimiters and without B-frames, as packets of 1/30 s from `t0`.
std::vector<PacketPtr> videoPackets(const std::filesystem::path& file, int64_t t0) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<PacketPtr> packets;
    std::shared_ptr<Packet> au;
    for (const auto unit : splitNalUnits(bytes)) {
        const int type = unit[0] & 0x1F;
        if (type == 9) { // delimiter: a new access unit
            au = std::make_shared<Packet>();
            au->pts = t0 + static_cast<int64_t>(packets.size()) * kHnsPerSecond / 30;
            au->duration = kHnsPerSecond / 30;
            packets.push_back(au);
            continue;
        }
        if (!au) continue;
        if (type == 5) au->keyframe = true;
        au->data.insert(au->data.end(), {0, 0, 0, 1});
        au->data.insert(au->data.end(), unit.begin(), unit.end());
    }
    return packets;
}

TEST(MediaFoundation, ProbeClipReadsDurationAndSizeAndNamesTheFailingCall) {
    MediaFoundation mf;
    const ClipProbe probe = probeClip(hostPath(KREL_TEST_CLIP));
    EXPECT_EQ(probe.durationHns, 30'000'000);
    EXPECT_EQ(probe.width, 320u);
    EXPECT_EQ(probe.height, 240u);

    test::TempDir dir;
    try {
        probeClip(dir / L"fehlt.mp4");
        FAIL() << "a missing file was probed";
    } catch (const HrError& e) {
        EXPECT_EQ(e.call(), "MFCreateSourceReaderFromURL(path.c_str(), nullptr, &r)");
        EXPECT_NE(e.code() & 0x80000000u, 0u) << e.what();
    }

    // The folder flush succeeds on an existing folder and names the call
    // for a missing one.
    EXPECT_NO_THROW(syncFolderOf(dir / L"clip.mp4"));
    try {
        syncFolderOf(dir / L"fehlt" / L"clip.mp4");
        FAIL() << "a missing folder was flushed";
    } catch (const HrError& e) {
        EXPECT_EQ(e.call(), "CreateFileW(folder, FILE_FLAG_BACKUP_SEMANTICS)");
        EXPECT_EQ(e.code(), 0x80070002u) << e.what();
    }
}

TEST(MediaFoundation, MissingAacEncoderIsReportedInGerman) {
    MediaFoundation mf;
    if (aacEncoderCount() > 0)
        GTEST_SKIP() << "this system has an AAC encoder transform (the clip test uses it)";
    try {
        AacEncoder encoder;
        FAIL() << "an AAC encoder was made without an encoder transform";
    } catch (const HrError& e) {
        FAIL() << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Kein AAC-Encoder");
    }
}

// What the encoder promises: an LC stereo 48 kHz configuration, and units
// on one gapless grid of 1024 frames, starting with the priming unit,
// covering all input.
void checkAudio(const StreamDescription& a, const std::vector<PacketPtr>& audio, int64_t t0) {
    EXPECT_EQ(a.codec, Codec::Aac);
    EXPECT_EQ(a.sampleRate, 48000u);
    EXPECT_EQ(a.channels, 2u);
    EXPECT_EQ(a.bitRate, 192000u);
    ASSERT_GE(a.extradata.size(), 2u); // AudioSpecificConfig
    EXPECT_EQ(a.extradata[0] >> 3, 2);
    EXPECT_EQ(((a.extradata[0] & 7) << 1) | (a.extradata[1] >> 7), 3);
    EXPECT_EQ((a.extradata[1] >> 3) & 15, 2);
    ASSERT_GE(audio.size(), 141u);
    EXPECT_EQ(audio[0]->pts, t0 - 213'334);
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i]->stream, kAudioStream);
        EXPECT_TRUE(audio[i]->keyframe);
        if (i > 0) {
            EXPECT_EQ(audio[i]->pts, audio[i - 1]->pts + audio[i - 1]->duration);
        }
    }
    EXPECT_GE(audio.back()->pts + audio.back()->duration, t0 + 30'000'000);
}

TEST(MediaFoundation, ClipThroughEncoderAndSinkWriterReadsBack) {
    MediaFoundation mf;
    const int64_t t0 = 50'000'000;
    const std::vector<PacketPtr> video = videoPackets(hostPath(KREL_TEST_H264), t0);
    ASSERT_EQ(video.size(), 90u);
    ASSERT_TRUE(video[0]->keyframe);

    std::vector<PacketPtr> packets = video;
    std::optional<StreamDescription> audioType;
    try {
        AacEncoder encoder;
        std::vector<PacketPtr> audio;
        const auto sink = [&](const PacketPtr& p) { audio.push_back(p); };
        std::vector<int16_t> pcm(480 * 2);
        for (int64_t frame = 0; frame < 3 * kAudioRate; frame += 480) {
            for (size_t i = 0; i < 480; ++i) {
                const double x =
                    2.0 * std::numbers::pi * 440.0 * static_cast<double>(frame + static_cast<int64_t>(i));
                pcm[2 * i] = pcm[2 * i + 1] =
                    static_cast<int16_t>(std::lrint(0.5 * std::sin(x / 48000.0) * 32767.0));
            }
            encoder.encode(pcm.data(), 480, t0 + framesToHns(frame), sink);
        }
        encoder.flush(sink);
        audioType = encoder.outputType();
        checkAudio(*audioType, audio, t0);
        packets.insert(packets.end(), audio.begin(), audio.end());
    } catch (const std::runtime_error& e) {
        // Wine has no encoder transform: the clip goes on without audio, as
        // far as the sink writer goes.
        if (!onWine() || std::string(e.what()) != "Kein AAC-Encoder") throw;
    }

    test::TempDir dir;
    StreamDescription videoType;
    videoType.width = 320;
    videoType.height = 240;
    videoType.fpsNum = 30;
    try {
        writeReplayClip(dir / L"clip.mp4", packets, videoType, audioType);
    } catch (const HrError& e) {
        if (onWine() && e.call() == "MFCreateSinkWriterFromURL(path.c_str(), nullptr, a.Get(), &w_)") {
            GTEST_SKIP() << "Wine has no MP4 sink writer"
                         << (audioType ? "" : " and no AAC encoder transform") << ": " << e.what();
        }
        throw;
    }
    const ClipProbe clip = probeClip(dir / L"clip.mp4");
    EXPECT_NEAR(static_cast<double>(clip.durationHns), 30'000'000.0, 300'000.0);
    EXPECT_EQ(clip.width, 320u);
    EXPECT_EQ(clip.height, 240u);

    // A recording: fragmented, written as packets arrive; audio is ignored
    // by a writer without an audio stream.
    {
        Mp4Writer recording(dir / L"aufnahme.mp4", makeSinkVideoType(videoType, video[0]->data), std::nullopt,
                            true);
        EXPECT_FALSE(recording.hasAudio());
        for (const auto& p : packets)
            recording.writeSample(*p, t0);
        recording.finalize();
        recording.finalize(); // the second call does nothing
    }
    const ClipProbe rec = probeClip(dir / L"aufnahme.mp4");
    EXPECT_NEAR(static_cast<double>(rec.durationHns), 30'000'000.0, 300'000.0);
    EXPECT_EQ(rec.width, 320u);
}

} // namespace
} // namespace krel
