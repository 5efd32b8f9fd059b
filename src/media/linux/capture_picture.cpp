// Keeping the newest picture on Linux: the source publishes pictures in its
// own memory buffers, and stop() copies the newest one into memory of our
// own before the source and its buffers go.

#include "media/capture.h"

#include <cstddef>
#include <cstring>

namespace krel {

void Capture::stop() {
    if (!source_) return;
    source_->halt(); // no publish can follow
    {
        // Keep the newest picture in memory of our own: the source's buffers go with it.
        std::lock_guard lock(lock_);
        if (latest_.data) {
            const size_t rowBytes = 4 * static_cast<size_t>(latest_.width);
            retained_.resize(rowBytes * latest_.height);
            for (uint32_t y = 0; y < latest_.height; ++y)
                std::memcpy(retained_.data() + y * rowBytes, latest_.data + static_cast<std::ptrdiff_t>(y) * latest_.stride,
                            rowBytes);
            latest_.data = retained_.data();
            latest_.stride = static_cast<int32_t>(rowBytes);
        }
    }
    source_.reset();
}

void Capture::publish(const BgraImage& picture) {
    std::lock_guard lock(lock_);
    latest_ = picture;
}

} // namespace krel
