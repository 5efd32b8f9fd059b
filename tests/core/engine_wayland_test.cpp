// The whole engine on a Wayland desktop (tests/media/wayland_session.sh:
// headless sway with Xwayland, the real screen-cast portal): monitor mode
// records the screen through the portal, and a saved clip shows the
// desktop's background colour; game mode records the screen until an X11
// game comes to the front.

#include "core/engine.h"

#include "config/data_directory.h"
#include "temp_dir.h"
#include "test_media.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace krel {
namespace {

using namespace std::chrono_literals;

// The clip's picture at its centre (R, G, B), from its last frames.
std::string centreColour(const std::filesystem::path& clip) {
    const std::string command = "ffmpeg -v error -sseof -0.5 -i '" + clip.string() +
                                "' -vf 'crop=2:2:iw/2:ih/2,format=rgb24' -frames:v 1 -f rawvideo - 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return {};
    unsigned char rgb[3] = {};
    const size_t n = fread(rgb, 1, sizeof rgb, out);
    pclose(out);
    return n == 3 ? std::string(reinterpret_cast<char*>(rgb), 3) : std::string();
}

void expectColour(const std::filesystem::path& clip, int r, int g, int b) {
    const std::string rgb = centreColour(clip);
    ASSERT_EQ(rgb.size(), 3u);
    EXPECT_NEAR(static_cast<unsigned char>(rgb[0]), r, 16);
    EXPECT_NEAR(static_cast<unsigned char>(rgb[1]), g, 16);
    EXPECT_NEAR(static_cast<unsigned char>(rgb[2]), b, 16);
}

class WaylandEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "nur in der Wayland-Sitzung der Tests";
        // No sound server in this desktop: the engine records silence.
        setenv("PULSE_SERVER", "unix:/nonexistent/krel-no-sound", 1);
        settings_.clipDir = clips_.path().string();
        settings_.fps = 30;
        settings_.replaySeconds = 3;
        settings_.qualityPreset = 0;
        settings_.micEnabled = false;
    }

    // A clip of the buffer's last seconds, decoded without errors.
    std::filesystem::path saveClip(Engine& engine) {
        std::promise<std::pair<std::filesystem::path, std::string>> saved;
        engine.saveClip([&](const std::filesystem::path& p, const std::string& e) { saved.set_value({p, e}); });
        auto future = saved.get_future();
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        const auto [clip, error] = future.get();
        EXPECT_EQ(error, "") << test::logText();
        const test::FileReadBack back = test::readBack(clip);
        EXPECT_TRUE(back.video() && back.video()->decodeErrors == 0) << clip;
        return clip;
    }

    test::TempDir clips_;
    Settings settings_;
};

TEST_F(WaylandEngine, MonitorClipThroughThePortalShowsTheDesktop) {
    settings_.mode = CaptureMode::Monitor;
    Engine engine;
    engine.setSettings(settings_);

    // Declined in the desktop's dialog (no restore token to skip it): an
    // error that waits for the user.
    const char* decline = std::getenv("KREL_TEST_DECLINE_SHARE");
    ASSERT_NE(decline, nullptr);
    std::filesystem::remove(dataDirectory() / "screencast-token");
    std::ofstream{decline};
    engine.start();
    EXPECT_EQ(engine.status().error, "Bildschirmfreigabe abgelehnt");
    EXPECT_TRUE(engine.status().declined);
    std::filesystem::remove(decline);

    engine.start();
    const EngineStatus status = engine.status();
    ASSERT_EQ(status.error, "") << test::logText();
    EXPECT_EQ(status.srcW, 1280u);
    EXPECT_EQ(status.srcH, 720u);
    EXPECT_EQ(status.notice, "");
    ASSERT_TRUE(test::waitFor([&] { return engine.status().replaySeconds >= 2.5; }, 20s)) << test::logText();
    const auto clip = saveClip(engine);
    EXPECT_GT(test::readBack(clip).video()->decodedFrames, 30);
    expectColour(clip, 0x20, 0xc0, 0x40);
    EXPECT_NE(test::logText().find("Bildschirmfreigabe über das Portal"), std::string::npos) << test::logText();

    // A window no list of ours shows is the desktop's to offer; this one
    // offers monitors only, and says so.
    settings_.mode = CaptureMode::Window;
    engine.setSettings(settings_);
    EXPECT_EQ(engine.status().error,
              "Bildschirmfreigabe: der Desktop bietet keine Fenster an – einen Monitor oder ein X11-Fenster aufnehmen");
    EXPECT_EQ(engine.status().encoder, "");
}

// Native Wayland games cannot be seen: game mode records the screen, says
// so, takes an X11 game that comes to the front and returns to the screen
// when the game ends.
TEST_F(WaylandEngine, GameModeRecordsTheScreenUntilAnX11GameComesToTheFront) {
    settings_.mode = CaptureMode::Game;
    Engine engine;
    engine.setSettings(settings_);
    engine.start();
    ASSERT_EQ(engine.status().error, "") << test::logText();
    EXPECT_EQ(engine.status().notice, kGameOnScreenNotice);
    EXPECT_EQ(engine.status().source, "Monitor 1");
    ASSERT_TRUE(test::waitFor([&] { return engine.status().replaySeconds >= 1.0; }, 20s)) << test::logText();

    test::TestWindow game(0, 0, 640, 480, 0xd0, 0x10, 0x10, "Spiel Eins", true);
    // Once sway manages the window, it takes the whole output.
    ASSERT_TRUE(test::waitFor(
        [] { return std::system("swaymsg '[title=\"Spiel Eins\"] fullscreen enable' >/dev/null 2>&1") == 0; }, 5s));
    ASSERT_TRUE(test::waitFor([&] { return engine.windows().foregroundWindow() == game.id(); }, 5s));
    ASSERT_TRUE(test::waitFor([&] {
        engine.onForegroundChanged(game.id());
        return engine.status().source == "Spiel Eins";
    }, 5s)) << test::logText();
    EXPECT_EQ(engine.status().notice, "");
    std::this_thread::sleep_for(1500ms);
    const auto clip = saveClip(engine);
    EXPECT_EQ(clip.filename().string().rfind("Spiel Eins", 0), 0u) << clip;
    expectColour(clip, 0xd0, 0x10, 0x10);

    game.destroy();
    ASSERT_TRUE(test::waitFor([&] { return engine.status().source == "Monitor 1"; }, 10s)) << test::logText();
    EXPECT_EQ(engine.status().notice, kGameOnScreenNotice);
    EXPECT_NE(engine.status().encoder, "");
}

} // namespace
} // namespace krel
