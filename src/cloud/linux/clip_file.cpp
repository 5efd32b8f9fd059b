#include "cloud/clip_file.h"
#include "config/linux/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace krel {
namespace {

class PosixClipFile final : public ClipFile {
public:
    PosixClipFile(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(char* out, size_t n) override {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::read(fd_.get(), out + done, n - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false; // error, or the file shrank
            done += static_cast<size_t>(got);
        }
        return true;
    }

private:
    UniqueFd fd_;
    uint64_t size_;
};

} // namespace

std::unique_ptr<ClipFile> openClipFile(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO at the name must not hang the upload in open().
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::make_unique<PosixClipFile>(std::move(fd), static_cast<uint64_t>(st.st_size));
}

} // namespace krel
