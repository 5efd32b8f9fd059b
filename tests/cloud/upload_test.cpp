// The chunked upload against the local service, with injected faults. The
// retry waits go to a recording sleep through the test hook; the sequence of
// attempts and the withdrawal are read from the service's own request log.
#include "cloud/api_replies.h"
#include "cloud/test_hooks.h"
#include "cloud/upload.h"
#include "signed_in.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace krel {
namespace {

using nlohmann::json;

// kC is kMinChunkSize as a signed 64-bit value. It can then be multiplied, compared with the int64
// sizes in the service state, and sent as a JSON number to the test config.
constexpr int64_t kC = static_cast<int64_t>(kMinChunkSize); // the smallest chunk size the service may name

// The sample clip cut or padded to exactly `size` bytes (it still starts
// with its "ftyp" box).
std::vector<uint8_t> clipOfSize(size_t size) {
    std::vector<uint8_t> bytes = test::sampleMp4();
    bytes.resize(size, 0x5A);
    return bytes;
}

// Req is one row of the service's request log, cut down to the fields the tests compare. For a
// PUT, size is the body length in bytes, so a 1000-byte single-chunk upload logs 1000.
struct Req {
    std::string method, path;
    int status;
    int64_t size;
};

// The fixture is signed in against the local service. SetUp routes every network sleep into
// waits_, so retry back-offs cost no time and their lengths can be asserted. TearDown passes an
// empty function to give the sleep hook back.
class Upload : public test::SignedIn {
protected:
    explicit Upload(const test::ServiceOptions& o = {}) : SignedIn(o) {}
    void SetUp() override {
        SignedIn::SetUp();
        // The hook can run on several upload threads at once, as in ConcurrentUploadsShareNothing,
        // so every access to waits_ goes through waitsLock_.
        setNetworkSleepForTesting([this](std::chrono::milliseconds ms) {
            std::lock_guard lock(waitsLock_);
            waits_.push_back(ms.count());
        });
    }
    void TearDown() override { setNetworkSleepForTesting({}); }
    // waits returns a copy taken under the lock, so callers compare a stable snapshot rather than
    // a vector another thread may still append to.
    std::vector<int64_t> waits() {
        std::lock_guard lock(waitsLock_);
        return waits_;
    }

    // file writes a fresh file into the temporary folder. Calling it again with the same name
    // overwrites the earlier file, which is harmless once its upload has returned.
    std::filesystem::path file(size_t size, const std::string& name = "clip") {
        auto p = dir_ / (name + ".mp4");
        test::writeFile(p, clipOfSize(size));
        return p;
    }
    // log reads the whole request log each time, so indexes count from the first request of the
    // test. A second upload's rows follow the first's: 4 rows plus 5 more gives 9.
    std::vector<Req> log() {
        std::vector<Req> out;
        for (const auto& r : apiRequests())
            out.push_back({r["method"], r["path"], r["status"], r["size"]});
        return out;
    }
    // The clip list comes from the service's own state, not from a client call. An empty list
    // therefore proves that withdrawn, incomplete clips are really gone.
    json clips() { return svc_.state()["clips"]; }

    test::TempDir dir_;
    std::mutex waitsLock_;
    std::vector<int64_t> waits_;
};

TEST_F(Upload, SizeLimitAndSingleChunk) {
    // A 999-byte file is refused locally with status 0, meaning no HTTP answer. The 1000-byte file
    // below is accepted.
    ApiResult r = uploadClip(file(999), "", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "Clip-Datei nicht lesbar");
    EXPECT_EQ(uploadClip(dir_ / "missing.mp4", "", {}).error, "Clip-Datei nicht lesbar");
    // A directory is refused with the same message as an unreadable or missing file.
    EXPECT_EQ(uploadClip(dir_.path(), "", {}).error, "Clip-Datei nicht lesbar");
    // A link in the clip folder is never followed, whatever it points to.
    std::filesystem::create_symlink(file(5000, "Ziel"), dir_ / "Verweis.mp4");
    EXPECT_EQ(uploadClip(dir_ / "Verweis.mp4", "", {}).error, "Clip-Datei nicht lesbar");
    // Opening a FIFO for reading blocks until a writer appears. This case therefore also shows the
    // pipe is refused without the upload hanging.
    ASSERT_EQ(::mkfifo((dir_ / "Rohr.mp4").c_str(), 0600), 0);
    EXPECT_EQ(uploadClip(dir_ / "Rohr.mp4", "", {}).error, "Clip-Datei nicht lesbar");
    // None of the refused paths reached the service: not even an announcement was logged.
    EXPECT_TRUE(log().empty());

    std::vector<double> progress;
    r = uploadClip(file(1000), "Spiel", [&](double f) { progress.push_back(f); });
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, 200);
    // A file smaller than one chunk reports progress only once, at 1.0.
    EXPECT_EQ(progress, std::vector<double>{1.0});
    const auto l = log();
    // The three rows are the announcement POST, one PUT carrying all 1000 bytes, and the
    // completion call.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].method, "POST");
    EXPECT_EQ(l[0].path, "/api/play/v1/clips");
    EXPECT_EQ(l[1].method, "PUT");
    EXPECT_EQ(l[1].size, 1000);
    EXPECT_TRUE(l[2].path.ends_with("/complete"));
    const auto c = clips();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["complete"], true);
    EXPECT_EQ(c[0]["size"], 1000);
    EXPECT_EQ(c[0]["name"], "clip");
    EXPECT_EQ(c[0]["game"], "Spiel");
}

// The announcement carries the width, height and duration probed from the file. The duration is
// only checked to within 100 ms either side of 2000, since probing need not be exact.
TEST_F(Upload, AnnouncesProbedMetadata) {
    const auto p = dir_ / "Sieg.mp4";
    test::writeFile(p, test::sampleMp4());
    ASSERT_TRUE(uploadClip(p, "", {}).error.empty());
    const auto c = clips();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["width"], 320);
    EXPECT_EQ(c[0]["height"], 240);
    EXPECT_GE(c[0]["durationMs"].get<int>(), 1900);
    EXPECT_LE(c[0]["durationMs"].get<int>(), 2100);
}

class UploadDefaultChunks : public Upload {
protected:
    // This passes --chunk-size 0 to the service. The test below shows the client then sends
    // kDefaultChunkSize chunks of 4194304 bytes.
    UploadDefaultChunks() : Upload({.extraArgs = {"--chunk-size", "0"}, .tls = false, .tlsCert = {}, .tlsKey = {}}) {}
};

TEST_F(UploadDefaultChunks, WithoutChunkSizeFourMiBChunksAreSent) {
    std::vector<double> progress;
    std::vector<size_t> requestsAtProgress;
    // Exactly two default chunks, so progress is 0.5 after the first and 1.0 after the second.
    ApiResult r = uploadClip(file(2 * kDefaultChunkSize), "", [&](double f) {
        progress.push_back(f);
        // Recording the request count at each callback places the progress reports in time
        // relative to the requests.
        requestsAtProgress.push_back(apiRequests().size());
    });
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
    // 1.0 arrives after the last chunk and before the completion call.
    EXPECT_EQ(requestsAtProgress.back(), 3u);
    auto l = log();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_TRUE(l[1].path.ends_with("/chunks/0"));
    EXPECT_EQ(l[1].size, 4194304);
    EXPECT_TRUE(l[2].path.ends_with("/chunks/1"));
    EXPECT_EQ(l[2].size, 4194304);

    progress.clear();
    // One byte more forces a third chunk of 1 byte. The first upload's 4 rows plus announce, three
    // chunks and completion give 9, and l[7] is the third chunk of the second upload.
    r = uploadClip(file(2 * kDefaultChunkSize + 1, "plus1"), "", [&](double f) { progress.push_back(f); });
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress.back(), 1.0);
    l = log();
    ASSERT_EQ(l.size(), 9u);
    EXPECT_TRUE(l[7].path.ends_with("/chunks/2"));
    EXPECT_EQ(l[7].size, 1);
    EXPECT_EQ(clips().size(), 2u);
}

TEST_F(Upload, TransientChunkFailuresAreRetried) {
    // The faults apply only to PUTs whose path ends in /chunks/0. The first two answer 500, and
    // the third attempt reaches the real handler.
    svc_.addFaults("PUT", "/chunks/0$", {500, 500});
    std::vector<double> progress;
    const ApiResult r = uploadClip(file(5000), "", [&](double f) { progress.push_back(f); });
    ASSERT_TRUE(r.error.empty()) << r.error;
    const auto l = log();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[1].status, 500);
    EXPECT_EQ(l[2].status, 500);
    EXPECT_EQ(l[3].status, 200);
    EXPECT_EQ(l[1].path, l[3].path);
    EXPECT_EQ(l[3].size, 5000); // the same bytes again
    EXPECT_EQ(progress, std::vector<double>{1.0});
    // One wait precedes each retry, doubling from 800 ms. There were two retries here, so two
    // waits.
    EXPECT_EQ(waits(), (std::vector<int64_t>{800, 1600}));
}

TEST_F(Upload, ThirdFailureWithdrawsTheClip) {
    // Three faulty answers use up every attempt. The returned status and text come from the last
    // one, 503.
    svc_.addFaults("PUT", "/chunks/0$", {500, 500, 503});
    std::vector<double> progress;
    const ApiResult r = uploadClip(file(5000), "", [&](double f) { progress.push_back(f); });
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error, "Cloud-Fehler (503, injected)");
    const auto l = log();
    ASSERT_EQ(l.size(), 5u);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(l[i].method, "PUT");
    // After the last failed attempt the clip is withdrawn with a DELETE.
    EXPECT_EQ(l[4].method, "DELETE");
    EXPECT_EQ(l[4].status, 200);
    EXPECT_TRUE(clips().empty()); // nothing incomplete remains
    // A chunk that never succeeded reports no progress.
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(waits(), (std::vector<int64_t>{800, 1600})); // none after the last attempt
}

TEST_F(Upload, ClientErrorsEndAtOnce) {
    // With chunk size kC, a file of kC*5/2 bytes needs three chunks (0, 1, 2). The 403 on chunk 1
    // therefore stops the upload with one chunk still unsent.
    svc_.post("/_test/config", {{"chunkSize", kC}});
    svc_.addFaults("PUT", "/chunks/1$", {403});
    ApiResult r = uploadClip(file(kC * 5 / 2), "", {});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.error, "Cloud-Fehler (403, injected)");
    auto l = log();
    // A 4xx answer is not retried: chunk 1 appears once before the withdrawal.
    ASSERT_EQ(l.size(), 4u); // announce, chunk 0, chunk 1 once, withdrawal
    EXPECT_EQ(l[3].method, "DELETE");

    // A 429 and a 413 carrying the clip_too_large body also end at once, each with its own
    // message. The empty clip list shows both were withdrawn.
    svc_.addFaults("PUT", "/chunks/0$", {429});
    EXPECT_EQ(uploadClip(file(kC * 5 / 2), "", {}).error, "Zu viele Uploads – bitte später erneut versuchen");
    svc_.addFaults("PUT", "/chunks/0$", {{{"status", 413}, {"body", {{"error", "clip_too_large"}}}}});
    EXPECT_EQ(uploadClip(file(kC * 5 / 2), "", {}).error, "Der Clip ist zu groß für die Cloud (höchstens 1 GB)");
    EXPECT_TRUE(clips().empty());
    // None of the three client errors led to a retry wait.
    EXPECT_TRUE(waits().empty());
}

TEST_F(Upload, LostConnectionCountsAsTransient) {
    // A "drop" fault ends the connection without an answer. It is retried with the same 800/1600
    // ms waits, and the result has status 0 because no HTTP status arrived.
    svc_.addFaults("PUT", "/chunks/0$", {"drop", "drop", "drop"});
    const ApiResult r = uploadClip(file(3000), "", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "Keine Verbindung zu 127.0.0.1");
    EXPECT_EQ(waits(), (std::vector<int64_t>{800, 1600}));
    const auto l = log();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[4].method, "DELETE");
    EXPECT_TRUE(clips().empty());
}

TEST_F(Upload, AnnouncementRefusedOrUnreadable) {
    // A quota of 4000 bytes is below the 5000-byte file, so the announcement is refused. The quota
    // is then raised to 5000000000 so that later refusals come from the 1 GB limit, not from the
    // quota.
    svc_.post("/_test/config", {{"quota", 4000}});
    ApiResult r = uploadClip(file(5000), "", {});
    EXPECT_EQ(r.error, "Dein Cloud-Speicher ist voll – lösche zuerst ältere Clips");
    svc_.post("/_test/config", {{"quota", 5000000000LL}});

    // A sparse file above 1 GB is refused at the announcement.
    const auto big = dir_ / "gross.mp4";
    { std::ofstream(big, std::ios::binary).put('x'); }
    // resize_file extends the file without writing data, so a 1.1e9-byte clip costs almost nothing
    // on disk. The log holds 2 rows: the refused announcement above and this one, with no chunks
    // or withdrawal.
    std::filesystem::resize_file(big, 1100000000);
    r = uploadClip(big, "", {});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.error, "Der Clip ist zu groß für die Cloud (höchstens 1 GB)");
    EXPECT_EQ(log().size(), 2u);

    // Each of these replies lacks a usable string id: one is not JSON, one has a numeric id, and
    // one has no id. So nothing can be withdrawn, and the log grows by exactly three POSTs.
    svc_.addFaults("POST", "^/api/play/v1/clips$",
                   {{{"status", 201}, {"raw", "<html>"}},
                    {{"status", 201}, {"body", {{"id", 5}}}},
                    {{"status", 201}, {"body", {{"chunkSize", 1000}}}}});
    for (int i = 0; i < 3; ++i) {
        r = uploadClip(file(5000), "", {});
        EXPECT_EQ(r.error, "Antwort der Cloud unlesbar") << i;
    }
    EXPECT_EQ(log().size(), 5u); // no id known: nothing sent after the announcements

    // An id with an unusable chunk size (none, or outside 64 KiB to 64 MiB)
    // is withdrawn; an id that could name another endpoint is never used.
    svc_.addFaults("POST", "^/api/play/v1/clips$",
                   {{{"status", 201}, {"body", {{"id", "x1"}, {"chunkSize", 0}}}},
                    {{"status", 201}, {"body", {{"id", "x2"}, {"chunkSize", "4 MiB"}}}},
                    {{"status", 201}, {"body", {{"id", "x3"}, {"chunkSize", -5}}}},
                    {{"status", 201}, {"body", {{"id", "x4"}, {"chunkSize", kC - 1}}}},
                    {{"status", 201}, {"body", {{"id", "x5"}, {"chunkSize", kMaxChunkSize + 1}}}},
                    {{"status", 201}, {"body", {{"id", "../../browse/v1/logout?"}}}}});
    // x1 to x5 each give a POST followed by a DELETE at the next index (5/6 up to 13/14). The
    // path-like id gets only its POST at 15, so 5 + 10 + 1 = 16 rows.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(uploadClip(file(5000), "", {}).error, "Antwort der Cloud unlesbar");
    const auto l = log();
    ASSERT_EQ(l.size(), 16u);
    EXPECT_EQ(l[6].method, "DELETE");
    EXPECT_EQ(l[6].path, "/api/play/v1/clips/x1");
    EXPECT_EQ(l[8].path, "/api/play/v1/clips/x2");
    EXPECT_EQ(l[10].path, "/api/play/v1/clips/x3");
    EXPECT_EQ(l[12].path, "/api/play/v1/clips/x4");
    EXPECT_EQ(l[14].path, "/api/play/v1/clips/x5");
    EXPECT_EQ(l[15].method, "POST");
}

TEST_F(Upload, NonMp4RefusedAtCompletionAndWithdrawn) {
    const auto p = dir_ / "text.mp4";
    // 3000 'a' bytes carry no MP4 header. The upload is refused, and the last request is the
    // withdrawal.
    test::writeFile(p, std::vector<uint8_t>(3000, 'a'));
    const ApiResult r = uploadClip(p, "", {});
    EXPECT_EQ(r.error, "Nur MP4-Videos können hochgeladen werden");
    const auto l = log();
    EXPECT_EQ(l.back().method, "DELETE");
    EXPECT_TRUE(clips().empty());
}

TEST_F(Upload, FileShrinkingDuringUpload) {
    svc_.post("/_test/config", {{"chunkSize", kC}});
    const auto p = file(5 * kC);
    // Progress after chunk 0 shrinks the file to 1.5 kC. Chunk 1 needs a full kC from offset kC
    // but finds only kC/2, so reading fails locally with status 0. The clip is then withdrawn.
    const ApiResult r = uploadClip(p, "", [&](double) { std::filesystem::resize_file(p, kC + kC / 2); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "Clip-Datei konnte nicht gelesen werden");
    const auto l = log();
    ASSERT_EQ(l.size(), 3u); // announce, chunk 0, withdrawal
    EXPECT_EQ(l[2].method, "DELETE");
    EXPECT_TRUE(clips().empty());
}

TEST_F(Upload, ConcurrentUploadsShareNothing) {
    svc_.post("/_test/config", {{"chunkSize", kC}});
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 3; ++i)
        files.push_back(file((4 + static_cast<size_t>(i)) * kC, "c" + std::to_string(i)));
    std::vector<ApiResult> results(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(
            [&, i] { results[static_cast<size_t>(i)] = uploadClip(files[static_cast<size_t>(i)], "", {}); });
    // The list call runs on the main thread while the three uploads are in flight.
    const ApiResult list = listCloudClips();
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(list.error.empty());
    for (const auto& r : results)
        EXPECT_TRUE(r.error.empty()) << r.error;
    const auto c = clips();
    ASSERT_EQ(c.size(), 3u);
    std::set<int64_t> sizes;
    for (const auto& clip : c) {
        EXPECT_EQ(clip["complete"], true);
        sizes.insert(clip["size"].get<int64_t>());
    }
    // Each clip is complete and the sizes are exactly the three file sizes. No upload's chunks
    // landed in another's clip.
    EXPECT_EQ(sizes, (std::set<int64_t>{4 * kC, 5 * kC, 6 * kC}));
}

TEST_F(Upload, CommandReportsPercentNoticeAndLog) {
    svc_.post("/_test/config", {{"chunkSize", kC}});
    std::vector<int> percents;
    std::vector<std::pair<std::string, bool>> notices;
    ApiResult result;
    // UploadEvents takes three callbacks in this order: progress as file name and whole percent, a
    // notice text with a success flag, and the final result.
    UploadEvents ev{[&](const std::string& f, int pct) {
                        EXPECT_EQ(f, "clip.mp4");
                        percents.push_back(pct);
                    },
                    [&](const std::string& t, bool ok) { notices.emplace_back(t, ok); },
                    [&](const ApiResult& r) { result = r; }};
    runUploadCommand(file(3 * kC), "Spiel", "clip.mp4", ev);
    // Three chunks give 1/3, 2/3 and 1. Percents are truncated, not rounded, so 2/3 reports 66
    // rather than 67.
    EXPECT_EQ(percents, (std::vector<int>{33, 66, 100}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], std::make_pair(std::string("In die Cloud hochgeladen"), true));
    EXPECT_TRUE(result.error.empty());

    signOut();
    // After signOut the command fails with the sign-in message, and the log records the 401.
    runUploadCommand(file(3 * kC), "Spiel", "clip.mp4", ev);
    EXPECT_EQ(notices.back(), std::make_pair(std::string("Cloud-Upload fehlgeschlagen"), false));
    EXPECT_EQ(result.error, "Bitte zuerst unter Konto mit deinem KREL-Konto anmelden");
    const std::string text = test::readLog();
    EXPECT_NE(text.find("Cloud: Upload beginnt"), std::string::npos);
    EXPECT_NE(text.find("Cloud: Upload fertig"), std::string::npos);
    EXPECT_NE(text.find("Cloud: Upload fehlgeschlagen (401)"), std::string::npos);
    // The log written during these uploads must never contain the password.
    EXPECT_EQ(text.find(kPassword), std::string::npos);
}

} // namespace
} // namespace krel
