// The desktop program's Windows side under a real profile: installation
// into the user's programs folder and its removal, the single instance and
// the hand-over between two processes, and the clip library's recycle bin.
// Folder and file names carry characters outside every code page.
#include "app/install.h"
#include "app/instance.h"
#include "config/data_directory.h"
#include "config/utf8_path.h"
#include "library/clip_library.h"
#include "library/rename_no_replace.h"
#include "ui/win/main_window_handle.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using Microsoft::WRL::ComPtr;
using namespace std::chrono_literals;

namespace krel {
namespace {

constexpr const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KREL Play";
constexpr const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char kWideName[] = "Prüfung äöü ß € 日本";

fs::path scratchFolder() {
    static const fs::path folder = [] {
        fs::path dir = fs::temp_directory_path() / (L"krel-desktop-" + std::to_wstring(GetCurrentProcessId()));
        fs::create_directories(dir);
        return dir;
    }();
    return folder;
}

// Everything this process wrote outside the profile goes at its end.
class ScratchCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(scratchFolder(), ec);
    }
};
[[maybe_unused]] ::testing::Environment* const kScratchCleanup =
    ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

// The data folder (settings, log) of this test process, set before
// anything reads it.
const fs::path kDataFolder = [] {
    const fs::path dir = scratchFolder() / pathFromUtf8(std::string("Daten ") + kWideName);
    SetEnvironmentVariableW(L"KREL_PLAY_DATA_DIR", dir.c_str());
    return dir;
}();

std::wstring environment(const wchar_t* name) {
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

bool sameText(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// A value of the user's registry; empty when it is missing or not a string.
std::wstring registryString(const wchar_t* key, const wchar_t* name) {
    wchar_t data[2048];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) return {};
    return data;
}

DWORD registryDword(const wchar_t* key, const wchar_t* name) {
    DWORD data = 0, size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &data, &size) != ERROR_SUCCESS)
        return 0xFFFFFFFF;
    return data;
}

bool registryKeyExists(const wchar_t* key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path ownExecutable() {
    wchar_t path[MAX_PATH];
    return fs::path(std::wstring(path, GetModuleFileNameW(nullptr, path, MAX_PATH)));
}

struct Apartment {
    Apartment() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~Apartment() { CoUninitialize(); }
};

TEST(DesktopInstall, InstallsForTheUserAndUninstallsKeepingTheData) {
    const Apartment apartment;
    const fs::path folder = installFolder();
    const fs::path target = installedExePath();
    ASSERT_FALSE(target.empty());
    EXPECT_TRUE(sameText(folder.wstring(), environment(L"LOCALAPPDATA") + L"\\Programs\\KREL Play"))
        << folder.string();
    std::error_code ec;
    fs::remove_all(folder, ec); // an earlier run's leftover

    // Where the executable cannot be written (a folder stands in its way),
    // the installation fails with its message.
    std::string error;
    fs::create_directories(target);
    EXPECT_FALSE(installSelf(error, ownExecutable()));
    EXPECT_EQ(error, "Programm konnte nicht kopiert werden (läuft es schon?)");
    fs::remove(target);

    ASSERT_TRUE(installSelf(error, ownExecutable())) << error;
    EXPECT_TRUE(isInstalled(target));
    std::wstring upper = target.wstring();
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    EXPECT_TRUE(isInstalled(upper)) << "the same file by identity, whatever the letter case";
    EXPECT_FALSE(isInstalled(ownExecutable()));
    EXPECT_EQ(uninstallRefusal(), "");

    // The Start-menu shortcut, read back through the shell.
    ComPtr<IShellLinkW> link;
    ComPtr<IPersistFile> linkFile;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&link))));
    ASSERT_TRUE(SUCCEEDED(link.As(&linkFile)));
    ASSERT_TRUE(SUCCEEDED(linkFile->Load(shortcutPath().c_str(), STGM_READ))) << shortcutPath().string();
    wchar_t text[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(link->GetPath(text, MAX_PATH, nullptr, 0)));
    EXPECT_TRUE(sameText(text, target.wstring())) << fs::path(text).string();
    ASSERT_TRUE(SUCCEEDED(link->GetDescription(text, MAX_PATH)));
    EXPECT_EQ(std::wstring(text), L"KREL Play \u2013 Clips und Aufnahmen");

    // The entry in the list of installed programs.
    EXPECT_EQ(registryString(kUninstallKey, L"DisplayName"), L"KREL Play");
    EXPECT_EQ(registryString(kUninstallKey, L"DisplayVersion"), L"0.1.7");
    EXPECT_EQ(registryString(kUninstallKey, L"Publisher"), L"KREL");
    EXPECT_EQ(registryString(kUninstallKey, L"DisplayIcon"), target.wstring());
    EXPECT_EQ(registryString(kUninstallKey, L"InstallLocation"), folder.wstring());
    EXPECT_EQ(registryString(kUninstallKey, L"UninstallString"), L"\"" + target.wstring() + L"\" --uninstall");
    EXPECT_EQ(registryDword(kUninstallKey, L"NoModify"), 1u);
    EXPECT_EQ(registryDword(kUninstallKey, L"NoRepair"), 1u);

    setAutostart(true, target);
    EXPECT_EQ(registryString(kRunKey, L"KREL Play"), L"\"" + target.wstring() + L"\" --tray");

    // The uninstall entry's start: another process, which ends before its
    // folder goes.
    test::ChildProcess uninstaller(test::hostPath(KREL_DESKTOP_PROBE), L"uninstall");
    EXPECT_EQ(uninstaller.wait(), 0u);
    EXPECT_EQ(registryString(kRunKey, L"KREL Play"), L"");
    EXPECT_FALSE(fs::exists(shortcutPath()));
    EXPECT_FALSE(registryKeyExists(kUninstallKey));
    // The command interpreter removes the folder two seconds later.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fs::exists(folder) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(folder));

    // The data stay, with the log of both steps.
    EXPECT_EQ(dataDirectory(), kDataFolder);
    const std::string log = readText(kDataFolder / "krel-play.log");
    EXPECT_NE(log.find("Installiert"), std::string::npos) << log;
    EXPECT_NE(log.find("Deinstalliert"), std::string::npos) << log;

    // With nothing installed, uninstalling again and switching autostart
    // off are harmless.
    uninstallSelf();
    setAutostart(false);
    EXPECT_FALSE(registryKeyExists(kUninstallKey));
    EXPECT_TRUE(fs::exists(kDataFolder / "krel-play.log"));
}

TEST(DesktopInstance, SecondStartFindsTheFirstAndHandsOver) {
    ASSERT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, win::kMainWindowClass, nullptr), nullptr)
        << "another instance runs in this Wine prefix";
    test::ChildProcess running(test::hostPath(KREL_DESKTOP_PROBE), L"");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!FindWindowExW(HWND_MESSAGE, nullptr, win::kMainWindowClass, nullptr) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);

    InstanceLock second("");
    EXPECT_FALSE(second.tryLock()) << "the running instance owns the mutex";
    EXPECT_TRUE(askRunningToOpenOverlay(""));
    EXPECT_EQ(sendToRunning("", "clip", 5s), RemoteReply::Done);
    EXPECT_EQ(sendToRunning("", "format-c", 5s), RemoteReply::NoAnswer);
    EXPECT_EQ(sendToRunning("_Portable", "clip", 5s), RemoteReply::NotRunning);

    // "close" returns once the process has ended.
    closeRunningInstance("", 10s);
    EXPECT_EQ(running.wait(), 0u);
    EXPECT_EQ(running.readAllOutput(), "ready\nopen-overlay\ncommand clip\nclose\n");
    // It ended without letting go of the mutex: that counts as free.
    EXPECT_TRUE(second.tryLock());
    second.release();
}

TEST(DesktopClipLibrary, DeletesIntoTheRecycleBinAndRenamesWithoutReplacing) {
    // Under Wine the recycle bin is the desktop's trash, which a desktop
    // session has; the shell looks for it at its first use.
    const std::wstring xdgData = environment(L"XDG_DATA_HOME");
    const fs::path trash = xdgData.empty() ? fs::path{} : test::hostPath(utf8FromPath(xdgData).c_str()) / "Trash";
    if (!trash.empty()) {
        fs::create_directories(trash / "files");
        fs::create_directories(trash / "info");
    }

    const fs::path folder = scratchFolder() / pathFromUtf8(std::string("Clips ") + kWideName);
    fs::create_directories(folder);
    const std::string clip = std::string(kWideName) + " 2026-12-13 09-30-00.mp4";
    std::ofstream(folder / pathFromUtf8(clip)) << "clip";
    std::ofstream(folder / "Zweiter.mp4") << "zweiter";

    setFavorite(folder, clip, true);
    const DWORD attributes = GetFileAttributesW((folder / ".krel-favoriten").c_str());
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    setFavorite(folder, "Zweiter.mp4", true); // over the hidden file
    EXPECT_EQ(loadFavorites(folder).size(), 2u);

    std::string message;
    EXPECT_FALSE(renameClip(folder, "Zweiter.mp4", clip, &message));
    EXPECT_EQ(message, "Name ist schon vergeben");
    EXPECT_EQ(renameNoReplace(folder / "Zweiter.mp4", folder / pathFromUtf8(clip)), RenameOutcome::Exists);
    EXPECT_TRUE(renameClip(folder, "Zweiter.mp4", "Dritter", &message)) << message;
    EXPECT_EQ(readText(folder / "Dritter.mp4"), "zweiter");

    ASSERT_TRUE(deleteClip(folder, clip, &message)) << message;
    EXPECT_FALSE(fs::exists(folder / pathFromUtf8(clip)));
    const FavoriteSet left = loadFavorites(folder);
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(left.count("Dritter.mp4"), 1u);
    const std::vector<ClipEntry> clips = listClips(folder);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].file, "Dritter.mp4");

    if (trash.empty()) GTEST_SKIP() << "no XDG_DATA_HOME: the recycle bin is not a folder to look into here";
    const fs::path trashed = trash / "files" / pathFromUtf8(clip);
    EXPECT_TRUE(fs::exists(trashed)) << utf8FromPath(trashed);
    EXPECT_EQ(readText(trashed), "clip");
}

} // namespace
} // namespace krel
