// The capture's platform-free half: starting on a monitor or a window, the
// size of the newest picture and the source's notices. Keeping the picture
// (in memory on Linux, in a texture on Windows) is the platform's.

#include "media/capture.h"

#include "config/log.h"
#include "core/text_utf8.h"

#include <fmt/format.h>


namespace krel {

Capture::Capture(const D3D& d3d) : d3d_(d3d) {}

Capture::~Capture() {
    stop();
    onClosed = nullptr;
}

void Capture::startMonitor(const MonitorInfo& monitor, bool cursor) {
    stop();
    source_ = platform::openMonitorCapture(monitor, cursor, *this);
    logLine("Aufnahme Monitor");
}

void Capture::startWindow(WindowId window, bool cursor) {
    stop();
    WindowDescription description;
    source_ = platform::openWindowCapture(window, cursor, *this, description);
    logLine(fmt::format("Aufnahme Fenster: {} ({})", printable(description.title), printable(description.process)));
}

void Capture::startPickedWindow(bool cursor) {
    stop();
    source_ = platform::openPickedWindowCapture(cursor, *this);
    logLine("Aufnahme Fenster (vom Desktop gewählt)");
}

std::pair<uint32_t, uint32_t> Capture::latestSize() const {
    std::lock_guard lock(lock_);
    return {latest_.width, latest_.height};
}

void Capture::frameError(const std::string& message) {
    logLine(fmt::format("Capture-Frame-Fehler: {}", message));
}

void Capture::closed() {
    if (onClosed) onClosed();
}

} // namespace krel
