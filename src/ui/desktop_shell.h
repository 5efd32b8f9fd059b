#pragma once
// What the overlay's commands ask of the desktop: open a file, folder or web
// address with the user's default program, show a file in the file manager,
// pick a folder, put text on the clipboard, and list the windows a user can
// pick for window capture. Main thread only. Linux: GIO, the
// org.freedesktop.FileManager1 D-Bus service, GTK and X11; Windows: the
// shell (ShellExecuteW, explorer.exe, IFileOpenDialog), the clipboard and
// EnumWindows.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace krel {

// Opens a local file or folder with its default program; false when none
// could be started.
bool openPath(const std::filesystem::path& path);
// Opens a web address with the default browser.
bool openUri(const std::string& uri);
// Shows `file` selected in the file manager, or opens its folder when no
// file manager answers on the session bus.
void showInFileManager(const std::filesystem::path& file);
// Shows a folder picker titled `title` over `owner` (0: no owner) and
// returns at once: the main loop runs on while it is up (a portal's picker
// belongs to another process). `done` runs later, on the main thread, with
// the chosen folder or nothing when cancelled. False, and `done` never
// runs, while another picker of ours is open.
using FolderChosen = std::function<void(std::optional<std::filesystem::path>)>;
bool chooseFolder(const std::string& title, uintptr_t owner, FolderChosen done);
// True while a folder picker of ours is open; the overlay stays meanwhile,
// although another window has the keyboard.
bool folderChooserOpen();
void setClipboardText(const std::string& text);
// Titles of the viewable top-level application windows, in the desktop's
// order: no transient dialogs, no utility, toolbar, menu, dock, desktop,
// splash or notification windows, no empty titles, not "KREL Play".
std::vector<std::string> pickableWindowTitles();

} // namespace krel
