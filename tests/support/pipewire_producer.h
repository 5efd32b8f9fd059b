#pragma once
// A screen cast as a compositor drawing on the GPU sends it, on the PipeWire
// daemon of the test services: a video source node that offers DMA-BUFs of
// one modifier (linear unless told otherwise), shared memory only when asked
// to, and allocates its buffers itself, 50 pictures a second. Pixel (x, y)
// is B = x, G = y (both modulo 256) and R = `red`, in rows of a stride wider
// than the picture. There is no GPU here: the memory is a memfd, made a real
// DMA-BUF through /dev/udmabuf where the kernel has it; without, the memfd
// stands in for the GPU memory (and a reader's DMA-BUF read bracketing is
// answered ENOTTY). Used by the PipeWire capture tests and benchmarks.

#include <cstdint>
#include <memory>
#include <string>

namespace krel::test {

class DmaBufPictureNode {
public:
    static constexpr uint64_t kLinear = 0; // DRM_FORMAT_MOD_LINEAR

    explicit DmaBufPictureNode(std::string name, uint64_t modifier = kLinear, bool memoryToo = false);
    ~DmaBufPictureNode(); // stop()
    DmaBufPictureNode(const DmaBufPictureNode&) = delete;
    DmaBufPictureNode& operator=(const DmaBufPictureNode&) = delete;

    // Connects and starts the frame clock; false when PipeWire is not there.
    bool start(uint32_t width, uint32_t height, uint8_t red);
    // A new size and colour: the stream negotiates its format anew.
    void change(uint32_t width, uint32_t height, uint8_t red);
    // The node goes, and its buffers with it.
    void stop();

    const std::string& name() const;
    int dmaBufs() const; // buffers handed out as DMA-BUFs so far

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krel::test
