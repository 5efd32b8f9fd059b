// Cue playback with PlaySoundW from memory: the system's sound player reads
// the cue's WAV image on its own thread, so the caller never waits for the
// sound. The images live as long as the program, as PlaySoundW requires of
// memory it plays asynchronously. A newer cue cuts an older one short.

#include "ui/cue_player.h"

#include "ui/sound_cues.h"

#include <windows.h>
#include <mmsystem.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace krel {
namespace {

constexpr size_t kHeaderBytes = 44;
constexpr int kCueCount = 3;

// The WAV image whose samples are `samples`: the cue's own image when the
// samples are its tail (always so for playCue), else a copy with a header,
// made once per cue and kept.
const std::vector<uint8_t>* imageFor(int cue, std::span<const uint8_t> samples) {
    const std::vector<uint8_t>& own = cueImage(cue);
    if (own.size() == kHeaderBytes + samples.size() && own.data() + kHeaderBytes == samples.data()) return &own;

    static std::array<std::once_flag, kCueCount> built;
    static std::array<const std::vector<uint8_t>*, kCueCount> images{};
    const auto i = static_cast<size_t>(cue);
    std::call_once(built[i], [&] {
        auto* image = new std::vector<uint8_t>(kHeaderBytes + samples.size());
        std::memcpy(image->data(), own.data(), kHeaderBytes);
        std::memcpy(image->data() + kHeaderBytes, samples.data(), samples.size());
        const auto dataBytes = static_cast<uint32_t>(samples.size());
        const uint32_t riffBytes = static_cast<uint32_t>(kHeaderBytes) + dataBytes - 8;
        std::memcpy(image->data() + 4, &riffBytes, 4); // little-endian like the file
        std::memcpy(image->data() + 40, &dataBytes, 4);
        images[i] = image;
    });
    return images[i];
}

} // namespace

void playCueSamples(int cue, std::span<const uint8_t> samples) noexcept {
    if (cue < 0 || cue >= kCueCount || samples.empty()) return;
    try {
        const std::vector<uint8_t>* image = imageFor(cue, samples);
        // No sound device: PlaySoundW fails quietly (no default sound either).
        PlaySoundW(reinterpret_cast<LPCWSTR>(image->data()), nullptr, SND_MEMORY | SND_ASYNC | SND_NODEFAULT);
    } catch (...) {
        // Out of memory for the copy: a missing chime is harmless.
    }
}

} // namespace krel
