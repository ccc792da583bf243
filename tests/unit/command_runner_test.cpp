/*
 * Runs child processes through CommandRunner and spawnProgram, and checks the text handling behind
 * network set-up: interface names and addresses, route tables, and the nameserver lines of a
 * resolver file. The process tests start real system tools and compare exit status and collected
 * output exactly. The text tests are tables of input and expected result, and those that need
 * files write them into a temporary folder removed at scope end. The resolver tests share a
 * fixture that points the runner at its own file, so a set, a restore and a later read all meet on
 * the same bytes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/CommandRunner.h"
#include "platform/NetworkConfig.h"
#include "platform/Spawn.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;

// Owns one fresh temporary folder for the length of a scope. Tests put files in it freely and need
// no clean-up of their own, also when an ASSERT leaves the test early, because the destructor
// still runs.
class RunnerDir {
public:
    RunnerDir() {
        // mkdtemp overwrites the six X characters in place with the name it chose, so the template
        // has to be a writable string and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "zq-cmd-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~RunnerDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Opening the stream truncates an existing file, so a second call replaces the whole content but
// keeps the inode. The temporary stream is closed at the end of the statement, so the bytes can be
// read back right after the call.
void writeRunnerFile(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Reads in binary so that comparisons are byte for byte, line breaks included. A file that cannot
// be opened gives an empty string, not an error.
std::string runnerFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CommandRunnerRun, EchoReturnsStatusAndUntrimmedOutput) {
    auto r = CommandRunner::runCommand("/bin/echo", std::vector<std::string>{"hello world"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "hello world\n");
}

TEST(CommandRunnerRun, ArgumentsReachTheProgramUnreadByAnyShell) {
    // A shell would act on the quote, the semicolons, $$ and $(id). Getting the same text back
    // shows that it travelled as one plain argument. The "%s" format matters too: printf adds no
    // line break, so the output equals the text exactly.
    const std::string text = "1'; touch /tmp/zq-never-$$; echo '$(id)";
    auto r = CommandRunner::runCommand("/usr/bin/printf", std::vector<std::string>{"%s", text});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, text);
}

TEST(CommandRunnerRun, OutcomesOfOddChildren) {
    struct Case {
        const char* what;
        std::string program;
        std::optional<std::vector<std::string>> args;
        int status;
        std::string output;
    };
    // Status 127, the shells' own number for a command not found, covers both a program that does
    // not exist and one given without an absolute path. "echo" is refused although a search of the
    // usual folders would find it.
    const Case cases[] = {
        {"no argument list", "/bin/true", std::nullopt, 0, ""},
        {"exit status passes through", "/bin/sh", std::vector<std::string>{"-c", "exit 3"}, 3, ""},
        {"relative program is refused", "echo", std::vector<std::string>{"x"}, 127, ""},
        {"missing program", "/nonexistent/zq-tool", std::nullopt, 127, ""},
    };
    for (const auto& c : cases) {
        auto r = CommandRunner::runCommand(c.program, c.args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.output, c.output) << c.what;
    }
}

TEST(CommandRunnerRun, ChildStandardErrorReachesTheParentsStandardError) {
    // gtest points this process's descriptor 2 at a file; the child inherits that descriptor.
    testing::internal::CaptureStderr();
    auto r = CommandRunner::runCommand(
        "/bin/sh", std::vector<std::string>{"-c", "echo 'zq: no such route' >&2; exit 2"});
    // Ends the capture and puts descriptor 2 back before anything is checked. The text is searched
    // for, not compared whole, because whatever else this process writes to standard error lands
    // in the same file.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(err.find("zq: no such route\n"), std::string::npos) << err;
}

TEST(CommandRunnerRun, ChildSeesTheFixedSearchPathEvenWhenTheParentHasNone) {
    const char* old = std::getenv("PATH");
    // Copies the value, because the pointer from getenv may no longer be valid once the variable
    // is removed. After that, old serves only as the sign that there was a value.
    std::string saved = old ? old : "";
    ::unsetenv("PATH");
    auto r = CommandRunner::runCommand("/usr/bin/env", std::nullopt);
    // Restored before the check, so that a failure here cannot leave later tests in this process
    // without a PATH.
    if (old) ::setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(r.output.find("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos)
        << r.output;
}

TEST(CommandRunnerRun, ChattyChildOnBothStreamsCannotStall) {
    // 4 MiB on each stream, interleaved: more than any pipe holds.
    testing::internal::CaptureStderr();
    // Each of the 64 rounds writes 65536 bytes of 'e' to standard error and then 65536 of 'o' to
    // standard output, 4194304 bytes per stream. The zero bytes become different letters so that a
    // byte on the wrong stream shows: one 'e' in the output is enough to fail the search for
    // anything but 'o'.
    auto r = CommandRunner::runShell(
        "for i in $(seq 1 64); do head -c 65536 /dev/zero | tr '\\0' e >&2; head -c 65536 /dev/zero | tr "
        "'\\0' o; "
        "done");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.size(), 64u * 65536u);
    EXPECT_EQ(r.output.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(testing::internal::GetCapturedStderr().size(), 64u * 65536u);
}

TEST(CommandRunnerRun, ShellTextsStartWithTheLanguageExport) {
    auto r = CommandRunner::runShell("echo \"$LANG\"");
    EXPECT_EQ(r.output, "en_US.UTF-8\n");
}

TEST(Spawn, TimeoutKillsTheChildByItsPid) {
    SpawnOptions o;
    o.timeout = std::chrono::milliseconds(200);
    // The child would sleep 30 s, so only the 200 ms limit can end it this early. The status
    // follows the shell's rule for a death by signal, 128 + 9 = 137, and started stays true
    // because the program did run.
    auto r = spawnProgram("/bin/sleep", {"30"}, o);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, 128 + SIGKILL);
}

TEST(Spawn, MergedStreamsAndKeptLimit) {
    SpawnOptions o;
    o.mergeStderr = true;
    o.maxOutput = 4;
    // The child writes "abc\n" (4 bytes) and then "defgh\n" (6 bytes). With the streams merged and
    // a limit of 4, just the first line is kept. Status 0 shows that the limit cuts what is stored
    // and does not stop the child.
    auto r = spawnProgram("/bin/sh", {"-c", "echo abc >&2; echo defgh"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "abc\n");
    EXPECT_TRUE(r.err.empty());
}

TEST(Spawn, ProgramsAreFoundOnlyInRootOwnedFoldersNotWritableByOthers) {
    RunnerDir dir;
    const auto tool = dir.path() / "zq-tool";
    writeRunnerFile(tool, "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    const bool root = ::geteuid() == 0;
    // The folder belongs to whoever runs the test, so with mode 0755 the tool is found only when
    // that user is root. After the change to 0777 even root must not find it.
    EXPECT_EQ(findProgramIn("zq-tool", {dir.path()}).has_value(), root);
    ::chmod(dir.path().c_str(), 0777);
    EXPECT_FALSE(findProgramIn("zq-tool", {dir.path()}));
    for (const char* bad : {"", "../zq-tool", "/bin/sh", ".", ".."})
        EXPECT_FALSE(findProgramIn(bad, {dir.path()}));
    EXPECT_TRUE(findProgram("sh"));
}

TEST(Spawn, Utf8Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The refused texts are a lead byte without its continuation, an overlong form of zero, a
    // surrogate (U+D800), a value past U+10FFFF (U+110000) and a byte that never occurs in UTF-8.
    // The last literal is split in two because the hex escape would otherwise take in the letters
    // c and d.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"已使用", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},
        {"\xC0\x80", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"ab\xFF"
         "cd",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
}

TEST(NetworkConfigText, InterfaceNamesAndAddresses) {
    struct Case {
        std::string text;
        bool iface, v4, v6;
    };
    // The three checks are independent, so a dotted IPv4 address also passes as an interface name.
    // The 16 letters are one more than Linux allows for such a name. "1x2x3x4" guards against a
    // pattern in which the dot matches any character.
    const Case cases[] = {
        {"eth0", true, false, false},
        {"zqa0", true, false, false},
        {"-h", false, false, false},
        {"a b", false, false, false},
        {"a/b", false, false, false},
        {"eth0:1", false, false, false},
        {"", false, false, false},
        {"abcdefghijklmnop", false, false, false},
        {"192.168.1.1", true, true, false},
        {"1x2x3x4", true, false, false},
        {"256.1.1.1", true, false, false},
        {"fd00::53", false, false, true},
        {"192.168.1.1; rm -rf /", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidInterfaceName(c.text), c.iface) << c.text;
        EXPECT_EQ(isIpv4Address(c.text), c.v4) << c.text;
        EXPECT_EQ(isIpv6Address(c.text), c.v6) << c.text;
    }
}

TEST(NetworkConfigRoutes, DefaultRouteInterfaceFromTheRouteTables) {
    RunnerDir dir;
    const auto v4 = dir.path() / "route";
    const auto v6 = dir.path() / "ipv6_route";
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const std::string v6Default =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     wlan0\n";
    // Has the same zero destination and prefix length as the real default above, so a parser that
    // looks at those alone would answer "lo".
    const std::string v6Reject =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
    struct Case {
        const char* what;
        std::string route, ipv6Route;
        std::optional<std::string> iface;
    };
    // In the Flags column 0003 has the lowest bit, "up", set and 0002 does not, which is all that
    // separates the usable default from the one that is down. For the metric, 100 beats 600
    // although eth1 is listed second.
    const Case cases[] = {
        {"IPv4 default", header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "", "eth0"},
        {"lowest metric wins",
         header + "eth0\t00000000\t010200C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
             "eth1\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "", "eth1"},
        {"a network route is not the default",
         header + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "", std::nullopt},
        {"route that is down", header + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "",
         std::nullopt},
        {"IPv6 only", header, v6Default, "wlan0"},
        {"IPv6 reject route on lo is ignored", header, v6Reject, std::nullopt},
        {"IPv4 first", header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", v6Default,
         "eth0"},
    };
    for (const auto& c : cases) {
        // Both files are written anew for each case, so no route from the case before can answer
        // for this one.
        writeRunnerFile(v4, c.route);
        writeRunnerFile(v6, c.ipv6Route);
        EXPECT_EQ(defaultRouteInterfaceIn(v4, v6), c.iface) << c.what;
    }
    EXPECT_EQ(defaultRouteInterfaceIn(dir.path() / "missing", dir.path() / "missing6"), std::nullopt);
}

TEST(ResolverText, NameserverLinesAreReplacedWhereTheyStood) {
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> servers;
        std::string expected;
    };
    // New lines go where the first old one stood. Without an old one they go to the end, and
    // "search lan" first gets the line break it lacks, so that the two lines do not run together.
    // A commented-out nameserver line is left as it is.
    const Case cases[] = {
        {"replace two with one",
         "# head\nsearch lan\nnameserver 1.1.1.1\nnameserver 8.8.8.8\noptions edns0\n",
         {"10.0.0.53"},
         "# head\nsearch lan\nnameserver 10.0.0.53\noptions edns0\n"},
        {"none before: appended",
         "search lan",
         {"10.0.0.53", "fd00::53"},
         "search lan\nnameserver 10.0.0.53\nnameserver fd00::53\n"},
        {"empty list removes them", "nameserver 1.1.1.1\noptions ndots:2\n", {}, "options ndots:2\n"},
        {"empty file", "", {"10.0.0.53"}, "nameserver 10.0.0.53\n"},
        {"indented and tabbed",
         "  nameserver\t1.1.1.1\n#nameserver 9.9.9.9\n",
         {"10.0.0.53"},
         "nameserver 10.0.0.53\n#nameserver 9.9.9.9\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolverFile::withNameservers(c.content, c.servers), c.expected) << c.what;
    // Blanks and tabs around the address are dropped, and a nameserver line without an address
    // adds nothing.
    EXPECT_EQ(ResolverFile::nameservers(
                  "nameserver 1.1.1.1\n# nameserver 2.2.2.2\n nameserver\tfd00::1 \nnameserver\n"),
              (std::vector<std::string>{"1.1.1.1", "fd00::1"}));
}

class ResolverBackEnd : public ::testing::Test {
protected:
    void SetUp() override {
        file = dir.path() / "resolv.conf";
        writeRunnerFile(file, original);
        // From here on the runner reads and writes the temporary file instead of the machine's
        // resolver file.
        runner.setResolverPath(file);
    }
    ino_t inode() const {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return st.st_ino;
    }

    // Comments, odd spacing, a duplicate, IPv6 and no final line break: all must survive.
    const std::string original =
        "# Generated by NetworkManager\nsearch corp.example\nnameserver 192.168.1.1\nnameserver  "
        "192.168.1.1\n"
        "nameserver fe80::1%eth0\nnameserver 1x2x3x4\noptions timeout:2 attempts:3";
    RunnerDir dir;
    fs::path file;
    // Declared after dir, so it is destroyed first, while the folder still exists.
    CommandRunner runner;
};

TEST_F(ResolverBackEnd, CurrentServersAreTheIpv4OnesWithoutDuplicates) {
    runner.currentDnsServers();
    EXPECT_EQ(runner.originDNS(), (std::set<std::string>{"192.168.1.1"}));
    writeRunnerFile(file, "nameserver 10.0.0.1\n");
    runner.currentDnsServers();  // adds, keeps what was there
    EXPECT_EQ(runner.originDNS(), (std::set<std::string>{"10.0.0.1", "192.168.1.1"}));
    runner.clearOriginDNS();
    EXPECT_TRUE(runner.originDNS().empty());
}

TEST_F(ResolverBackEnd, SetRewritesInPlaceAndRestoreIsByteIdentical) {
    const ino_t before = inode();
    auto saved = runner.saveResolver();
    // ASSERT, because the saved text is dereferenced further down. It must be taken before the
    // first setDnsServers, which drops the old nameserver lines for good.
    ASSERT_EQ(saved, original);

    runner.setDnsServers("zqa0", {"10.77.0.53", "fd00:77::53"});
    EXPECT_EQ(inode(), before);  // same file, not a new one renamed over it
    EXPECT_EQ(
        runnerFile(file),
        "# Generated by NetworkManager\nsearch corp.example\nnameserver 10.77.0.53\nnameserver fd00:77::53\n"
        "options timeout:2 attempts:3");

    runner.setDnsServers("zqa0", {});
    EXPECT_EQ(ResolverFile::nameservers(runnerFile(file)), std::vector<std::string>{});

    ASSERT_TRUE(runner.restoreResolver(*saved));
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(runnerFile(file), original);
}

TEST_F(ResolverBackEnd, ABadServerAddressChangesNothing) {
    // The whole list is refused for one bad entry: the first list starts with a good address, yet
    // nothing is written. A line break inside an address would otherwise become a further
    // nameserver line in the file.
    for (std::vector<std::string> bad : {std::vector<std::string>{"10.0.0.1", "10.0.0.1\nnameserver 6.6.6.6"},
                                         std::vector<std::string>{"1x2x3x4"}, std::vector<std::string>{""}}) {
        runner.setDnsServers("zqa0", bad);
        EXPECT_EQ(runnerFile(file), original);
    }
}

TEST_F(ResolverBackEnd, RestoreGoesThroughABindMountedPath) {
    // A second name for the same inode stands in for the bind mount of `ip netns exec`: a rename
    // would split them, an in-place write keeps them one file.
    const auto alias = dir.path() / "alias.conf";
    fs::create_hard_link(file, alias);
    runner.setDnsServers("zqa0", {"10.77.0.53"});
    EXPECT_EQ(runnerFile(alias), runnerFile(file));
    ASSERT_TRUE(runner.restoreResolver(original));
    EXPECT_EQ(runnerFile(alias), original);
}

}  // namespace
}  // namespace zelqa
