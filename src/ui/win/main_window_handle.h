#pragma once
// The program's message-only main window "KrelPlayMain" on Windows: the main
// loop's window (win32_main_loop.cpp) that receives posted tasks, timers,
// hotkeys, the tray icon's messages and the hand-over from a second start.

#include <windows.h>

#include <functional>
#include <string>

namespace krel::win {

inline constexpr wchar_t kMainWindowClass[] = L"KrelPlayMain";

// The window made by initMainLoop; null before.
HWND mainWindowHandle();

// Receives the UTF-8 text another process sends with WM_COPYDATA (main
// thread); its answer becomes the message's result (TRUE when the text was
// understood). Empty: every text is refused.
void setCopyDataHandler(std::function<bool(const std::string& text)> handler);

// Receives every other message sent to the main window that the main loop
// does not handle itself (WM_HOTKEY, the tray icon's callback message,
// "TaskbarCreated", WM_QUERYENDSESSION, ...); answers true when it handled
// the message and sets `result`. One handler per purpose, by key; an empty
// handler removes the key's.
using MessageHandler = std::function<bool(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)>;
void setMessageHandler(const char* key, MessageHandler handler);

} // namespace krel::win
