#pragma once
// Per-thread set-up of the two audio threads, held for the thread's life.
// On Windows the thread joins the multithreaded COM apartment (the device
// enumerator and audio clients are COM objects shared by the mixer and the
// capture thread) and registers with the multimedia class scheduler under
// `task` ("Audio" for the mixer, "Pro Audio" for the capture thread), which
// keeps its pace under load; destruction undoes both. Elsewhere the sound
// server needs nothing per thread and this does nothing.

namespace krel {

#ifdef _WIN32
class AudioThreadScope {
public:
    explicit AudioThreadScope(const char* task) noexcept;
    ~AudioThreadScope();
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;

private:
    bool comJoined_ = false;
    void* mmcss_ = nullptr;
};
#else
class AudioThreadScope {
public:
    explicit AudioThreadScope(const char* /*task*/) noexcept {}
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;
};
#endif

} // namespace krel
