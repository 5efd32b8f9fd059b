#pragma once
// Pictures from a PipeWire video stream: what a Wayland desktop hands out
// for a screen cast (through its screen-cast portal), or any other video
// node. The stream runs on a PipeWire thread loop of its own; each new
// buffer is published as it is, without a copy, and goes back to the
// producer only after the next one was published. Producers that offer
// linear DMA-BUFs (compositors drawing on the GPU) send those, read through
// a mapping; all others send shared memory.

#include "media/capture_source.h"

#include <cstdint>
#include <memory>
#include <string>

namespace krel {

// The node to read and the connection it lives on.
struct PipeWireNode {
    // A connection the screen-cast portal opened for us (taken over and
    // closed by the capture); -1 for the user's own PipeWire daemon.
    int remoteFd = -1;
    // The node's id on that connection; 0xffffffff for "by name".
    uint32_t id = 0xffffffffu;
    // The node's name (node.name), when `id` is not given.
    std::string name;
};

// Connects to the node and starts reading; the first picture follows when
// the producer sends one. Throws std::runtime_error with the failing call's
// text. The source's `closed` comes when the stream or its connection ends.
std::unique_ptr<CaptureSource> openPipeWireCapture(PipeWireNode node, CaptureSink& sink);

} // namespace krel
