// The clip server under a flood of idle connections from another local
// process, in the tests' build of the program started with a desktop's usual
// soft limit of open files: the program raises the limit, F8 still saves a
// clip, and the server still answers the overlay's player, also on a stream
// it was sending when the flood began.

#include <gtest/gtest.h>

// Xlib's macros after GoogleTest's headers, which use the same names.
#include "desktop_program.h"
#include "temp_dir.h"
#include "test_media.h"

#include <X11/keysym.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krel::test::DesktopProgram;
using krel::test::readText;
using krel::test::TestDisplay;
using krel::test::waitFor;

constexpr int kSoftLimit = 1024;
constexpr int kHardLimit = 1088;
constexpr int kFlood = 1100;
// Far more than the sockets' buffers hold.
constexpr size_t kStreamBytes = 64 << 20;

// A socket connected to 127.0.0.1:port, or -1.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval timeout{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string percentEncoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Sends a GET for `path` with `range` on `fd`; false when it cannot.
bool sendGet(int fd, int port, const std::string& path, const std::string& range) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nRange: bytes=" + range + "\r\nConnection: close\r\n\r\n";
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// Reads from `fd` into `into` until `enough` holds or the stream ends.
void readUntil(int fd, std::string& into, const std::function<bool()>& enough) {
    char buffer[65536];
    while (!enough()) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        into.append(buffer, static_cast<size_t>(got));
    }
}

// The status line of one request on a fresh connection.
std::string statusOf(int port, const std::string& path) {
    const int fd = connectTo(port);
    if (fd < 0) return "no connection";
    std::string answer;
    if (sendGet(fd, port, path, "0-99")) readUntil(fd, answer, [&] { return answer.find("\r\n") != std::string::npos; });
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

TEST(ClipServer, IdleConnectionFloodStarvesNeitherClipsNorPlayer) {
    // The flood needs more open files than the program gets.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, rlim_t{kFlood + 100});
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    krel::test::TempDir data;
    std::ofstream(data / "settings.json")
        << R"({"mode":"monitor","scale":"fit","outWidth":320,"outHeight":180,"fps":30,"replaySeconds":5,)"
        << R"("micEnabled":false,"autoUpdate":false})";
    TestDisplay display;
    const fs::path probe = data / "probe.sock";
    DesktopProgram program("/usr/bin/prlimit",
                           data.path(),
                           {fmt::format("--nofile={}:{}", kSoftLimit, kHardLimit), KREL_PLAY_PROBE_EXECUTABLE},
                           {"KREL_PLAY_TEST_PROBE=" + probe.string()});
    const fs::path log = data / "krel-play.log";
    ASSERT_TRUE(waitFor([&] { return readText(log).find("Pipeline: ") != std::string::npos; })) << readText(log);

    // The soft limit is up at the hard one.
    const std::string limits = readText(fs::path("/proc") / std::to_string(program.pid()) / "limits");
    EXPECT_TRUE(std::regex_search(limits, std::regex(fmt::format("Max open files +{0} +{0} ", kHardLimit)))) << limits;

    // The overlay's page learns the server's address.
    display.tapKey(XK_z, true);
    ASSERT_TRUE(waitFor([&] { return readText(log).find("Overlay: sichtbar") != std::string::npos; }))
        << readText(log);
    const std::string base = nlohmann::json::parse(krel::test::askPage(probe, "listClips"))["base"].dump();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(base, parts, std::regex(R"re("http://127\.0\.0\.1:(\d+)(/[0-9a-f]+/)")re"))) << base;
    const int port = std::stoi(parts[1]);
    const std::string keyPath = parts[2];
    display.tapKey(XK_Escape);
    ASSERT_TRUE(waitFor([&] { return readText(log).find("Overlay: geschlossen") != std::string::npos; }))
        << readText(log);

    // A player's stream that is still running when the flood comes: read
    // in part now, to its end afterwards.
    fs::create_directories(data / "Clips");
    fs::resize_file((std::ofstream(data / "Clips" / "Lang.mp4"), data / "Clips" / "Lang.mp4"), kStreamBytes);
    const int stream = connectTo(port);
    ASSERT_GE(stream, 0);
    std::string streamed;
    ASSERT_TRUE(sendGet(stream, port, keyPath + "Lang.mp4", "0-"));
    readUntil(stream, streamed, [&] { return streamed.size() > 100'000; });
    ASSERT_EQ(streamed.rfind("HTTP/1.1 206", 0), 0u) << streamed.substr(0, 200);

    // More idle connections than the program may open files, all held
    // (one after the other, so that none waits for room in the queue of
    // the listening socket; given up once the server takes no more).
    std::vector<int> flood;
    for (int i = 0, refused = 0; i < kFlood && refused < 3; ++i) {
        if (const int fd = connectTo(port); fd >= 0) flood.push_back(fd);
        else ++refused;
    }
    EXPECT_EQ(flood.size(), size_t{kFlood});

    display.tapKey(XK_F8);
    std::vector<fs::path> clips;
    EXPECT_TRUE(waitFor([&] {
        clips.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "Clips", ec))
            if (e.path().extension() == ".mp4" && e.path().filename() != "Lang.mp4") clips.push_back(e.path());
        return clips.size() == 1 && readText(log).find("Clip gespeichert") != std::string::npos;
    })) << readText(log) << "connections made: " << flood.size();
    EXPECT_EQ(readText(log).find("Clip fehlgeschlagen"), std::string::npos) << readText(log);

    // A fresh request for it is answered while the flood is still held.
    if (!clips.empty()) {
        EXPECT_EQ(statusOf(port, keyPath + percentEncoded(clips[0].filename().string())),
                  "HTTP/1.1 206 Partial Content");
        const auto decoded = krel::test::readBack(clips[0]);
        ASSERT_NE(decoded.video(), nullptr);
        EXPECT_GT(decoded.video()->decodedFrames, 10);
    }
    EXPECT_EQ(statusOf(port, keyPath + "fehlt.mp4"), "HTTP/1.1 404 Not Found");
    const size_t head = streamed.find("\r\n\r\n") + 4;
    readUntil(stream, streamed, [&] { return streamed.size() >= head + kStreamBytes; });
    EXPECT_EQ(streamed.size() - head, kStreamBytes);
    ::close(stream);

    for (const int fd : flood) ::close(fd);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << readText(data / "stdout.txt");
}

} // namespace
