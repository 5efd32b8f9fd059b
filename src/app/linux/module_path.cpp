#include "app/module_path.h"

#include <string_view>

namespace krel {
namespace {

std::filesystem::path readModulePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // Once the file has been replaced (an update renames the new version over
    // it), the link names the old inode with this suffix; the path itself is
    // still the right one to start.
    constexpr std::string_view kDeleted = " (deleted)";
    std::string text = p.native();
    if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return text;
}

} // namespace

std::filesystem::path moduleFilePath() {
    // Read at the first call, which main makes before anything can replace
    // the file. Never destroyed: update threads may outlive the main thread.
    static const auto* path = new std::filesystem::path(readModulePath());
    return *path;
}

} // namespace krel
