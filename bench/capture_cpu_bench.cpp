// CPU time of the capture per picture at 1920x1080, on X11 (a full-screen
// window repainted as fast as the server takes it) and on the PipeWire path
// that Wayland screen casts take (a GStreamer test picture at 60/s on the
// test services' PipeWire daemon standing in for the compositor, and a
// GPU-style producer sending DMA-BUFs or shared memory). Counts
// only our capture threads, not the producer. Runs inside
// scripts/services.sh.

#include "bench.h"
#include "thread_cpu.h"

#include "media/capture_source.h"
#include "media/linux/pipewire_capture.h"
#include "media/linux/x11_support.h"
#include "pipewire_producer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libdrm/drm_fourcc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

class CountingSink final : public krel::CaptureSink {
public:
    void publish(const krel::CapturedPicture&) override { ++pictures; }
    void frameError(const std::string&) override {}
    void closed() override {}
    std::atomic<int> pictures{0};
};

std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    for (const auto& [tid, info] : krel::bench::threadCpuTimes())
        ids.insert(tid);
    return ids;
}

// CPU seconds of the threads that were not there in `before`.
double newThreadsCpu(const std::set<pid_t>& before) {
    double seconds = 0;
    for (const auto& [tid, info] : krel::bench::threadCpuTimes())
        if (!before.count(tid)) seconds += info.seconds;
    return seconds;
}

// Runs the open source for `seconds` after a second of warm-up; CPU
// milliseconds per picture of the threads it started.
template <class Open>
double cpuPerPicture(Open open, double seconds) {
    CountingSink sink;
    const std::set<pid_t> before = threadIds();
    std::unique_ptr<krel::CaptureSource> source = open(sink);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = newThreadsCpu(before);
    const int pictures0 = sink.pictures;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = newThreadsCpu(before) - cpu0;
    const int pictures = sink.pictures - pictures0;
    source.reset();
    return pictures > 0 ? 1000.0 * cpu / pictures : 0.0;
}

} // namespace

KREL_BENCH("capture_cpu") {
    using namespace krel::platform;
    // X11: a full-screen window that changes colour without pause.
    DisplayPtr dpy = openDisplayConnection(nullptr);
    Display* d = dpy.get();
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, 0, 0);
    XSetWindowAttributes over{};
    over.override_redirect = True;
    XChangeWindowAttributes(d, win, CWOverrideRedirect, &over);
    XMapRaised(d, win);
    XSync(d, False);
    std::atomic<bool> painting{true};
    std::thread painter([&] {
        for (unsigned long i = 0; painting; ++i) {
            XSetWindowBackground(d, win, i % 2 ? 0x2040c0 : 0xc04020);
            XClearWindow(d, win);
            XSync(d, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    const krel::MonitorInfo monitor = listMonitors().front();
    const double x11 = cpuPerPicture([&](krel::CaptureSink& sink) { return openMonitorCapture(monitor, false, sink); }, 3);
    painting = false;
    painter.join();
    XDestroyWindow(d, win);
    XSync(d, False);
    krel::bench::report("capture_cpu_per_frame_x11_ms", x11, "ms");

    // PipeWire: a moving test picture, every frame new.
    const std::string name = "krel-bench-" + std::to_string(getpid());
    std::vector<std::string> args = {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!",
                                     "video/x-raw,format=BGRx,width=1920,height=1080,framerate=60/1", "!",
                                     "pipewiresink", "mode=provide",
                                     "stream-properties=props,media.class=Video/Source,node.name=" + name};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t producer = -1;
    if (posix_spawnp(&producer, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "capture_cpu: gst-launch-1.0 fehlt\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // until the daemon lists the node
    krel::PipeWireNode node;
    node.name = name;
    const double pipewire = cpuPerPicture([&](krel::CaptureSink& sink) { return krel::openPipeWireCapture(node, sink); }, 3);
    ::kill(producer, SIGTERM);
    waitpid(producer, nullptr, 0);
    krel::bench::report("capture_cpu_per_frame_pipewire_ms", pipewire, "ms");

    // The same size from a producer that hands out buffers as a GPU does
    // (memfd-backed without a GPU), at 50/s: as linear DMA-BUFs, and as
    // shared memory when its DMA-BUFs are tiled.
    for (const bool dmaBuf : {true, false}) {
        krel::test::DmaBufPictureNode gpu(
            "krel-bench-gpu-" + std::to_string(getpid()) + (dmaBuf ? "-dmabuf" : "-memfd"),
            dmaBuf ? krel::test::DmaBufPictureNode::kLinear : I915_FORMAT_MOD_X_TILED, !dmaBuf);
        if (!gpu.start(1920, 1080, 0x40)) {
            std::fprintf(stderr, "capture_cpu: PipeWire nicht erreichbar\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        krel::PipeWireNode gpuNode;
        gpuNode.name = gpu.name();
        const double ms = cpuPerPicture(
            [&](krel::CaptureSink& sink) { return krel::openPipeWireCapture(gpuNode, sink); }, 3);
        krel::bench::report(dmaBuf ? "capture_cpu_per_frame_pipewire_dmabuf_ms"
                                   : "capture_cpu_per_frame_pipewire_memfd_ms",
                            ms, "ms");
    }
}
