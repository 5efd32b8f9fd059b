// Plays a sine on the default playback device from a process of its own,
// for the system-audio test: "tone_player HZ MILLISECONDS". Exit code 0
// after playing, 1 when no stream could be opened.

#include "audio_tone.h"

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const double freq = std::atof(argv[1]);
    const int ms = std::atoi(argv[2]);
    krel::test::RenderTone tone(freq, freq, 0.5);
    if (!tone.ok()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
}
