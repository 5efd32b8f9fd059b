/*
 * Drives the desktop program for end-to-end tests. DesktopProgram spawns the program with an
 * environment built from the test's own, sends its output into the data folder, waits for it to
 * exit, reads its memory and CPU time from /proc, and kills it on destruction if it is still
 * running. TestDisplay opens a separate X connection to inject keys through XTEST, find the titled
 * override-redirect window, and read screen pixels. evalInPage sends one line of JavaScript over a
 * Unix socket and reads the reply until the peer closes. askPage builds on evalInPage to post a
 * request from the page and wait for the matching answer.
 */
#include "desktop_program.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

// The process environment, copied below into the child's environment.
extern char** environ;

namespace krel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing or unreadable file yields an empty string.
std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Checks once more after the deadline, so a condition met during the last sleep still counts.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

DesktopProgram::DesktopProgram(const fs::path& program, const fs::path& data, const std::vector<std::string>& args,
                               const std::vector<std::string>& env) {
    // These three come first. The loop below drops every KREL_PLAY_ variable inherited from the
    // test, so only these and `env` set them.
    std::vector<std::string> envs{"KREL_PLAY_PORTABLE=1", "KREL_PLAY_DATA_DIR=" + data.string(),
                                  "KREL_PLAY_UPDATE_URL=http://127.0.0.1:9/"};
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        // rfind with position 0 is a starts-with test.
        if (v.rfind("KREL_PLAY_", 0) != 0) envs.emplace_back(v);
    }
    // The test's own entries replace those of the same name; a bare name
    // removes it.
    for (const std::string& entry : env) {
        // The name is everything before the first '='; for a bare name, find gives npos and substr
        // keeps the whole entry.
        const std::string name = entry.substr(0, entry.find('='));
        // Removes every entry of that name, including the three forced ones: a bare
        // "KREL_PLAY_PORTABLE" drops the portable flag.
        std::erase_if(envs, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
        if (entry.find('=') != std::string::npos) envs.push_back(entry);
    }
    // envp and argv point into the strings of envs and argvText, which outlive the posix_spawn
    // call below.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (data / "stdout.txt").string();
    // The child opens stdout in append mode, so runs that share a data folder add to the same
    // file.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Duplicates fd 1 onto fd 2, sending stderr to the same file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn does not search PATH, so `program` must be a path; it returns an error number
    // instead of setting errno.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

// SIGKILL, then reaping, so no zombie is left behind; after a successful wait pid_ is -1 and this
// is skipped.
DesktopProgram::~DesktopProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Polls waitpid with WNOHANG every 50 ms. On timeout it returns -1000 and keeps pid_, so the
// destructor still kills the child. An exit code of 3 returns 3; death by signal 15 returns -15.
int DesktopProgram::wait(std::chrono::milliseconds limit) {
    int status = 0;
    const bool done = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1000;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void DesktopProgram::signal(int sig) { ::kill(pid_, sig); }

double DesktopProgram::rssMiB() const {
    std::istringstream status(readText("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double DesktopProgram::cpuSeconds(bool mainThreadOnly) const {
    const std::string pid = std::to_string(pid_);
    // The main thread's task id equals the pid, so task/<pid>/stat covers that thread alone.
    const std::string stat = readText(mainThreadOnly ? "/proc/" + pid + "/task/" + pid + "/stat" : "/proc/" + pid + "/stat");
    // Fields after the command name, which may hold blanks: utime and
    // stime are the 12th and 13th of them.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Counting starts at the state field after ") ": the 12th and 13th fields are utime and stime,
    // in clock ticks. For example, 250 ticks at 100 ticks per second gives 2.5 s.
    for (int i = 1; i <= 13 && rest >> field; ++i)
        if (i >= 12) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TestDisplay::TestDisplay() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) throw std::runtime_error("no display");
    // Windows come and go while the test looks at them (a toast expires):
    // a request about a vanished window fails quietly instead of ending
    // the test process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

// Closes the connection the constructor opened.
TestDisplay::~TestDisplay() { XCloseDisplay(dpy_); }

// Presses the modifiers before the key and releases them in reverse order, so the program sees
// Alt/Shift+key; XSync makes sure the events have been sent.
void TestDisplay::tapKey(unsigned long keysym, bool alt, bool shift) {
    const KeyCode altCode = XKeysymToKeycode(dpy_, XK_Alt_L);
    const KeyCode shiftCode = XKeysymToKeycode(dpy_, XK_Shift_L);
    const KeyCode code = XKeysymToKeycode(dpy_, keysym);
    if (alt) XTestFakeKeyEvent(dpy_, altCode, True, 0);
    if (shift) XTestFakeKeyEvent(dpy_, shiftCode, True, 0);
    XTestFakeKeyEvent(dpy_, code, True, 0);
    XTestFakeKeyEvent(dpy_, code, False, 0);
    if (shift) XTestFakeKeyEvent(dpy_, shiftCode, False, 0);
    if (alt) XTestFakeKeyEvent(dpy_, altCode, False, 0);
    XSync(dpy_, False);
}

// Checks only direct children of the root. XQueryTree lists them from bottom to top of the
// stacking order, so the last match, the topmost, is returned. Only viewable override-redirect
// windows with a title count.
std::optional<ToastOnScreen> TestDisplay::toast() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count);
    std::optional<ToastOnScreen> found;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy_, children[i], &a) || !a.override_redirect || a.map_state != IsViewable)
            continue;
        std::optional<std::string> title;
        XTextProperty prop;
        // The title as UTF-8 (_NET_WM_NAME), else the Latin-1 WM_NAME.
        if (XGetTextProperty(dpy_, children[i], &prop, XInternAtom(dpy_, "_NET_WM_NAME", False)) && prop.value) {
            // The property text is not null-terminated, so its length is taken from nitems.
            title.emplace(reinterpret_cast<char*>(prop.value), prop.nitems);
            XFree(prop.value);
        } else if (char* name = nullptr; XFetchName(dpy_, children[i], &name) && name) {
            title.emplace(name);
            XFree(name);
        }
        if (title) found = ToastOnScreen{*title, a.x, a.y, a.width, a.height};
    }
    if (children) XFree(children);
    return found;
}

// Reads a 1 × 1 image of the root window and keeps the low 24 bits; a failed read returns 0, the
// same value as black.
uint32_t TestDisplay::pixel(int x, int y) {
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    const uint32_t p = static_cast<uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
}

// The search resumes one character after each match, so overlapping matches count: count("aaa",
// "aa") is 2. An empty `what` gives text.size() + 1.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The kernel truncates comm to 15 characters, hence the prefix "WebKitWebProces". /proc entries
// that are not processes read as empty and are skipped.
std::vector<pid_t> webProcesses(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string comm = readText(entry.path() / "comm");
        const std::string stat = readText(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        if (comm.rfind("WebKitWebProces", 0) != 0 || close == std::string::npos) continue;
        // "pid (comm) state ppid ..."
        if (std::atoi(stat.c_str() + close + 4) == parent) found.push_back(std::atoi(entry.path().filename().c_str()));
    }
    return found;
}

// Connects, sends `body` as one line, and reads until the peer closes. A reply not ending in a
// newline, or an empty one, gives nullopt; the final newline is stripped from the result.
std::optional<std::string> evalInPage(const std::filesystem::path& socket, const std::string& body) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf truncates a path longer than sun_path instead of overflowing it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string line = body; // one line: the probe reads up to the first break
        for (char& c : line)
            if (c == '\n') c = ' ';
        line += '\n';
        // A short write counts as failure, and no reply is read.
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (reply.empty() || reply.back() != '\n') return std::nullopt;
    reply.pop_back();
    return reply;
}

// A mapped top-level window of this display (no notice) by its UTF-8 title.
Window windowTitled(Display* dpy, const std::string& title) {
    // Stops at the first match, the lowest in stacking order. The name is converted from its
    // property encoding to UTF-8, and only its first string is compared.
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        XTextProperty name{};
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.override_redirect ||
            !XGetWMName(dpy, children[i], &name))
            continue;
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(dpy, &name, &list, &count) == Success && count > 0 && title == list[0])
            found = children[i];
        if (list) XFreeStringList(list);
        XFree(name.value);
    }
    if (children) XFree(children);
    return found;
}

// The page script picks a random id and wraps window.krelReceive. It forwards other messages to
// the previous handler and restores that handler when its own reply arrives. `cmd` is pasted raw
// inside single quotes, and `args` is merged into the request object.
std::string askPage(const std::filesystem::path& socket, const std::string& cmd, const std::string& args) {
    return evalInPage(socket, R"(
        return await new Promise(ok => {
            const id = 400000 + Math.floor(Math.random() * 100000);
            const pass = window.krelReceive;
            window.krelReceive = text => {
                const m = JSON.parse(text);
                if (m.id !== id) return pass(text);
                window.krelReceive = pass;
                ok(m.result);
            };
            window.webkit.messageHandlers.krel.postMessage(JSON.stringify(Object.assign({id, cmd: ')" +
                                       cmd + "'}, " + args + R"()));
        });)")
        .value_or("unreachable");
}

} // namespace krel::test
