#pragma once
// The few steps of the desktop start-up that differ per platform
// (linux/desktop_platform.cpp, win/desktop_platform.cpp). Main thread.

#include <functional>

namespace krel {

// The media libraries write only errors of their own to the console.
void quietMediaLibraryLogs();

// Orderly ends that do not come through the main window: `onEnd` runs on
// the main thread (and ends the loop the way the quit entry does);
// `onLost`, when the desktop connection breaks, must end the process.
void watchForOrderlyEnd(std::function<void()> onEnd, std::function<void()> onLost);

// Shown when the main loop cannot start.
const char* noDesktopMessage();

} // namespace krel
