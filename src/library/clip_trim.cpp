// Trimming: the section is read through the platform demuxer and written
// through the MP4 writer under a ".part" name that only becomes a clip once
// it is complete and on the medium.

#include "library/clip_trim.h"

#include "config/log.h"
#include "core/clip_demuxer.h"
#include "core/mp4_writer.h"
#include "core/output_file.h"
#include "library/clip_library.h"
#include "library/clip_paths.h"
#include "library/rename_no_replace.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <vector>

namespace krel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtension = ".mp4";
// Names tried before giving up: " (2)" up to this.
constexpr int kMaxNameNumber = 999;
// The page's times are rounded to milliseconds; an end this close past the
// clip's duration still means its end.
constexpr int64_t kEndToleranceHns = 10'000;

bool endsWithMp4(std::string_view name) {
    if (name.size() <= kExtension.size()) return false;
    const std::string_view tail = name.substr(name.size() - kExtension.size());
    for (size_t i = 0; i < tail.size(); ++i)
        if ((tail[i] | 0x20) != kExtension[i]) return false;
    return true;
}

// Names chosen by trims still running in this process, so that two trims
// of one clip never pick the same ".part" file.
struct Reserved {
    std::mutex mutex;
    std::set<fs::path> paths;
};
Reserved& reserved() {
    static auto* state = new Reserved; // outlives detached workers at exit
    return *state;
}

// The names one trim holds until it ends: every name it tried to rename
// to, and the ".part" file's.
class Reservation {
public:
    Reservation() = default;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
        std::lock_guard lock(reserved().mutex);
        for (const fs::path& p : paths_) reserved().paths.erase(p);
    }
    bool take(const fs::path& path) {
        std::lock_guard lock(reserved().mutex);
        if (!reserved().paths.insert(path).second) return false;
        paths_.push_back(path);
        return true;
    }

private:
    std::vector<fs::path> paths_;
};

// "<stem> (gekürzt)[ (n)].mp4", the stem cut by whole characters until the
// name passes the library's rules; empty when no cut helps.
std::string trimmedName(std::string stem, int number) {
    const std::string tail = std::string(kTrimmedSuffix) + (number > 1 ? fmt::format(" ({})", number) : "") + ".mp4";
    while (!stem.empty()) {
        if (isValidClipName(stem + tail)) return stem + tail;
        while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) stem.pop_back();
        if (!stem.empty()) stem.pop_back();
        while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    }
    return {};
}

// The next free name from `number` on, reserved; `number` moves past it.
std::string nextFreeName(const fs::path& folder, const std::string& stem, int& number, Reservation& reservation) {
    for (; number <= kMaxNameNumber; ++number) {
        const std::string name = trimmedName(stem, number);
        if (name.empty()) return {};
        std::error_code ec;
        const fs::path path = childPath(folder, name);
        if (fs::exists(fs::symlink_status(path, ec))) continue;
        if (!reservation.take(path)) continue;
        ++number;
        return name;
    }
    return {};
}

// Writes the section from its first video key frame on; audio before that
// frame is left out, as every sample lands at its time minus the key
// frame's.
void writeSection(const fs::path& part, const ClipSection& section) {
    const auto key = std::find_if(section.packets.begin(), section.packets.end(),
                                  [](const PacketPtr& p) { return p->stream == kVideoStream; });
    const int64_t base = (*key)->pts;
    const bool withAudio = section.audio && std::any_of(section.packets.begin(), section.packets.end(), [&](const PacketPtr& p) {
                               return p->stream == kAudioStream && p->pts >= base;
                           });
    Mp4Writer writer(part, section.video, withAudio ? section.audio : std::nullopt, false);
    for (const PacketPtr& p : section.packets)
        if (p->pts >= base) writer.writeSample(*p, base);
    writer.finalize();
}

TrimOutcome failure(const char* message) { return {{}, message}; }

// The new name goes to the medium too; when that fails the clip is still
// complete under its name, only a power cut could lose it now.
void syncFolderQuietly(const fs::path& folder, const std::string& name) noexcept {
    try {
        syncFolderOf(childPath(folder, name));
    } catch (const std::exception& e) {
        logLine(fmt::format("Zuschneiden: Ordner nicht gesichert: {}", e.what()));
    }
}

TrimOutcome trim(const fs::path& folder, std::string_view file, double startMs, double endMs) {
    if (!isValidClipName(file) || !endsWithMp4(file)) return failure(kNotOurClipMessage);
    const fs::path source = childPath(folder, file);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(source, ec);
    if (!fs::exists(status)) return failure(kClipMissingMessage);
    if (!fs::is_regular_file(status)) return failure(kNotOurClipMessage);
    if (!std::isfinite(startMs) || !std::isfinite(endMs) || startMs < 0 || endMs <= startMs || endMs > 1e12)
        return failure(kTrimRangeMessage);
    const auto startHns = static_cast<int64_t>(std::llround(startMs * 10'000));
    const auto endHns = static_cast<int64_t>(std::llround(endMs * 10'000));

    ClipSection section;
    try {
        section = readClipSection(source, startHns, endHns);
    } catch (const ClipReadError& e) {
        if (e.kind() == ClipReadError::Kind::Missing) return failure(kClipMissingMessage);
        logLine(fmt::format("Zuschneiden: {} ist kein Clip ({})", file, e.what()));
        return failure(kNotOurClipMessage);
    }
    const bool hasVideo = std::any_of(section.packets.begin(), section.packets.end(),
                                      [](const PacketPtr& p) { return p->stream == kVideoStream; });
    if (endHns > section.durationHns + kEndToleranceHns || !hasVideo) return failure(kTrimRangeMessage);

    const std::string stem(file.substr(0, file.size() - kExtension.size()));
    int number = 1;
    Reservation reservation;
    std::string name = nextFreeName(folder, stem, number, reservation);
    if (name.empty()) return failure(kTrimFailedMessage);
    fs::path part = childPath(folder, name);
    part += ".part";
    try {
        writeSection(part, section);
        for (;;) {
            switch (renameNoReplace(part, childPath(folder, name))) {
            case RenameOutcome::Done: syncFolderQuietly(folder, name); return {name, {}};
            case RenameOutcome::Exists:
                // Another program took the name since it was chosen.
                name = nextFreeName(folder, stem, number, reservation);
                if (name.empty()) throw std::runtime_error("no free name");
                break;
            case RenameOutcome::Failed: throw std::runtime_error("rename failed");
            }
        }
    } catch (const std::exception& e) {
        logLine(fmt::format("Zuschneiden von {} fehlgeschlagen: {}", file, e.what()));
        fs::remove(part, ec);
        return failure(kTrimFailedMessage);
    }
}

} // namespace

TrimOutcome trimClip(const fs::path& folder, std::string_view file, double startMs, double endMs) noexcept {
    try {
        return trim(folder, file, startMs, endMs);
    } catch (...) {
        return failure(kTrimFailedMessage); // allocation
    }
}

} // namespace krel
