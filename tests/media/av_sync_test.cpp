// Audio and video of a clip show the same instant: a window flashes white
// once a second while a beep is played into the default sink at the same
// moment of the nowHns() clock; the engine records the window, and the clip
// read back must carry each beep where its flash is. Checked at start and
// again after the default sink changed; and in the program itself before and
// after its process was stopped for 8 s and continued.

#include "core/engine.h"

#include "audio_test_support.h"
#include "av_sync_support.h"
#include "core/clock.h"
#include "desktop_program.h"
#include "media/audio_mixer.h"
#include "temp_dir.h"
#include "test_media.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

namespace krel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kSec = 10'000'000;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

fs::path saveClipAndWait(Engine& engine) {
    std::promise<fs::path> promise;
    engine.saveClip([&](const fs::path& p, const std::string&) { promise.set_value(p); });
    auto future = promise.get_future();
    if (future.wait_for(30s) != std::future_status::ready) return {};
    return future.get();
}

void expectInSync(const fs::path& clip, const char* when) {
    ASSERT_FALSE(clip.empty()) << when;
    const test::Onsets onsets = test::findOnsets(clip);
    const std::vector<double> offsets = test::offsetsMs(onsets);
    std::string list;
    for (const double o : offsets) list += fmt::format(" {:.1f}", o);
    std::printf("A/V offset %s (beep minus flash, ms):%s [%zu flashes, %zu beeps]\n", when, list.c_str(),
                onsets.flashes.size(), onsets.beeps.size());
    ASSERT_GE(offsets.size(), 3u) << when << ": flashes " << onsets.flashes.size() << ", beeps " << onsets.beeps.size();
    const double m = median(offsets);
    ::testing::Test::RecordProperty(std::string("median_ms_") + when, fmt::format("{:.1f}", m));
    // A flash shows in the first grab after it is painted, so its frame
    // lags it by anything up to one frame interval (60 fps here), while a
    // beep's stamp is exact: in sync, beep minus flash sits half a frame
    // below zero, and a run of flashes may all land late in their frames.
    constexpr double kSamplingLagMs = 1000.0 / 60.0 / 2.0;
    EXPECT_NEAR(m, -kSamplingLagMs, 20.0) << when << ":" << list;
    // No single flash as far off as viewers notice.
    for (const double o : offsets) EXPECT_NEAR(o, 0.0, 45.0) << when << ":" << list;
}

// Sends SIGUSR1 to the headless program and answers the clip it reports
// (empty when none comes within 30 s).
fs::path saveClipOf(test::DesktopProgram& program, const fs::path& out) {
    const std::string said = "Clip gespeichert: ";
    const size_t before = test::count(test::readText(out), said);
    program.signal(SIGUSR1);
    if (!test::waitFor([&] { return test::count(test::readText(out), said) > before; }, 30s)) return {};
    const std::string text = test::readText(out);
    const size_t at = text.rfind(said) + said.size();
    return text.substr(at, text.find('\n', at) - at);
}

class AvSyncTest : public test::PulseAudioTest {
protected:
    void TearDown() override { test::pactl("set-default-sink krel_null"); }
};

TEST_F(AvSyncTest, BeepsLineUpWithFlashesAtStartAndAfterADefaultSinkChange) {
    test::TempDir clips;
    const int64_t origin = nowHns() + kSec / 2;
    test::FlashWindow window("KREL Blitz", origin);
    auto beeper = std::make_unique<test::Beeper>("krel_null", origin);
    // The beeper's first seconds may stay silent while its stream settles;
    // the engine starts once the beeps sound.
    std::this_thread::sleep_for(3s);

    Settings settings;
    settings.clipDir = clips.path().string();
    settings.mode = CaptureMode::Window;
    settings.windowTitle = "KREL Blitz";
    settings.scale = ScaleMode::Original;
    settings.fps = 60;
    settings.qualityPreset = 0;
    settings.replaySeconds = 4;
    settings.micEnabled = false;
    settings.replayRestartAfterClip = false;
    Engine engine;
    engine.setSettings(settings);
    engine.start();
    ASSERT_EQ(engine.status().error, "");
    ASSERT_TRUE(test::waitUntil([&] { return engine.status().replaySeconds >= 5; }, 20'000));
    expectInSync(saveClipAndWait(engine), "start");

    // A new default sink: the engine follows it (within 2 s) and the beeps
    // now sound there. The clip is taken once it holds only the new sink.
    test::PulseModule other("module-null-sink sink_name=krel_other");
    ASSERT_TRUE(other.ok());
    test::pactl("set-default-sink krel_other");
    beeper.reset();
    beeper = std::make_unique<test::Beeper>("krel_other", origin);
    std::this_thread::sleep_for(9s);
    expectInSync(saveClipAndWait(engine), "sink_change");
    beeper.reset();
    engine.stop();
}

// The program's process stopped for 8 s and continued (a debugger, an
// overloaded machine): capture, sound and the replay buffer carry on by
// themselves, and a clip taken once the buffer again holds only footage from
// after the stall decodes, has the replay length and is in sync.
TEST_F(AvSyncTest, ProgramStoppedForEightSecondsCarriesOnInSync) {
    test::TempDir data;
    const int64_t origin = nowHns() + kSec / 2;
    test::FlashWindow window("KREL Blitz", origin);
    test::Beeper beeper("krel_null", origin);
    std::this_thread::sleep_for(3s);

    std::ofstream(data.path() / "settings.json")
        << R"({"mode":"window","windowTitle":"KREL Blitz","scale":"original","fps":60,"qualityPreset":0,)"
        << R"("replaySeconds":5,"micEnabled":false,"replayRestartAfterClip":false,"clipDir":")"
        << (data.path() / "Clips").string() << R"("})";
    test::DesktopProgram program(KREL_PLAY_EXECUTABLE, data.path(), {"--headless"});
    const fs::path out = data.path() / "stdout.txt";
    ASSERT_TRUE(test::waitFor([&] { return test::readText(out).find("Quelle: KREL Blitz") != std::string::npos; }))
        << test::readText(out);
    std::this_thread::sleep_for(8s); // the buffer spans its 5 s and more
    expectInSync(saveClipOf(program, out), "before_stall");

    program.signal(SIGSTOP);
    std::this_thread::sleep_for(8s);
    program.signal(SIGCONT);
    // Past the 5 s window and one GOP (2 s) before it, with a second to
    // spare: the clip starts after the stall.
    std::this_thread::sleep_for(8s);
    const fs::path clip = saveClipOf(program, out);
    expectInSync(clip, "after_stall");

    const test::FileReadBack rb = test::readBack(clip);
    ASSERT_TRUE(rb.video() && rb.audio()) << clip;
    const test::StreamReadBack& video = *rb.video();
    const test::StreamReadBack& audio = *rb.audio();
    std::printf("after the stall: video %.3f s (%d frames), audio %.3f .. %.3f s\n", video.lastEnd, video.packets,
                audio.firstPts, audio.lastEnd);
    EXPECT_TRUE(video.firstIsKey);
    EXPECT_EQ(video.decodeErrors, 0);
    EXPECT_EQ(video.decodedFrames, video.packets);
    // The clip starts at the key frame at or before 5 s back; key frames
    // come every 2 s, so it lasts from 5 s to one frame short of 7 s. A
    // frame's slack on either side for the frame interval (1/60 s).
    constexpr double kFrame = 1.0 / 60.0;
    EXPECT_GE(video.lastEnd, 5.0 - kFrame);
    EXPECT_LE(video.lastEnd, 7.0 + kFrame);
    // The sound covers the same stretch: it starts with the picture, within
    // two frames, and ends where the mix stood when the clip was taken, 100 ms
    // behind the clock, up to two AAC blocks (21 ms each) earlier still.
    EXPECT_NEAR(audio.firstPts, 0.0, 2 * kFrame);
    constexpr double kMixDelay = static_cast<double>(kMixDelayHns) / kSec;
    constexpr double kAacBlock = 1024.0 / 48'000.0;
    EXPECT_LE(audio.lastEnd, video.lastEnd - kMixDelay + kFrame);
    EXPECT_GE(audio.lastEnd, video.lastEnd - kMixDelay - 2 * kAacBlock);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << test::readText(out);
}

} // namespace
} // namespace krel
