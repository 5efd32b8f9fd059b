#pragma once
// Watches whether the replay buffer really records while "Videobeweis" is on,
// from the engine's status every 500 ms (main thread). When nothing has been
// buffered for kStallMs it counts as paused, with a German reason for the
// tray and the page; a buffer that was running and stops without the user
// asking gets one notice, and a source that can be started again is retried
// every kRetryMs until the buffer grows again.

#include "config/settings.h"
#include "core/engine.h"

#include <cstdint>
#include <string>

namespace krel {

class ReplayWatch {
public:
    static constexpr int64_t kStallMs = 5000;
    static constexpr int64_t kRetryMs = 5000;

    struct Step {
        std::string pausedReason; // empty while the buffer records (or replay is off)
        std::string notice;       // "Videobeweis unterbrochen: …", once per interruption
        bool retry = false;       // start the engine again now
    };

    // One status snapshot at `nowMs` (a steady clock in milliseconds).
    Step update(int64_t nowMs, const Settings& settings, const EngineStatus& status);

private:
    static std::string reasonFor(const Settings& settings, const EngineStatus& status);

    double lastSeconds_ = -1;
    int64_t lastGrowthMs_ = -1;  // when the buffer last grew
    int64_t lastRetryMs_ = -1;
    bool wasRunning_ = false;    // grew since the last interruption
    bool noticed_ = false;
};

} // namespace krel
