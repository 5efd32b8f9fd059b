// A second process for the desktop tests. Without arguments it is a running
// instance: it takes the instance lock, opens the main window and reports
// on standard output what reaches it ("ready", "open-overlay",
// "command <line>", "close"); it ends on "close" without releasing the
// lock, as a crashed copy would leave it. With "uninstall" it uninstalls
// and ends, as the uninstall entry's start does.
#include "app/install.h"
#include "app/instance.h"
#include "app/remote_command.h"
#include "test_main_window.h"
#include "ui/win/main_window_handle.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace {

void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY); // lines end in "\n" alone
    if (argc > 1 && std::string(argv[1]) == "uninstall") {
        krel::uninstallSelf();
        return 0;
    }
    auto* lock = new krel::InstanceLock(""); // never released: the system abandons it
    if (!lock->tryLock()) {
        say("busy");
        return 2;
    }
    const HWND window = krel::test::createMainWindow(krel::win::kMainWindowClass);
    auto listener = krel::InstanceListener::start(
        "", [] { say("open-overlay"); },
        [window](krel::InstanceListener::Reply reply) {
            say("close");
            DestroyWindow(window);
            reply();
        },
        [](const std::string& line) {
            if (!krel::remoteCommandFor(line)) return false;
            say("command " + line);
            return true;
        });
    say("ready");
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    listener.reset();
    return 0;
}
