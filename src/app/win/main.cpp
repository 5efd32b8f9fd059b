// "KREL Play.exe" as far as the Windows backend reaches so far: data
// folder, log, settings, the clean-up after an update run and the recording
// path's self-test; tray and overlay arrive with the user-interface backend.
#include "app/message_box.h"
#include "app/selftest.h"
#include "app/update.h"
#include "app/version.h"
#include "config/log.h"
#include "config/settings.h"

#include <fmt/format.h>

#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <exception>
#include <string_view>

namespace {

// A program of the graphical subsystem has no console: started from one,
// it writes into its parent's, unless standard output already goes to a
// file or a pipe.
void attachOutput() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
    if (AttachConsole(ATTACH_PARENT_PROCESS)) std::freopen("CONOUT$", "w", stdout);
}

int selfTest() {
    attachOutput();
    // The test's own thread talks to WASAPI and Media Foundation.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::string report = krel::runSelfTest();
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (SUCCEEDED(com)) CoUninitialize();
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::wstring_view(argv[i]) == L"--version") {
            std::printf("%s\n", krel::kAppVersion);
            return 0;
        }
        if (std::wstring_view(argv[i]) == L"--selftest") return selfTest();
    }
    try {
        krel::cleanupUpdateFiles();
        krel::logLine(fmt::format("KREL Play {} startet", krel::kAppVersion));
        (void)krel::loadSettings();
    } catch (const std::exception& e) {
        krel::showMessageBox(fmt::format("KREL Play kann nicht starten: {}", e.what()), krel::MessageIcon::Error);
        return 1;
    }
    krel::showMessageBox("Diese Windows-Ausgabe von KREL Play ist eine Vorschau: Einstellungen, Konto, Updates und "
                         "der Aufnahmeweg laufen (\"KREL Play.exe\" --selftest), Overlay und Tray folgen.",
                         krel::MessageIcon::Information);
    krel::logLine("KREL Play beendet");
    return 0;
}
