#pragma once
// Names the calling thread, so that top -H, /proc and debuggers show what
// each thread of the program does. Linux keeps at most 15 characters; longer
// names are cut.

namespace krel {

void nameThisThread(const char* name) noexcept;

// Raises the calling thread above normal priority where the system allows
// it (the frame pacing thread); silently keeps it otherwise.
void raiseThisThreadPriority() noexcept;

} // namespace krel
