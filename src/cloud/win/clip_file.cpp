// The upload's clip file on Windows: opened without following a reparse
// point (a symbolic link or junction at the name is refused, not followed),
// and only a regular file on a disk.

#include "cloud/clip_file.h"
#include "config/win/unique_handle.h"

#include <windows.h>

namespace krel {
namespace {

class WinClipFile final : public ClipFile {
public:
    WinClipFile(UniqueHandle file, uint64_t size) : file_(std::move(file)), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(char* out, size_t n) override {
        while (n > 0) {
            const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
            DWORD got = 0;
            if (!ReadFile(file_.get(), out, chunk, &got, nullptr) || got == 0) return false; // error, or it shrank
            out += got;
            n -= got;
        }
        return true;
    }

private:
    UniqueHandle file_;
    uint64_t size_;
};

} // namespace

std::unique_ptr<ClipFile> openClipFile(const std::filesystem::path& path) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info)) return nullptr;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return std::make_unique<WinClipFile>(std::move(file), size);
}

} // namespace krel
