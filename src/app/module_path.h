#pragma once
// The full path of the running executable (linux/: /proc/self/exe); empty
// when it cannot be determined. It is taken once, at the first call, so it
// still names the program's file after an update has replaced the file:
// main calls it first thing.

#include <filesystem>

namespace krel {

std::filesystem::path moduleFilePath();

} // namespace krel
