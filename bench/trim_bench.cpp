// Trimming a 60 s 1080p60 clip to its middle 20 s without re-encoding, and
// the same cut by the ffmpeg program with stream copy for comparison; both
// include forcing the new file (and its folder) to the medium.
#include "bench.h"

#include "library/clip_trim.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kClip = "Runde 2024-05-01 20-00-00.mp4";

// 60 s at 1920x1080, 60 fps, about 25 Mbit/s as the default setting
// records, a key frame every 2 s, AAC audio.
bool makeClip(const fs::path& dir) {
    const std::string command =
        "ffmpeg -loglevel error -y -f lavfi -i 'testsrc2=size=1920x1080:rate=60,noise=alls=12:allf=t' "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset ultrafast -b:v 25M "
        "-maxrate 25M -bufsize 25M -g 120 -bf 0 -pix_fmt yuv420p -c:a aac '" +
        (dir / kClip).string() + "'";
    return std::system(command.c_str()) == 0;
}

} // namespace

KREL_BENCH("trim") {
    constexpr int kRuns = 5;
    const fs::path dir = fs::temp_directory_path() / ("krel-trim-" + std::to_string(getpid()));
    fs::create_directories(dir);
    if (!makeClip(dir)) {
        krel::bench::report("trim_no_ffmpeg", 1, "error");
        return;
    }
    krel::bench::report("trim_source_mb", static_cast<double>(fs::file_size(dir / kClip)) / 1e6, "MB");
    // Each run starts from a cached source: the first read is not timed.
    std::system(("cat '" + (dir / kClip).string() + "' >/dev/null").c_str());

    int failures = 0;
    double trimmedMb = 0;
    krel::bench::report("trim_ms", krel::bench::medianMs(kRuns, [&] {
                            const krel::TrimOutcome r = krel::trimClip(dir, kClip, 20'000, 40'000);
                            if (!r.error.empty()) ++failures;
                            std::error_code ec;
                            trimmedMb = static_cast<double>(fs::file_size(dir / r.name, ec)) / 1e6;
                            fs::remove(dir / r.name, ec);
                        }),
                        "ms");
    krel::bench::report("trim_mb", trimmedMb, "MB");
    if (failures) krel::bench::report("trim_failures", failures, "runs");

    // The same range by stream copy, then fsync of the file and its folder.
    const fs::path out = dir / "ffmpeg.mp4";
    const std::string ffmpeg = "ffmpeg -loglevel error -y -ss 20 -i '" + (dir / kClip).string() +
                               "' -t 20 -c copy '" + out.string() + "' && sync '" + out.string() + "' '" +
                               dir.string() + "'";
    krel::bench::report("trim_ffmpeg_copy_ms", krel::bench::medianMs(kRuns, [&] {
                            if (std::system(ffmpeg.c_str()) != 0) ++failures;
                        }),
                        "ms");
    if (failures) krel::bench::report("trim_failures", failures, "runs");
    std::error_code ec;
    fs::remove_all(dir, ec);
}
