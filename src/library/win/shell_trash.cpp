// The recycle bin through the shell: SHFileOperationW with FOF_ALLOWUNDO
// moves the file into the recycle bin of its drive, silently. A drive
// without a recycle bin (a network share, a removable stick) would have the
// shell delete the file for good instead, so such a drive is refused first.
#include "library/trash.h"

#include "config/win/wide_text.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace krel {
namespace {

// The root of the path's volume ("C:\", "\\server\share\"); empty when
// unknown.
std::wstring volumeRoot(const std::wstring& path) {
    std::wstring root(MAX_PATH + 1, L'\0');
    if (!GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) return {};
    root.resize(wcslen(root.c_str()));
    return root;
}

// Only fixed drives keep a recycle bin (removable sticks, network shares
// and optical drives have none), and the shell answers a query for it only
// where it exists.
bool hasRecycleBin(const std::wstring& path) {
    const std::wstring root = volumeRoot(path);
    if (root.empty() || GetDriveTypeW(root.c_str()) != DRIVE_FIXED) return false;
    SHQUERYRBINFO info{};
    info.cbSize = sizeof info;
    return SUCCEEDED(SHQueryRecycleBinW(root.c_str(), &info));
}

} // namespace

bool moveToTrash(const std::filesystem::path& path) noexcept {
    try {
        // The shell takes neither "\\?\" nor relative paths.
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        if (ec) return false;
        std::wstring from = absolute.wstring();
        for (wchar_t& c : from)
            if (c == L'/') c = L'\\';
        if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES || !hasRecycleBin(from)) return false;
        from.push_back(L'\0'); // a list of paths, ended by a second NUL
        SHFILEOPSTRUCTW op{};
        op.wFunc = FO_DELETE;
        op.pFrom = from.c_str();
        op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT;
        return SHFileOperationW(&op) == 0 && !op.fAnyOperationsAborted;
    } catch (...) {
        return false; // allocation
    }
}

} // namespace krel
