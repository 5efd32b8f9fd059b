#pragma once
// The system audio without this program's own sounds: one monitor stream
// per stream that another program plays into the playback device (a sink
// input), summed into one capture. Our sound cues and the overlay's clip
// player (a child process) are left out, so they never end up in a clip.
// Streams that start and end are followed through the server's sink-input
// events. Works on PulseAudio and on PipeWire's PulseAudio server.
//
// The per-stream monitors run on the same sink clock, so they only need
// aligning once: a stream's first data is the newest its sink played, and
// ends where the newest data of the others ends. A read hands out as many
// frames as every stream that still delivers has, but for the newest 40 ms
// (a stream that stops delivering holds the others up for at most 40 ms
// more), and tells when they arrived, so that holding them back moves
// nothing on the clock.
//
// Used by the capture thread only, like every AudioCapture.

#include "media/audio_server.h"
#include "media/linux/pulse_connection.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace krel::pulse {

class AppStreamsCapture final : public AudioCapture {
public:
    // Null when the server does not report its streams' events; the caller
    // then falls back to the monitor of the whole sink.
    static std::unique_ptr<AppStreamsCapture> open(PulseConnection& conn, const SinkEntry& sink);
    ~AppStreamsCapture() override;

    bool read(std::vector<float>& out, size_t& frames) override;
    bool excludesSelf() const override { return true; }
    int64_t lastArrivalHns() const override { return lastArrival_; }
    int64_t pauseGapHns() const override { return pipeWire_ ? kPipeWirePauseGapHns : 0; }

private:
    struct Input {
        uint32_t index = 0;
        StreamPtr stream;
        std::vector<float> pending; // captured, not yet handed out (interleaved)
        int64_t lastData = 0;       // nowHns of the last delivery
        bool fresh = false;         // its first data came in this read
        bool onSink = false;        // linked to our sink (else to none yet)
    };

    AppStreamsCapture(PulseConnection& conn, const SinkEntry& sink) : conn_(conn), sink_(sink) {}
    // Opens monitors for new foreign streams on our sink (or on none yet),
    // drops gone ones.
    // False when the server stopped answering.
    bool refresh();
    void add(uint32_t index, bool onSink);

    PulseConnection& conn_;
    SinkEntry sink_;
    std::vector<Input> inputs_;
    bool dirty_ = true;          // the set of sink inputs may have changed
    std::vector<uint32_t> refused_; // inputs whose monitor the server refused
    int64_t lastArrival_ = 0;       // see lastArrivalHns
    // PipeWire's PulseAudio server hands a program's monitor over in bursts
    // up to about 110 ms late (measured): later than that, the programs
    // paused.
    static constexpr int64_t kPipeWirePauseGapHns = 1'500'000;
    bool pipeWire_ = false;
};

// True when `pid` is this process or one of its descendants.
bool isOwnProcessTree(int pid);

} // namespace krel::pulse
