// MoveFileExW without MOVEFILE_REPLACE_EXISTING refuses an existing target
// in the same call that renames.
#include "library/rename_no_replace.h"

#include "config/win/wide_text.h"

#include <windows.h>

namespace krel {

RenameOutcome renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    try {
        if (MoveFileExW(win32Path(from).c_str(), win32Path(to).c_str(), MOVEFILE_COPY_ALLOWED)) return RenameOutcome::Done;
        const DWORD error = GetLastError();
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? RenameOutcome::Exists
                                                                            : RenameOutcome::Failed;
    } catch (...) {
        return RenameOutcome::Failed; // allocation
    }
}

} // namespace krel
