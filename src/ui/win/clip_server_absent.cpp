// No loopback clip server on Windows: the overlay's web view is to reach the
// clip folder through a virtual host name mapped onto the folder instead.

#include "ui/clip_server.h"

#include "config/log.h"

#include <mutex>

namespace krel {

std::string serveClipFolder(const std::filesystem::path&) {
    static std::once_flag said;
    std::call_once(said, [] { logLine("Clip-Server: unter Windows nicht vorhanden"); });
    return {};
}

} // namespace krel
