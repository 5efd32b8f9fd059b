// Loads the web module that the program carries (web_module_bytes.cpp) on
// first use: its bytes go into an anonymous, sealed memory file, which the
// dynamic loader opens through /proc/self/fd. WebKitGTK, JavaScriptCore and
// libsoup come in with it, from the system. The module stays loaded for the
// life of the process; a module that cannot load leaves the overlay closed
// and the clip server off, and the program runs on.

#include "config/linux/posix_io.h"
#include "config/log.h"
#include "ui/clip_server.h"
#include "ui/linux/web_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <fmt/format.h>

#include <cstring>
#include <span>

extern "C" const unsigned char kWebModuleBytes[];
extern "C" const unsigned char kWebModuleBytesEnd[];

namespace krel {

void (*gOverlayViewCreatedHook)(void* nativeWebView) = nullptr;

namespace {

void hostLog(std::string_view message) noexcept {
    logLine(message);
}

const WebModuleHost kHost{&hostLog};

const WebModule* failed(const std::string& reason) {
    logLine(fmt::format("Web-Ansicht: Modul nicht geladen ({})", reason));
    return nullptr;
}

const WebModule* loadWebModule() {
    const std::span<const uint8_t> bytes(kWebModuleBytes,
                                         static_cast<size_t>(kWebModuleBytesEnd - kWebModuleBytes));
    const UniqueFd file(::memfd_create("krel-web", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return failed(fmt::format("memfd_create: {}", std::strerror(errno)));
    if (!writeAll(file.get(), bytes)) return failed(fmt::format("write: {}", std::strerror(errno)));
    // Nothing changes the module's bytes once they are written.
    ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // The loader maps the file; the descriptor closes once it has.
    void* handle = ::dlopen(fmt::format("/proc/self/fd/{}", file.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return failed(::dlerror());
    auto entry = reinterpret_cast<WebModuleEntry>(::dlsym(handle, kWebModuleEntry));
    if (!entry) return failed(fmt::format("{} fehlt", kWebModuleEntry));
    const WebModule* module = entry(&kHost);
    if (!module) return failed("keine Schnittstelle");
    logLine(fmt::format("Web-Ansicht: Modul geladen ({} KiB)", bytes.size() / 1024));
    return module;
}

// Loaded once, by whichever thread asks first (the clip server may be asked
// from outside the main thread).
const WebModule* webModule() {
    static const WebModule* const module = loadWebModule();
    return module;
}

} // namespace

std::unique_ptr<OverlayView> createOverlayView(const MonitorArea& monitor, int32_t x,
                                               OverlayViewEvents events) {
    const WebModule* module = webModule();
    if (!module) return nullptr;
    *module->overlayViewCreatedHook = gOverlayViewCreatedHook;
    return module->createOverlayView(monitor, x, std::move(events));
}

std::string serveClipFolder(const std::filesystem::path& folder) {
    const WebModule* module = webModule();
    return module ? module->serveClipFolder(folder) : std::string();
}

} // namespace krel
