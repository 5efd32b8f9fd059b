// The web module's one export and the program's services inside it.

#include "config/log.h"
#include "ui/clip_server.h"
#include "ui/linux/web_module.h"

namespace krel {
namespace {

const WebModuleHost* gHost = nullptr;

} // namespace

// The module's code logs as everywhere else; the lines go to the program's
// log.
void logLine(std::string_view message) noexcept {
    if (gHost && gHost->log) gHost->log(message);
}

} // namespace krel

extern "C" __attribute__((visibility("default"))) const krel::WebModule*
krel_web_module(const krel::WebModuleHost* host) {
    krel::gHost = host;
    static const krel::WebModule module{&krel::createOverlayView, &krel::serveClipFolder,
                                        &krel::gOverlayViewCreatedHook};
    return &module;
}
