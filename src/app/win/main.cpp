// "KREL Play.exe": "--version" and "--selftest" answer on the console;
// every other start goes to the desktop start-up with its arguments as
// UTF-8 text.
#include "app/message_box.h"
#include "app/module_path.h"
#include "app/selftest.h"
#include "app/startup.h"
#include "app/version.h"
#include "config/win/wide_text.h"

#include <fmt/format.h>

#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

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
    (void)krel::moduleFilePath(); // taken before an update can replace the file
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::wstring_view(argv[i]) == L"--version") {
            attachOutput();
            std::printf("%s\n", krel::kAppVersion);
            return 0;
        }
        if (std::wstring_view(argv[i]) == L"--selftest") return selfTest();
        args.push_back(krel::utf8FromWide(argv[i]));
    }

    // The main thread is a single-threaded apartment before anything else:
    // its windows, the tray icon, the shell's link object and the page's
    // web view need it. Without it the program cannot run.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) return static_cast<int>(com);
    int code = 1;
    try {
        code = krel::runDesktop(args);
    } catch (const std::exception& e) {
        krel::showMessageBox(fmt::format("KREL Play kann nicht starten: {}", e.what()), krel::MessageIcon::Error);
    }
    CoUninitialize();
    return code;
}
