/*
 * Checks a key-value store that keeps its values as JSON in one file, and a size-bounded reader of
 * regular files. The store tests work in a scratch folder: they write through one object, open
 * another on the same path, and compare its answers with the bytes, modes and names found on disk,
 * so a value held only in memory cannot pass. Damaged or unsuitable files are put in place before
 * the store is opened, because loading is what sets them aside. Failed writes are provoked
 * afterwards, and both file and memory must then still hold the old state.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "tests/support/TempDir.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Gives the raw bytes without parsing them. A file that cannot be opened gives an empty string, so
// comparing it with expected text fails instead of throwing.
std::string defaultsFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeDefaultsFile(const fs::path& p, const std::string& bytes) {
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the caller goes on. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << bytes;
}

unsigned defaultsMode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600
    // becomes 0600.
    return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to make comparison
    // with a fixed list possible.
    std::sort(names.begin(), names.end());
    return names;
}

// An array with a single object, given the shape of real content: text outside ASCII, a number
// kept as text, and an empty string, all of which must come back unchanged.
const nlohmann::json kGatewayList = nlohmann::json::array({
    {{"title", "总部"},
     {"host", "gw.example.test"},
     {"port", "55840"},
     {"account", "zhang"},
     {"spareHost", ""}},
});

TEST(UserDefaults, ValuesSurviveReloadInAPrivateFileAndFolder) {
    TempDir tmp;
    // Neither of the two folders exists yet, so the first write has to create both.
    const auto file = tmp / "config" / "zelqa" / "defaults.json";
    {
        UserDefaults d(file);
        EXPECT_FALSE(d.hasKey("gatewayList"));
        EXPECT_TRUE(d.object("gatewayList").is_null());
        ASSERT_TRUE(d.set("gatewayList", kGatewayList));
        ASSERT_TRUE(d.set("currentIndex", 0));
        ASSERT_TRUE(d.set("isShowToast", false));
        ASSERT_TRUE(d.set("expireTime", "2026-12-31 23:59:59"));
        ASSERT_TRUE(d.set("currentIndex", 2));  // replaced, not duplicated
    }
    // A fresh object on the same path has only the file to go by, so the checks below show what
    // was really stored.
    UserDefaults again(file);
    EXPECT_EQ(again.object("gatewayList"), kGatewayList);
    EXPECT_EQ(again.integerForKey("currentIndex"), 2);
    EXPECT_TRUE(again.hasKey("isShowToast"));
    // The fallback is the opposite of the stored value; a lost key would answer true here.
    EXPECT_FALSE(again.boolForKey("isShowToast", true));
    EXPECT_EQ(again.stringForKey("expireTime"), "2026-12-31 23:59:59");

    ASSERT_TRUE(again.remove("expireTime"));
    ASSERT_TRUE(again.set("isShowToast", nullptr));  // null removes
    // Removing a key that is not there counts as success, since the wanted state already holds.
    ASSERT_TRUE(again.remove("neverThere"));
    UserDefaults third(file);
    EXPECT_FALSE(third.hasKey("expireTime"));
    EXPECT_FALSE(third.hasKey("isShowToast"));
    EXPECT_TRUE(third.hasKey("gatewayList"));

    EXPECT_EQ(defaultsMode(file), 0600u);
    EXPECT_EQ(defaultsMode(file.parent_path()), 0700u);
    EXPECT_EQ(defaultsMode(file.parent_path().parent_path()), 0700u);  // missing parents too
    // Only the file itself: no temporary file is left behind by any of the writes.
    EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"defaults.json"});
}

// Remembered passwords live in this file: a folder or file that something else left open to
// others is closed as soon as the domain is opened, and stays closed after writes; the folders
// above it are not ours and keep their modes.
TEST(UserDefaults, AnOpenFileOrFolderIsMadePrivate) {
    TempDir tmp;
    const auto parent = tmp / "config";
    const auto folder = parent / "zelqa";
    const auto file = folder / "defaults.json";
    fs::create_directories(folder);
    writeDefaultsFile(file, R"({"gatewayList": []})");
    // The modes are set explicitly because those of newly created entries depend on the umask of
    // whoever runs the test.
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    UserDefaults d(file);
    EXPECT_EQ(defaultsMode(folder), 0700u);
    EXPECT_EQ(defaultsMode(file), 0600u);
    EXPECT_EQ(d.object("gatewayList"), nlohmann::json::array());

    // Opens the folder up again while the store is in use: the next write, and not only the
    // opening, must bring it back to 0700.
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    ASSERT_TRUE(d.set("currentIndex", 1));
    EXPECT_EQ(defaultsMode(folder), 0700u);
    EXPECT_EQ(defaultsMode(file), 0600u);
    EXPECT_EQ(defaultsMode(parent), 0755u);
}

TEST(UserDefaults, TypedReadersGiveTheFallbackForAbsentOrMistypedValues) {
    TempDir tmp;
    UserDefaults d(tmp / "defaults.json");
    // One value for each JSON kind and for the numeric edges. The unsigned number is 2^64 - 1,
    // above the largest long long, and 1e300 is far beyond either.
    const nlohmann::json stored = {
        {"bool", true},        {"int", 42},
        {"negative", -7},      {"text", "是"},
        {"wholeDouble", 3.0},  {"halfDouble", 3.5},
        {"hugeDouble", 1e300}, {"hugeUnsigned", 18446744073709551615ull},
        {"array", {1, 2}},     {"object", {{"a", 1}}},
        {"numericText", "12"}, {"boolText", "true"},
    };
    for (const auto& [k, v] : stored.items()) ASSERT_TRUE(d.set(k, v)) << k;

    struct BoolCase {
        const char* key;
        bool expected;
    };
    for (const auto& c : std::vector<BoolCase>{{"bool", true},
                                               {"int", false},
                                               {"text", false},
                                               {"boolText", false},
                                               {"missing", false},
                                               {"array", false}})
        EXPECT_EQ(d.boolForKey(c.key), c.expected) << c.key;
    // In the loop above, false is both the expected answer and the fallback, so it cannot show
    // which of the two was returned. Passing true here tells them apart.
    EXPECT_TRUE(d.boolForKey("int", true)) << "a number is not a bool: the fallback wins";

    struct IntCase {
        const char* key;
        long long expected;
    };
    // A double is accepted only when it is whole and fits: 3.0 gives 3, while 3.5 and 1e300 give
    // the fallback. No stored value equals -1, so that answer can only be the fallback.
    for (const auto& c : std::vector<IntCase>{{"int", 42},
                                              {"negative", -7},
                                              {"wholeDouble", 3},
                                              {"halfDouble", -1},
                                              {"hugeDouble", -1},
                                              {"hugeUnsigned", -1},
                                              {"bool", -1},
                                              {"text", -1},
                                              {"numericText", -1},
                                              {"object", -1},
                                              {"missing", -1}})
        EXPECT_EQ(d.integerForKey(c.key, -1), c.expected) << c.key;

    struct TextCase {
        const char* key;
        std::string expected;
    };
    // Only JSON strings are returned. The number 42 is not turned into the text "42", while "12"
    // stays the text it is.
    for (const auto& c : std::vector<TextCase>{{"text", "是"},
                                               {"numericText", "12"},
                                               {"int", "fb"},
                                               {"bool", "fb"},
                                               {"array", "fb"},
                                               {"missing", "fb"}})
        EXPECT_EQ(d.stringForKey(c.key, "fb"), c.expected) << c.key;
}

TEST(UserDefaults, ACorruptFileIsKeptAsideAndNeverLost) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The second case parses as JSON but is no object, so a successful parse alone must not be
    // accepted. The third passes its length of 4, because its leading zero byte would otherwise
    // end the string at once.
    for (const auto& c : std::vector<Case>{{"not JSON", "{\"gatewayList\": [ truncated"},
                                           {"not an object", "[1, 2, 3]"},
                                           {"binary", std::string("\0\xff\xfe{", 4)}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto file = tmp / "defaults.json";
        const auto aside = tmp / "defaults.json.corrupt";
        writeDefaultsFile(file, c.bytes);
        {
            UserDefaults d(file);
            EXPECT_FALSE(d.hasKey("gatewayList"));
            // Loading makes a copy and leaves the damaged original where it is; only the first
            // write replaces it.
            EXPECT_EQ(defaultsFile(file), c.bytes) << "reading must not touch the file";
            EXPECT_EQ(defaultsFile(aside), c.bytes);
            EXPECT_EQ(d.keptAsideAtLoad(), aside);
        }
        {
            UserDefaults d(file);  // a second start with the same bad file makes no second copy
            EXPECT_EQ(namesIn(tmp.path()),
                      (std::vector<std::string>{"defaults.json", "defaults.json.corrupt"}));
            // This write puts a good file in place of the damaged one. The checks after it show
            // that the copy outlives that.
            ASSERT_TRUE(d.set("currentIndex", 1));
        }
        EXPECT_EQ(defaultsFile(aside), c.bytes);
        EXPECT_EQ(UserDefaults(file).integerForKey("currentIndex"), 1);
        // The copy holds the same content as the settings file, so it has to be just as private,
        // whatever mode the damaged file had.
        EXPECT_EQ(defaultsMode(aside), 0600u);
    }
}

TEST(UserDefaults, ANewCorruptionDoesNotOverwriteAnEarlierCopy) {
    TempDir tmp;
    const auto file = tmp / "defaults.json";
    // The usual name for the copy is already taken by different content, so the new damage has to
    // go under another name.
    writeDefaultsFile(tmp / "defaults.json.corrupt", "first damage");
    writeDefaultsFile(file, "second damage");
    UserDefaults d(file);
    EXPECT_EQ(defaultsFile(tmp / "defaults.json.corrupt"), "first damage");
    int copiesOfSecond = 0;
    // Only the start of the new name is fixed here, not what follows it. The dot at the end of the
    // prefix keeps the earlier copy out of the count.
    for (const auto& name : namesIn(tmp.path()))
        if (name.rfind("defaults.json.corrupt.", 0) == 0 && defaultsFile(tmp / name) == "second damage")
            ++copiesOfSecond;
    EXPECT_EQ(copiesOfSecond, 1);
}

TEST(UserDefaults, WhatIsNoRegularFileIsMovedAsideUnreadAndSaidWhere) {
    // `make` puts something unsuitable at the settings path, and `kept` looks at the place it was
    // moved to and tells whether it is still the same thing.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::function<bool(const fs::path&)> kept;
    };
    const Case cases[] = {
        {"a folder",
         [](const fs::path& f) {
             fs::create_directory(f);
             writeDefaultsFile(f / "inside", "keep me");
         },
         [](const fs::path& at) { return defaultsFile(at / "inside") == "keep me"; }},
        // A FIFO nobody writes to would hold the start for ever if it were opened for reading.
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         [](const fs::path& at) { return fs::is_fifo(at); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto file = tmp / "defaults.json";
        c.make(file);
        UserDefaults d(file);
        EXPECT_FALSE(d.hasKey("x"));
        // The thing is moved and not copied, unlike a damaged regular file, so the path is free
        // again for the write below.
        ASSERT_EQ(d.keptAsideAtLoad(), tmp / "defaults.json.corrupt");
        EXPECT_TRUE(c.kept(tmp / "defaults.json.corrupt"));
        ASSERT_TRUE(d.set("x", 1));
        EXPECT_EQ(UserDefaults(file).integerForKey("x"), 1);
        // The write has left a regular file at the path, so the next load has nothing to set aside
        // and reports no place.
        EXPECT_FALSE(UserDefaults(file).keptAsideAtLoad());
    }
}

// Runs `write` with the process unable to write more than a few bytes to any file, which stops
// even a privileged test from writing (as a read-only folder would for an ordinary user).
bool withTinyFileSizeLimit(const std::function<bool()>& write) {
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Crossing the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error that the code under test can handle.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    // Only the soft limit is lowered. The hard limit stays, so an ordinary process is allowed to
    // raise the soft one again afterwards.
    tiny.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &tiny);
    const bool result = write();
    // The limit covers the whole process, so it is lifted before returning; a test report written
    // to a file would run into it too.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    return result;
}

TEST(UserDefaults, AFailedWriteReturnsFalseAndKeepsFileAndValue) {
    TempDir tmp;
    const auto file = tmp / "defaults.json";
    UserDefaults d(file);
    ASSERT_TRUE(d.set("gatewayList", kGatewayList));
    ASSERT_TRUE(d.set("currentIndex", 12345));  // keeps every rewrite above the limit
    const std::string before = defaultsFile(file);

    EXPECT_FALSE(withTinyFileSizeLimit([&] { return d.set("gatewayList", nlohmann::json::array()); }));
    EXPECT_FALSE(withTinyFileSizeLimit([&] { return d.set("newKey", "value"); }));
    // Even without the long list, {"currentIndex":12345} takes 22 bytes, over the limit of 16, so
    // a removal fails like the other writes.
    EXPECT_FALSE(withTinyFileSizeLimit([&] { return d.remove("gatewayList"); }));
    EXPECT_EQ(defaultsFile(file), before);
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"defaults.json"}) << "temporary file left behind";
    // Memory still matches the file.
    EXPECT_EQ(d.object("gatewayList"), kGatewayList);
    EXPECT_FALSE(d.hasKey("newKey"));

    // Text that is not UTF-8 cannot become JSON text: refused the same way.
    EXPECT_FALSE(d.set("bad", std::string("\xff\xfe")));
    EXPECT_FALSE(d.hasKey("bad"));
    EXPECT_EQ(defaultsFile(file), before);

    // Root is not bound by permission bits, so the read-only folder only stops the write for an
    // ordinary user.
    if (geteuid() != 0) {
        fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(d.set("newKey", "value"));
        // Gives the write permission back, without which nothing inside the folder could be
        // deleted later.
        fs::permissions(tmp.path(), fs::perms::owner_all);
        EXPECT_EQ(defaultsFile(file), before);
    }
}

TEST(UserDefaults, AFolderThatCannotBeCreatedMakesSetFail) {
    TempDir tmp;
    // A regular file stands where a folder is needed, so nothing can be created beneath it, not
    // even by root.
    writeDefaultsFile(tmp / "notAFolder", "x");
    UserDefaults d(tmp / "notAFolder" / "zelqa" / "defaults.json");
    EXPECT_FALSE(d.set("currentIndex", 1));
    // A value that could not be saved must not stay in memory either, or it would vanish at the
    // next start.
    EXPECT_FALSE(d.hasKey("currentIndex"));
}

TEST(UserDefaults, ConcurrentWritersLoseNoKey) {
    TempDir tmp;
    const auto file = tmp / "defaults.json";
    UserDefaults d(file);
    std::vector<std::thread> writers;
    // Each thread writes ten keys of its own, numbered t * 10 + i, with i as the value: thread 2
    // at i = 7 stores 7 under k27. The check below gets the expected value back as k % 10, and a
    // key overwritten by a stale save would read as -1.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) EXPECT_TRUE(d.set("k" + std::to_string(t * 10 + i), i));
        });
    for (auto& w : writers) w.join();
    UserDefaults reread(file);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(reread.integerForKey("k" + std::to_string(k), -1), k % 10) << k;
}

TEST(UserDefaults, StandardDomainLivesUnderTheConfigFolder) {
    TempDir tmp;
    // Set before standard() is called, because the path is derived from this variable.
    ScopedEnv config("XDG_CONFIG_HOME", tmp.path().c_str());
    EXPECT_EQ(UserDefaults::standard().file(), tmp / "zelqa" / "defaults.json");
}

// The shared reader of settings files: one open, of the file whose type it checked, bounded in size.
// How often `file` was opened while `read` ran, as the kernel reports it. Its closes are watched
// too: the kernel merges an event into an identical one still unread.
int opensDuring(const fs::path& file, const std::function<void()>& read) {
    // Non-blocking, so that the loop below ends once the queue is empty instead of waiting for
    // another event.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A watch that cannot be set up gives -1, which no count can equal. It has to be in place
    // before `read` runs, since earlier opens are not reported.
    if (watch < 0 || ::inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_CLOSE) < 0) return -1;
    read();
    int opens = 0;
    // The bytes are read in place as inotify_event, so the buffer needs the alignment of that
    // type.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            opens += (event->mask & IN_OPEN) ? 1 : 0;
            // Events vary in length: the fixed part is followed by `len` bytes of name, so the
            // next event starts after both.
            at += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    return opens;
}

TEST(RegularFileRead, ReadsTheCheckedFileOnceWithinItsBound) {
    TempDir dir{"zelqa-regular-read"};
    const fs::path file = dir / "settings.json";
    std::ofstream(file) << std::string(1000, 'x');
    std::error_code ec;
    std::string text;
    struct stat st {};
    // The file whose type was checked is the one read: a second open could meet another file put
    // there meanwhile (a FIFO that holds the reader for ever, a link elsewhere).
    EXPECT_EQ(opensDuring(file, [&] { text = readRegularFile(file, ec, 1000, &st); }), 1);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(text, std::string(1000, 'x'));
    // The attributes come back with the text, so a caller can judge size and owner without looking
    // the path up a second time.
    EXPECT_EQ(st.st_size, 1000);
    EXPECT_EQ(st.st_uid, ::geteuid());

    struct Case {
        const char* what;
        std::size_t bound;
        std::errc error;  // {}: read whole
    };
    // The bound is inclusive: 1000 bytes pass with a bound of 1000 and fail with 999. A file over
    // the bound gives no text at all, not a shortened one that could be taken for the whole.
    for (const Case& c :
         {Case{"at its bound", 1000, {}}, Case{"one byte over", 999, std::errc::file_too_large},
          Case{"far over", 10, std::errc::file_too_large}}) {
        SCOPED_TRACE(c.what);
        text = readRegularFile(file, ec, c.bound);
        // An empty errc has the value 0, the same as a cleared error code, so one comparison
        // serves both success and failure.
        EXPECT_EQ(ec.value(), static_cast<int>(c.error)) << ec.message();
        EXPECT_EQ(text.size(), c.error == std::errc{} ? 1000u : 0u);
    }

    // What is no regular file is refused at once, a FIFO nobody writes to included.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // /dev/zero never ends and the FIFO has no writer, so reading either could go on or wait
    // without end. The type has to be checked before any reading.
    for (const fs::path& other : {dir / "fifo", fs::path("/dev/zero"), dir.path()}) {
        SCOPED_TRACE(other.string());
        text = readRegularFile(other, ec);
        EXPECT_EQ(ec, std::errc::invalid_argument);
        EXPECT_TRUE(text.empty());
    }
    text = readRegularFile(dir / "missing", ec);
    // A missing file has an error of its own, so a caller can tell it from one that was refused.
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zelqa
