#pragma once
// Reading the compressed packets of a saved clip back, without decoding:
// the platform demuxer behind clip trimming (linux/: libavformat).
//
// The packets come out exactly as the file stores them. For H.264 and HEVC
// that is the MP4 form (length-prefixed units, parameter sets in the avcC /
// hvcC record that becomes the description's extradata); the MP4 writer
// takes that form unchanged, so copied samples stay byte-identical.

#include "core/packet.h"
#include "core/stream_description.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace krel {

struct ClipSection {
    StreamDescription video;
    std::optional<StreamDescription> audio; // the first AAC stream, if any
    int64_t durationHns = 0;                // the whole file's duration
    // In file order. Video starts at the last key frame at or before the
    // requested start; both streams end before the requested end.
    std::vector<PacketPtr> packets;
};

// Why a file cannot be read as a clip.
class ClipReadError : public std::runtime_error {
public:
    enum class Kind {
        Missing, // no such file (anymore)
        Foreign, // not an MP4 with one H.264, HEVC or AV1 video stream (and
                 // AAC audio, if any) in presentation order, or unreadable
    };
    ClipReadError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Reads the stream descriptions of the MP4 file at `path` and its packets
// between the last video key frame at or before `startHns` and `endHns`
// (exclusive), times in 100-ns units from the start of the file. Throws
// ClipReadError, or HrError when reading fails half-way.
ClipSection readClipSection(const std::filesystem::path& path, int64_t startHns, int64_t endHns);

} // namespace krel
