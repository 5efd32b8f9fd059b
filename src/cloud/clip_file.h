#pragma once
// A clip file opened for the upload: the file itself, never what a link at
// its name points to, and only a regular file. Reads go to that one open
// file, so a name swapped meanwhile changes nothing. linux/: open with
// O_NOFOLLOW and fstat.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace krel {

class ClipFile {
public:
    virtual ~ClipFile() = default;
    virtual uint64_t size() const = 0;
    // Reads exactly `n` bytes from the current position; false on a short
    // read or an error.
    virtual bool read(char* out, size_t n) = 0;
};

// Null when `path` is a link, not a regular file, or cannot be opened.
std::unique_ptr<ClipFile> openClipFile(const std::filesystem::path& path);

} // namespace krel
