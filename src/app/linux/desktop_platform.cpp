// Signals and a vanished X server end the program the way the menu's quit
// entry does; libav logs only errors.
#include "app/desktop_platform.h"

#include "ui/main_loop.h"

extern "C" {
#include <libavutil/log.h>
}

namespace krel {

void quietMediaLibraryLogs() {
    av_log_set_level(AV_LOG_ERROR);
}

void watchForOrderlyEnd(std::function<void()> onEnd, std::function<void()> onLost) {
    onTerminationSignals(std::move(onEnd));
    onDisplayLost(std::move(onLost));
}

const char* noDesktopMessage() {
    return "KREL Play kann nicht starten: keine grafische Sitzung (ohne Oberfläche: krel-play --headless)";
}

} // namespace krel
