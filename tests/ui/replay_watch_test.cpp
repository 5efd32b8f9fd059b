// When "Videobeweis" counts as paused, which interruption gets a notice and
// when the engine is started again.
#include "ui/replay_watch.h"

#include <gtest/gtest.h>

namespace krel {
namespace {

// A pipeline whose buffer holds `seconds` of video.
EngineStatus running(double seconds) {
    EngineStatus s;
    s.replayActive = true;
    s.encoder = "Software (x264) · H.264";
    s.replaySeconds = seconds;
    return s;
}

TEST(ReplayWatch, PausedAfterFiveSecondsNoticedOnceRetriedEveryFive) {
    Settings settings;
    settings.mode = CaptureMode::Window;
    ReplayWatch watch;
    for (int64_t t = 0; t <= 3000; t += 500) EXPECT_EQ(watch.update(t, settings, running(t / 1000.0)).pausedReason, "");

    // The window closed: the pipeline is gone, the pictures stay.
    EngineStatus closed;
    closed.replaySeconds = 3;
    std::vector<ReplayWatch::Step> steps;
    for (int64_t t = 3500; t <= 19000; t += 500) steps.push_back(watch.update(t, settings, closed));
    int notices = 0, retries = 0;
    for (const auto& s : steps) {
        notices += !s.notice.empty();
        retries += s.retry;
    }
    EXPECT_EQ(steps[8].pausedReason, "");                         // 7.5 s: not yet five without growth
    EXPECT_EQ(steps[9].pausedReason, "Das Fenster ist geschlossen"); // 8 s
    EXPECT_EQ(steps[9].notice, "Videobeweis unterbrochen: Das Fenster ist geschlossen");
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(retries, 3); // at 8, 13 and 18 s

    // Running again: the next interruption is noticed again; a recording is
    // never restarted, and the engine's own error is the reason.
    EXPECT_EQ(watch.update(19500, settings, running(4)).pausedReason, "");
    closed.error = "Ausgewähltes Fenster ist nicht offen";
    closed.recording = true;
    ReplayWatch::Step late;
    for (int64_t t = 20000; t <= 25000; t += 500) late = watch.update(t, settings, closed);
    EXPECT_EQ(late.pausedReason, "Ausgewähltes Fenster ist nicht offen");
    EXPECT_FALSE(late.retry);

    // A share the user declined is not asked for again on its own.
    EXPECT_EQ(watch.update(25500, settings, running(5)).pausedReason, "");
    closed.recording = false;
    closed.error = "Bildschirmfreigabe abgelehnt";
    closed.declined = true;
    for (int64_t t = 26000; t <= 40000; t += 500) late = watch.update(t, settings, closed);
    EXPECT_EQ(late.pausedReason, "Bildschirmfreigabe abgelehnt");
    EXPECT_FALSE(late.retry);
}

TEST(ReplayWatch, AGameThatEndsIsWaitedForAndReplayOffIsNoPause) {
    Settings settings; // game mode
    ReplayWatch watch;
    watch.update(0, settings, running(1));
    watch.update(500, settings, running(1.5));
    ReplayWatch::Step step;
    for (int64_t t = 1000; t <= 12000; t += 500) {
        EngineStatus sound; // no game: sound alone is buffered
        sound.replaySeconds = 1.5;
        sound.replayBytes = static_cast<uint64_t>(t);
        step = watch.update(t, settings, sound);
        EXPECT_TRUE(step.notice.empty());
        EXPECT_FALSE(step.retry);
    }
    EXPECT_EQ(step.pausedReason, "Kein Spiel erkannt");
    settings.replayEnabled = false;
    EXPECT_EQ(watch.update(12500, settings, EngineStatus{}).pausedReason, "");
}

} // namespace
} // namespace krel
