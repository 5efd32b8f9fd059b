// Trimming needs a demuxer that copies samples byte for byte; the Windows
// build has none yet, so the command answers that it is not available.
#include "library/clip_trim.h"

namespace krel {

TrimOutcome trimClip(const std::filesystem::path&, std::string_view, double, double) noexcept {
    return {{}, "Zuschneiden ist auf diesem System nicht verfügbar"};
}

} // namespace krel
