// A capture source on a PipeWire video stream. We ask for BGRx or BGRA, the
// layout our converter reads, first as linear DMA-BUFs (what compositors
// hand out from the GPU; we map them for a CPU read) and else in memory
// (shared memory or a mapped file descriptor), and take every buffer as it
// comes: the newest one is published and held, the one before goes back to
// the producer. Buffers that the producer takes away while we hold one (a
// new format, the end of the stream) are copied first, so the published
// picture stays valid.

#include "media/linux/pipewire_capture.h"

#include "config/log.h"
#include "core/clock.h"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <drm_fourcc.h>
#include <fmt/format.h>

// The SPA headers are C: their pod builders take the address of compound
// literals, which C++ does not allow; the values are built from locals below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace krel {
namespace {

void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A read-only mapping of a file descriptor, unmapped on destruction.
class Mapping {
public:
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (address_) ::munmap(address_, length_);
    }
    // Maps `length` bytes from `offset` (any offset: the mapping starts at
    // the page below it). False with errno on failure.
    bool map(int fd, size_t offset, size_t length) {
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t lead = offset % page;
        void* address =
            ::mmap(nullptr, length + lead, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset - lead));
        if (address == MAP_FAILED) return false;
        address_ = address;
        length_ = length + lead;
        data_ = static_cast<const uint8_t*>(address) + lead;
        return true;
    }
    const uint8_t* data() const { return data_; }

private:
    void* address_ = nullptr;
    size_t length_ = 0;
    const uint8_t* data_ = nullptr;
};

// What we know about the memory of one of the stream's buffers (its
// pw_buffer's user_data), from its arrival until it goes.
struct BufferMemory {
    // A DMA-BUF that PipeWire did not map (0.3.65 maps none; later
    // versions those marked mappable): our own mapping of it, made once.
    Mapping mapping;
    size_t mappedBytes = 0;
    // The DMA-BUF whose CPU reads are bracketed by DMA_BUF_IOCTL_SYNC; -1
    // for memory, or once the descriptor turned out to be no real DMA-BUF.
    int syncFd = -1;
    bool reading = false; // between the start and the end of a read
};

// The video formats we read, BGRx or BGRA of any size and rate; `dmaBuf`
// adds the modifier of linear DMA-BUFs, which the producer has to have.
const spa_pod* videoFormat(spa_pod_builder& builder, bool dmaBuf) {
    spa_rectangle sizeDefault{1920, 1080}, sizeMin{1, 1}, sizeMax{16384, 16384};
    spa_fraction rateDefault{60, 1}, rateMin{0, 1}, rateMax{1000, 1};
    spa_pod_frame object{};
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        &builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&sizeDefault, &sizeMin, &sizeMax),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rateDefault, &rateMin, &rateMax), 0);
    if (dmaBuf) {
        spa_pod_frame choice{};
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier,
                             SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
        spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
        spa_pod_builder_long(&builder, static_cast<int64_t>(DRM_FORMAT_MOD_LINEAR)); // the default
        spa_pod_builder_long(&builder, static_cast<int64_t>(DRM_FORMAT_MOD_LINEAR));
        spa_pod_builder_pop(&builder, &choice);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

class PipeWireCapture final : public CaptureSource {
public:
    explicit PipeWireCapture(CaptureSink& sink) : sink_(sink) {}

    ~PipeWireCapture() override {
        halt();
        // The loop no longer runs: nothing else touches these now, and the
        // stream's end on the way out is not the producer's. The held
        // DMA-BUF's read ends while its descriptor is still open.
        {
            std::lock_guard lock(stateLock_);
            for (auto& memory : memories_)
                endRead(*memory);
        }
        if (stream_) {
            spa_hook_remove(&streamListener_);
            pw_stream_destroy(stream_);
        }
        if (core_) spa_hook_remove(&coreListener_);
        if (core_) pw_core_disconnect(core_);
        if (context_) pw_context_destroy(context_);
        if (loop_) pw_thread_loop_destroy(loop_);
        memories_.clear(); // our mappings, the last picture's among them
    }

    void open(PipeWireNode node) {
        initPipeWire();
        auto fail = [&node](const char* what) {
            if (node.remoteFd >= 0) ::close(node.remoteFd);
            throw std::runtime_error(fmt::format("{} fehlgeschlagen", what));
        };
        loop_ = pw_thread_loop_new("krel-screencast", nullptr);
        if (!loop_) fail("pw_thread_loop_new");
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_) fail("pw_context_new");
        if (pw_thread_loop_start(loop_) < 0) fail("pw_thread_loop_start");
        started_ = true;

        pw_thread_loop_lock(loop_);
        const char* failure = connect(node);
        pw_thread_loop_unlock(loop_);
        if (failure) throw std::runtime_error(failure);
    }

    void halt() override {
        if (!started_.exchange(false)) return;
        pw_thread_loop_stop(loop_); // joins the loop's thread
    }

    const char* method() const override { return "pipewire"; }

private:
    // Under the loop's lock.
    const char* connect(PipeWireNode& node) {
        if (node.remoteFd >= 0) {
            core_ = pw_context_connect_fd(context_, node.remoteFd, nullptr, 0);
            node.remoteFd = -1; // PipeWire's now, also on failure
        } else {
            core_ = pw_context_connect(context_, nullptr, 0);
        }
        if (!core_) return "PipeWire nicht erreichbar (pw_context_connect)";
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = [](void* self, uint32_t id, int, int res, const char* message) {
                // A broken connection ends the capture; the server's other
                // complaints about single requests do not.
                auto* capture = static_cast<PipeWireCapture*>(self);
                std::lock_guard lock(capture->stateLock_);
                if (capture->ended_) return;
                logLine(fmt::format("PipeWire: Fehler {} bei {}: {}", res, id, message));
                if (id == PW_ID_CORE && res == -EPIPE) capture->end(fmt::format("Verbindung getrennt ({})", message));
            };
            return e;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);

        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr);
        if (!node.name.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, node.name.c_str());
        stream_ = pw_stream_new(core_, "KREL Play", props);
        if (!stream_) return "pw_stream_new fehlgeschlagen";
        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char* error) {
                auto* capture = static_cast<PipeWireCapture*>(self);
                std::lock_guard lock(capture->stateLock_);
                capture->onState(state, error);
            };
            e.param_changed = [](void* self, uint32_t id, const spa_pod* param) {
                auto* capture = static_cast<PipeWireCapture*>(self);
                std::lock_guard lock(capture->stateLock_);
                capture->onParam(id, param);
            };
            e.add_buffer = [](void* self, pw_buffer* buffer) {
                auto* capture = static_cast<PipeWireCapture*>(self);
                std::lock_guard lock(capture->stateLock_);
                capture->onAddBuffer(buffer);
            };
            e.remove_buffer = [](void* self, pw_buffer* buffer) {
                auto* capture = static_cast<PipeWireCapture*>(self);
                std::lock_guard lock(capture->stateLock_);
                capture->onRemoveBuffer(buffer);
            };
            e.process = [](void* self) {
                auto* capture = static_cast<PipeWireCapture*>(self);
                std::lock_guard lock(capture->stateLock_);
                capture->onProcess();
            };
            return e;
        }();
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

        // Linear DMA-BUFs first (the modifier is left for the producer to
        // fix, as it allocates), then the same without a modifier: memory,
        // which is also what stays when the producer's modifiers do not
        // include ours.
        uint8_t storage[2048];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[2] = {videoFormat(builder, true), videoFormat(builder, false)};
        // Not linked anywhere else when the node goes: that is the end.
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_DONT_RECONNECT);
        const int result = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node.id, flags, params, 2);
        if (result < 0) return "pw_stream_connect fehlgeschlagen";
        return nullptr;
    }

    void onState(pw_stream_state state, const char* error) {
        if (state == PW_STREAM_STATE_ERROR) end(error ? error : "Fehler");
        else if (state == PW_STREAM_STATE_UNCONNECTED) end("Bildschirmfreigabe beendet");
    }

    void onParam(uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0 || info.size.width == 0 || info.size.height == 0) return;
        width_ = info.size.width;
        height_ = info.size.height;
        bgra_ = info.format == SPA_VIDEO_FORMAT_BGRA;
        formatShown_ = false;

        // With a modifier the producer agreed to DMA-BUFs; memory it may
        // still send. Without one: memory, plain or a mappable descriptor.
        const bool dmaBuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
        int types = (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd);
        if (dmaBuf) types |= 1 << SPA_DATA_DmaBuf;
        uint8_t storage[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                       SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(types)));
        pw_stream_update_params(stream_, params, 1);
    }

    // A DMA-BUF is mapped here, once for as long as it is the stream's.
    void onAddBuffer(pw_buffer* buffer) {
        auto memory = std::make_unique<BufferMemory>();
        if (buffer->buffer->n_datas > 0) {
            const spa_data& data = buffer->buffer->datas[0];
            if (data.type == SPA_DATA_DmaBuf && data.fd >= 0) {
                const int fd = static_cast<int>(data.fd);
                memory->syncFd = fd;
                if (!data.data) {
                    // Producers may leave the size out; the descriptor knows it.
                    size_t bytes = data.maxsize;
                    if (bytes == 0) {
                        const off_t end = ::lseek(fd, 0, SEEK_END);
                        if (end > static_cast<off_t>(data.mapoffset))
                            bytes = static_cast<size_t>(end) - data.mapoffset;
                    }
                    if (bytes > 0 && memory->mapping.map(fd, data.mapoffset, bytes))
                        memory->mappedBytes = bytes;
                    else if (!mapComplained_) {
                        mapComplained_ = true;
                        logLine(fmt::format("PipeWire: DMA-BUF nicht lesbar ({})",
                                            bytes > 0 ? std::strerror(errno) : "Größe unbekannt"));
                    }
                }
            }
        }
        buffer->user_data = memory.get();
        memories_.push_back(std::move(memory));
    }

    void onProcess() {
        // Only the newest buffer counts; older ones go straight back.
        pw_buffer* newest = nullptr;
        while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
            if (newest) pw_stream_queue_buffer(stream_, newest);
            newest = next;
        }
        if (!newest) return;
        if (newest->buffer->n_datas == 0) {
            pw_stream_queue_buffer(stream_, newest);
            return;
        }
        auto* memory = static_cast<BufferMemory*>(newest->user_data);
        const spa_data& data = newest->buffer->datas[0];
        const spa_chunk* chunk = data.chunk;
        // PipeWire's mapping where it made one (memory; DMA-BUFs marked
        // mappable in later versions), else ours.
        const uint8_t* base = static_cast<const uint8_t*>(data.data);
        size_t bytes = data.maxsize;
        if (!base && memory && memory->mapping.data()) {
            base = memory->mapping.data();
            bytes = memory->mappedBytes;
        }
        if (!base || bytes == 0 || !chunk || chunk->size == 0 || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) ||
            !width_) {
            pw_stream_queue_buffer(stream_, newest);
            return;
        }
        const int32_t stride = chunk->stride > 0 ? chunk->stride : static_cast<int32_t>(width_ * 4);
        const size_t offset = chunk->offset % bytes;
        const uint64_t pictureBytes = static_cast<uint64_t>(stride) * height_;
        if (pictureBytes > chunk->size || offset + pictureBytes > bytes ||
            stride < static_cast<int32_t>(width_ * 4)) {
            pw_stream_queue_buffer(stream_, newest);
            sink_.frameError(fmt::format("PipeWire-Puffer zu klein ({} Bytes für {}x{})", chunk->size, width_, height_));
            return;
        }
        if (!formatShown_) {
            formatShown_ = true;
            logLine(fmt::format("PipeWire: {}x{} {} ({})", width_, height_, bgra_ ? "BGRA" : "BGRx",
                                data.type == SPA_DATA_DmaBuf ? "DMA-BUF" : "Speicher"));
        }
        if (memory) beginRead(*memory);
        BgraImage picture;
        picture.data = base + offset;
        picture.stride = stride;
        picture.width = width_;
        picture.height = height_;
        picture.capturedHns = nowHns();
        sink_.publish(picture);
        if (held_) giveBack(held_);
        held_ = newest;
        heldPicture_ = picture;
    }

    // The producer takes a buffer away (new format, stream ends): if it is
    // the published one, publish a copy first.
    void onRemoveBuffer(pw_buffer* buffer) {
        auto* memory = static_cast<BufferMemory*>(buffer->user_data);
        if (buffer == held_) {
            const size_t rowBytes = static_cast<size_t>(heldPicture_.width) * 4;
            kept_.resize(rowBytes * heldPicture_.height);
            for (uint32_t y = 0; y < heldPicture_.height; ++y)
                std::memcpy(kept_.data() + y * rowBytes,
                            heldPicture_.data + static_cast<std::ptrdiff_t>(y) * heldPicture_.stride,
                            rowBytes);
            BgraImage copy = heldPicture_;
            copy.data = kept_.data();
            copy.stride = static_cast<int32_t>(rowBytes);
            sink_.publish(copy);
            held_ = nullptr;
        }
        if (!memory) return;
        endRead(*memory);
        buffer->user_data = nullptr;
        std::erase_if(memories_, [memory](const auto& m) { return m.get() == memory; }); // unmaps
    }

    // The published buffer goes back to the producer.
    void giveBack(pw_buffer* buffer) {
        if (auto* memory = static_cast<BufferMemory*>(buffer->user_data)) endRead(*memory);
        pw_stream_queue_buffer(stream_, buffer);
    }

    // The GPU may still write a DMA-BUF or keep its contents in caches:
    // the kernel makes them visible to the CPU from the start of a read to
    // its end. A descriptor that is no DMA-BUF does not know the request.
    void beginRead(BufferMemory& memory) {
        if (memory.syncFd < 0 || memory.reading) return;
        memory.reading = sync(memory, DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ);
    }
    void endRead(BufferMemory& memory) {
        if (!memory.reading) return;
        memory.reading = false;
        sync(memory, DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ);
    }
    bool sync(BufferMemory& memory, uint64_t flags) {
        dma_buf_sync request{};
        request.flags = flags;
        int result;
        do
            result = ::ioctl(memory.syncFd, DMA_BUF_IOCTL_SYNC, &request);
        while (result < 0 && (errno == EINTR || errno == EAGAIN));
        if (result == 0) return true;
        if (errno == ENOTTY) {
            memory.syncFd = -1;
        } else if (!syncComplained_) {
            syncComplained_ = true;
            logLine(
                fmt::format("PipeWire: DMA-BUF-Synchronisierung fehlgeschlagen: {}", std::strerror(errno)));
        }
        return false;
    }

    void end(const std::string& why) {
        if (ended_) return;
        ended_ = true;
        logLine(fmt::format("PipeWire: Stream beendet: {}", why));
        sink_.closed();
    }

    CaptureSink& sink_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    std::atomic<bool> started_{false};

    // The stream calls in on our loop's thread and, with some producers
    // (screen casts of a compositor), on PipeWire's data thread as well:
    // what its callbacks share is theirs under this lock, recursive because
    // a callback's request may call back at once on the same thread.
    std::recursive_mutex stateLock_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    bool bgra_ = false;
    bool formatShown_ = false; // the format's line is in the log
    bool ended_ = false;
    bool mapComplained_ = false;
    bool syncComplained_ = false;
    std::vector<std::unique_ptr<BufferMemory>> memories_; // the buffers' user_data
    pw_buffer* held_ = nullptr; // the published picture's buffer
    BgraImage heldPicture_;
    std::vector<uint8_t> kept_; // a copy of it when its buffer had to go
};

} // namespace

std::unique_ptr<CaptureSource> openPipeWireCapture(PipeWireNode node, CaptureSink& sink) {
    auto capture = std::make_unique<PipeWireCapture>(sink);
    capture->open(std::move(node));
    return capture;
}

} // namespace krel
