// The WASAPI audio sources. Under Wine a "Monitor of …" capture endpoint
// carries what plays on PulseAudio's null sink, so the microphone path is
// proved end to end with a tone this process plays; the process loopback
// (and a playback device's loopback) only exists on a real Windows, where
// the second test proves that this program's own sounds are left out.

#include "audio_tone.h"

#include "config/data_directory.h"
#include "media/audio_server.h"
#include "media/audio_thread.h"
#include "media/capture_stream.h"
#include "media/microphone_list.h"
#include "scoped_env.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace krel {
namespace {

using Clock = std::chrono::steady_clock;

// Reads `capture` every 4 ms, as the capture thread does, for `seconds`.
// `rate` gets the frames per second measured from 1 s after the first data.
std::vector<float> record(AudioCapture& capture, double seconds, double& rate) {
    std::vector<float> samples;
    samples.reserve(48'000 * 2 * 4);
    const auto start = Clock::now();
    std::optional<Clock::time_point> firstData;
    std::optional<Clock::time_point> rateStart;
    size_t rateFrames = 0;
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        size_t frames = 0;
        EXPECT_TRUE(capture.read(samples, frames));
        const auto now = Clock::now();
        if (frames > 0 && !firstData) firstData = now;
        if (firstData && !rateStart && now - *firstData > std::chrono::seconds(1))
            rateStart = now;
        else if (rateStart)
            rateFrames += frames;
    }
    const double span = rateStart ? std::chrono::duration<double>(Clock::now() - *rateStart).count() : 0;
    rate = span > 0 ? static_cast<double>(rateFrames) / span : 0;
    return samples;
}

// The folder of this test program; the tone player is built beside it.
std::filesystem::path programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).parent_path();
}

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// First in the file: the log must go to a folder of the test's own before
// anything else logs.
TEST(WasapiAudio, SystemAudioLeavesOutThisProcessOrFailsCleanly) {
    test::TempDir dataDir;
    test::ScopedEnv env("KREL_PLAY_DATA_DIR", dataDir.path().string());
    ASSERT_EQ(dataDirectory(), dataDir.path()) << "something logged before this test";
    AudioThreadScope scope("Pro Audio");
    AudioServer server;
    ASSERT_TRUE(server.connect());
    const std::string playback = server.defaultPlaybackId();
    if (playback.empty()) GTEST_SKIP() << "no playback device (the tests run under scripts/services.sh)";

    const auto opened = Clock::now();
    auto capture = server.openLoopback(playback);
    EXPECT_LT(Clock::now() - opened, std::chrono::seconds(7)); // two activations at most 3 s each
    const std::string log = readText(dataDir / "krel-play.log");
    if (!capture || !capture->excludesSelf()) {
        // The fallback was taken, and said so once.
        EXPECT_NE(log.find("Audio: Prozess-Loopback nicht verfügbar, Loopback des Wiedergabegeräts: "),
                  std::string::npos)
            << log;
        if (!capture) GTEST_SKIP() << "no loopback capture here (Wine): the system source stays silent";
        GTEST_SKIP() << "process loopback unavailable (Windows before 10 2004): only the device loopback";
    }
    EXPECT_EQ(log.find("Prozess-Loopback"), std::string::npos) << log;

    // This process plays 700 Hz, another process 1100 Hz: only the other
    // tone may reach the capture. The other process is started as a child
    // of the shell, outside this process tree.
    test::RenderTone own(700, 700, 0.5);
    ASSERT_TRUE(own.ok());
    DWORD shellPid = 0;
    if (HWND shell = GetShellWindow()) GetWindowThreadProcessId(shell, &shellPid);
    HANDLE parent = shellPid != 0 ? OpenProcess(PROCESS_CREATE_PROCESS, FALSE, shellPid) : nullptr;
    if (parent == nullptr) GTEST_SKIP() << "no shell process to start a tone outside this process tree";
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listBytes(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &listSize));
    ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent,
                                          sizeof(parent), nullptr, nullptr));
    std::wstring command = L"\"" + (programFolder() / L"krel_tone_player.exe").wstring() + L"\" 1100 6000";
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(list);
    CloseHandle(parent);
    ASSERT_TRUE(started);
    double rate = 0;
    const std::vector<float> samples = record(*capture, 4.0, rate);
    WaitForSingleObject(pi.hProcess, 10'000);
    DWORD exitCode = 99;
    GetExitCodeProcess(pi.hProcess, &exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(exitCode, 0u);

    ASSERT_GE(samples.size(), size_t{48'000 * 2});
    const size_t from = samples.size() - 48'000 * 2; // the last second
    const double other = test::toneAmplitude(samples, from, samples.size(), 2, 1100);
    const double mine = test::toneAmplitude(samples, from, samples.size(), 2, 700);
    EXPECT_GT(other, 0.1);
    EXPECT_LT(mine, other / 20) << "this program's own sound was captured";
    EXPECT_NEAR(rate, 48'000, 4'800);
}

TEST(WasapiAudio, CaptureEndpointDeliversTheToneAt48kHzStereo) {
    AudioThreadScope scope("Pro Audio");
    AudioServer server;
    ASSERT_TRUE(server.connect());
    const std::string playback = server.defaultPlaybackId();
    if (playback.empty()) GTEST_SKIP() << "no playback device (the tests run under scripts/services.sh)";

    const std::vector<MicInfo> mics = listMicrophones();
    const MicInfo* monitor = nullptr;
    for (const auto& m : mics) {
        if (m.name.find("Monitor") != std::string::npos && m.name.find("KrelNull") != std::string::npos)
            monitor = &m;
    }
    if (monitor == nullptr)
        GTEST_SKIP() << "no monitor of the test sink among the capture endpoints (real Windows)";
    for (size_t i = 1; i < mics.size(); ++i)
        EXPECT_FALSE(mics[i].isDefault) << "default first";
    EXPECT_TRUE(server.hasCaptureDevice(monitor->id));
    EXPECT_FALSE(server.hasCaptureDevice(playback)) << "a playback device is no capture device";
    EXPECT_FALSE(server.hasCaptureDevice("{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}"));
    EXPECT_EQ(server.openCapture("{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}"), nullptr);

    // Left 500 Hz, right 1200 Hz: a swapped, mixed or resampled channel
    // shows as the wrong line.
    test::RenderTone tone(500, 1200, 0.5);
    ASSERT_TRUE(tone.ok());
    auto capture = server.openCapture(monitor->id);
    ASSERT_NE(capture, nullptr);
    EXPECT_FALSE(capture->excludesSelf());
    double rate = 0;
    const std::vector<float> samples = record(*capture, 3.5, rate);

    // Wine plays the tone unevenly into PulseAudio (gaps, phase jumps), so
    // it is measured in 20 ms blocks of the last 1.5 s: enough of them must
    // carry both lines, each on its own channel only.
    constexpr size_t kBlock = 960 * 2;
    ASSERT_GE(samples.size(), size_t{48'000 * 3}) << "under 1.5 s of audio captured";
    int clean = 0;
    for (size_t at = samples.size() - 48'000 * 3; at + kBlock <= samples.size(); at += kBlock) {
        const double left500 = test::toneAmplitude(samples, at, at + kBlock, 2, 500);
        const double left1200 = test::toneAmplitude(samples, at, at + kBlock, 2, 1200);
        const double right500 = test::toneAmplitude(samples, at + 1, at + kBlock, 2, 500);
        const double right1200 = test::toneAmplitude(samples, at + 1, at + kBlock, 2, 1200);
        if (left500 > 0.3 && right1200 > 0.3 && left1200 < 0.02 && right500 < 0.02) ++clean;
    }
    EXPECT_GE(clean, 30) << "of 75 blocks";
    EXPECT_NEAR(rate, 48'000, 4'800);
}

// The sources as the capture thread drives them: the microphone takes the
// chosen endpoint, else the default one; the system source is the process
// loopback where it exists and only then leaves this program out.
TEST(WasapiAudio, CaptureStreamsFollowTheChosenAndTheDefaultDevice) {
    AudioThreadScope scope("Pro Audio");
    AudioServer server;
    ASSERT_TRUE(server.connect());
    const std::string playback = server.defaultPlaybackId();
    if (playback.empty()) GTEST_SKIP() << "no playback device (the tests run under scripts/services.sh)";
    std::mutex sourceLock;

    CaptureStream mic(false, sourceLock);
    mic.wantedDeviceId = "{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}"; // not connected
    mic.open(server);
    const std::string fallback = server.defaultMicrophoneId();
    EXPECT_EQ(mic.active(), !fallback.empty());
    EXPECT_EQ(mic.deviceId(), fallback);
    EXPECT_FALSE(mic.excludesSelf());
    const std::vector<MicInfo> mics = listMicrophones();
    ASSERT_FALSE(mics.empty());
    mic.wantedDeviceId = mics.back().id;
    mic.open(server);
    EXPECT_TRUE(mic.active());
    EXPECT_EQ(mic.deviceId(), mics.back().id);
    EXPECT_TRUE(mic.pump());
    mic.close();
    EXPECT_FALSE(mic.active());
    EXPECT_FALSE(mic.pump());

    CaptureStream system(true, sourceLock);
    system.open(server);
    EXPECT_EQ(system.deviceId(), playback);
    // Under Wine neither loopback exists: the source stays inactive and
    // the capture thread will try again (the loopback test skips there).
    EXPECT_EQ(system.pump(), system.active());
    if (!system.active()) {
        EXPECT_FALSE(system.excludesSelf());
    }
    system.close();
}

} // namespace
} // namespace krel
