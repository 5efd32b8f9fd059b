// Capture from a PipeWire video stream on the private PipeWire daemon of the
// test services (with WirePlumber linking the streams): a GStreamer test
// picture is the producer, as a compositor's screen cast would be, and a
// producer of our own offers DMA-BUFs only, as a compositor drawing on the
// GPU does.

#include "media/linux/pipewire_capture.h"

#include "video_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/udmabuf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libdrm/drm_fourcc.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace krel {
namespace {

using test::waitFor;

// Until the daemon lists the node (the session manager links a stream only
// to a node it already knows).
bool nodeListed(const std::string& name) {
    return waitFor([&] {
        FILE* out = popen("pw-cli ls Node 2>/dev/null", "r");
        if (!out) return false;
        std::string text;
        char chunk[4096];
        while (size_t n = fread(chunk, 1, sizeof chunk, out))
            text.append(chunk, n);
        pclose(out);
        return text.find('"' + name + '"') != std::string::npos;
    }, std::chrono::seconds(10));
}

// A video node of a solid colour (R 0x20, G 0xc0, B 0x40), 640x360 at 30/s.
class TestPictureNode {
public:
    explicit TestPictureNode(std::string name) : name_(std::move(name)) {
        const std::string props = "props,media.class=Video/Source,node.name=" + name_;
        std::vector<std::string> args = {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=solid-color",
                                         "foreground-color=0xff20c040", "!",
                                         "video/x-raw,format=BGRx,width=640,height=360,framerate=30/1", "!",
                                         "pipewiresink", "mode=provide", "stream-properties=" + props};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~TestPictureNode() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool listed() const { return pid_ > 0 && nodeListed(name_); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    pid_t pid_ = -1;
};

// A screen cast as a compositor drawing on the GPU sends it: a video source
// stream that offers DMA-BUFs of one modifier (linear unless told otherwise),
// and shared memory only when asked to, and allocates its buffers itself. Pixel (x, y) is B = x, G = y (both modulo
// 256) and R = `red`, in rows of a stride wider than the picture. There is
// no GPU here: the memory is a memfd, made a real DMA-BUF through
// /dev/udmabuf where the kernel has it; without, the memfd stands in for the
// GPU memory (and the reader's DMA-BUF read bracketing is answered ENOTTY).
class DmaBufPictureNode {
public:
    explicit DmaBufPictureNode(std::string name, uint64_t modifier = DRM_FORMAT_MOD_LINEAR, bool memoryToo = false)
        : name_(std::move(name)), modifier_(modifier), memoryToo_(memoryToo) {}
    ~DmaBufPictureNode() { stop(); }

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
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.param_changed = [](void* self, uint32_t id, const spa_pod* param) {
                    static_cast<DmaBufPictureNode*>(self)->onParam(id, param);
                };
                e.add_buffer = [](void* self, pw_buffer* b) { static_cast<DmaBufPictureNode*>(self)->onAddBuffer(b); };
                e.remove_buffer = [](void*, pw_buffer* b) { release(b); };
                e.process = [](void* self) { static_cast<DmaBufPictureNode*>(self)->onProcess(); };
                return e;
            }();
            stream_ = pw_stream_new(core_, name_.c_str(),
                                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME,
                                                      name_.c_str(), nullptr));
            if (stream_) {
                pw_stream_add_listener(stream_, &listener_, &events, this);
                uint8_t storage[1024];
                spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
                const spa_pod* formats[2] = {enumFormat(builder, true), enumFormat(builder, false)};
                ok = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                       static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER |
                                                                    PW_STREAM_FLAG_ALLOC_BUFFERS),
                                       formats, memoryToo_ ? 2 : 1) >= 0;
                // The frame clock: a picture every 20 ms.
                timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), [](void* self, uint64_t) {
                    pw_stream_trigger_process(static_cast<DmaBufPictureNode*>(self)->stream_);
                }, this);
                timespec interval{0, 20'000'000};
                pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &interval, &interval, false);
            }
        }
        pw_thread_loop_unlock(loop_);
        return ok;
    }

    // A new size and colour: the stream negotiates its format anew.
    void change(uint32_t width, uint32_t height, uint8_t red) {
        pw_thread_loop_lock(loop_);
        width_ = width, height_ = height, red_ = red;
        uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* formats[2] = {enumFormat(builder, true), enumFormat(builder, false)};
        pw_stream_update_params(stream_, formats, memoryToo_ ? 2 : 1);
        pw_thread_loop_unlock(loop_);
    }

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

    const std::string& name() const { return name_; }
    int dmaBufs() const { return dmaBufs_.load(); } // buffers handed out as DMA-BUFs

private:
    struct Memory {
        int fd = -1;
        uint8_t* pixels = nullptr;
        size_t bytes = 0;
    };

    uint32_t stride() const { return (width_ * 4 + 255) / 256 * 256 + 256; }

    const spa_pod* enumFormat(spa_pod_builder& builder, bool dmaBuf) const {
        spa_rectangle size{width_, height_};
        spa_fraction rate{50, 1};
        spa_pod_frame object{};
        spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                            SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
        if (dmaBuf) {
            // One modifier only: nothing for us to choose, so PipeWire may fix it.
            spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
            spa_pod_builder_long(&builder, static_cast<int64_t>(modifier_));
        }
        return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
    }

    void onParam(uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param) return;
        const bool dmaBuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
        uint8_t storage[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(static_cast<int32_t>(stride() * height_)), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(static_cast<int32_t>(stride())), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << (dmaBuf ? SPA_DATA_DmaBuf : SPA_DATA_MemFd))));
        pw_stream_update_params(stream_, &buffers, 1);
    }

    void onAddBuffer(pw_buffer* buffer) {
        spa_data& data = buffer->buffer->datas[0];
        const bool dmaBuf = data.type & (1u << SPA_DATA_DmaBuf);
        if (!dmaBuf && !(data.type & (1u << SPA_DATA_MemFd))) return;
        auto memory = std::make_unique<Memory>();
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        memory->bytes = (static_cast<size_t>(stride()) * height_ + page - 1) / page * page;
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
        data.data = nullptr;
        buffer->user_data = memory.release();
        if (dmaBuf) ++dmaBufs_;
    }

    static void release(pw_buffer* buffer) {
        auto* memory = static_cast<Memory*>(buffer->user_data);
        if (!memory) return;
        munmap(memory->pixels, memory->bytes);
        close(memory->fd);
        delete memory;
        buffer->user_data = nullptr;
    }

    void onProcess() {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (!buffer) return;
        if (auto* memory = static_cast<Memory*>(buffer->user_data)) {
            for (uint32_t y = 0; y < height_; ++y) {
                uint8_t* row = memory->pixels + static_cast<size_t>(y) * stride();
                for (uint32_t x = 0; x < width_; ++x) {
                    row[4 * x] = static_cast<uint8_t>(x);
                    row[4 * x + 1] = static_cast<uint8_t>(y);
                    row[4 * x + 2] = red_;
                    row[4 * x + 3] = 0xff;
                }
            }
            spa_chunk* chunk = buffer->buffer->datas[0].chunk;
            chunk->offset = 0;
            chunk->size = stride() * height_;
            chunk->stride = static_cast<int32_t>(stride());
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
    uint32_t width_ = 0, height_ = 0; // under the loop's lock
    uint8_t red_ = 0;
    std::atomic<int> dmaBufs_{0};
};

struct Pixel {
    uint8_t b = 0, g = 0, r = 0;
};

class RecordingSink final : public CaptureSink {
public:
    void publish(const CapturedPicture& p) override {
        std::lock_guard lock(mutex_);
        ++pictures_;
        if (closed_) ++afterClose_;
        width_ = p.width;
        height_ = p.height;
        const uint8_t* px = p.data + static_cast<std::ptrdiff_t>(p.height / 2) * p.stride + 4 * (p.width / 2);
        centre_ = {px[0], px[1], px[2]};
        // The picture before this one was handed back only now: its last
        // row must still be readable (the sanitizer build checks that).
        if (previous_.data) lastByteOfPrevious_ = previous_.data[previous_.stride * (previous_.height - 1)];
        previous_ = p;
    }
    void frameError(const std::string& message) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(message);
    }
    void closed() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    int pictures() {
        std::lock_guard lock(mutex_);
        return pictures_;
    }
    uint32_t width() {
        std::lock_guard lock(mutex_);
        return width_;
    }
    bool isClosed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::mutex mutex_;
    int pictures_ = 0;
    int afterClose_ = 0;
    uint32_t width_ = 0, height_ = 0;
    Pixel centre_;
    BgraImage previous_;
    uint8_t lastByteOfPrevious_ = 0;
    bool closed_ = false;
    std::vector<std::string> errors_;
};

TEST(PipeWireCapture, TestPictureArrivesUntilItsProducerEnds) {
    TestPictureNode node("krel-test-picture-" + std::to_string(getpid()));
    ASSERT_TRUE(node.listed()) << "kein Testbild-Knoten (gst-launch-1.0 mit pipewiresink)";

    const size_t logStart = test::logText().size();
    RecordingSink sink;
    PipeWireNode target;
    target.name = node.name();
    std::unique_ptr<CaptureSource> source = openPipeWireCapture(target, sink);
    EXPECT_STREQ(source->method(), "pipewire");
    ASSERT_TRUE(waitFor([&] { return sink.pictures() >= 30; }, std::chrono::seconds(15))) << sink.pictures() << "\n" << test::logText();
    // No modifier on offer: shared memory.
    EXPECT_NE(test::logText().find("PipeWire: 640x360 BGRx (Speicher)", logStart), std::string::npos);
    {
        std::lock_guard lock(sink.mutex_);
        EXPECT_EQ(sink.width_, 640u);
        EXPECT_EQ(sink.height_, 360u);
        EXPECT_EQ(sink.centre_.r, 0x20);
        EXPECT_EQ(sink.centre_.g, 0xc0);
        EXPECT_EQ(sink.centre_.b, 0x40);
        EXPECT_TRUE(sink.errors_.empty());
        EXPECT_FALSE(sink.closed_);
    }

    // The producer goes: the source says so, and nothing follows.
    node.stop();
    ASSERT_TRUE(waitFor([&] { return sink.isClosed(); }, std::chrono::seconds(10)));
    source->halt();
    {
        std::lock_guard lock(sink.mutex_);
        EXPECT_EQ(sink.afterClose_, 0);
        // The last picture stays readable until the source is gone.
        ASSERT_NE(sink.previous_.data, nullptr);
        EXPECT_EQ(sink.previous_.data[sink.previous_.stride * (sink.previous_.height / 2) + 4 * 320 + 1], 0xc0);
    }
    source.reset();
}

TEST(PipeWireCapture, LinearDmaBufsAcrossAFormatChangeUntilTheProducerEnds) {
    DmaBufPictureNode node("krel-test-dmabuf-" + std::to_string(getpid()));
    ASSERT_TRUE(node.start(320, 240, 0x11)) << "PipeWire nicht erreichbar";
    ASSERT_TRUE(nodeListed(node.name()));

    const size_t logStart = test::logText().size();
    RecordingSink sink;
    PipeWireNode target;
    target.name = node.name();
    std::unique_ptr<CaptureSource> source = openPipeWireCapture(target, sink);
    ASSERT_TRUE(waitFor([&] { return sink.pictures() >= 10; }, std::chrono::seconds(15))) << test::logText();
    EXPECT_GT(node.dmaBufs(), 0);
    EXPECT_NE(test::logText().find("PipeWire: 320x240 BGRx (DMA-BUF)", logStart), std::string::npos)
        << test::logText();
    {
        std::lock_guard lock(sink.mutex_);
        EXPECT_EQ(sink.width_, 320u);
        EXPECT_EQ(sink.height_, 240u);
        EXPECT_EQ(sink.centre_.b, 160); // x, in rows wider than the picture
        EXPECT_EQ(sink.centre_.g, 120); // y
        EXPECT_EQ(sink.centre_.r, 0x11);
    }

    // A new format: the buffers go (the held picture is copied first) and
    // new ones come, again as DMA-BUFs.
    node.change(480, 270, 0x77);
    ASSERT_TRUE(waitFor([&] { return sink.width() == 480; }, std::chrono::seconds(10))) << test::logText();
    const int before = sink.pictures();
    ASSERT_TRUE(waitFor([&] { return sink.pictures() >= before + 5; }, std::chrono::seconds(10)));
    EXPECT_NE(test::logText().find("PipeWire: 480x270 BGRx (DMA-BUF)", logStart), std::string::npos);
    {
        std::lock_guard lock(sink.mutex_);
        EXPECT_EQ(sink.height_, 270u);
        EXPECT_EQ(sink.centre_.b, 240);
        EXPECT_EQ(sink.centre_.g, 135);
        EXPECT_EQ(sink.centre_.r, 0x77);
        EXPECT_TRUE(sink.errors_.empty()) << sink.errors_.front();
        EXPECT_FALSE(sink.closed_);
    }

    // The producer goes, its memory with it: the end is reported and the
    // last picture (a copy now) stays readable.
    node.stop();
    ASSERT_TRUE(waitFor([&] { return sink.isClosed(); }, std::chrono::seconds(10)));
    source->halt();
    std::lock_guard lock(sink.mutex_);
    EXPECT_EQ(sink.afterClose_, 0);
    ASSERT_NE(sink.previous_.data, nullptr);
    const uint8_t* centre = sink.previous_.data + static_cast<std::ptrdiff_t>(135) * sink.previous_.stride + 4 * 240;
    EXPECT_EQ(centre[1], 135);
    EXPECT_EQ(centre[2], 0x77);
}

// A producer whose DMA-BUFs are all tiled (none that a CPU can read as
// rows) and that has shared memory as well: the capture takes the memory.
TEST(PipeWireCapture, TiledDmaBufsLeaveTheCaptureOnMemory) {
    DmaBufPictureNode node("krel-test-tiled-" + std::to_string(getpid()), I915_FORMAT_MOD_X_TILED, true);
    ASSERT_TRUE(node.start(320, 240, 0x33)) << "PipeWire nicht erreichbar";
    ASSERT_TRUE(nodeListed(node.name()));
    const size_t logStart = test::logText().size();
    RecordingSink sink;
    PipeWireNode target;
    target.name = node.name();
    std::unique_ptr<CaptureSource> source = openPipeWireCapture(target, sink);
    ASSERT_TRUE(waitFor([&] { return sink.pictures() >= 5; }, std::chrono::seconds(15))) << test::logText();
    EXPECT_EQ(node.dmaBufs(), 0);
    EXPECT_NE(test::logText().find("PipeWire: 320x240 BGRx (Speicher)", logStart), std::string::npos);
    std::lock_guard lock(sink.mutex_);
    EXPECT_EQ(sink.centre_.b, 160);
    EXPECT_EQ(sink.centre_.g, 120);
    EXPECT_EQ(sink.centre_.r, 0x33);
}

TEST(PipeWireCapture, MissingNodeEndsTheCapture) {
    RecordingSink sink;
    PipeWireNode target;
    target.name = "krel-no-such-node";
    std::unique_ptr<CaptureSource> source = openPipeWireCapture(target, sink);
    EXPECT_TRUE(waitFor([&] { return sink.isClosed(); }, std::chrono::seconds(10))) << test::logText();
    EXPECT_EQ(sink.pictures(), 0);
}

} // namespace
} // namespace krel
