// The overlay as a user opens it (run inside scripts/services.sh): from the
// Alt+Z press to the page's "shown" notice (the log's "Overlay: sichtbar"),
// first and fifth open; the slide's steps per second as the X server sees
// them; and the web process's memory with a gallery of 50 clips on screen.
//
// A slide step is a new place of the panel on screen: a move of the
// overlay's window (ConfigureNotify) when the window moves, otherwise a
// repaint in it (a burst of XDamage events). A moving window's repaints are
// mostly the strips each move uncovers, shown with that move, so they are
// not steps of their own. The slide-in runs from 150 ms to 390 ms after the
// page is up; the steps inside that span give overlay_slide_fps (opens 2 to
// 5 averaged), with the moves and repaints per second as figures of their
// own.

#include "bench.h"
#include "desktop_program.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using krel::test::DesktopProgram;
using krel::test::count;
using krel::test::readText;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Waits until the log holds `n` copies of `line`; the time it took.
double waitForLine(const fs::path& log, const std::string& line, size_t n, Clock::time_point since) {
    while (count(readText(log), line) < n && msBetween(since, Clock::now()) < 20000)
        std::this_thread::sleep_for(1ms);
    return msBetween(since, Clock::now());
}

Clock::time_point tap(Display* dpy, unsigned long keysym, bool alt) {
    const KeyCode code = XKeysymToKeycode(dpy, keysym);
    const KeyCode altCode = XKeysymToKeycode(dpy, XK_Alt_L);
    const auto t = Clock::now();
    if (alt) XTestFakeKeyEvent(dpy, altCode, True, 0);
    XTestFakeKeyEvent(dpy, code, True, 0);
    XTestFakeKeyEvent(dpy, code, False, 0);
    if (alt) XTestFakeKeyEvent(dpy, altCode, False, 0);
    XFlush(dpy);
    return t;
}

// The mapped top-level window titled "KREL Play", or 0.
Window overlayWindow(Display* dpy) { return krel::test::windowTitled(dpy, "KREL Play"); }

// Steps per second between the first and the last of `times` inside
// [from, to].
double stepsPerSecond(const std::vector<Clock::time_point>& times, Clock::time_point from, Clock::time_point to) {
    std::optional<Clock::time_point> first, last;
    int steps = 0;
    for (const auto t : times) {
        if (t < from || t > to) continue;
        if (!first) first = t;
        last = t;
        ++steps;
    }
    return steps > 1 ? (steps - 1) / (msBetween(*first, *last) / 1000.0) : 0.0;
}

struct SlideSteps {
    double moves = 0;    // window moves per second
    double repaints = 0; // repaints per second
    double steps = 0;    // the panel's new places per second
};

// Watches the overlay's window from the moment its page is up (`shown`)
// to the end of the slide-in. Events closer than 4 ms belong to one step
// (a repaint arrives as several rectangles).
SlideSteps slideSteps(Display* dpy, int damageEvent, Clock::time_point shown) {
    const auto slideFrom = shown + 150ms;
    const auto slideTo = shown + 400ms;
    std::vector<Clock::time_point> moves, repaints;
    auto note = [](std::vector<Clock::time_point>& list, Clock::time_point t) {
        if (list.empty() || msBetween(list.back(), t) >= 4.0) list.push_back(t);
    };
    const Window window = overlayWindow(dpy);
    const Damage damage = window ? XDamageCreate(dpy, window, XDamageReportRawRectangles) : 0;
    int lastX = INT32_MIN;
    while (Clock::now() < slideTo + 100ms) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            const auto t = Clock::now();
            if (e.type == damageEvent + XDamageNotify) {
                note(repaints, t);
            } else if (e.type == ConfigureNotify && e.xconfigure.x != lastX && e.xconfigure.width >= 1000) {
                lastX = e.xconfigure.x;
                note(moves, t);
            }
        }
        std::this_thread::sleep_for(200us);
    }
    if (damage) XDamageDestroy(dpy, damage);
    XSync(dpy, False);
    SlideSteps rates;
    rates.moves = stepsPerSecond(moves, slideFrom, slideTo);
    rates.repaints = stepsPerSecond(repaints, slideFrom, slideTo);
    rates.steps = rates.moves > 0 ? rates.moves : rates.repaints;
    return rates;
}

KREL_BENCH("overlay") {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    int damageEvent = 0, damageError = 0;
    if (!XDamageQueryExtension(dpy, &damageEvent, &damageError)) return;

    const fs::path data = fs::temp_directory_path() / ("krel-bench-overlay-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data / "Clips");
    std::ofstream(data / "settings.json") << R"({"replayEnabled":false,"autoUpdate":false,"micEnabled":false})";
    const fs::path first = data / "Clips" / "Runde 2026-12-01 20-00-00.mp4";
    const std::string make = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=1280x720:rate=60 -t 10 "
                             "-c:v libx264 -preset veryfast -pix_fmt yuv420p '" + first.string() + "'";
    if (std::system(make.c_str()) != 0) return;
    for (int i = 1; i < 50; ++i)
        fs::copy_file(first, data / "Clips" / ("Runde 2026-12-01 20-" + std::to_string(10 + i) + "-00.mp4"));

    const fs::path log = data / "krel-play.log";
    {
        DesktopProgram program(KREL_PLAY_EXECUTABLE, data, {});
        std::this_thread::sleep_for(3s);
        SlideSteps warm;
        for (size_t open = 1; open <= 5; ++open) {
            while (XPending(dpy)) {
                XEvent e;
                XNextEvent(dpy, &e);
            }
            const auto pressed = tap(dpy, XK_z, true);
            const double shown = waitForLine(log, "Overlay: sichtbar", open, pressed);
            if (open == 1) krel::bench::report("overlay_open_cold_ms", shown, "ms");
            if (open == 5) krel::bench::report("overlay_open_warm_ms", shown, "ms");
            const SlideSteps slide = slideSteps(dpy, damageEvent, Clock::now());
            if (open >= 2) {
                warm.moves += slide.moves / 4;
                warm.repaints += slide.repaints / 4;
                warm.steps += slide.steps / 4;
            }
            tap(dpy, XK_Escape, false);
            waitForLine(log, "Overlay: geschlossen", open, Clock::now());
            std::this_thread::sleep_for(500ms);
        }
        krel::bench::report("overlay_slide_fps", warm.steps, "steps/s");
        krel::bench::report("overlay_slide_moves_per_s", warm.moves, "moves/s");
        krel::bench::report("overlay_slide_repaints_per_s", warm.repaints, "repaints/s");
        program.signal(SIGTERM);
        program.wait();
    }

    // The gallery first, every thumbnail loaded.
    {
        DesktopProgram program(KREL_PLAY_EXECUTABLE, data, {}, {"KREL_PLAY_TEST_PAGE=clips"});
        std::this_thread::sleep_for(3s);
        tap(dpy, XK_z, true);
        waitForLine(log, "Overlay: sichtbar", 6, Clock::now());
        std::this_thread::sleep_for(5s);
        const auto processes = krel::test::webProcesses(program.pid());
        if (processes.size() == 1) {
            const std::string status = readText(fs::path("/proc") / std::to_string(processes[0]) / "status");
            const size_t at = status.find("VmRSS:");
            if (at != std::string::npos)
                krel::bench::report("overlay_rss_mb", std::atof(status.c_str() + at + 6) / 1024.0, "MiB");
        }
        program.signal(SIGTERM);
        program.wait();
    }
    fs::remove_all(data);
    XCloseDisplay(dpy);
}

} // namespace
