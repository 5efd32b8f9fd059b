/*
 * Supports the video tests: it builds BGRA pictures, encodes frames one at a time through a
 * fit-mode scaler and collects the packets, decodes packets with libavcodec's H.264 decoder and
 * reads samples from the decoded planes, scans Annex-B payloads for NAL types, polls conditions,
 * reads the log, and opens X test windows. A namespace-scope object, built during static
 * initialisation, gives each process its own data folder unless KREL_PLAY_DATA_DIR is already set.
 * TestWindow keeps its own display connection in Conn and syncs after each request, so each change
 * has reached the server when the call returns.
 */
#include "video_test_support.h"

#include "config/data_directory.h"
#include "media/placement.h"
#include "media/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace krel::test {
namespace {

// Each test process logs into a fresh data folder of its own, removed at exit.
struct PrivateDataDirectory {
    // Stays empty when the folder came from outside; the destructor then removes nothing.
    std::filesystem::path path;
    PrivateDataDirectory() {
        // A folder already named in the environment is used as it is and is never deleted.
        if (std::getenv("KREL_PLAY_DATA_DIR")) return;
        // The process id keeps parallel test processes apart: pid 4242 gives krel-video-test-4242
        // under the temp directory.
        path = std::filesystem::temp_directory_path() / ("krel-video-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        ::setenv("KREL_PLAY_DATA_DIR", path.c_str(), 1);
    }
    ~PrivateDataDirectory() {
        // The error_code overload keeps a failed removal at exit from throwing out of a
        // destructor.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};
// A namespace-scope const object: constructed before main runs and destroyed after it returns.
const PrivateDataDirectory gDataDirectory;

} // namespace

// Fills the half-open rectangle [x0, x1) × [y0, y1) in B, G, R, A byte order with opaque alpha;
// callers keep x1 ≤ width and y1 ≤ height.
void Picture::fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t r, uint8_t g, uint8_t b) {
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) {
            // Rows are packed at 4 * width bytes, the stride image() reports: in a 640-wide
            // picture, pixel (2, 1) starts at byte (1 * 640 + 2) * 4 = 2568.
            uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
}

Picture solidPicture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    Picture p;
    p.width = w;
    p.height = h;
    // Allocates w * h * 4 bytes; the fill below then covers every pixel.
    p.pixels.resize(static_cast<size_t>(w) * h * 4);
    p.fill(0, 0, w, h, r, g, b);
    return p;
}

// av_frame_free takes the pointer's address and frees the frame together with its buffers.
void FrameFree::operator()(AVFrame* f) const { av_frame_free(&f); }

// Submits a frame, then waits until the encoder reports no pending work before acquiring the next
// slot, so frames are encoded strictly one after another. A slot timeout, a failed render or an
// undrained frame returns an empty vector. The encoder is still destroyed when its scope ends.
std::vector<PacketPtr> encodeFitted(const D3D& d3d, int frames, int32_t bitrateKbps,
                                    const std::function<bool(VideoScaler&, AVFrame*)>& render) {
    std::mutex lock;
    std::vector<PacketPtr> packets;
    EncoderConfig cfg;
    cfg.width = 640;
    cfg.height = 360;
    cfg.fps = 30;
    cfg.bitrateKbps = bitrateKbps;
    {
        // The encoder hands packets to this callback, possibly from another thread; the mutex
        // guards the vector.
        VideoEncoder enc(d3d, cfg, [&](PacketPtr p) {
            std::lock_guard g(lock);
            packets.push_back(std::move(p));
        });
        VideoScaler scaler(d3d, 640, 360, 30);
        scaler.scaleMode = kScaleFit;
        for (int i = 0; i < frames; ++i) {
            AVFrame* f = nullptr;
            // Uses the default five-second limit.
            if (!waitFor([&] { return (f = enc.acquireSlot()) != nullptr; })) return {};
            if (!render(scaler, f)) return {};
            // Timestamps step by one frame duration: frame 3 gets 3 * enc.frameHns().
            enc.submit(f, i * enc.frameHns());
            if (!waitFor([&] { return enc.pendingCount() == 0; })) return {};
        }
    } // the encoder drains before its packets are read
    return packets;
}

// Sends each packet and then drains every frame that is ready, so output keeps packet order. A
// rejected packet is counted in errors and decoding goes on. A final null packet flushes the
// frames the decoder held back. Throws only when the decoder cannot be opened.
Decoded decodeH264(const std::vector<PacketPtr>& packets) {
    Decoded out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                     [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) throw std::runtime_error("decoder");
    // One AVPacket is reused for every input packet; it only borrows each vector's bytes.
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    auto drain = [&] {
        for (;;) {
            FramePtr f(av_frame_alloc());
            // A negative return means no frame is ready now, or the decoder is finished; the
            // unused frame is freed by FramePtr.
            if (avcodec_receive_frame(ctx.get(), f.get()) < 0) break;
            out.frames.push_back(std::move(f));
        }
    };
    for (const auto& p : packets) {
        pkt->data = const_cast<uint8_t*>(p->data.data());
        pkt->size = static_cast<int>(p->data.size());
        pkt->pts = p->pts;
        if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) ++out.errors;
        drain();
    }
    // The null packet puts the decoder into draining mode, and the next drain collects the
    // remaining frames.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return out;
}

// Plane 0 is full-resolution 8-bit luma, addressed through its linesize rather than its width.
uint8_t lumaAt(const AVFrame* f, int x, int y) { return f->data[0][y * f->linesize[0] + x]; }
// In 4:2:0, chroma is halved both ways: luma (101, 51) reads chroma sample (50, 25).
uint8_t cbAt(const AVFrame* f, int x, int y) { return f->data[1][(y / 2) * f->linesize[1] + x / 2]; }
uint8_t crAt(const AVFrame* f, int x, int y) { return f->data[2][(y / 2) * f->linesize[2] + x / 2]; }

// Looks for the 00 00 01 start code. A four-byte 00 00 00 01 code matches at its last three bytes.
// The low five bits of the next byte are nal_unit_type: a byte 0x65 gives 0x65 & 0x1F = 5.
bool hasNalType(const std::vector<uint8_t>& d, int type) {
    for (size_t i = 0; i + 3 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == type) return true;
    return false;
}

// Checks once more after the deadline, so a condition that became true during the last sleep still
// counts; a zero limit makes a single check.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

std::string logText() {
    // A missing log file yields an empty string.
    std::ifstream in(dataDirectory() / "krel-play.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Closes the display when the owning TestWindow is destroyed.
struct TestWindow::Conn {
    Display* dpy = nullptr;
    ~Conn() {
        if (dpy) XCloseDisplay(dpy);
    }
};

TestWindow::TestWindow(int x, int y, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, const std::string& title,
                       bool managed)
    : conn_(std::make_unique<Conn>()) {
    // A loaded machine may refuse a connection for a moment; try a few times.
    for (int attempt = 0; attempt < 40 && !conn_->dpy; ++attempt) {
        // Up to 40 tries, 50 ms apart: about two seconds at most.
        conn_->dpy = XOpenDisplay(nullptr);
        if (!conn_->dpy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!conn_->dpy) throw std::runtime_error("no X display (run inside scripts/services.sh)");
    Display* d = conn_->dpy;
    XSetWindowAttributes attrs{};
    // Packs the colour as 0xRRGGBB: (255, 128, 0) becomes 0xFF8000.
    attrs.background_pixel = (static_cast<unsigned long>(r) << 16) | (g << 8) | b;
    // Override-redirect windows bypass any window manager, so they keep exactly the given position
    // and size.
    attrs.override_redirect = managed ? False : True;
    window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWBackPixel | CWOverrideRedirect, &attrs);
    // Sets both the Latin-1 WM_NAME and the UTF-8 _NET_WM_NAME, so a lookup through either
    // property finds the title.
    if (!title.empty()) {
        XStoreName(d, window_, title.c_str());
        XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
    }
    // Xlib passes format-32 property data as an array of long, so the pid is held in an unsigned
    // long.
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapRaised(d, window_);
    // XSync returns only after the server has processed every request sent so far.
    sync();
}

TestWindow::~TestWindow() { destroy(); }

void TestWindow::sync() { XSync(conn_->dpy, False); }

void TestWindow::setColour(uint8_t r, uint8_t g, uint8_t b) {
    XSetWindowBackground(conn_->dpy, window_, (static_cast<unsigned long>(r) << 16) | (g << 8) | b);
    // A new background is not painted by itself; clearing the window repaints it in the new
    // colour.
    XClearWindow(conn_->dpy, window_);
    sync();
}

void TestWindow::resize(uint32_t w, uint32_t h) {
    XResizeWindow(conn_->dpy, window_, w, h);
    // Clearing after the resize paints the newly exposed area in the background colour.
    XClearWindow(conn_->dpy, window_);
    sync();
}

void TestWindow::unmap() {
    XUnmapWindow(conn_->dpy, window_);
    sync();
}

void TestWindow::map() {
    XMapRaised(conn_->dpy, window_);
    sync();
}

void TestWindow::raise() {
    XRaiseWindow(conn_->dpy, window_);
    sync();
}

// Resetting window_ to 0 makes later calls, including the one in the destructor, return without
// doing anything.
void TestWindow::destroy() {
    if (!window_) return;
    XDestroyWindow(conn_->dpy, window_);
    sync();
    window_ = 0;
}

void TestWindow::warpPointer(int x, int y) {
    // A source window of 0 moves the pointer wherever it is, to (x, y) relative to this window.
    XWarpPointer(conn_->dpy, 0, window_, 0, 0, 0, 0, x, y);
    sync();
}

} // namespace krel::test
