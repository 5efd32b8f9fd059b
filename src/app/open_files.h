#pragma once
// The number of files the process may hold open. A desktop session's soft
// limit (often 1024) is far below what the system allows; the capture, the
// encoders, the clip writer, the web view and the clip server's clients all
// draw from it, so the program takes what its hard limit allows.

namespace krel {

// Raises the soft limit to the hard one; logs a line only when it cannot.
void raiseOpenFilesLimit();

} // namespace krel
