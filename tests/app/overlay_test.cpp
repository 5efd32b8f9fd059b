// The overlay in the real program (the tests' build, which can read the
// page through its web view): opened by Alt+Z on the monitor under the
// pointer (this display has one), its page talking to the program, a clip
// played and sought through the clip server, and closed by Escape with its
// web process.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Xlib's macros after GoogleTest's headers, which use the same names.
#include "desktop_program.h"
#include "local_service.h"
#include "temp_dir.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krel::test::DesktopProgram;
using krel::test::count;
using krel::test::askPage;
using krel::test::evalInPage;
using krel::test::readText;
using krel::test::TestDisplay;
using krel::test::waitFor;
using krel::test::windowTitled;

#if defined(__SANITIZE_THREAD__)
constexpr int kFloodRequests = 1000;
#else
constexpr int kFloodRequests = 10000;
#endif

// The capture view's replay switch as the page shows it ("true"/"false").
constexpr const char* kReplaySwitch =
    "const s = document.querySelector('#replaySwitch'); return s && s.getAttribute('aria-checked')";


// Another program's window, mapped and given the keyboard.
Window focusOtherWindow(Display* dpy) {
    const Window other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
    XMapRaised(dpy, other);
    XSync(dpy, False);
    std::this_thread::sleep_for(200ms);
    XSetInputFocus(dpy, other, RevertToParent, CurrentTime);
    XSync(dpy, False);
    return other;
}

// The overlay's top-level window ("KREL Play", mapped) and its place.
struct Placed {
    Window window = 0;
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Placed> overlayWindow(Display* dpy) {
    const Window window = windowTitled(dpy, "KREL Play");
    XWindowAttributes a;
    if (!window || !XGetWindowAttributes(dpy, window, &a)) return std::nullopt;
    return Placed{window, a.x, a.y, a.width, a.height};
}

void makeClip(const fs::path& file) {
    const std::string command = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i "
                                "sine=frequency=440 -t 4 -c:v libx264 -pix_fmt yuv420p -c:a aac '" +
                                file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(Overlay, OpensOnPointerMonitorServesClipsAndClosesWithItsProcess) {
    krel::test::TempDir data;
    std::ofstream(data / "settings.json") << R"({"replayEnabled":false,"micEnabled":false,"autoUpdate":false})";
    fs::create_directories(data / "Clips");
    makeClip(data / "Clips" / "Runde 1.mp4");
    fs::rename(data / "Clips" / "Runde 1.mp4", data / "Clips" / "%2e%2e #1.mp4");

    TestDisplay display;
    const int width = DisplayWidth(display.get(), 0);
    const fs::path probe = data / "probe.sock";
    DesktopProgram program(KREL_PLAY_PROBE_EXECUTABLE, data.path(), {}, {"KREL_PLAY_TEST_PROBE=" + probe.string()});
    const fs::path log = data / "krel-play.log";
    ASSERT_TRUE(waitFor([&] {
        const auto toast = display.toast();
        return toast && toast->text == "KREL Play läuft ohne Infobereich – Alt+Z öffnet KREL Play";
    })) << readText(log);

    display.tapKey(XK_z, true);
    ASSERT_TRUE(waitFor([&] { return readText(log).find("Overlay: sichtbar") != std::string::npos; }))
        << readText(log);
    ASSERT_LT(readText(log).find("Overlay: wird geöffnet"), readText(log).find("Overlay: sichtbar"));
    ASSERT_TRUE(waitFor([&] {
        const auto placed = overlayWindow(display.get());
        return placed && placed->x == 0 && placed->width == width;
    })) << readText(log) << readText(data / "stdout.txt");
    EXPECT_EQ(krel::test::webProcesses(program.pid()).size(), 1u);

    auto page = [&](const std::string& body) { return evalInPage(probe, body).value_or("unreachable"); };
    // Once the slide is over the panel rests at the window's left edge.
    EXPECT_TRUE(waitFor([&] {
        return page("const p = document.querySelector('#panel'); "
                    "return getComputedStyle(p).transform === 'none' && p.getBoundingClientRect().left === 0") == "true";
    })) << page("return getComputedStyle(document.querySelector('#panel')).transform");
    // A state message has reached the page, and the page shows it.
    EXPECT_TRUE(waitFor([&] { return page("return document.body.innerText.includes('Videobeweis ist aus')") == "true"; }))
        << page("return document.body.innerText") << readText(data / "stdout.txt");

    // The page's own request for the clips, answered with the clip
    // server's address.
    const std::string base = nlohmann::json::parse(askPage(probe, "listClips"))["base"].dump();
    ASSERT_EQ(base.rfind("\"http://127.0.0.1:", 0), 0u) << base;

    // A real player through it: the duration is read and seeking works,
    // for a name that looks like an escape.
    const std::string played = page(R"(
        const v = document.createElement('video');
        v.muted = true; v.src = )" + base + R"( + encodeURIComponent('%2e%2e #1.mp4');
        document.body.appendChild(v);
        await new Promise((ok, fail) => {
            v.onloadedmetadata = ok;
            v.onerror = () => fail(new Error('load ' + (v.error && v.error.code)));
        });
        v.currentTime = 3;
        await new Promise(ok => { v.onseeked = ok; });
        const result = [v.duration, v.currentTime]; v.remove(); return result;)");
    const auto player = nlohmann::json::parse(played);
    ASSERT_TRUE(player.is_array()) << played << readText(data / "stdout.txt");
    EXPECT_NEAR(player[0].get<double>(), 4.0, 0.1);
    EXPECT_NEAR(player[1].get<double>(), 3.0, 0.1);

    // The gallery's own thumbnail: decoded at 1 s, kept as a picture, with
    // the clip's length.
    page("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Clips').click()");
    EXPECT_TRUE(waitFor([&] {
        return page("const t = document.querySelector('#clipList .thumb.ready');"
                    "return !!t && !!t.querySelector('canvas') && t.querySelector('.duration').textContent") ==
               "\"0:04\"";
    })) << page("return document.querySelector('#clipList').outerHTML");

    // A flood of requests: all answered, in order, and the host stays
    // responsive. (A tenth of it under the thread checker, which slows the
    // host's every step.)
    const std::string flood = std::to_string(kFloodRequests);
    EXPECT_EQ(page(R"(
        return await new Promise(ok => {
            const pass = window.krelReceive;
            let answered = 0, inOrder = true;
            window.krelReceive = text => {
                const m = JSON.parse(text);
                if (!(m.id >= 200000)) return pass(text);
                inOrder = inOrder && m.id === 200000 + answered;
                if (++answered === )" + flood + R"() { window.krelReceive = pass; ok(inOrder); }
            };
            for (let i = 0; i < )" + flood + R"(; i++)
                window.webkit.messageHandlers.krel.postMessage(JSON.stringify({id: 200000 + i, cmd: 'appInfo'}));
        });)"),
              "true");

    // Host-to-page texts arrive unchanged, whatever they hold: a folder name
    // with quotes, backslashes, line separators and a closing script tag
    // through the settings and back.
    const std::string odd = (data / "a\"b\\c\u2028d\u2029</script>e").string();
    askPage(probe, "setSettings", "{settings: {clipDir: " + nlohmann::json(odd).dump() + "}}");
    EXPECT_EQ(nlohmann::json::parse(askPage(probe, "init"))["settings"]["clipDir"], odd);
    askPage(probe, "setSettings", "{settings: {clipDir: ''}}");

    // Leaving the page is refused, pop-ups open nothing.
    EXPECT_EQ(page("window.open('https://example.org/'); location.href = 'https://example.org/';"
                   "await new Promise(ok => setTimeout(ok, 500)); return location.href;"),
              "\"krel-page://app/overlay.html\"");

    // Escape: slide out, window and web process gone.
    display.tapKey(XK_Escape);
    ASSERT_TRUE(waitFor([&] { return readText(log).find("Overlay: geschlossen") != std::string::npos; }))
        << readText(log);
    EXPECT_TRUE(waitFor([&] { return !overlayWindow(display.get()); }));
    EXPECT_TRUE(waitFor([&] { return krel::test::webProcesses(program.pid()).empty(); }, 10s));
    EXPECT_EQ(page("return 1"), "null");

    // The hotkey hammered: the overlay ends up open or closed, never twice,
    // and the program carries on.
    for (int i = 0; i < 10; ++i) display.tapKey(XK_z, true);
    std::this_thread::sleep_for(3s);
    const std::string text = readText(log);
    const auto opened = count(text, "Overlay: wird geöffnet"), closed = count(text, "Overlay: geschlossen");
    EXPECT_TRUE(opened == closed || opened == closed + 1) << text;

    // A web process that dies takes the overlay down; the next Alt+Z opens
    // a fresh one.
    if (opened == closed) display.tapKey(XK_z, true);
    ASSERT_TRUE(waitFor([&] { return krel::test::webProcesses(program.pid()).size() == 1; }));
    // The page has loaded (a process killed before that means the web view
    // cannot run at all, which is another message); under the thread
    // checker loading takes seconds.
    ASSERT_TRUE(waitFor([&] { return page("return document.readyState") == R"("complete")"; })) << readText(log);
    std::this_thread::sleep_for(1s);
    ::kill(krel::test::webProcesses(program.pid()).front(), SIGKILL);
    ASSERT_TRUE(waitFor([&] {
        return readText(log).find("Overlay: beendet (Web-Prozess abgestürzt)") != std::string::npos &&
               count(readText(log), "Overlay: geschlossen") == count(readText(log), "Overlay: wird geöffnet");
    })) << readText(log);
    const size_t shown = count(readText(log), "Overlay: sichtbar");
    display.tapKey(XK_z, true);
    EXPECT_TRUE(waitFor([&] { return count(readText(log), "Overlay: sichtbar") == shown + 1; })) << readText(log);

    // Another program's window takes the keyboard: the overlay slides out.
    std::this_thread::sleep_for(1500ms); // slid in and focused
    const size_t closedBefore = count(readText(log), "Overlay: geschlossen");
    Display* dpy = display.get();
    const Window other = focusOtherWindow(dpy);
    EXPECT_TRUE(waitFor([&] { return count(readText(log), "Overlay: geschlossen") == closedBefore + 1; }))
        << readText(log);
    XDestroyWindow(dpy, other);
    XSync(dpy, False);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << readText(data / "stdout.txt");
}

// Sends a request whose reply comes later; the page keeps it in
// window.__later[name].
void askLater(const fs::path& probe, const std::string& name, const std::string& cmd, const std::string& args) {
    evalInPage(probe, R"(
        window.__later = window.__later || {};
        const id = 500000 + Math.floor(Math.random() * 100000);
        const pass = window.krelReceive;
        window.krelReceive = text => {
            const m = JSON.parse(text);
            if (m.id === id) window.__later[')" + name + R"('] = m.result;
            else pass(text);
        };
        window.webkit.messageHandlers.krel.postMessage(JSON.stringify(Object.assign({id, cmd: ')" + cmd + "'}, " +
                          args + R"()));
        return 1;)");
}


// What a user meets while work goes on behind the overlay: an upload that
// outlives the page that started it, the replay switch changed by its
// hotkey, the folder picker while another window has the keyboard, and
// quitting from the overlay in the middle of an upload.
TEST(Overlay, WorkOutlivesThePageAndTheProgramEndsInOrder) {
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"), runtime = std::getenv("XDG_RUNTIME_DIR");
    krel::test::ServiceOptions options;
    options.extraArgs = {"--chunk-size", "65536"};
    krel::test::LocalService service(options);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    service.addUser("spieler@example.org", "geheim123");
    // Every chunk waits a while: an upload takes seconds.
    nlohmann::json slow = nlohmann::json::array();
    for (int i = 0; i < 60; ++i) slow.push_back({{"delayMs", 400}});
    service.addFaults("PUT", "/chunks/", slow);

    krel::test::TempDir data;
    std::ofstream(data / "settings.json") << R"({"mode":"monitor","outWidth":320,"outHeight":180,"fps":30,)"
                                          << R"("replaySeconds":5,"micEnabled":false,"autoUpdate":false})";
    fs::create_directories(data / "Clips");
    const std::string make = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 -t 4 -c:v libx264 "
                             "-crf 8 -pix_fmt yuv420p '" + (data / "Clips" / "Runde 1.mp4").string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_GT(fs::file_size(data / "Clips" / "Runde 1.mp4"), 12u * 65536);

    TestDisplay display;
    Display* dpy = display.get();
    const fs::path probe = data / "probe.sock", log = data / "krel-play.log";
    DesktopProgram program(KREL_PLAY_PROBE_EXECUTABLE, data.path(), {},
                           {"KREL_PLAY_TEST_PROBE=" + probe.string(), "KREL_PLAY_API_URL=" + service.baseUrl()});
    ASSERT_TRUE(waitFor([&] { return readText(log).find("Pipeline: ") != std::string::npos; })) << readText(log);
    auto openOverlay = [&] {
        const size_t shown = count(readText(log), "Overlay: sichtbar");
        display.tapKey(XK_z, true);
        ASSERT_TRUE(waitFor([&] { return count(readText(log), "Overlay: sichtbar") == shown + 1; })) << readText(log);
        ASSERT_TRUE(waitFor([&] { return evalInPage(probe, kReplaySwitch).value_or("null") != "null"; }));
    };
    openOverlay();
    auto page = [&](const std::string& body) { return evalInPage(probe, body).value_or("unreachable"); };

    ASSERT_EQ(askPage(probe, "signIn", R"({email: 'spieler@example.org', password: 'geheim123'})"), R"({"ok":true})");
    // The upload runs; a second one of the same clip is refused.
    askLater(probe, "upload", "cloudUpload", R"({file: 'Runde 1.mp4', game: 'Runde'})");
    EXPECT_EQ(askPage(probe, "cloudUpload", R"({file: 'Runde 1.mp4', game: 'Runde'})"),
              R"({"error":"Dieser Clip wird schon hochgeladen"})");

    // The overlay closes and opens again: the new page hears the end of
    // the upload that the old one started.
    display.tapKey(XK_Escape);
    ASSERT_TRUE(waitFor([&] { return count(readText(log), "Overlay: geschlossen") == 1; })) << readText(log);
    openOverlay();
    page(R"(window.__ends = []; const pass = window.krelReceive;
            window.krelReceive = text => { const m = JSON.parse(text);
              if (m.type === 'upload' && m.done) window.__ends.push(m); return pass(text); }; return 1;)");
    EXPECT_TRUE(waitFor([&] { return page("return JSON.stringify(window.__ends)") == R"("[{\"done\":true,\"file\":\"Runde 1.mp4\",\"type\":\"upload\"}]")"; }))
        << page("return JSON.stringify(window.__ends)") << readText(log);
    EXPECT_NE(readText(log).find("Cloud: Upload fertig"), std::string::npos);

    // F7 switches replay off and on while the page is open: the page follows.
    EXPECT_EQ(page(kReplaySwitch), R"("true")");
    display.tapKey(XK_F7);
    EXPECT_TRUE(waitFor([&] { return page(kReplaySwitch) == R"("false")"; })) << page(kReplaySwitch);
    EXPECT_EQ(nlohmann::json::parse(askPage(probe, "toggleReplay")), (nlohmann::json{{"ok", true}, {"replayEnabled", true}}));

    // The folder picker is up while another program's window has the
    // keyboard (as a portal's picker would): the overlay stays, and the
    // answer reaches the page when the picker closes.
    askLater(probe, "folder", "chooseFolder", "{}");
    Window picker = 0;
    ASSERT_TRUE(waitFor([&] { return (picker = windowTitled(dpy, "Ordner für Clips und Aufnahmen")) != 0; }));
    const Window other = focusOtherWindow(dpy);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(readText(log), "Overlay: geschlossen"), 1u) << readText(log);
    auto cancelPicker = [&] {
        XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = picker;
        close.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        close.xclient.format = 32;
        close.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        close.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, picker, False, NoEventMask, &close);
        XSync(dpy, False);
    };
    cancelPicker();
    XDestroyWindow(dpy, other);
    XSync(dpy, False);
    EXPECT_TRUE(waitFor([&] { return page("return JSON.stringify(window.__later.folder)") == R"("{}")"; }))
        << page("return JSON.stringify(window.__later)");

    // Alt+Z while the picker is up closes the overlay under it; the late
    // answer finds no page, and the overlay opens again.
    askLater(probe, "folder", "chooseFolder", "{}");
    ASSERT_TRUE(waitFor([&] { return (picker = windowTitled(dpy, "Ordner für Clips und Aufnahmen")) != 0; }));
    display.tapKey(XK_z, true);
    ASSERT_TRUE(waitFor([&] { return count(readText(log), "Overlay: geschlossen") == 2; })) << readText(log);
    cancelPicker();
    openOverlay();

    // Quitting from the overlay in the middle of an upload that reports
    // every chunk: an orderly end.
    askLater(probe, "upload2", "cloudUpload", R"({file: 'Runde 1.mp4', game: 'Runde'})");
    ASSERT_TRUE(waitFor([&] { return count(readText(log), "Cloud: Upload beginnt") == 2; }));
    std::this_thread::sleep_for(300ms);
    askPage(probe, "quit");
    EXPECT_EQ(program.wait(), 0) << readText(data / "stdout.txt");
    EXPECT_NE(readText(log).find("KREL Play beendet"), std::string::npos);
}

} // namespace
