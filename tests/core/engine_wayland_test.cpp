// The whole engine on a Wayland desktop (tests/media/wayland_session.sh:
// headless sway with Xwayland, the real screen-cast portal): monitor mode
// records the screen through the portal, and a saved clip shows the
// desktop's background colour; game mode records the screen until an X11
// game comes to the front. The same cases run on the desktop without
// Xwayland (KREL_WAYLAND_ONLY=1): monitors come from the compositor, game
// mode records the screen, window mode says why it cannot. The program
// named as the first argument is started headless and records the screen.

#include "core/engine.h"

#include "config/data_directory.h"
#include "core/window_system.h"
#include "temp_dir.h"
#include "test_media.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace krel {

// The program to start headless; empty when the test runs without it.
std::string gProgram;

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

    // Game mode with no X11 game to see: the screen, and the notice why.
    void startGameModeOnTheScreen(Engine& engine) {
        settings_.mode = CaptureMode::Game;
        engine.setSettings(settings_);
        engine.start();
        ASSERT_EQ(engine.status().error, "") << test::logText();
        EXPECT_EQ(engine.status().notice, kGameOnScreenNotice);
        EXPECT_EQ(engine.status().source, "Monitor 1");
        ASSERT_TRUE(test::waitFor([&] { return engine.status().replaySeconds >= 1.5; }, 20s)) << test::logText();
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

    // No window chosen in our list: the desktop's dialog offers its
    // windows; this one offers monitors only, and says so.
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
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "ohne Xwayland kommt kein X11-Spiel nach vorn";
    Engine engine;
    startGameModeOnTheScreen(engine);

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

// Without Xwayland the compositor is asked for the monitors and no window is
// known: game mode records the screen through the portal, and window mode
// fails with a reason instead of an X error.
TEST_F(WaylandEngine, WithoutXwaylandMonitorsFromTheCompositorAndTheScreenInGameMode) {
    if (std::getenv("DISPLAY")) GTEST_SKIP() << "nur auf dem Wayland-Desktop ohne Xwayland (KREL_WAYLAND_ONLY=1)";
    const auto listed = platform::listMonitors();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "HEADLESS-1");
    EXPECT_EQ(listed[0].width, 1280u);
    EXPECT_EQ(listed[0].height, 720u);
    EXPECT_EQ(listed[0].x, 0);
    EXPECT_EQ(listed[0].y, 0);
    EXPECT_TRUE(listed[0].primary);

    auto ws = createWindowSystem();
    EXPECT_EQ(ws->primaryMonitor().name, "HEADLESS-1");
    EXPECT_EQ(ws->monitorNearest({5000, 5000, 5100, 5100}).width, 1280u);
    EXPECT_FALSE(ws->seesEveryWindow());
    EXPECT_TRUE(ws->topLevelWindows().empty());
    EXPECT_EQ(ws->foregroundWindow(), std::nullopt);
    EXPECT_FALSE(ws->describe(1).exists);
    std::atomic<bool> called{false};
    const auto watch = ws->watchForeground([&](WindowId) { called = true; });
    ASSERT_NE(watch, nullptr);
    EXPECT_NE(test::logText().find("Fenster: Wayland ohne Xwayland – nur Bildschirmaufnahme"), std::string::npos)
        << test::logText();

    Engine engine;
    startGameModeOnTheScreen(engine);
    EXPECT_EQ(engine.status().srcW, 1280u);
    expectColour(saveClip(engine), 0x20, 0xc0, 0x40);

    settings_.mode = CaptureMode::Window;
    settings_.windowTitle = "Spiel Eins";
    engine.setSettings(settings_); // starts again on the new source
    // A window chosen from our list is looked for there only.
    EXPECT_EQ(engine.status().error, "Ausgewähltes Fenster ist nicht offen");
    EXPECT_EQ(test::logText().find("XOpenDisplay"), std::string::npos) << test::logText();
    EXPECT_FALSE(called);
}

// The program itself, headless in its default (game) mode with a data
// directory of its own: it starts recording the screen through the portal,
// logs which window system it took, and ends in order on SIGTERM.
TEST_F(WaylandEngine, HeadlessProgramRecordsTheScreen) {
    if (gProgram.empty()) GTEST_SKIP() << "kein Programm angegeben (Aufruf: krel_engine_wayland_tests KREL-PLAY)";
    test::TempDir data;
    std::vector<std::string> env = {"KREL_PLAY_DATA_DIR=" + data.path().string(),
                                    "PULSE_SERVER=unix:/nonexistent/krel-no-sound"};
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "KREL_PLAY_DATA_DIR=", 19) != 0 && std::strncmp(*e, "PULSE_SERVER=", 13) != 0)
            env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string headless = "--headless";
    char* argv[] = {gProgram.data(), headless.data(), nullptr};
    const std::string out = (data / "out.txt").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, gProgram.c_str(), &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);

    const auto log = [&] {
        std::ifstream in(data / "krel-play.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const bool recording =
        test::waitFor([&] { return log().find("Bildschirmfreigabe über das Portal") != std::string::npos; }, 20s);
    ::kill(pid, SIGTERM);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream printed(out);
    const std::string said((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(recording) << log() << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_EQ(log().find("Start fehlgeschlagen"), std::string::npos) << log();
    EXPECT_NE(log().find(std::getenv("DISPLAY") ? "Fenster: X11" : "Fenster: Wayland ohne Xwayland"),
              std::string::npos)
        << log();
}

} // namespace
} // namespace krel

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) krel::gProgram = argv[1];
    return RUN_ALL_TESTS();
}
