#pragma once
// The web view's module: the overlay's window with WebKitGTK and the clip
// server on libsoup, built as a shared object of its own and carried inside
// the program (web_module_bytes.cpp), so that a program that never opens the
// overlay maps none of WebKit, JavaScriptCore or libsoup. The loader
// (web_module_loader.cpp) brings it in on the first createOverlayView or
// serveClipFolder and keeps it for the life of the process.
//
// The module exports one C function, kWebModuleEntry, which takes the
// program's services and hands back the table below. Program and module come
// from the same build, so the table carries the interfaces' own C++ types.

#include "ui/overlay_view.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace krel {

// What the module uses of the program.
struct WebModuleHost {
    // The program's log (the module writes no file of its own).
    void (*log)(std::string_view message) noexcept = nullptr;
};

// What the program uses of the module: the implementations behind
// overlay_view.h and clip_server.h.
struct WebModule {
    std::unique_ptr<OverlayView> (*createOverlayView)(const MonitorArea& monitor, int32_t x,
                                                      OverlayViewEvents events) = nullptr;
    std::string (*serveClipFolder)(const std::filesystem::path& folder) = nullptr;
    // The module's copy of gOverlayViewCreatedHook; the loader hands the
    // program's on before every createOverlayView.
    void (**overlayViewCreatedHook)(void* nativeWebView) = nullptr;
};

using WebModuleEntry = const WebModule* (*)(const WebModuleHost* host);
inline constexpr char kWebModuleEntry[] = "krel_web_module";

} // namespace krel
