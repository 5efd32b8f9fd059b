#pragma once
// A plain message-only window of the main window's class for the tests of
// the hand-over: it passes WM_COPYDATA texts to the handler that
// krel::win::setCopyDataHandler installs and ends the thread's message
// loop when it is destroyed, as the program's main window does.

#include <windows.h>

#include <string>

namespace krel::test {

// Registers `className` and creates the window on the calling thread.
HWND createMainWindow(const std::wstring& className);

} // namespace krel::test
