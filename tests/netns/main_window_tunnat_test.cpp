// The main window's connect switch in tunnat mode with the real helper, in a throwaway namespace
// only: signed in to a testbed controller and gateway on the namespace's loopback, the tunnel comes
// up; the switch (answered "确定") closes the link and the helper and its interface go; the switch
// again knocks and the tunnel comes back.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "controller/AccountSession.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/SystemInfoTransfer.h"
#include "dataplane/DataPlane.h"
#include "home/RootConnection.h"
#include "platform/NetworkConfig.h"
#include "testbed/Testbed.h"
#include "tests/support/BuildTree.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/NetNs.h"
#include "tests/support/RecordingRootView.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using nlohmann::json;
using test::NetNs;
using namespace std::chrono_literals;

namespace {

std::filesystem::path windowUtunPath() {
    return test::buildFolder() / "UTun" / "UTun";
}

// Interfaces of the calling thread's namespace other than loopback and the dummy uplink.
std::vector<std::string> windowTunnels() {
    std::vector<std::string> found;
    if (auto* list = ::if_nameindex()) {
        for (auto* i = list; i->if_index != 0; ++i) {
            const std::string name = i->if_name;
            if (name != "lo" && name != "up0") found.push_back(name);
        }
        ::if_freenameindex(list);
    }
    return found;
}

json scenario() {
    const char* src = std::getenv("ZELQA_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/testbed/scenarios/signin-v2.json");
    json s = json::parse(in);
    s["users"] = json::array({{{"username", "alice"}, {"password", "pw"}, {"userid", "u1"}}});
    s["signin"]["nextcmd"] = json::array({"onlineV2"});
    s["pushes"] = json::array();
    return s;
}

// Fails the child with `code` and a line on standard error.
#define CHECK_OR(code, cond, what)                                  \
    do {                                                            \
        if (!(cond)) {                                              \
            std::cerr << "step " << (code) << ": " << what << "\n"; \
            return code;                                            \
        }                                                           \
    } while (0)

int connectSwitchRun(const std::filesystem::path& resolver) {
    // The helper's resolver file and state folder stay inside this run.
    CHECK_OR(2, ::unshare(CLONE_NEWNS) == 0, std::strerror(errno));
    CHECK_OR(3, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, std::strerror(errno));
    CHECK_OR(4, ::mount(resolver.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0,
             std::strerror(errno));
    CHECK_OR(5, ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, std::strerror(errno));

    test::TempDir home("mw-tunnat");
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("ZELQA_RESOURCES", test::sharedControllerPki().c_str(), 1);
    Timing t = Timing::current();
    t.knockTick = 200ms;
    t.connectTimeout = 3000ms;
    t.gatewayKnockDelay = 100ms;
    Timing::setCurrent(t);

    testbed::TestbedOptions o;
    o.scenario = scenario();
    o.pkiDir = test::sharedControllerPki();
    o.controller = testbed::Endpoint{"127.0.0.1", 0};
    o.gateways = {testbed::Endpoint{"127.0.0.2", 0}};
    testbed::Testbed bed(o);
    bed.start();
    Deployment::setCurrent(bed.deployment());

    SystemInfoTransfer info;
    info.netMode = NetMode::Tunnat;
    MacInfo mac;
    mac.entityid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    info.macInfo.set(mac);
    info.platform.set("linux");
    auto session = TunnelServerNIOSession::create(info);
    session->signInState().setKnockaddr("127.0.0.1");
    session->signInState().setKnockport(std::to_string(bed.controllerEndpoint().port));
    session->signInState().setUsername("alice");
    session->signInState().setPassword(*crypt3DES(bed.deployment().des, true, "pw"));
    session->signInState().setVerifyNew(true);
    DataPlaneOptions planeOptions;
    planeOptions.helper.helperPath = windowUtunPath();
    planeOptions.helper.startCheck = 5000ms;
    auto plane = DataPlane::install(*session, planeOptions);

    test::RecordingRootView view;
    view.answer = AlertAnswer::confirmed;
    RootConnectionEnvironment env;
    env.sysInfo = &info;
    env.link = controllerLinkOf(session);
    env.account = accountSessionOf(session);
    env.stopPacketListeners = [plane] {
        plane->stopTcpListener();
        plane->stopUdpListener();
    };
    std::unique_ptr<RootConnection> logic;
    test::onMainQueue([&] {
        logic = std::make_unique<RootConnection>(view, env);
        logic->viewDidLoad();
    });
    test::NotificationRecorder posts({note::tunConnected, note::tunDisConnected, note::ctlDisConnected});
    struct End {
        std::function<void()> fn;
        ~End() { fn(); }
    } end{[&] {
        test::onMainQueue([&] { logic.reset(); });
        info.manuallyDisconnect = true;
        session->closeCtlSession();
        plane->uninstall();
        bed.stop();
    }};

    session->knockController();
    CHECK_OR(10, posts.waitFor(note::tunConnected, 40s).has_value(), "the tunnel did not come up");
    CHECK_OR(11, NetNs::waitUntil([&] { return view.state().connected == true; }), "not shown connected");
    CHECK_OR(12, !windowTunnels().empty(), "no tunnel interface");
    CHECK_OR(13, plane->helper().helperPid() > 0, "no helper");

    // Connected: the switch asks and closes the link; the helper and its interface go.
    test::onMainQueue([&] { logic->connectButtonAction(); });
    CHECK_OR(20, view.state().questions.size() == 1, "no question");
    CHECK_OR(21, NetNs::waitUntil([&] { return view.state().connected == false; }, 15s),
             "still shown connected");
    CHECK_OR(22, NetNs::waitUntil([&] { return plane->helper().helperPid() <= 0; }, 15s),
             "the helper still runs");
    CHECK_OR(23, NetNs::waitUntil([&] { return windowTunnels().empty(); }, 15s),
             "the tunnel interface stayed");
    CHECK_OR(24, !session->linkReady(), "the link is still up");
    CHECK_OR(25, info.manuallyDisconnect.load(), "not marked as the user's");

    // Disconnected: the switch knocks again and the tunnel comes back.
    posts.clear();
    test::onMainQueue([&] { logic->connectButtonAction(); });
    CHECK_OR(30, view.state().huds == std::vector<std::string>{"连接中..."}, "no progress overlay");
    CHECK_OR(31, posts.waitFor(note::tunConnected, 40s).has_value(), "the tunnel did not come back");
    CHECK_OR(32, NetNs::waitUntil([&] { return view.state().connected == true; }),
             "not shown connected again");
    CHECK_OR(33, !windowTunnels().empty(), "no tunnel interface after the reconnect");
    CHECK_OR(34, !info.manuallyDisconnect.load(), "still marked as ended by the user");
    return 0;
}

}  // namespace

TEST(MainWindowTunnat, TheConnectSwitchTakesTheTunnelDownAndBringsItBack) {
    if (auto why = NetNs::unavailableReason()) GTEST_SKIP() << *why;
    if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "the helper needs /dev/net/tun";
    if (!std::filesystem::exists(windowUtunPath())) GTEST_SKIP() << "UTun not built at " << windowUtunPath();
    test::TempDir tmp("mw-tunnat-ns");
    NetNs ns("mwt");
    NetNs peer("mwp");
    // An uplink with a default route, as a machine has; it leads only to another test namespace.
    NetNs::vethPair(ns, "up0", peer, "up1");
    ns.ip({"addr", "add", "192.0.2.1/24", "dev", "up0"});
    ns.ip({"link", "set", "up0", "up"});
    peer.ip({"addr", "add", "192.0.2.254/24", "dev", "up1"});
    peer.ip({"link", "set", "up1", "up"});
    ns.ip({"route", "add", "default", "via", "192.0.2.254", "dev", "up0"});
    const auto resolver = tmp / "resolv.conf";
    std::ofstream(resolver) << "# test resolver\nnameserver 192.0.2.53\n";
    const auto run = ns.runTestInside("MainWindowTunnatInside.DISABLED_TheConnectSwitch",
                                      {"ZELQA_TEST_RESOLVER=" + resolver.string()}, std::chrono::minutes(4));
    EXPECT_FALSE(run.timedOut) << "the run in the namespace did not end";
    EXPECT_EQ(run.status, 0) << run.error << run.out;
}

// The run of the test above, in the namespace it is started in, with the resolver file it names in
// ZELQA_TEST_RESOLVER.
TEST(MainWindowTunnatInside, DISABLED_TheConnectSwitch) {
    const char* resolver = std::getenv("ZELQA_TEST_RESOLVER");
    ASSERT_TRUE(resolver);
    EXPECT_EQ(connectSwitchRun(resolver), 0) << "see the step above";
}
