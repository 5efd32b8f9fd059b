#include "ui/replay_watch.h"

namespace krel {

std::string ReplayWatch::reasonFor(const Settings& settings, const EngineStatus& status) {
    if (!status.error.empty()) return status.error;
    if (status.encoder.empty()) {
        switch (settings.mode) {
        case CaptureMode::Game: return "Kein Spiel erkannt";
        case CaptureMode::Window: return "Das Fenster ist geschlossen";
        case CaptureMode::Monitor: return "Der Bildschirm liefert kein Bild";
        }
    }
    return "Die Aufnahme liefert keine Bilder";
}

ReplayWatch::Step ReplayWatch::update(int64_t nowMs, const Settings& settings, const EngineStatus& status) {
    Step step;
    // New video moves the buffer's video span (up as it arrives, down when a
    // full buffer trims a group of pictures); sound alone (which keeps coming
    // when the pictures stop) leaves it where it is.
    const bool grew = status.replaySeconds != lastSeconds_;
    lastSeconds_ = status.replaySeconds;
    const bool recording = settings.replayEnabled && status.replayActive && grew;
    if (lastGrowthMs_ < 0 || recording || !settings.replayEnabled) lastGrowthMs_ = nowMs;
    if (recording) {
        wasRunning_ = true;
        noticed_ = false;
        return step;
    }
    if (!settings.replayEnabled || nowMs - lastGrowthMs_ < kStallMs) return step;

    step.pausedReason = reasonFor(settings, status);
    // A game that ends is no interruption: game mode waits for the next one.
    const bool expected = settings.mode == CaptureMode::Game && status.error.empty() && status.encoder.empty();
    if (wasRunning_ && !noticed_ && !expected) {
        step.notice = "Videobeweis unterbrochen: " + step.pausedReason;
        noticed_ = true;
    }
    // Game mode follows the foreground on its own; a recording is never cut
    // by a restart; a share the user declined waits for the user.
    if (!expected && !status.recording && !status.declined && (lastRetryMs_ < 0 || nowMs - lastRetryMs_ >= kRetryMs)) {
        step.retry = true;
        lastRetryMs_ = nowMs;
    }
    return step;
}

} // namespace krel
