#pragma once
// "krel-play --selftest": walks the recording path once and reports what
// works, as one JSON object a user can attach to a bug report — the graphics
// adapters and their encoders, two seconds of capture of the primary monitor,
// the system audio and the microphone, the video encoder, and a 3 s clip
// written through the real engine into a temporary folder and read back.
// Every step runs even when an earlier one failed; a failure is a text in
// the report, never an exit code.

#include <string>

namespace krel {

// Runs the test (about ten seconds) and returns the report, pretty-printed.
std::string runSelfTest();

} // namespace krel
