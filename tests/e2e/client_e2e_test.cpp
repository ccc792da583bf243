// The whole client against an organisation network of throwaway namespaces (bench/NetBed.h): the
// headless client (zelqa-run) signs in from its own namespace, brings the data plane up in each
// capture mode, and a web page and a DNS name that exist only behind the gateways are reached with
// curl and dig; a connection and a DNS query made the moment the tunnel's routes appear are
// carried. Every test
// ends with the client namespace as it was: no interface, route, resolver change, listener or
// process left.
//
// ZELQA_E2E_SETTINGS names a zelqa-run settings file for an outside deployment ("controller",
// "resources", credentials; "page" is the URL to fetch and "pageContains" a text it holds). Then
// the SOCKS5 and sign-out checks run against that deployment from the machine's own namespace
// (socks5 mode changes nothing on the machine's network), and the checks that need the testbed's
// control of the controller and gateways are skipped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "bench/ChildProcess.h"
#include "bench/NetBed.h"
#include "bench/Socks5Client.h"
#include "platform/Spawn.h"
#include "tests/support/BuildTree.h"
#include "tests/support/OutsideDeployment.h"
#include "tests/support/RunOutput.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using namespace zelqa::run;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path sourceFolder() {
    const char* s = std::getenv("ZELQA_SOURCE_DIR");
    return s ? fs::path(s) : test::buildFolder().parent_path().parent_path();  // build/PRESET
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string program(const char* name) {
    const auto p = findProgram(name);
    return p ? p->string() : name;
}

// Skips the calling test against an outside deployment. A macro, because GTEST_SKIP() ends only
// the function it is written in: inside a helper the test body would go on.
#define NEED_TESTBED()                                                                                   \
    do {                                                                                                 \
        if (external)                                                                                    \
            GTEST_SKIP() << "needs the testbed: an outside deployment's gateways are not ours to drive"; \
    } while (0)

class ClientE2e : public ::testing::Test {
protected:
    void SetUp() override {
        external = test::outsideDeployment();
        if (external) return;
        if (auto why = NetBed::unavailableReason()) GTEST_SKIP() << "end-to-end runs skipped: " << *why;
    }

    void TearDown() override {
        if (client.pid() > 0) stopClient(0);
    }

    // The organisation network with the e2e scenario, after `adjust` changed it.
    void startBed(const std::function<void(json&)>& adjust = {}, std::uintmax_t bigFile = 0) {
        std::ifstream in(sourceFolder() / "testbed" / "scenarios" / "e2e.json");
        json scenario = json::parse(in);
        if (adjust) adjust(scenario);
        NetBedOptions o;
        o.testbedProgram = test::buildFolder() / "testbed" / "testbed";
        o.runnerProgram = test::buildFolder() / "run" / "zelqa-run";
        o.scenario = scenario;
        o.workDir = dir.path() / "bed";
        o.bigFileBytes = bigFile;
        fs::create_directories(o.workDir);
        bed = std::make_unique<NetBed>(o);
        before = bed->clientState();
    }

    // zelqa-run in the client namespace (or, for an outside deployment, here) until "running;".
    void startClient(const std::string& mode) {
        if (bed) {
            bed->startClient(client, bed->runSettings(mode));
        } else {
            json settings = *external;
            settings["mode"] = mode;
            settings.erase("page");
            settings.erase("pageContains");
            settings["socks5"] = "127.0.0.1:1080";
            const fs::path file = dir.path() / ("run-" + mode + ".json");
            std::ofstream(file) << settings.dump();
            fs::create_directories(dir.path() / "config");
            ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
            client.start((test::buildFolder() / "run" / "zelqa-run").string(), {file.string()},
                         {true, false});
        }
        ASSERT_TRUE(client.readUntil("running;", out.lines, 120s)) << out.all();
        ASSERT_TRUE(out.contains("signed in as ")) << out.all();
    }

    // SIGTERM, the exit code it must give, then nothing of the run left in the client namespace.
    void stopClient(int expectedExit) {
        if (!client.exited()) ::kill(client.pid(), SIGTERM);
        client.readUntil("stopped", out.lines, 30s);
        EXPECT_EQ(client.stop(30s), expectedExit) << out.all();
        expectNothingLeft();
    }

    void expectNothingLeft() {
        if (!bed) return;
        NetBed::ClientState now;
        bed->waitForClientState(before, now, 15s);
        EXPECT_EQ(now, before) << out.all();
    }

    // A program in the client namespace (or here, for an outside deployment).
    SpawnResult inClient(std::vector<std::string> argv, std::chrono::seconds limit = 60s) const {
        if (bed) argv = bed->clientCommand(argv);
        return spawnProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                            limited(limit, false));
    }

    SpawnResult curl(const std::vector<std::string>& extra, const std::string& url) const {
        std::vector<std::string> argv{program("curl"), "--silent", "--show-error", "--max-time", "60"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return inClient(argv);
    }

    std::string pageUrl() const { return external ? external->value("page", "") : bed->pageUrl(); }
    std::string pageText() const { return external ? external->value("pageContains", "") : bed->page(); }

    void expectPageThroughSocks5() {
        const auto r = curl({"--socks5-hostname", "127.0.0.1:1080"}, pageUrl());
        ASSERT_EQ(r.status, 0) << r.err << out.all();
        EXPECT_NE(r.out.find(pageText()), std::string::npos) << r.out;
    }

    // One DNS query for the wiki's name, asked of `server` (the resolver file's first when empty),
    // sent once: a query the tunnel loses fails, a slow answer on a loaded machine does not.
    SpawnResult digOnce(const std::string& server = {}) const {
        std::vector<std::string> argv{program("dig"), "+short", "+time=15", "+tries=1"};
        if (!server.empty()) argv.push_back("@" + server);
        argv.push_back(NetBed::kWikiName);
        return inClient(argv);
    }

    // The page by name: the name resolved by the tunnel's DNS server, the page through the tunnel.
    void expectPageThroughTunnel() {
        ASSERT_TRUE(waitForTunnel()) << out.all();
        const auto dig = digOnce();
        EXPECT_EQ(dig.status, 0) << dig.err;
        EXPECT_EQ(dig.out, std::string(NetBed::kWebAddress) + "\n");
        const auto r = curl({}, pageUrl());
        ASSERT_EQ(r.status, 0) << r.err << out.all();
        EXPECT_EQ(r.out, bed->page());
    }

    // zelqa-run has said the tunnel takes redirected connections.
    bool waitForTunnel() { return client.sawOrReadUntil("tunnel up", out.lines, 60s); }

    // The big file fetched with `extra` curl options arrives byte-identical.
    void expectBigFileIdentical(const std::vector<std::string>& extra) {
        const fs::path got = dir.path() / "big.out";
        std::vector<std::string> options = extra;
        options.insert(options.end(), {"--output", got.string()});
        const auto r = curl(options, bed->pageUrl("/big"));
        ASSERT_EQ(r.status, 0) << r.err << out.all();
        EXPECT_EQ(fs::file_size(got), fs::file_size(bed->bigFile()));
        EXPECT_TRUE(readFile(got) == readFile(bed->bigFile())) << "the body differs";
    }

    test::TempDir dir;
    std::optional<json> external;
    std::unique_ptr<NetBed> bed;
    NetBed::ClientState before;
    ChildProcess client;
    test::RunOutput out;
};

}  // namespace

TEST_F(ClientE2e, Socks5ModeReachesThePageByNameAndLeavesTheNetworkAlone) {
    if (!external) {
        startBed({}, 8 << 20);
        // Without the client the services cannot be reached at all.
        const auto direct =
            curl({"--max-time", "3"}, "http://" + std::string(NetBed::kWebAddress) + ":8080/");
        EXPECT_NE(direct.status, 0) << direct.out;
    }
    startClient("socks5");
    expectPageThroughSocks5();
    if (external) return;
    expectBigFileIdentical({"--socks5-hostname", "127.0.0.1:1080"});
    // The SOCKS5 mode changes no interface, route or resolver of the namespace.
    const auto during = bed->clientState();
    EXPECT_EQ(during.links, before.links);
    EXPECT_EQ(during.routes, before.routes);
    EXPECT_EQ(during.resolver, before.resolver);
}

TEST_F(ClientE2e, TunnatModeCarriesDnsAndTcpThroughTheTunnel) {
    NEED_TESTBED();
    startBed({}, 8 << 20);
    startClient("tunnat");
    expectPageThroughTunnel();
    expectBigFileIdentical({});
    // Each gateway's own address stays outside the tunnel; nothing listens for SOCKS5.
    const auto during = bed->clientState();
    for (const auto& g : bed->gatewayEndpoints()) {
        const std::string host = g.substr(0, g.find(':'));
        bool outside = false;
        for (const auto& r : during.routes) {
            const json route = json::parse(r);
            outside = outside || (route.value("dst", "") == host && route.value("dev", "") == "c0");
        }
        EXPECT_TRUE(outside) << host << "\n" << during.describe();
    }
    for (const auto& l : during.listeners) EXPECT_EQ(l.find(":1080 "), std::string::npos) << l;
}

TEST_F(ClientE2e, GlobalModeServesBothPaths) {
    NEED_TESTBED();
    startBed();
    startClient("global");
    expectPageThroughTunnel();
    expectPageThroughSocks5();
}

TEST_F(ClientE2e, AGatewayDyingMidFlowEndsTheFlowAndTheClientCarriesOn) {
    NEED_TESTBED();
    startBed([](json& s) { s["gateways"][0]["dieAfterBytes"] = 2 << 20; }, 32 << 20);
    startClient("tunnat");
    ASSERT_TRUE(waitForTunnel());
    const auto cut = curl({"--output", (dir.path() / "cut.out").string()}, bed->pageUrl("/big"));
    EXPECT_NE(cut.status, 0) << "the whole body arrived";
    EXPECT_NE(cut.status, 28) << "the flow hung until curl's time limit";
    EXPECT_LT(fs::file_size(dir.path() / "cut.out"), fs::file_size(bed->bigFile()));
    // The gateway's row shows the loss, and a new flow fails at once instead of hanging.
    EXPECT_TRUE(client.readUntil("gateways: corp gateway", out.lines, 30s)) << out.all();
    const auto again = curl({"--max-time", "30"}, "http://" + std::string(NetBed::kWebAddress) + ":8080/");
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.status, 28) << "a flow to the dead gateway hung";
    EXPECT_FALSE(client.exited()) << out.all();
}

TEST_F(ClientE2e, AGatewayDyingMidSocks5FlowEndsTheFlowAndTheClientCarriesOn) {
    NEED_TESTBED();
    startBed([](json& s) { s["gateways"][0]["dieAfterBytes"] = 2 << 20; }, 32 << 20);
    startClient("socks5");
    const std::vector<std::string> viaSocks5{"--socks5-hostname", "127.0.0.1:1080"};
    std::vector<std::string> options = viaSocks5;
    options.insert(options.end(), {"--output", (dir.path() / "cut.out").string()});
    const auto cut = curl(options, bed->pageUrl("/big"));
    EXPECT_NE(cut.status, 0) << "the whole body arrived";
    EXPECT_NE(cut.status, 28) << "the flow hung until curl's time limit";
    EXPECT_LT(fs::file_size(dir.path() / "cut.out"), fs::file_size(bed->bigFile()));
    // A new flow to the dead gateway is answered with a SOCKS5 failure instead of hanging.
    options = viaSocks5;
    options.insert(options.end(), {"--max-time", "60"});
    const auto again = curl(options, pageUrl());
    EXPECT_EQ(again.status, 97) << again.err << out.all();  // a proxy error: the SOCKS5 reply said why
    EXPECT_NE(again.err.find("Can't complete SOCKS5 connection"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("(1)"), std::string::npos) << again.err;  // general failure
    EXPECT_FALSE(client.exited()) << out.all();
}

TEST_F(ClientE2e, TheControllersOfflinePushSignsOutAndUndoesTheTunnel) {
    NEED_TESTBED();
    startBed([](json& s) {
        s["pushes"] = json::array(
            {{{"after", 6.0}, {"body", {{"command", "offline"}, {"content", {{"message", "管理员下线"}}}}}}});
    });
    startClient("global");
    ASSERT_TRUE(waitForTunnel()) << out.all();
    // The push closes the controller link and signs the device out: the run ends by itself.
    EXPECT_TRUE(client.readUntil("stopped", out.lines, 30s)) << out.all();
    EXPECT_TRUE(out.contains("tunnel down")) << out.all();
    // Said by its cause: the verdict with the controller's words.
    EXPECT_TRUE(out.contains("the controller signed this device out: 管理员下线")) << out.all();
    EXPECT_FALSE(out.contains("the controller link")) << out.all();
    EXPECT_EQ(client.stop(30s), 3) << out.all();
    expectNothingLeft();
}

TEST_F(ClientE2e, SignOutWhileAFlowRunsUndoesEverything) {
    if (!external) startBed({}, 64 << 20);
    startClient(external ? "socks5" : "global");
    if (external) {
        expectPageThroughSocks5();
        stopClient(0);
        return;
    }
    ASSERT_TRUE(waitForTunnel());
    // A slow download keeps a flow open while the user signs out.
    const fs::path partial = dir.path() / "partial.out";
    std::vector<std::string> argv =
        bed->clientCommand({program("curl"), "--silent", "--limit-rate", "1M", "--max-time", "60", "--output",
                            partial.string(), bed->pageUrl("/big")});
    ChildProcess download;
    download.start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {false, true});
    const auto started = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    while (fs::file_size(partial, ec) == 0 && std::chrono::steady_clock::now() < started)
        std::this_thread::sleep_for(50ms);
    ASSERT_GT(fs::file_size(partial, ec), 0u) << "the download did not start";
    ::kill(client.pid(), SIGTERM);
    ASSERT_TRUE(client.readUntil("stopped", out.lines, 30s)) << out.all();
    EXPECT_EQ(client.stop(30s), 0) << out.all();
    // The download ends with the tunnel instead of hanging until its time limit.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!download.exited() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(download.exited());
    EXPECT_NE(download.stop(), 0);
    expectNothingLeft();
}

TEST_F(ClientE2e, AKilledHelperIsUndoneAtOnceAndSignOutLeavesNothing) {
    NEED_TESTBED();
    startBed();
    startClient("tunnat");
    ASSERT_TRUE(waitForTunnel()) << out.all();
    pid_t helper = 0;
    for (const auto& p : bed->clientState().processes)
        if (p.size() > 5 && p.compare(p.size() - 5, 5, " UTun") == 0) helper = std::stoi(p);
    ASSERT_GT(helper, 0) << bed->clientState().describe();
    ::kill(helper, SIGKILL);
    // Reported as the tunnel going down, with the signal named, and by then the helper's changes
    // are undone.
    ASSERT_TRUE(
        client.readUntil("tunnel down: the tunnel helper was killed by SIGKILL (signal 9)", out.lines, 30s))
        << out.all();
    const auto during = bed->clientState();
    EXPECT_EQ(during.links, before.links) << during.describe();
    EXPECT_EQ(during.routes, before.routes) << during.describe();
    EXPECT_EQ(during.resolver, before.resolver) << during.describe();
    EXPECT_FALSE(client.exited()) << out.all();
    stopClient(0);
}

namespace {

// zelqa-run killed at once, as out of memory or a crash would end it: no clean-up of its own.
class KilledRun : public ClientE2e, public ::testing::WithParamInterface<const char*> {};

}  // namespace

// Its helper notices that it is gone, undoes the tunnel (interface, routes, resolver change,
// packet programs) and ends by itself.
TEST_P(KilledRun, TheHelperUndoesTheTunnelByItself) {
    NEED_TESTBED();
    startBed();
    startClient(GetParam());
    ASSERT_TRUE(waitForTunnel()) << out.all();
    bool helper = false;
    for (const auto& p : bed->clientState().processes) helper = helper || p.ends_with(" UTun");
    ASSERT_TRUE(helper) << bed->clientState().describe();
    ::kill(client.pid(), SIGKILL);
    client.stop(30s);
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledRun, ::testing::Values("tunnat", "global"));

TEST_F(ClientE2e, AConnectionMadeAsSoonAsTheTunnelRoutesAppearIsCarried) {
    NEED_TESTBED();
    startBed();
    bed->startClient(client, bed->runSettings("tunnat"));
    // Polled without waiting for "tunnel up": the first moment the web server's address is routed
    // into the tunnel interface, a connection to it is made.
    const auto routeArgs = bed->clientCommand({program("ip"), "-4", "route", "get", NetBed::kWebAddress});
    const auto end = std::chrono::steady_clock::now() + 120s;
    bool routed = false;
    while (!routed && std::chrono::steady_clock::now() < end && !client.exited()) {
        const auto r =
            spawnProgram(routeArgs[0], std::vector<std::string>(routeArgs.begin() + 1, routeArgs.end()),
                         limited(10s, false));
        routed = r.status == 0 && r.out.find(" dev utun") != std::string::npos;
    }
    ASSERT_TRUE(routed) << out.all();
    // A DNS query to the tunnel's server, sent at that moment too, is answered.
    auto early = std::async(std::launch::async, [&] { return digOnce(NetBed::kDnsAddress); });
    const int fd = connectTcp(NetBed::kWebAddress, NetBed::kWebPort, bed->clientTcpSocket());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET / HTTP/1.0\r\nHost: " + std::string(NetBed::kWikiName) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_NE(reply.find(bed->page()), std::string::npos) << reply << out.all();
    const auto answer = early.get();
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.out, std::string(NetBed::kWebAddress) + "\n") << out.all();
    EXPECT_TRUE(waitForTunnel()) << out.all();
}
