// Trimming a real clip: the copied video samples, the names, and the inputs
// that must leave the folder as it was.

#include "library/clip_trim.h"

#include "library/clip_library.h"
#include "temp_dir.h"
#include "test_media.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace krel {
namespace {

namespace fs = std::filesystem;

struct Sample {
    double seconds = 0;
    bool key = false;
    std::vector<uint8_t> data;
};

// The video samples of `file`, read on their own with libavformat.
std::vector<Sample> videoSamples(const fs::path& file) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return {};
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> in(raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    std::vector<Sample> samples;
    while (v >= 0 && av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == v)
            samples.push_back({pkt->pts * av_q2d(in->streams[v]->time_base), (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                               std::vector<uint8_t>(pkt->data, pkt->data + pkt->size)});
        av_packet_unref(pkt.get());
    }
    return samples;
}

void ffmpeg(const std::string& arguments, const fs::path& out) {
    const std::string command = "ffmpeg -loglevel error -y " + arguments + " '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

TEST(ClipTrim, CopiesFromTheKeyFrameByteForByteAndLeavesNothingOnBadInput) {
    test::TempDir dir;
    const std::string clip = "Runde 2024-05-01 20-00-00.mp4";
    // 20 s at 30 fps, a key frame every 2 s, AAC audio.
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 "
           "-c:v libx264 -pix_fmt yuv420p -g 60 -keyint_min 60 -sc_threshold 0 -bf 0 -c:a aac",
           dir / clip);

    const TrimOutcome first = trimClip(dir.path(), clip, 5200, 12000);
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.name, "Runde 2024-05-01 20-00-00 (gekürzt).mp4");
    // The name is taken now: the next trim numbers its name.
    EXPECT_EQ(trimClip(dir.path(), clip, 5200, 12000).name, "Runde 2024-05-01 20-00-00 (gekürzt) (2).mp4");

    const std::vector<Sample> original = videoSamples(dir / clip);
    const std::vector<Sample> trimmed = videoSamples(dir / first.name);
    ASSERT_FALSE(trimmed.empty());
    EXPECT_TRUE(trimmed.front().key);
    // The last key frame at or before 5.2 s is the one at 4 s; everything up
    // to the last frame before 12 s follows, every sample unchanged.
    std::vector<const Sample*> range;
    for (const Sample& s : original)
        if (s.seconds >= 4.0 - 1e-6 && s.seconds < 12.0) range.push_back(&s);
    ASSERT_TRUE(range.front()->key);
    ASSERT_EQ(trimmed.size(), range.size());
    for (size_t i = 0; i < trimmed.size(); ++i) {
        EXPECT_EQ(trimmed[i].data, range[i]->data) << "sample " << i;
        EXPECT_NEAR(trimmed[i].seconds, range[i]->seconds - 4.0, 0.002) << "sample " << i;
    }
    const test::FileReadBack back = test::readBack(dir / first.name);
    ASSERT_TRUE(back.video() && back.audio());
    EXPECT_EQ(back.video()->decodeErrors, 0);
    EXPECT_EQ(back.video()->decodedFrames, back.video()->packets);
    EXPECT_LE(back.video()->lastEnd, 8.0 + 1e-3);
    EXPECT_LE(back.audio()->lastEnd, 8.0 + 0.03);
    EXPECT_GE(back.audio()->firstPts, 0.0);

    // Inputs that are refused, each leaving the folder as it was.
    std::ofstream(dir / "Notiz.mp4") << "kein Video";
    ffmpeg("-f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v mpeg4", dir / "Fremd.mp4");
    fs::create_symlink(dir / clip, dir / "Verweis.mp4");
    const std::set<std::string> before = namesIn(dir.path());
    const struct {
        std::string file;
        double start, end;
        const char* error;
    } refused[] = {
        {clip, 5000, 5000, kTrimRangeMessage},  {clip, 9000, 3000, kTrimRangeMessage},
        {clip, -1, 3000, kTrimRangeMessage},    {clip, 15000, 25000, kTrimRangeMessage},
        {clip, NAN, 3000, kTrimRangeMessage},   {"Gelöscht.mp4", 0, 1000, kClipMissingMessage},
        {"Notiz.mp4", 0, 500, kNotOurClipMessage}, {"Fremd.mp4", 0, 500, kNotOurClipMessage},
        {"Verweis.mp4", 0, 1000, kNotOurClipMessage}, {"../" + clip, 0, 1000, kNotOurClipMessage},
        {"Runde 2024-05-01 20-00-00.mp4.part", 0, 1000, kNotOurClipMessage},
    };
    for (const auto& r : refused) {
        const TrimOutcome outcome = trimClip(dir.path(), r.file, r.start, r.end);
        EXPECT_EQ(outcome.error, r.error) << r.file << " " << r.start << "–" << r.end;
        EXPECT_EQ(outcome.name, "");
    }

    // A full disk, as a file-size limit in a child: the write fails and its
    // ".part" file goes.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100'000, 100'000};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(trimClip(dir.path(), clip, 0, 19000).error == kTrimFailedMessage ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(namesIn(dir.path()), before);
}

} // namespace
} // namespace krel
