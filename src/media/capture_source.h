#pragma once
// Platform half of screen and window capture (linux/x11_capture.cpp;
// win/wgc_capture.cpp with win/gdi_capture.cpp where Windows.Graphics.Capture
// is missing).
//
// A CaptureSource owns its own connection to the display server and one
// thread that waits for changes of the captured content and grabs a picture
// after each. It hands every picture to its CaptureSink on that thread and
// reuses a buffer only after a later picture was published, so a published
// picture stays valid until the next publish returns. Destroying the source
// stops and joins its thread; no sink call happens afterwards.

#include "media/nv12_convert.h"

#ifdef _WIN32
struct ID3D11Device;
struct ID3D11Texture2D;
#endif

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace krel {

// One monitor as the display server reports it.
struct MonitorInfo {
    uint32_t index = 0; // enumeration order, counted from 0
    std::string name;   // output name, e.g. "screen" or "DP-1"
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool primary = false;
};

// A top-level window (an X11 window id; a window handle on Windows).
using WindowId = uint64_t;

#ifdef _WIN32
// A picture on the GPU: a BGRA texture of the shared device, of which the
// top-left width x height pixels are content (a capture buffer may be larger
// than its content right after a resize).
struct TexturePicture {
    ID3D11Texture2D* texture = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int64_t capturedHns = 0; // when the picture was grabbed (nowHns); 0 when unknown
};
using CapturedPicture = TexturePicture;
inline bool hasPicture(const TexturePicture& p) { return p.texture != nullptr; }
#else
// A picture in memory, in a buffer of the source.
using CapturedPicture = BgraImage;
inline bool hasPicture(const BgraImage& p) { return p.data != nullptr; }
#endif

class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    // A new newest picture (source thread).
    virtual void publish(const CapturedPicture& picture) = 0;
    // A picture could not be taken; capture goes on (source thread).
    virtual void frameError(const std::string& message) = 0;
    // The window was destroyed, the monitor vanished or the display
    // connection broke; no picture follows (source thread).
    virtual void closed() = 0;
#ifdef _WIN32
    // The device that the published textures belong to; the source creates
    // its capture buffers on it.
    virtual ID3D11Device* device() const = 0;
#endif
};

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // Stops and joins the source thread; the buffers (and so the last
    // published picture) stay valid until destruction. Idempotent.
    virtual void halt() = 0;
    // How pictures are taken ("x11"; "wgc" or "gdi" on Windows).
    virtual const char* method() const = 0;
};

// The user declined to share the source in the desktop's dialog: asking
// again on our own would only bring the dialog back.
class SourceDeclined : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WindowDescription {
    std::string title;   // at most 255 characters
    std::string process; // file name of the window's process image; empty when unknown
};

namespace platform {

// Monitors of the display in enumeration order (primary first is not
// implied). Throws when the display cannot be opened.
std::vector<MonitorInfo> listMonitors();

// Start capturing; the first picture is grabbed at once. Throw HrError or
// std::runtime_error with the failing call's text.
std::unique_ptr<CaptureSource> openMonitorCapture(const MonitorInfo& monitor, bool cursor, CaptureSink& sink);
std::unique_ptr<CaptureSource> openWindowCapture(WindowId window, bool cursor, CaptureSink& sink,
                                                 WindowDescription& description);
// A window that the desktop lets the user pick (a Wayland desktop's
// screen-cast portal; asked once, remembered after), for windows that no
// window list of ours shows. Throws where the desktop offers no such choice.
std::unique_ptr<CaptureSource> openPickedWindowCapture(bool cursor, CaptureSink& sink);

} // namespace platform
} // namespace krel
