#include "media/linux/pulse_app_capture.h"

#include "config/log.h"
#include "core/clock.h"
#include "media/audio_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

namespace krel::pulse {
namespace {

constexpr int kSubscribeTimeoutMs = 2000;
// A stream that delivered within this time is still playing: the others
// wait for it. Above the lateness of one stream's monitor against the
// others': PipeWire's PulseAudio server at times sends two 10 ms blocks of
// one stream at once (gaps of up to 25 ms were measured where the blocks
// come every 10 ms). Waiting does not move the others on the clock: each
// read tells when the frames it hands out arrived (lastArrivalHns), at most
// as late as the late stream was, which stays below the gap the sample
// queue takes for a pause of the source (pauseGapHns).
constexpr int64_t kLiveHns = 400'000;
// The newest frames of the streams are kept back this long (40 ms), so that
// a stream that starts is placed by its first data even when that comes
// late: PipeWire's PulseAudio server was measured to send the first 30 ms
// of a program's monitor at once. The mix runs 100 ms behind the clock, so
// this costs nothing; the frames keep their capture times (lastArrivalHns).
constexpr size_t kReserveFrames = 1'920;
// More than this waiting in one stream means the others stopped for good.
constexpr size_t kMaxPendingFrames = 48'000;

// The parent of `pid` from /proc/PID/stat; 0 when unknown.
int parentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
    return ppid;
}

void dropFront(std::vector<float>& v, size_t floats) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(floats, v.size())));
}

} // namespace

bool isOwnProcessTree(int pid) {
    const int self = static_cast<int>(::getpid());
    for (int p = pid, depth = 0; p > 1 && depth < 64; p = parentOf(p), ++depth)
        if (p == self) return true;
    return false;
}

std::unique_ptr<AppStreamsCapture> AppStreamsCapture::open(PulseConnection& conn, const SinkEntry& sink) {
    std::unique_ptr<AppStreamsCapture> capture(new AppStreamsCapture(conn, sink));
    pa_context* ctx = conn.context();
    // PipeWire's server calls itself "PulseAudio (on PipeWire …)".
    conn.finish(pa_context_get_server_info(
                    ctx,
                    [](pa_context*, const pa_server_info* info, void* user) {
                        if (info && info->server_name && std::strstr(info->server_name, "PipeWire"))
                            *static_cast<bool*>(user) = true;
                    },
                    &capture->pipeWire_),
                kSubscribeTimeoutMs);
    pa_context_set_subscribe_callback(
        ctx, [](pa_context*, pa_subscription_event_type_t, uint32_t, void* user) {
            static_cast<AppStreamsCapture*>(user)->dirty_ = true;
        },
        capture.get());
    if (!conn.finish(pa_context_subscribe(ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr),
                     kSubscribeTimeoutMs) ||
        !capture->refresh()) {
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        return nullptr;
    }
    return capture;
}

AppStreamsCapture::~AppStreamsCapture() {
    inputs_.clear();
    if (pa_context* ctx = conn_.context()) pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
}

bool AppStreamsCapture::refresh() {
    const std::optional<std::vector<SinkInputEntry>> list = conn_.sinkInputs();
    if (!list) return false;
    dirty_ = false;
    // A stream that is gone or moved elsewhere stops; what it left is still
    // handed out. A stream not yet linked to any sink (PipeWire's server
    // lists it so for a few milliseconds before it plays) is followed
    // already, so that its monitor exists when its sound starts; it is
    // heard once it is on our sink.
    const auto ours = [&](const SinkInputEntry& e) { return e.sink == sink_.index || e.sink == PA_INVALID_INDEX; };
    for (Input& in : inputs_) {
        const auto e = std::find_if(list->begin(), list->end(),
                                    [&](const SinkInputEntry& entry) { return entry.index == in.index; });
        if (e == list->end() || !ours(*e))
            in.stream.reset();
        else if (e->sink == sink_.index)
            in.onSink = true;
    }
    for (const SinkInputEntry& e : *list) {
        if (!ours(e) || isOwnProcessTree(e.pid)) continue;
        const bool known = std::any_of(inputs_.begin(), inputs_.end(),
                                       [&](const Input& in) { return in.index == e.index && in.stream; });
        if (!known && std::find(refused_.begin(), refused_.end(), e.index) == refused_.end())
            add(e.index, e.sink == sink_.index);
    }
    std::erase_if(refused_, [&](uint32_t index) {
        return std::none_of(list->begin(), list->end(), [&](const SinkInputEntry& e) { return e.index == index; });
    });
    return true;
}

void AppStreamsCapture::add(uint32_t index, bool onSink) {
    StreamPtr stream = conn_.record(sink_.monitorSource, "system-audio", kServerWaitMs, index);
    if (!stream) {
        // One not yet on a sink is tried again when it gets there.
        if (!onSink) return;
        logLine(fmt::format("Systemton: Wiedergabestrom {} lässt sich nicht mithören", index));
        refused_.push_back(index);
        return;
    }
    Input in;
    in.index = index;
    in.stream = std::move(stream);
    in.onSink = onSink;
    // Not waited for before its first data: a stream is often created well
    // before it plays (corked, or still filling its buffer). Its first data
    // sets its place among the others (see read).
    in.lastData = 0;
    inputs_.push_back(std::move(in));
}

bool AppStreamsCapture::read(std::vector<float>& out, size_t& frames) {
    if (!conn_.ready()) return false;
    if (dirty_ && !refresh()) return false;

    const int64_t now = nowHns();
    for (Input& in : inputs_) {
        pa_stream* s = in.stream.get();
        if (!s) continue;
        if (pa_stream_get_state(s) != PA_STREAM_READY) {
            in.stream.reset(); // its sink input went away
            dirty_ = true;
            continue;
        }
        const bool first = in.lastData == 0;
        size_t got = 0;
        for (;;) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            const size_t count = bytes / (2 * sizeof(float));
            const size_t at = in.pending.size();
            in.pending.resize(at + count * 2, 0.0f); // a hole stays zeros
            if (data != nullptr) std::memcpy(in.pending.data() + at, data, count * 2 * sizeof(float));
            got += count;
            pa_stream_drop(s);
        }
        in.fresh = first && got > 0;
        if (got > 0) in.lastData = now;
        if (in.pending.size() > 2 * kMaxPendingFrames) dropFront(in.pending, in.pending.size() - 2 * kMaxPendingFrames);
    }
    // A stream's first data is the newest its sink played, as is the newest
    // the others hold: it ends where theirs ends. Data reaching back further
    // than the frames still held starts with them.
    size_t held = 0;
    for (const Input& in : inputs_)
        if (in.onSink && in.lastData != 0 && !in.fresh) held = std::max(held, in.pending.size() / 2);
    for (Input& in : inputs_) {
        if (in.fresh && in.pending.size() / 2 < held)
            in.pending.insert(in.pending.begin(), 2 * held - in.pending.size(), 0.0f);
        in.fresh = false;
    }

    // As many frames as every stream still playing has, but for the newest
    // kReserveFrames; when none plays, whatever the quiet ones left. A stream
    // not yet on our sink keeps in step unheard.
    size_t n = SIZE_MAX;
    size_t most = 0;
    for (const Input& in : inputs_) {
        if (!in.onSink) continue;
        const size_t have = in.pending.size() / 2;
        most = std::max(most, have);
        if (in.stream && in.lastData != 0 && now - in.lastData <= kLiveHns) n = std::min(n, have);
    }
    n = n == SIZE_MAX ? most : n - std::min(n, kReserveFrames);
    if (n > 0) {
        const size_t at = out.size();
        out.resize(at + 2 * n, 0.0f);
        float* mix = out.data() + at;
        for (Input& in : inputs_) {
            const size_t take = std::min(n, in.pending.size() / 2) * 2;
            if (in.onSink)
                for (size_t i = 0; i < take; ++i) mix[i] += in.pending[i];
            dropFront(in.pending, take);
        }
        frames += n;
        // When the last frame handed out reached us at the latest: each
        // stream's newest frame arrived at its last delivery, and the frames
        // it still holds come after the one handed out. The latest of these
        // bounds counts, so that a stream placed a block late cannot move
        // the others earlier on the clock (a stream that came late makes it
        // late by as much, which the sample queue's estimate passes over).
        lastArrival_ = 0;
        for (const Input& in : inputs_) {
            if (!in.onSink || in.lastData == 0) continue;
            lastArrival_ = std::max(lastArrival_, in.lastData - framesToHns(static_cast<int64_t>(in.pending.size() / 2)));
        }
    }
    std::erase_if(inputs_, [](const Input& in) { return !in.stream && in.pending.empty(); });
    return true;
}

} // namespace krel::pulse
