// The helper launcher with stand-in helper programs on loopback: the helper's environment, our own
// stop versus a failure, a helper that ignores SIGTERM, stop twice, a missing helper, and the link
// that only takes answers from the helper's port and gives up on unanswered queries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "dataplane/UTunnelProviderManager.h"
#include "tests/support/FakeTunnelHooks.h"
#include "tests/support/NetNs.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using test::FakeHooks;
using test::NetNs;

namespace {

std::filesystem::path script(const test::TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    // The stand-ins hand no link end on to the programs they start, which may outlive them.
    std::ofstream(path) << "#!/bin/sh\nexec 3>&- 4>&- 5<&-\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

NetworkSetting setting() {
    NetworkSetting s;
    s.raddr = "10.99.0.20";
    s.gwHost = {"10.99.0.20"};
    s.dnses = {{"10.20.0.53"}};
    return s;
}

UTunnelProviderOptions optionsFor(const std::filesystem::path& helper) {
    UTunnelProviderOptions o;
    o.helperPath = helper;
    o.startCheck = std::chrono::milliseconds(200);
    o.stopGrace = std::chrono::milliseconds(300);
    o.queryTimeout = std::chrono::milliseconds(300);
    return o;
}

int helperUdpSocket(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendToHelper(int fd, std::uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void linkTakesAnswersOnlyFromTheHelperPortAndGivesUp();

// In a namespace of its own when possible, so the fixed link ports cannot meet another test's.
template <class F>
void inOwnNamespace(const char* tag, F body) {
    std::optional<NetNs> ns;
    if (!NetNs::unavailableReason()) ns.emplace(tag);
    ns ? ns->run(body) : body();
}

// Another local user (nobody) holding a loopback UDP port.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string code =
            "import socket, time\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('127.0.0.1', " +
            std::to_string(port) +
            "))\n"
            "print('bound', flush=True)\n"
            "time.sleep(60)\n";
        const char* argv[] = {
            "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
            "-c",      code.c_str(),    nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* envp[] = {nullptr};
        if (::posix_spawnp(&pid_, "setpriv", &actions, nullptr, const_cast<char**>(argv), envp) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char said[6] = {};
        pollfd p{out[0], POLLIN, 0};
        if (pid_ > 0 && ::poll(&p, 1, 10000) > 0 && ::read(out[0], said, 5) == 5)
            holding_ = std::string_view(said) == "bound";
        ::close(out[0]);
    }
    ~PortHolder() { release(); }
    bool holding() const { return holding_; }
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    bool holding_ = false;
};

}  // namespace

TEST(UTunLauncher, HelperGetsOnlyItsSettingAndOurStopIsNormal) {
    inOwnNamespace("uhg", [] {
        test::TempDir dir("utun-launcher");
        const auto envFile = dir / "env";
        const auto helper =
            script(dir, "UTun",
                   "env > '" + envFile.string() + "'\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done");
        test::ScopedEnv leak("ZELQA_SECRET_FOR_TEST", "must-not-pass");
        FakeHooks hooks;
        UTunnelProviderManager manager(hooks, optionsFor(helper));
        manager.start(setting());
        EXPECT_GT(manager.helperPid(), 0);
        EXPECT_TRUE(hooks.tunConnect());
        ASSERT_TRUE(NetNs::waitUntil([&] { return std::filesystem::file_size(envFile) > 0; }));
        std::ifstream in(envFile);
        std::string line;
        std::vector<std::string> names;
        while (std::getline(in, line)) names.push_back(line.substr(0, line.find('=')));
        // The shell adds PWD (and perhaps SHLVL) of its own; nothing of ours but the setting.
        EXPECT_NE(std::find(names.begin(), names.end(), "NetworkSettingsPresent"), names.end());
        EXPECT_EQ(std::find(names.begin(), names.end(), "ZELQA_SECRET_FOR_TEST"), names.end());
        EXPECT_EQ(std::find(names.begin(), names.end(), "PATH"), names.end());

        manager.stop();
        manager.stop();  // harmless, reports nothing again
        EXPECT_EQ(manager.helperPid(), 0);
        EXPECT_EQ(hooks.toastCount(), 0u);
        EXPECT_EQ(manager.lastFailureExit(), std::nullopt);  // our own stop is no failure
        EXPECT_EQ(hooks.failureList(), std::vector<std::string>{"网卡关闭，连接断开"});
        EXPECT_FALSE(hooks.tunConnect());
    });
}

TEST(UTunLauncher, AHelperIgnoringSigtermIsKilledByItsPidAfterTheGraceTime) {
    inOwnNamespace("uhi", [] {
        test::TempDir dir("utun-launcher");
        const auto helper = script(dir, "UTun", "trap '' TERM\nwhile :; do sleep 0.05; done");
        FakeHooks hooks;
        UTunnelProviderManager manager(hooks, optionsFor(helper));
        manager.start(setting());
        const pid_t pid = manager.helperPid();
        ASSERT_GT(pid, 0);
        manager.stop();
        EXPECT_EQ(manager.helperPid(), 0);
        EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
        EXPECT_EQ(hooks.toastCount(), 0u);
    });
}

TEST(UTunLauncher, AnExitWeDidNotAskForIsAFailureHandledOnce) {
    inOwnNamespace("uhe", [] {
        test::TempDir dir("utun-launcher");
        struct Case {
            const char* name;
            std::string body;
            int exit;  // what the launcher keeps as the helper's failure
        };
        const Case cases[] = {{"exit 5 while configuring", "exit 5", 5},
                              {"exit 0 on its own", "sleep 0.4; exit 0", 0}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            FakeHooks hooks;
            UTunnelProviderManager manager(hooks, optionsFor(script(dir, "UTun", c.body)));
            manager.start(setting());
            ASSERT_TRUE(
                NetNs::waitUntil([&] { return hooks.toastCount() == 1 && !hooks.failureList().empty(); }));
            EXPECT_EQ(manager.helperPid(), 0);
            EXPECT_EQ(manager.lastFailureExit(), c.exit);
            manager.stop();  // nothing left to stop
            EXPECT_EQ(hooks.failureList(), std::vector<std::string>{"网卡关闭，连接断开"});
            EXPECT_FALSE(hooks.tunConnect());
        }
    });
}

TEST(UTunLauncher, TheTunnelIsUpOnlyOnceTheHelperSaysItIsConfigured) {
    inOwnNamespace("uhr", [] {
        test::TempDir dir("utun-launcher");
        const auto configured = dir / "configured";
        // Its configuration takes longer than a second, as on a loaded machine.
        const auto helper = script(dir, "UTun",
                                   "sleep 1.5; : > '" + configured.string() +
                                       "'; echo ready\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done");
        FakeHooks hooks;
        auto options = optionsFor(helper);
        options.startCheck = UTunnelProviderOptions{}.startCheck;
        UTunnelProviderManager manager(hooks, options);
        manager.start(setting());
        EXPECT_TRUE(hooks.tunConnect());
        EXPECT_TRUE(std::filesystem::exists(configured))
            << "the tunnel was reported up before it was configured";
        manager.stop();
        EXPECT_EQ(hooks.toastCount(), 0u);
    });
}

TEST(UTunLauncher, AHelperKilledBySignalIsRecoveredAndReportedAsTheTunnelGoingDown) {
    inOwnNamespace("uhk", [] {
        test::TempDir dir("utun-launcher");
        const auto recovered = dir / "recovered";
        const auto helper = script(dir, "UTun",
                                   "if [ \"$1\" = --recover ]; then echo \"$#\" >> '" + recovered.string() +
                                       "'; exit 0; fi\necho ready\nwhile :; do sleep 0.05; done");
        struct Case {
            const char* name;
            int signal;
        };
        for (const Case c : {Case{"SIGKILL", SIGKILL}, Case{"crash", SIGSEGV}}) {
            SCOPED_TRACE(c.name);
            std::filesystem::remove(recovered);
            FakeHooks hooks;
            UTunnelProviderManager manager(hooks, optionsFor(helper));
            manager.start(setting());
            const pid_t pid = manager.helperPid();
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(hooks.tunConnect());
            ::kill(pid, c.signal);
            ASSERT_TRUE(NetNs::waitUntil([&] { return !hooks.failureList().empty(); }));
            // The recovery ran (once, with its one argument) before the session heard of the loss.
            {
                std::ifstream in(recovered);
                std::string runs((std::istreambuf_iterator<char>(in)), {});
                EXPECT_EQ(runs, "1\n");
            }
            EXPECT_FALSE(hooks.tunConnect());
            EXPECT_EQ(hooks.toastCount(), 1u);
            EXPECT_EQ(manager.helperPid(), 0);
            manager.stop();  // the sign-out afterwards reports nothing again
            EXPECT_EQ(hooks.failureList(), std::vector<std::string>{"网卡关闭，连接断开"});
        }
    });
}

TEST(UTunLauncher, MissingHelperLaunchesNothing) {
    FakeHooks hooks;
    UTunnelProviderManager manager(hooks, optionsFor("/nonexistent/UTun"));
    manager.start(setting());
    EXPECT_EQ(manager.helperPid(), 0);
    EXPECT_FALSE(hooks.tunConnect());
    EXPECT_TRUE(hooks.failureList().empty());
}

TEST(UTunLauncher, LinkTakesAnswersOnlyFromTheHelperPortAndGivesUp) {
    inOwnNamespace("ulk", [] { linkTakesAnswersOnlyFromTheHelperPortAndGivesUp(); });
}

// Every port of the links is the system's choice: another user holding the ports they once had
// (52762 to 52765) keeps nobody's tunnel down.
TEST(UTunLauncher, PortsHeldByAnotherUserKeepNobodysTunnelDown) {
    inOwnNamespace("uph", [] {
        test::TempDir dir("utun-launcher");
        const auto helper = script(dir, "UTun", "echo ready\nwhile :; do sleep 0.05; done");
        std::vector<std::unique_ptr<PortHolder>> holders;
        for (const std::uint16_t port :
             {kAppPacketPort, kHelperOrgdstPort, kAppOrgdstPort, kHelperPacketPort}) {
            holders.push_back(std::make_unique<PortHolder>(port));
            ASSERT_TRUE(holders.back()->holding()) << "the other user could not bind " << port;
        }
        FakeHooks hooks;
        UTunnelProviderManager manager(hooks, optionsFor(helper));
        manager.start(setting());
        EXPECT_GT(manager.helperPid(), 0);
        EXPECT_TRUE(hooks.tunConnect());
        EXPECT_FALSE(manager.lastStartRefusal());
        EXPECT_TRUE(hooks.failureList().empty());
        manager.stop();
    });
}

namespace {

void linkTakesAnswersOnlyFromTheHelperPortAndGivesUp() {
    test::TempDir dir("utun-launcher");
    const auto heard = dir / "heard";
    // The helper's side: what reaches the two ends it was handed is written down; a query is
    // The first query is echoed as its own answer a moment later, so a forged answer can arrive
    // while it waits; the others stay unanswered.
    const auto helper = dir / "UTun";
    std::ofstream(helper)
        << "#!/usr/bin/python3\n"
           "import os, select, socket, stat, time\n"
           "o = socket.socket(fileno=3)\n"
           "p = socket.socket(fileno=4)\n"
           "log = open('"
        << heard.string()
        << "', 'ab', 0)\n"
           "print('ready', flush=True)\n"
           "line = os.fstat(5)\n"
           "log.write(b'ends %d %d %d %d %d\\n' % (o.getsockname()[1], o.getpeername()[1],\n"
           "    p.getsockname()[1], stat.S_ISFIFO(line.st_mode), line.st_ino))\n"
           "answered = False\n"
           "while True:\n"
           "    for s in select.select([o, p], [], [])[0]:\n"
           "        data = s.recv(65536)\n"
           "        log.write((b'o:' if s is o else b'p:') + data + b'\\n')\n"
           "        if s is o and data.startswith(b'{') and not answered:\n"
           "            answered = True\n"
           "            time.sleep(0.2)\n"
           "            o.send(data)\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    auto heardText = [&] {
        std::ifstream in(heard);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    const int appPacketEnd = helperUdpSocket(0);
    const int stranger = helperUdpSocket(0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(appPacketEnd, reinterpret_cast<sockaddr*>(&bound), &len);
    FakeHooks hooks;
    auto options = optionsFor(helper);
    options.queryTimeout = std::chrono::milliseconds(3000);
    options.startCheck = std::chrono::seconds(10);  // python's own start may take a while here
    UTunnelProviderManager manager(hooks, options);
    EXPECT_TRUE(manager.checkServerDnsIsNull());
    std::uint16_t tiedTo = 0;
    manager.start(setting(), PacketLinkPeer{ntohs(bound.sin_port), [&](std::uint16_t p) { tiedTo = p; }});
    ASSERT_GT(manager.helperPid(), 0);
    EXPECT_FALSE(manager.checkServerDnsIsNull());

    // The ends the helper was handed, on ports of the system's choice, and its line to us: a pipe
    // whose other end no other program we start holds.
    ASSERT_TRUE(NetNs::waitUntil([&] { return heardText().find('\n') != std::string::npos; }));
    std::istringstream ends(heardText());
    std::string word;
    unsigned helperOrgdst = 0, appOrgdst = 0, helperPacket = 0, fifo = 0;
    unsigned long lineInode = 0;
    ends >> word >> helperOrgdst >> appOrgdst >> helperPacket >> fifo >> lineInode;
    ASSERT_EQ(word, "ends");
    EXPECT_EQ(helperPacket, tiedTo) << "the packet end is tied to the helper's";
    EXPECT_EQ(fifo, 1u) << "no line to the application";
    for (const unsigned port : {helperOrgdst, appOrgdst, helperPacket})
        for (const unsigned fixed : {kAppPacketPort, kHelperOrgdstPort, kAppOrgdstPort, kHelperPacketPort})
            EXPECT_NE(port, fixed);
    pid_t other = 0;
    const char* sleepArgv[] = {"sleep", "5", nullptr};
    char* noEnv[] = {nullptr};
    ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, const_cast<char**>(sleepArgv), noEnv), 0);
    const std::string linePipe = "pipe:[" + std::to_string(lineInode) + "]";
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(other) + "/fd")) {
        std::error_code ec;
        EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).string(), linePipe) << fd.path();
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    // A stranger's query and packet never reach the helper's ends; ours do.
    sendToHelper(stranger, static_cast<std::uint16_t>(helperOrgdst), "forged query");
    sendToHelper(stranger, static_cast<std::uint16_t>(helperPacket), "forged packet");
    sendToHelper(appPacketEnd, static_cast<std::uint16_t>(helperPacket), "our packet");
    auto query = UTunnelProviderManager::makeOrginalDestQuery(40000, "10.1.2.3");
    EXPECT_EQ(query.dst.daddr, 167838211u);
    std::promise<std::optional<OrginalDest>> first;
    manager.queryOrginalDest(query, [&](std::optional<OrginalDest> a) { first.set_value(std::move(a)); });
    ASSERT_TRUE(NetNs::waitUntil([&] { return heardText().find("o:{") != std::string::npos; }));
    // While the helper takes its time, a forged answer for the same connection is not taken.
    OrginalDest forged = query;
    forged.dst.dport = 80;
    sendToHelper(stranger, static_cast<std::uint16_t>(appOrgdst), encodeOrginalDest(forged));
    auto got = first.get_future().get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, query);
    // The helper may read our packet only after it has answered the query.
    EXPECT_TRUE(NetNs::waitUntil([&] { return heardText().find("p:our packet") != std::string::npos; }));
    const auto text = heardText();
    EXPECT_EQ(text.find("forged"), std::string::npos) << text;

    // Unanswered: the handler learns it after the wait, once.
    std::promise<std::optional<OrginalDest>> second;
    manager.queryOrginalDest(UTunnelProviderManager::makeOrginalDestQuery(40001, "10.1.2.3"),
                             [&](std::optional<OrginalDest> a) { second.set_value(std::move(a)); });
    EXPECT_FALSE(second.get_future().get());

    // Stopping gives pending queries their "no answer" too.
    std::promise<std::optional<OrginalDest>> third;
    manager.queryOrginalDest(UTunnelProviderManager::makeOrginalDestQuery(40002, "10.1.2.3"),
                             [&](std::optional<OrginalDest> a) { third.set_value(std::move(a)); });
    manager.stop();
    EXPECT_FALSE(third.get_future().get());
    ::close(appPacketEnd);
    ::close(stranger);
}

}  // namespace
