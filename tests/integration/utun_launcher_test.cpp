// The helper launcher with stand-in helper programs on loopback: the helper's environment, our own
// stop versus a failure, a helper that ignores SIGTERM, stop twice, a missing helper, and the link
// that only takes answers from the helper's port and gives up on unanswered queries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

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
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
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

int udpSocket(std::uint16_t port) {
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

void sendTo(int fd, std::uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<std::string> receive(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    std::string b(65536, '\0');
    auto n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
}

void linkTakesAnswersOnlyFromTheHelperPortAndGivesUp();

}  // namespace

TEST(UTunLauncher, HelperGetsOnlyItsSettingAndOurStopIsNormal) {
    test::TempDir dir("utun-launcher");
    const auto envFile = dir / "env";
    const auto helper = script(
        dir, "UTun", "env > '" + envFile.string() + "'\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done");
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
}

TEST(UTunLauncher, AHelperIgnoringSigtermIsKilledByItsPidAfterTheGraceTime) {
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
}

TEST(UTunLauncher, AnExitWeDidNotAskForIsAFailureHandledOnce) {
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
}

TEST(UTunLauncher, TheTunnelIsUpOnlyOnceTheHelperSaysItIsConfigured) {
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
    EXPECT_TRUE(std::filesystem::exists(configured)) << "the tunnel was reported up before it was configured";
    manager.stop();
    EXPECT_EQ(hooks.toastCount(), 0u);
}

TEST(UTunLauncher, AHelperKilledBySignalIsRecoveredAndReportedAsTheTunnelGoingDown) {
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
    // In a namespace of its own when possible, so the fixed link ports cannot meet another test's.
    std::optional<NetNs> ns;
    if (!NetNs::unavailableReason()) ns.emplace("ulk");
    auto body = [] { linkTakesAnswersOnlyFromTheHelperPortAndGivesUp(); };
    ns ? ns->run(body) : body();
}

namespace {

void linkTakesAnswersOnlyFromTheHelperPortAndGivesUp() {
    test::TempDir dir("utun-launcher");
    FakeHooks hooks;
    UTunnelProviderManager manager(
        hooks, optionsFor(script(dir, "UTun", "trap 'exit 0' TERM\nwhile :; do sleep 0.05; done")));
    const int helperSide = udpSocket(kHelperOrgdstPort);
    if (helperSide < 0) GTEST_SKIP() << "port " << kHelperOrgdstPort << " is in use on this machine";
    const int stranger = udpSocket(0);
    EXPECT_TRUE(manager.checkServerDnsIsNull());
    manager.start(setting());
    EXPECT_FALSE(manager.checkServerDnsIsNull());

    auto query = UTunnelProviderManager::makeOrginalDestQuery(40000, "10.1.2.3");
    EXPECT_EQ(query.dst.daddr, 167838211u);
    std::promise<std::optional<OrginalDest>> first;
    manager.queryOrginalDest(query, [&](std::optional<OrginalDest> a) { first.set_value(std::move(a)); });
    auto asked = receive(helperSide, 2000);
    ASSERT_TRUE(asked);
    EXPECT_EQ(decodeOrginalDest(*asked), query);

    OrginalDest answer = query;
    answer.dst.dport = 443;
    answer.dname = {"app.corp.example"};
    sendTo(stranger, kAppOrgdstPort, encodeOrginalDest(answer));  // a forged answer is dropped
    OrginalDest zero = answer;
    zero.id = 0;
    sendTo(helperSide, kAppOrgdstPort, encodeOrginalDest(zero));  // id 0 is dropped
    sendTo(helperSide, kAppOrgdstPort, "not json");
    sendTo(helperSide, kAppOrgdstPort, encodeOrginalDest(answer));
    auto got = first.get_future().get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dst.dport, 443);
    EXPECT_EQ(got->dname, answer.dname);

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
    ::close(helperSide);
    ::close(stranger);
}

}  // namespace
