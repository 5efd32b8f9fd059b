// The desktop's services through the shell: ShellExecuteW opens files,
// folders and addresses with their default programs, explorer.exe shows a
// file selected, IFileOpenDialog picks a folder and the clipboard takes
// Unicode text.
//
// The folder picker is modal, as the system's dialog is meant to be: it
// runs its own message loop, which keeps dispatching the main loop's posted
// tasks, timers and hotkeys meanwhile. chooseFolder itself only arms a
// zero-delay thread timer and returns; the dialog opens when the main
// loop next dispatches that timer, and `done` runs on the main thread once
// the dialog is closed.

#include "ui/desktop_shell.h"

#include "config/log.h"
#include "config/win/wide_text.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>

namespace krel {
namespace {

using Microsoft::WRL::ComPtr;

bool shellOpen(const wchar_t* file, const wchar_t* parameters, const std::string& what) {
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file, parameters, nullptr, SW_SHOWNORMAL));
    if (result > 32) return true;
    logLine(fmt::format("Öffnen fehlgeschlagen: {} ({})", what, static_cast<long long>(result)));
    return false;
}

// The one folder picker that may be open (main thread).
struct Picker {
    std::wstring title;
    HWND owner = nullptr;
    FolderChosen done;
    UINT_PTR timer = 0;
};
std::unique_ptr<Picker> gPicker;

struct CoTaskFree {
    void operator()(wchar_t* p) const { CoTaskMemFree(p); }
};

struct ComApartment {
    ComApartment() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComApartment() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    HRESULT hr;
};

// Shows the dialog and waits in its modal loop; nothing on cancel or failure.
std::optional<std::filesystem::path> runFolderDialog(const Picker& picker) {
    ComApartment apartment; // the main thread's, or ours for the dialog's time
    ComPtr<IFileOpenDialog> dialog;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog));
    if (FAILED(hr)) {
        logLine(fmt::format("Ordnerauswahl: CoCreateInstance(FileOpenDialog) (0x{:08X})", static_cast<uint32_t>(hr)));
        return std::nullopt;
    }
    FILEOPENDIALOGOPTIONS options = 0;
    if (SUCCEEDED(dialog->GetOptions(&options))) dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
    dialog->SetTitle(picker.title.c_str());
    if (FAILED(dialog->Show(picker.owner))) return std::nullopt; // cancelled
    ComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(&item))) return std::nullopt;
    wchar_t* raw = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &raw)) || !raw) return std::nullopt;
    const std::unique_ptr<wchar_t, CoTaskFree> path(raw);
    return std::filesystem::path(path.get());
}

void CALLBACK openPicker(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    if (!gPicker || gPicker->timer != timer) return;
    std::optional<std::filesystem::path> folder;
    try {
        folder = runFolderDialog(*gPicker);
    } catch (const std::exception& e) {
        logLine(fmt::format("Ordnerauswahl: {}", e.what()));
    }
    // Taken out first: `done` may open the next picker.
    const std::unique_ptr<Picker> picker = std::move(gPicker);
    try {
        picker->done(std::move(folder));
    } catch (const std::exception& e) {
        logLine(fmt::format("Ordnerauswahl: {}", e.what()));
    }
}

} // namespace

bool openPath(const std::filesystem::path& path) {
    return shellOpen(win32Path(path).c_str(), nullptr, utf8FromWide(path.wstring()));
}

bool openUri(const std::string& uri) {
    return shellOpen(wideFromUtf8(uri).c_str(), nullptr, uri);
}

void showInFileManager(const std::filesystem::path& file) {
    const std::wstring path = std::filesystem::path(file).make_preferred().wstring();
    const std::wstring parameters = L"/select,\"" + path + L"\"";
    shellOpen(L"explorer.exe", parameters.c_str(), utf8FromWide(path));
}

bool chooseFolder(const std::string& title, uintptr_t owner, FolderChosen done) {
    if (gPicker) return false;
    auto picker = std::make_unique<Picker>();
    picker->title = wideFromUtf8(title);
    picker->owner = reinterpret_cast<HWND>(owner);
    picker->done = std::move(done);
    picker->timer = SetTimer(nullptr, 0, 0, openPicker);
    if (picker->timer == 0) {
        logLine(fmt::format("Ordnerauswahl: SetTimer ({})", GetLastError()));
        return false;
    }
    gPicker = std::move(picker);
    return true;
}

bool folderChooserOpen() { return gPicker != nullptr; }

void setClipboardText(const std::string& text) {
    const std::wstring wide = wideFromUtf8(text);
    if (!OpenClipboard(nullptr)) return; // another program holds it: nothing copied
    EmptyClipboard();
    const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        if (void* target = GlobalLock(memory)) {
            std::memcpy(target, wide.c_str(), bytes);
            GlobalUnlock(memory);
            if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
        } else {
            GlobalFree(memory);
        }
    }
    CloseClipboard();
}

} // namespace krel
