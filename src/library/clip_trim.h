#pragma once
// Trimming a clip of the clip folder without re-encoding: the samples of a
// time range are copied into a new clip beside the original, which stays.

#include <filesystem>
#include <string>
#include <string_view>

namespace krel {

// Messages of trimClip besides kClipMissingMessage, shown as they are.
inline constexpr char kTrimRangeMessage[] = "Ungültiger Bereich";
inline constexpr char kNotOurClipMessage[] = "Kein Clip von KREL Play";
inline constexpr char kTrimFailedMessage[] = "Zuschneiden fehlgeschlagen";
// Appended to the stem of a trimmed clip's name.
inline constexpr char kTrimmedSuffix[] = " (gekürzt)";

struct TrimOutcome {
    std::string name;  // the new clip's file name; empty on failure
    std::string error; // a message above or kClipMissingMessage; empty on success
};

// Writes "<stem> (gekürzt).mp4" (" (2)", " (3)", ... appended when taken,
// the stem shortened when the name would break the name rules) into
// `folder`, holding the clip `file` from its last video key frame at or
// before `startMs` to its last packets before `endMs` (milliseconds from
// the start of the clip). The samples are copied byte for byte. The clip
// is written as "<new name>.part", synced, and renamed without replacing
// anything; after a failure neither the ".part" file nor a new clip is
// left. The range must lie within the clip and not be empty. `file` must
// pass isValidClipName, end in ".mp4" and be a regular file (no link) that
// holds one H.264, HEVC or AV1 video stream in presentation order and AAC
// audio if any. Never throws; safe to call on several threads at once.
TrimOutcome trimClip(const std::filesystem::path& folder, std::string_view file, double startMs, double endMs) noexcept;

} // namespace krel
