#include "app/open_files.h"

namespace krel {

// Windows has no per-process limit on kernel handles to raise; the C
// runtime's descriptors are not what the program's files use.
void raiseOpenFilesLimit() {}

} // namespace krel
