// Making a new or renamed name inside a folder durable on Windows.
//
// NTFS journals its metadata, so a rename survives a crash of the program;
// a power cut can still lose it until the journal reaches the medium.
// FlushFileBuffers on a handle of the folder (opened with
// FILE_FLAG_BACKUP_SEMANTICS, the only way to open a folder, and write
// access, which the flush needs) commits it. Where that is not allowed or
// not supported (no write access to the folder object, FAT volumes, network
// shares), there is nothing more a program can do, and that is not an error.

#include "core/output_file.h"

#include "core/hr_error.h"

#include <windows.h>

namespace krel {
namespace {

bool nothingToFlush(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER;
}

} // namespace

void syncFolderOf(const std::filesystem::path& path) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
    HANDLE h = CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (nothingToFlush(error)) return;
        throw HrError("CreateFileW(folder, FILE_FLAG_BACKUP_SEMANTICS)", HRESULT_FROM_WIN32(error));
    }
    const BOOL ok = FlushFileBuffers(h);
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok && !nothingToFlush(error)) throw HrError("FlushFileBuffers(folder)", HRESULT_FROM_WIN32(error));
}

} // namespace krel
