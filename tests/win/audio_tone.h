#pragma once
// A sine tone played through a WASAPI render client on the default playback
// device, for the audio tests (also from a child process, tone_player.cpp),
// and the Goertzel measure of a tone in captured samples.

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace krel::test {

class RenderTone {
public:
    // Left and right at their own frequency, both at `amplitude`; plays
    // until destroyed. Waits until the stream runs (or failed).
    RenderTone(double freqLeft, double freqRight, double amplitude);
    ~RenderTone();
    RenderTone(const RenderTone&) = delete;
    RenderTone& operator=(const RenderTone&) = delete;
    bool ok() const { return state_.load() == 1; }

private:
    void run(double freqLeft, double freqRight, double amplitude);

    std::atomic<bool> stop_{false};
    std::atomic<int> state_{0}; // 0 starting, 1 playing, -1 failed
    std::thread thread_;
};

// Amplitude of the sine of frequency `freq` (Hz) in every `stride`-th
// sample of x[from, to) at 48 kHz (Goertzel).
double toneAmplitude(const std::vector<float>& x, size_t from, size_t to, size_t stride, double freq);

} // namespace krel::test
