#include "app/selftest.h"

#include "app/version.h"
#include "config/settings.h"
#include "config/utf8_path.h"
#include "core/clock.h"
#include "core/engine.h"
#include "core/mp4_writer.h"
#include "media/audio_server.h"
#include "media/capture.h"
#include "media/gpu_device.h"
#include "media/video_encoder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace krel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kCaptureTime = 2s;
constexpr auto kAudioTime = 3s;
constexpr uint32_t kClipSeconds = 3;
// How long the engine may take to fill the replay with a clip's length.
constexpr auto kClipWait = 15s;

Json adapters() {
    Json list = Json::array();
    for (const GpuInfo& gpu : listGpus())
        list.push_back({{"name", gpu.name},
                        {"vendorId", gpu.vendorId},
                        {"encoders", {{"h264", gpu.h264}, {"hevc", gpu.hevc}, {"av1", gpu.av1}}}});
    return list;
}

// Counts the distinct pictures the primary monitor delivers in two seconds.
Json capture() {
    Json out = {{"method", ""}, {"frames", 0}, {"width", 0}, {"height", 0}, {"error", ""}};
    try {
        const std::vector<MonitorInfo> monitors = platform::listMonitors();
        if (monitors.empty()) throw std::runtime_error("Kein Monitor gefunden");
        MonitorInfo primary = monitors.front();
        for (const MonitorInfo& m : monitors)
            if (m.primary) primary = m;
        const D3D d3d = createCaptureD3D();
        Capture cap(d3d);
        cap.startMonitor(primary, false);
        out["method"] = cap.method();
        uint64_t frames = 0;
        int64_t lastStamp = -1;
        const auto end = std::chrono::steady_clock::now() + kCaptureTime;
        while (std::chrono::steady_clock::now() < end) {
            cap.withLatest([&](const CapturedPicture& picture) {
                if (picture.capturedHns == lastStamp) return;
                lastStamp = picture.capturedHns;
                ++frames;
            });
            std::this_thread::sleep_for(2ms);
        }
        const auto [width, height] = cap.latestSize();
        cap.stop();
        out["frames"] = frames;
        out["width"] = width;
        out["height"] = height;
        if (frames == 0) out["error"] = "Kein Bild empfangen";
    } catch (const std::exception& e) {
        out["error"] = e.what();
    }
    return out;
}

// A loopback delivers nothing while nothing plays, so only a microphone
// without data counts as a failure.
Json audioResult(bool opened, size_t frames, bool failed, bool needsData, const char* missingText) {
    std::string error;
    if (!opened) error = missingText;
    else if (failed) error = "Audiostream abgebrochen";
    else if (needsData && frames == 0) error = "Keine Audiodaten empfangen";
    return {{"ok", error.empty()}, {"frames", frames}, {"error", error}};
}

// Reads the system audio and the default microphone side by side for three
// seconds (a sound server may take more than a second to deliver).
Json audio() {
    AudioServer server;
    if (!server.connect()) {
        const Json none = audioResult(false, 0, false, false, "Kein Audiodienst erreichbar");
        return {{"system", none}, {"microphone", none}};
    }
    server.dispatch();
    std::unique_ptr<AudioCapture> system;
    std::unique_ptr<AudioCapture> mic;
    if (const std::string id = server.defaultPlaybackId(); !id.empty()) system = server.openLoopback(id);
    if (const std::string id = server.defaultMicrophoneId(); !id.empty()) mic = server.openCapture(id);
    std::vector<float> samples;
    size_t systemFrames = 0, micFrames = 0;
    bool systemFailed = false, micFailed = false;
    const auto end = std::chrono::steady_clock::now() + kAudioTime;
    while (std::chrono::steady_clock::now() < end) {
        server.dispatch();
        samples.clear();
        if (system && !systemFailed) systemFailed = !system->read(samples, systemFrames);
        samples.clear();
        if (mic && !micFailed) micFailed = !mic->read(samples, micFrames);
        std::this_thread::sleep_for(10ms);
    }
    return {{"system", audioResult(system != nullptr, systemFrames, systemFailed, false, "Systemton nicht verfügbar")},
            {"microphone", audioResult(mic != nullptr, micFrames, micFailed, true, "Kein Mikrofon verfügbar")}};
}

Json encoder() {
    Json out = {{"ok", false}, {"name", ""}, {"error", ""}};
    try {
        const D3D d3d = createD3D(0);
        EncoderConfig cfg;
        cfg.width = 1280;
        cfg.height = 720;
        cfg.fps = 30;
        VideoEncoder enc(d3d, cfg, [](PacketPtr) {});
        out["ok"] = true;
        out["name"] = fmt::format("{} · {}", d3d.gpu.encoderName, enc.name());
    } catch (const std::exception& e) {
        out["error"] = e.what();
    }
    return out;
}

// A short clip of the primary monitor through the engine, as F8 makes it.
Json clip() {
    Json out = {{"ok", false}, {"path", ""}, {"durationHns", 0}, {"error", ""}};
    std::error_code ec;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path(ec) / fmt::format("KREL Play Selbsttest {}", nowHns());
    try {
        if (ec) throw std::filesystem::filesystem_error("temp_directory_path", ec);
        std::filesystem::create_directories(folder);
        Settings s;
        s.mode = CaptureMode::Monitor;
        s.clipDir = utf8FromPath(folder);
        s.replaySeconds = 2 * kClipSeconds;
        s.fps = 30;
        s.outWidth = 1280;
        s.outHeight = 720;

        Engine engine;
        engine.setSettings(s);
        engine.start();
        const auto end = std::chrono::steady_clock::now() + kClipWait;
        EngineStatus st = engine.status();
        while (st.error.empty() && st.replaySeconds < kClipSeconds + 0.5 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
            st = engine.status();
        }
        if (!st.error.empty()) throw std::runtime_error(st.error);
        if (st.replaySeconds < kClipSeconds) throw std::runtime_error("Videobeweis füllt sich nicht");

        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::filesystem::path path;
        std::string error;
        engine.saveClip(
            [&](const std::filesystem::path& p, const std::string& e) {
                std::lock_guard lock(m);
                path = p;
                error = e;
                done = true;
                cv.notify_all();
            },
            kClipSeconds);
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return done; });
        }
        engine.stop();
        if (!error.empty()) throw std::runtime_error(error);
        out["path"] = utf8FromPath(path);
        out["durationHns"] = probeClip(path).durationHns;
        out["ok"] = true;
    } catch (const std::exception& e) {
        out["error"] = e.what();
    }
    return out;
}

} // namespace

std::string runSelfTest() {
    Json report;
    report["version"] = kAppVersion;
    report["adapters"] = adapters();
    report["capture"] = capture();
    report["audio"] = audio();
    report["encoder"] = encoder();
    report["clip"] = clip();
    return report.dump(2);
}

} // namespace krel
