// Capture from a PipeWire video stream on the private PipeWire daemon of the
// test services (with WirePlumber linking the streams): a GStreamer test
// picture is the producer, as a compositor's screen cast would be, and a
// producer of our own hands out DMA-BUFs, as a compositor drawing on the GPU
// does (pipewire_producer.h).

#include "media/linux/pipewire_capture.h"

#include "pipewire_producer.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libdrm/drm_fourcc.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace krel {
namespace {

using test::DmaBufPictureNode;
using test::waitFor;

// Until the daemon lists the node (the session manager links a stream only
// to a node it already knows).
bool nodeListed(const std::string& name) {
    return waitFor(
        [&] {
            FILE* out = popen("pw-cli ls Node 2>/dev/null", "r");
            if (!out) return false;
            std::string text;
            char chunk[4096];
            while (size_t n = fread(chunk, 1, sizeof chunk, out))
                text.append(chunk, n);
            pclose(out);
            return text.find('"' + name + '"') != std::string::npos;
        },
        std::chrono::seconds(10));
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

    // After the producer's `stop`: the end is reported, nothing follows it,
    // and the last picture stays readable (its centre) until the source is
    // gone.
    template <class Stop>
    void expectEndKeepsLastPicture(Stop stop, CaptureSource& source, Pixel expected) {
        stop();
        ASSERT_TRUE(waitFor([&] { return isClosed(); }, std::chrono::seconds(10)));
        source.halt();
        std::lock_guard lock(mutex_);
        EXPECT_EQ(afterClose_, 0);
        ASSERT_NE(previous_.data, nullptr);
        const uint8_t* px = previous_.data + static_cast<std::ptrdiff_t>(previous_.height / 2) * previous_.stride +
                            4 * (previous_.width / 2);
        EXPECT_EQ(px[0], expected.b);
        EXPECT_EQ(px[1], expected.g);
        EXPECT_EQ(px[2], expected.r);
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

// The capture of the node named `name`.
std::unique_ptr<CaptureSource> captureOf(const std::string& name, CaptureSink& sink) {
    PipeWireNode target;
    target.name = name;
    return openPipeWireCapture(target, sink);
}

TEST(PipeWireCapture, TestPictureArrivesUntilItsProducerEnds) {
    TestPictureNode node("krel-test-picture-" + std::to_string(getpid()));
    ASSERT_TRUE(node.listed()) << "kein Testbild-Knoten (gst-launch-1.0 mit pipewiresink)";

    const size_t logStart = test::logText().size();
    RecordingSink sink;
    std::unique_ptr<CaptureSource> source = captureOf(node.name(), sink);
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

    sink.expectEndKeepsLastPicture([&] { node.stop(); }, *source, Pixel{0x40, 0xc0, 0x20});
    source.reset();
}

TEST(PipeWireCapture, LinearDmaBufsAcrossAFormatChangeUntilTheProducerEnds) {
    DmaBufPictureNode node("krel-test-dmabuf-" + std::to_string(getpid()));
    ASSERT_TRUE(node.start(320, 240, 0x11)) << "PipeWire nicht erreichbar";
    ASSERT_TRUE(nodeListed(node.name()));

    const size_t logStart = test::logText().size();
    RecordingSink sink;
    std::unique_ptr<CaptureSource> source = captureOf(node.name(), sink);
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

    // The producer goes, its memory with it: the last picture is a copy now.
    sink.expectEndKeepsLastPicture([&] { node.stop(); }, *source, Pixel{240, 135, 0x77});
}

// A producer whose DMA-BUFs are all tiled (none that a CPU can read as
// rows) and that has shared memory as well: the capture takes the memory.
TEST(PipeWireCapture, TiledDmaBufsLeaveTheCaptureOnMemory) {
    DmaBufPictureNode node("krel-test-tiled-" + std::to_string(getpid()), I915_FORMAT_MOD_X_TILED, true);
    ASSERT_TRUE(node.start(320, 240, 0x33)) << "PipeWire nicht erreichbar";
    ASSERT_TRUE(nodeListed(node.name()));
    const size_t logStart = test::logText().size();
    RecordingSink sink;
    std::unique_ptr<CaptureSource> source = captureOf(node.name(), sink);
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
