// The per-user installation on Windows: the executable in the user's own
// programs folder, a Start-menu shortcut, an entry in the list of installed
// programs (the Uninstall key) and the autostart value in the Run key, all
// under the current user, without administrator rights. COM is initialised
// by the caller (the start-up on the main thread).
#include "app/install.h"

#include "app/version.h"
#include "config/data_directory.h"
#include "config/log.h"
#include "config/win/unique_handle.h"
#include "config/win/wide_text.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <cstdlib>
#include <string_view>

namespace fs = std::filesystem;
using Microsoft::WRL::ComPtr;

namespace krel {
namespace {

constexpr const char* kCopyFailed = "Programm konnte nicht kopiert werden (läuft es schon?)";
constexpr const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KREL Play";
constexpr const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t kRunValue[] = L"KREL Play";

fs::path knownFolder(REFKNOWNFOLDERID id, DWORD flags) {
    PWSTR folder = nullptr;
    fs::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, flags, nullptr, &folder)) && folder) out = folder;
    CoTaskMemFree(folder); // also after a failure, as the call's contract asks
    return out;
}

// The volume and file id of an existing file or folder; false when it
// cannot be opened.
bool fileIdentity(const fs::path& path, BY_HANDLE_FILE_INFORMATION& info) {
    if (path.empty()) return false;
    const UniqueHandle file(CreateFileW(win32Path(path).c_str(), 0,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file && GetFileInformationByHandle(file.get(), &info);
}

bool sameFile(const fs::path& a, const fs::path& b) {
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    return fileIdentity(a, ia) && fileIdentity(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

void setString(HKEY key, const wchar_t* name, const std::wstring& value) {
    // Stored with the terminating zero.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void setDword(HKEY key, const wchar_t* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

std::wstring quoted(const fs::path& path) {
    return L"\"" + path.wstring() + L"\"";
}

void createShortcut(const fs::path& target, const fs::path& link) {
    if (link.empty()) return;
    ComPtr<IShellLinkW> shellLink;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&shellLink)))) return;
    ComPtr<IPersistFile> file;
    if (FAILED(shellLink->SetPath(target.c_str())) ||
        FAILED(shellLink->SetDescription(wideFromUtf8("KREL Play – Clips und Aufnahmen").c_str())) ||
        FAILED(shellLink.As(&file)))
        return;
    file->Save(link.c_str(), TRUE);
}

void writeUninstallEntry() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return; // the installation still counts
    const fs::path exe = installedExePath();
    setString(key, L"DisplayName", L"KREL Play");
    setString(key, L"DisplayVersion", wideFromUtf8(kAppVersion));
    setString(key, L"Publisher", L"KREL");
    setString(key, L"DisplayIcon", exe.wstring());
    setString(key, L"InstallLocation", installFolder().wstring());
    setString(key, L"UninstallString", quoted(exe) + L" --uninstall");
    setDword(key, L"NoModify", 1);
    setDword(key, L"NoRepair", 1);
    RegCloseKey(key);
}

// The command interpreter removes the install folder: it waits two seconds,
// then deletes the folder with everything in it. The running executable
// lies in that folder and cannot be deleted while it runs (the uninstall
// message box keeps it open for as long as the user reads it), so the
// command starts when this process ends.
std::wstring gRemovalCommand;

void startFolderRemoval() {
    if (gRemovalCommand.empty()) return;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, gRemovalCommand.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void removeFolderAtExit(const fs::path& folder) {
    if (folder.empty()) return;
    static const bool registered = std::atexit(startFolderRemoval) == 0;
    if (!registered) return;
    gRemovalCommand = L"cmd.exe /c timeout /t 2 /nobreak >nul & rmdir /s /q " + quoted(folder);
}

} // namespace

fs::path installFolder() {
    // Created when missing. Without it nothing is installed: the program
    // never writes outside the user's own folders.
    fs::path base = knownFolder(FOLDERID_UserProgramFiles, KF_FLAG_CREATE);
    if (base.empty()) {
        // A system that does not know the folder (older shells, Wine): its
        // place in the user's local application data.
        const fs::path local = knownFolder(FOLDERID_LocalAppData, KF_FLAG_CREATE);
        if (!local.empty()) base = local / L"Programs";
    }
    return base.empty() ? fs::path{} : base / L"KREL Play";
}

fs::path installedExePath() {
    const fs::path folder = installFolder();
    return folder.empty() ? fs::path{} : folder / L"KREL Play.exe";
}

fs::path shortcutPath() {
    const fs::path programs = knownFolder(FOLDERID_Programs, KF_FLAG_DEFAULT);
    return programs.empty() ? fs::path{} : programs / L"KREL Play.lnk";
}

bool isInstalled(const fs::path& exePath) {
    try {
        // By identity, not by text: case and short names do not matter.
        return sameFile(exePath, installedExePath());
    } catch (...) {
        return false;
    }
}


bool installSelf(std::string& error, const fs::path& exePath) {
    try {
        const fs::path folder = installFolder();
        const fs::path target = installedExePath();
        std::error_code ec;
        if (!folder.empty()) fs::create_directories(folder, ec); // the copy reveals failures
        if (target.empty() || exePath.empty() ||
            !CopyFileW(win32Path(exePath).c_str(), win32Path(target).c_str(), FALSE)) {
            error = kCopyFailed;
            return false;
        }
        createShortcut(target, shortcutPath());
        writeUninstallEntry();
        logLine("Installiert");
        return true;
    } catch (...) {
        error = kCopyFailed;
        return false;
    }
}


std::string uninstallRefusal(const fs::path&) {
    try {
        if (!portableSuffix().empty())
            return "Diese Kopie läuft portabel und ist nicht installiert – zum Entfernen ihren Ordner löschen";
        return {};
    } catch (...) {
        return "Deinstallieren fehlgeschlagen"; // allocation
    }
}


void uninstallSelf() {
    try {
        // Every step is tried whatever became of the others.
        setAutostart(false);
        if (const fs::path link = shortcutPath(); !link.empty()) DeleteFileW(link.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKey);
        removeFolderAtExit(installFolder());
        logLine("Deinstalliert");
    } catch (...) {
        // Allocation only.
    }
}

void setAutostart(bool enable, const fs::path& exePath) {
    try {
        HKEY key = nullptr;
        // A user's Run key may not exist yet (a fresh profile); switching
        // autostart on creates it, switching it off never does.
        const LSTATUS opened =
            enable ? RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                     nullptr, &key, nullptr)
                   : RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
        if (opened != ERROR_SUCCESS) return;
        if (enable) setString(key, kRunValue, quoted(exePath) + L" --tray");
        else RegDeleteValueW(key, kRunValue); // a missing value is no error
        RegCloseKey(key);
    } catch (...) {
        // Allocation only.
    }
}


} // namespace krel
