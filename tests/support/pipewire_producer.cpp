// The GPU-style screen-cast producer of the tests (pipewire_producer.h).

#include "pipewire_producer.h"

#include <fcntl.h>
#include <linux/udmabuf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <libdrm/drm_fourcc.h>

// The SPA headers are C: their pod builders take the address of compound
// literals, which C++ does not allow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include <atomic>

namespace krel::test {

// Ties the header's constant to libdrm's value, so the build fails if they differ.
static_assert(DmaBufPictureNode::kLinear == DRM_FORMAT_MOD_LINEAR);

// Owns the PipeWire objects. Stream callbacks and the timer run on the loop thread, while change
// and stop, called from the test thread, take the loop lock first.
struct DmaBufPictureNode::State {
    State(std::string name, uint64_t modifier, bool memoryToo)
        : name_(std::move(name)), modifier_(modifier), memoryToo_(memoryToo) {}

    // Builds the thread loop and context, then, under the lock, connects the core and creates a
    // Video/Source stream. The stream connects as driver with ALLOC_BUFFERS, so onAddBuffer
    // supplies each buffer's memory. Returns false at the first failure; objects made so far are
    // torn down by stop. Once the stream exists, ok reflects only the connect result.
    bool start(uint32_t width, uint32_t height, uint8_t red) {
        pw_init(nullptr, nullptr);
        width_ = width, height_ = height, red_ = red;
        loop_ = pw_thread_loop_new("krel-test-dmabuf", nullptr);
        if (!loop_) return false;
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_ || pw_thread_loop_start(loop_) < 0) return false;
        pw_thread_loop_lock(loop_);
        bool ok = false;
        if ((core_ = pw_context_connect(context_, nullptr, 0))) {
            // One static event table serves every instance; `self` is the State registered with
            // the listener.
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.param_changed = [](void* self, uint32_t id, const spa_pod* param) {
                    static_cast<State*>(self)->onParam(id, param);
                };
                e.add_buffer = [](void* self, pw_buffer* b) { static_cast<State*>(self)->onAddBuffer(b); };
                // Frees the memory onAddBuffer attached to the buffer.
                e.remove_buffer = [](void*, pw_buffer* b) { release(b); };
                e.process = [](void* self) { static_cast<State*>(self)->onProcess(); };
                return e;
            }();
            stream_ = pw_stream_new(core_, name_.c_str(),
                                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME,
                                                      name_.c_str(), nullptr));
            if (stream_) {
                pw_stream_add_listener(stream_, &listener_, &events, this);
                uint8_t storage[1024];
                spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
                // Both pods are built into the same storage; the DMA-BUF format comes first, and
                // the memfd format is passed only when memoryToo_ is set.
                const spa_pod* formats[2] = {enumFormat(builder, true), enumFormat(builder, false)};
                ok = pw_stream_connect(
                         stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                         static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS),
                         formats, memoryToo_ ? 2 : 1) >= 0;
                // The frame clock: a picture every 20 ms.
                timer_ = pw_loop_add_timer(
                    pw_thread_loop_get_loop(loop_),
                    [](void* self, uint64_t) {
                        // As driver, the stream runs process only when triggered, so each timer
                        // tick produces one picture.
                        pw_stream_trigger_process(static_cast<State*>(self)->stream_);
                    },
                    this);
                // The same 20 ms serves as first delay and repeat interval; false makes the time
                // relative.
                timespec interval{0, 20'000'000};
                pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &interval, &interval, false);
            }
        }
        pw_thread_loop_unlock(loop_);
        return ok;
    }

    // A new size and colour: the stream negotiates its format anew.
    void change(uint32_t width, uint32_t height, uint8_t red) {
        // width_, height_ and red_ are read on the loop thread, so they change only under the
        // lock.
        pw_thread_loop_lock(loop_);
        width_ = width, height_ = height, red_ = red;
        uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* formats[2] = {enumFormat(builder, true), enumFormat(builder, false)};
        // New EnumFormat params make the stream negotiate again, which leads to onParam and new
        // buffers.
        pw_stream_update_params(stream_, formats, memoryToo_ ? 2 : 1);
        pw_thread_loop_unlock(loop_);
    }

    // Removes the timer and stream and disconnects under the lock, then stops the thread before
    // destroying the context and loop. A null loop_ makes a repeated stop return at once.
    void stop() {
        if (!loop_) return;
        pw_thread_loop_lock(loop_);
        if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
        if (stream_) pw_stream_destroy(stream_); // gives its buffers back
        if (core_) pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        if (context_) pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }

    // A buffer's memory, of the format it was made for (pictures may still
    // be painted into it after change() until the new format's buffers come).
    struct Memory {
        // Holds the DMA-BUF descriptor when udmabuf succeeded, otherwise the memfd.
        int fd = -1;
        uint8_t* pixels = nullptr;
        size_t bytes = 0;
        uint32_t width = 0, height = 0, stride = 0;
    };

    // Rows as a GPU lays them out: wider than the picture.
    static uint32_t strideOf(uint32_t width) { return (width * 4 + 255) / 256 * 256 + 256; }

    // Describes BGRx video at the offered size and 50 frames per second. The DMA-BUF variant adds
    // a mandatory modifier property holding the single modifier_.
    const spa_pod* enumFormat(spa_pod_builder& builder, bool dmaBuf) const {
        spa_rectangle size{width_, height_};
        spa_fraction rate{50, 1};
        spa_pod_frame object{};
        spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                            SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
                            SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
        if (dmaBuf) {
            // One modifier only: nothing for us to choose, so PipeWire may fix it.
            spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
            spa_pod_builder_long(&builder, static_cast<int64_t>(modifier_));
        }
        return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
    }

    void onParam(uint32_t id, const spa_pod* param) {
        // Reacts only to a negotiated Format; the EnumFormat offers themselves need no answer.
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        format_ = info.size;
        // For width 640: 2560 bytes rounds up to 2560 on a 256 boundary, plus 256 gives a stride
        // of 2816.
        const uint32_t stride = strideOf(format_.width);
        // Only the DMA-BUF offer carried a modifier, so its presence shows which variant was
        // chosen.
        const bool dmaBuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
        uint8_t storage[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        // Asks for 4 buffers (2 to 8 allowed), each one block of stride * height bytes: 2816 * 360
        // = 1,013,760 at 640 × 360. The block's data type is DMA-BUF or memfd, following the
        // negotiated variant.
        const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int32_t>(stride * format_.height)),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int32_t>(stride)), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << (dmaBuf ? SPA_DATA_DmaBuf : SPA_DATA_MemFd))));
        pw_stream_update_params(stream_, &buffers, 1);
    }

    void onAddBuffer(pw_buffer* buffer) {
        spa_data& data = buffer->buffer->datas[0];
        // With ALLOC_BUFFERS, data.type arrives as a bitmask of the acceptable types; a buffer
        // allowing neither type is left without memory.
        const bool dmaBuf = data.type & (1u << SPA_DATA_DmaBuf);
        if (!dmaBuf && !(data.type & (1u << SPA_DATA_MemFd))) return;
        auto memory = std::make_unique<Memory>();
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        memory->width = format_.width;
        memory->height = format_.height;
        memory->stride = strideOf(format_.width);
        // Rounds up to whole pages: with 4096-byte pages, 1,013,760 bytes becomes 248 pages,
        // 1,015,808 bytes.
        memory->bytes = (static_cast<size_t>(memory->stride) * memory->height + page - 1) / page * page;
        // Sealing must be allowed here for the F_SEAL_SHRINK below, which udmabuf requires of the
        // memfd.
        const int memfd = memfd_create("krel-test-dmabuf", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (memfd < 0) return;
        void* pixels = ftruncate(memfd, static_cast<off_t>(memory->bytes)) == 0
                           ? mmap(nullptr, memory->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0)
                           : MAP_FAILED;
        if (pixels == MAP_FAILED) {
            close(memfd);
            return;
        }
        memory->pixels = static_cast<uint8_t*>(pixels);
        memory->fd = memfd;
        // If any udmabuf step fails, memory->fd stays the memfd.
        const int device = dmaBuf ? open("/dev/udmabuf", O_RDWR | O_CLOEXEC) : -1;
        if (device >= 0) {
            udmabuf_create create{};
            create.memfd = static_cast<uint32_t>(memfd);
            create.flags = UDMABUF_FLAGS_CLOEXEC;
            create.size = memory->bytes;
            if (fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK) == 0) {
                const int dmaBuf = ioctl(device, UDMABUF_CREATE, &create);
                if (dmaBuf >= 0) {
                    close(memfd); // the pages live on in the DMA-BUF and our mapping
                    memory->fd = dmaBuf;
                }
            }
            close(device);
        }
        // A DMA-BUF as a GPU hands it out: a descriptor, not mapped.
        data.type = dmaBuf ? SPA_DATA_DmaBuf : SPA_DATA_MemFd;
        data.flags = SPA_DATA_FLAG_READABLE;
        data.fd = memory->fd;
        data.mapoffset = 0;
        data.maxsize = static_cast<uint32_t>(memory->bytes);
        // No mapped address is given to the consumer, which must map the fd itself; painting goes
        // through memory->pixels.
        data.data = nullptr;
        // The buffer owns the Memory from here until release frees it.
        buffer->user_data = memory.release();
        // Atomic, because dmaBufs() reads it from the test thread.
        if (dmaBuf) ++dmaBufs_;
    }

    // A buffer onAddBuffer skipped has no user_data; clearing user_data makes a repeated release
    // do nothing.
    static void release(pw_buffer* buffer) {
        auto* memory = static_cast<Memory*>(buffer->user_data);
        if (!memory) return;
        munmap(memory->pixels, memory->bytes);
        close(memory->fd);
        delete memory;
        buffer->user_data = nullptr;
    }

    // Paints B = low byte of x, G = low byte of y, R = red_: pixel (300, 20) becomes B 44, G 20.
    // Uses the buffer's own size, not format_. The buffer is queued again even without memory, so
    // it returns to the stream.
    void onProcess() {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (!buffer) return;
        if (auto* memory = static_cast<Memory*>(buffer->user_data)) {
            for (uint32_t y = 0; y < memory->height; ++y) {
                uint8_t* row = memory->pixels + static_cast<size_t>(y) * memory->stride;
                for (uint32_t x = 0; x < memory->width; ++x) {
                    row[4 * x] = static_cast<uint8_t>(x);
                    row[4 * x + 1] = static_cast<uint8_t>(y);
                    row[4 * x + 2] = red_;
                    row[4 * x + 3] = 0xff;
                }
            }
            spa_chunk* chunk = buffer->buffer->datas[0].chunk;
            chunk->offset = 0;
            // The chunk covers the picture rows only, without the page padding added in
            // onAddBuffer.
            chunk->size = memory->stride * memory->height;
            chunk->stride = static_cast<int32_t>(memory->stride);
            chunk->flags = SPA_CHUNK_FLAG_NONE;
        }
        pw_stream_queue_buffer(stream_, buffer);
    }

    std::string name_;
    uint64_t modifier_;
    bool memoryToo_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    spa_source* timer_ = nullptr;
    uint32_t width_ = 0, height_ = 0; // offered (under the loop's lock)
    spa_rectangle format_{};          // negotiated (loop thread)
    // The red channel of every painted picture; written under the loop lock, read on the loop
    // thread.
    uint8_t red_ = 0;
    std::atomic<int> dmaBufs_{0};
};

DmaBufPictureNode::DmaBufPictureNode(std::string name, uint64_t modifier, bool memoryToo)
    : state_(std::make_unique<State>(std::move(name), modifier, memoryToo)) {}
// Stops the stream if stop was not called; after an explicit stop this does nothing.
DmaBufPictureNode::~DmaBufPictureNode() {
    stop();
}
bool DmaBufPictureNode::start(uint32_t width, uint32_t height, uint8_t red) {
    return state_->start(width, height, red);
}
void DmaBufPictureNode::change(uint32_t width, uint32_t height, uint8_t red) {
    state_->change(width, height, red);
}
void DmaBufPictureNode::stop() {
    state_->stop();
}
const std::string& DmaBufPictureNode::name() const {
    return state_->name_;
}
int DmaBufPictureNode::dmaBufs() const {
    // The number of buffers set up as DMA-BUF since start.
    return state_->dmaBufs_.load();
}

} // namespace krel::test
