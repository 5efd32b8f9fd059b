// The web module in a process of its own: nothing of WebKit or libsoup is
// mapped until the first use, which loads the module the program carries
// and brings the clip server up.

#include "temp_dir.h"
#include "ui/clip_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string maps() {
    std::ifstream in("/proc/self/maps");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WebModule, LoadsOnFirstUseOfTheClipServer) {
    const std::string before = maps();
    for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libsoup", "memfd:krel-web"})
        EXPECT_EQ(before.find(library), std::string::npos) << library;

    krel::test::TempDir folder;
    const std::string base = krel::serveClipFolder(folder.path());
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
    EXPECT_EQ(base.back(), '/');

    const std::string after = maps();
    for (const char* library : {"/memfd:krel-web", "libwebkit2gtk-4.1", "libsoup-3.0"})
        EXPECT_NE(after.find(library), std::string::npos) << library;
    // Loaded once: a second folder is served by the same server.
    krel::test::TempDir other;
    EXPECT_EQ(krel::serveClipFolder(other.path()), base);
}

} // namespace
