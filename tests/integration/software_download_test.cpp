// Installer downloads against a local HTTPS server on a testbed CA: what ends as a file in the
// download folder, what leaves nothing, names the server suggests, and pause and resume.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "pages/SoftwareDownload.h"
#include "tests/support/StoreHttpsServer.h"
#include "tests/support/TempDir.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;
using test::StoreHttpsServer;

// The totals stay 0 when a download ends without any progress report.
struct DownloadOutcome {
    DownloadResult result;
    std::uint64_t lastReceived = 0;
    std::uint64_t lastTotal = 0;
};

// Runs one download to its end; `whileRunning` gets the download after its first progress report.
DownloadOutcome runDownload(const DownloadRequest& request,
                            const std::function<void(SoftwareDownload&)>& whileRunning = {}) {
    DownloadOutcome outcome;
    // These are declared ahead of the download because its callbacks capture them by reference:
    // the download is destroyed first, so no callback can touch a dead local.
    std::promise<void> ended, firstProgress;
    std::atomic<bool> reported{false};
    std::mutex m;
    SoftwareDownload d(
        request,
        [&](std::uint64_t received, std::uint64_t total) {
            std::lock_guard lock(m);
            outcome.lastReceived = received;
            outcome.lastTotal = total;
            // A promise may be set only once and a second set_value would throw, so the exchange
            // lets just the first report through.
            if (!reported.exchange(true)) firstProgress.set_value();
        },
        [&](const DownloadResult& r) {
            outcome.result = r;
            ended.set_value();
        });
    d.start();
    // If no progress comes within 30 seconds the hook is skipped, and the wait for the end goes on
    // regardless.
    if (whileRunning) {
        auto f = firstProgress.get_future();
        if (f.wait_for(std::chrono::seconds(30)) == std::future_status::ready) whileRunning(d);
    }
    // This wait has no time limit, so every path through the download must reach the end callback.
    // It also makes the result visible here, since the callback stores it before setting the
    // promise.
    ended.get_future().wait();
    std::lock_guard lock(m);
    return outcome;
}

// A file that cannot be opened reads as an empty string, so a missing download shows up as a
// content mismatch.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lists whatever lies in the folder, partial files included. The order is unspecified, so callers
// compare at most one entry or just the count.
std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
}

TEST(SoftwareDownload, CompleteAnswersBecomeTheFileWithItsName) {
    StoreHttpsServer server;
    struct Case {
        const char* path;
        std::size_t size;
        const char* name;
    };
    const Case cases[] = {
        {"/files/app.deb", 100000, "app.deb"},
        {"/slow/slow.deb", 60000, "slow.deb"},
        {"/chunked/chunked.deb", 70000, "chunked.deb"},
        {"/redirect/moved.deb", 30000, "moved.deb"},
        {"/suggest?name=%E5%AE%89%E8%A3%85.deb", 1000, "安装.deb"},
    };
    for (const auto& c : cases) {
        test::TempDir folder;
        // The size joins the query with whichever separator fits: "/files/app.deb" becomes
        // "/files/app.deb?size=100000", while "/suggest?name=..." already has a query and gets
        // "&size=1000".
        const auto out = runDownload(
            {server.url(std::string(c.path) +
                        (std::string(c.path).find('?') == std::string::npos ? "?size=" : "&size=") +
                        std::to_string(c.size)),
             folder.path(), "", server.caFile()});
        ASSERT_TRUE(out.result.ok) << c.path << ": " << out.result.error;
        EXPECT_EQ(out.result.file, folder / c.name) << c.path;
        EXPECT_EQ(read(out.result.file), StoreHttpsServer::body(c.size)) << c.path;
        EXPECT_EQ(out.lastReceived, c.size) << c.path;
        // Exactly one entry means no temporary or partial file stayed beside the finished one.
        EXPECT_EQ(entries(folder.path()), std::vector<fs::path>{folder / c.name}) << c.path;
    }
}

TEST(SoftwareDownload, FailuresLeaveNoFile) {
    StoreHttpsServer server;
    struct Case {
        const char* what;
        // Owns its text, because server.url() yields a string built for the row and a bare pointer
        // into it would dangle.
        std::string address;
        std::string sha256;
        bool trustTestCa;
    };
    const Case cases[] = {
        {"404 page", server.url("/missing/app.deb"), "", true},
        {"cut transfer", server.url("/cut/app.deb"), "", true},
        {"checksum mismatch", server.url("/files/app.deb?size=10"), std::string(64, '0'), true},
        {"untrusted certificate", server.url("/files/app.deb"), "", false},
        {"plain http", "http://localhost:1/files/app.deb", "", true},
        {"no address", "not an address", "", true},
    };
    for (const auto& c : cases) {
        // A fresh folder for each row keeps one row's leftovers from being blamed on the next.
        test::TempDir folder;
        const auto out =
            runDownload({c.address, folder.path(), c.sha256, c.trustTestCa ? server.caFile() : ""});
        EXPECT_FALSE(out.result.ok) << c.what;
        EXPECT_TRUE(entries(folder.path()).empty()) << c.what;
    }
}

TEST(SoftwareDownload, MatchingChecksumKeepsTheFile) {
    StoreHttpsServer server;
    test::TempDir folder;
    // sha256 of the 10-byte body, upper case as a catalogue may give it.
    std::string hex;
    {
        // Computed with openssl as a real peer would have published it.
        std::ofstream(folder / "expected") << StoreHttpsServer::body(10);
        // The temporary stream above closes at the end of its statement, so the body is fully on
        // disk before openssl reads it. With -r the digest comes first on the line, ahead of the
        // file name.
        FILE* p = ::popen(("openssl dgst -sha256 -r " + (folder / "expected").string()).c_str(), "r");
        char buf[128] = {};
        ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
        ::pclose(p);
        // A SHA-256 digest is 32 bytes, hence 64 hex digits.
        hex = std::string(buf, 64);
        fs::remove(folder / "expected");
    }
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char first.
    for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto out = runDownload({server.url("/files/ten.bin?size=10"), folder.path(), hex, server.caFile()});
    ASSERT_TRUE(out.result.ok) << out.result.error;
    EXPECT_EQ(read(folder / "ten.bin"), StoreHttpsServer::body(10));
}

TEST(SoftwareDownload, SuggestedNamesStayInTheFolderAndReplaceNothing) {
    StoreHttpsServer server;
    test::TempDir outside;
    struct Case {
        const char* suggested;  // URL-encoded
        const char* name;
    };
    // The server decodes the name before suggesting it: "..%2F..%2Fevil.deb" is "../../evil.deb",
    // of which only the last component remains. In the third row the quotes are dropped while the
    // semicolon and the space stay.
    const Case cases[] = {
        {"..%2F..%2Fevil.deb", "evil.deb"},
        {"%2Fetc%2Fpasswd", "passwd"},
        {"a'%3Btouch%20x'.deb", "a;touch x.deb"},
        {"..", "download"},  // nothing usable is left of it
    };
    for (const auto& c : cases) {
        test::TempDir folder;
        const auto out = runDownload({server.url(std::string("/suggest?size=100&name=") + c.suggested),
                                      folder.path(), "", server.caFile()});
        ASSERT_TRUE(out.result.ok) << c.suggested << ": " << out.result.error;
        EXPECT_EQ(out.result.file, folder / c.name) << c.suggested;
        EXPECT_EQ(entries(folder.path()).size(), 1u) << c.suggested;
    }
    // A file and a symbolic link under the name stay as they are.
    test::TempDir folder;
    // Both app.deb and "app (2).deb" are taken, so numbering has to go on to "app (3).deb".
    std::ofstream(folder / "app.deb") << "mine";
    std::ofstream(outside / "target") << "outside";
    fs::create_symlink(outside / "target", folder / "app (2).deb");
    const auto out = runDownload({server.url("/files/app.deb?size=100"), folder.path(), "", server.caFile()});
    ASSERT_TRUE(out.result.ok) << out.result.error;
    EXPECT_EQ(out.result.file, folder / "app (3).deb");
    EXPECT_EQ(read(folder / "app.deb"), "mine");
    // Unchanged content here shows that the download did not write through the link.
    EXPECT_EQ(read(outside / "target"), "outside");
}

TEST(SoftwareDownload, PauseAndResumeGiveTheSameBytes) {
    StoreHttpsServer server;
    test::TempDir folder;
    const auto out =
        runDownload({server.url("/slow/big.deb?size=120000"), folder.path(), "", server.caFile()},
                    [](SoftwareDownload& d) {
                        d.pause();
                        // Gives a download that ignored the pause time to move on before
                        // finished() is checked.
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        EXPECT_FALSE(d.finished());
                        d.resume();
                    });
    ASSERT_TRUE(out.result.ok) << out.result.error;
    EXPECT_EQ(read(folder / "big.deb"), StoreHttpsServer::body(120000));
    // The count after resuming covers the whole body, 120000 bytes, not just the part fetched
    // since the pause.
    EXPECT_EQ(out.lastReceived, 120000u);
    EXPECT_EQ(out.lastTotal, 120000u);
}

TEST(SoftwareDownload, EndingWhileRunningLeavesNoFile) {
    StoreHttpsServer server;
    test::TempDir folder;
    std::promise<void> first;
    std::atomic<bool> once{false};
    // Lives outside the inner block because the end callback may still write to it while the
    // download is being destroyed.
    DownloadResult ended;
    {
        SoftwareDownload d(
            {server.url("/slow/big.deb?size=400000"), folder.path(), "", server.caFile()},
            [&](std::uint64_t, std::uint64_t) {
                if (!once.exchange(true)) first.set_value();
            },
            [&](const DownloadResult& r) { ended = r; });
        d.start();
        first.get_future().wait();
        // The block ends with the download paused and unfinished, so its destructor has to end it
        // without a resume.
        d.pause();
    }
    EXPECT_FALSE(ended.ok);
    // Checked only after the destructor has returned, when any partial file must be gone.
    EXPECT_TRUE(entries(folder.path()).empty());
}

}  // namespace
}  // namespace zelqa
