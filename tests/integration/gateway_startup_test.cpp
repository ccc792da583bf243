// The gateway start-up after a network answer, against two testbed gateways on their own loopback
// addresses: the knocks, the session per gateway index, the wait that ends exactly once whether
// gateways answer or fail, and the re-knock that closes the session it replaces.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "controller/TunnelServerNIOSession.h"
#include "platform/Deployment.h"
#include "platform/MainQueue.h"
#include "platform/Timing.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace zelqa::testsupport;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Stands in for the data plane's gateway session: on connect it does what a gateway's address
// reply does (address into the setting, row up, one leave), or fails like a refused connection
// (row failed, one leave).
class FakeGateway : public GatewaySession {
public:
    FakeGateway(TunnelServerNIOSession& s, std::uint16_t sport, bool answers)
        : session_(s), sport_(sport), answers_(answers) {}
    void stop() override { ++stops; }
    std::shared_ptr<TCPClient> gwClient() override { return nullptr; }
    void connectGateway(bool, const std::string&, std::uint16_t) override {}
    void gwCreateSocket(const std::string& h, std::int32_t p, ConnectType t, std::uint16_t sp) override {
        host = h;
        port = p;
        type = t;
        createdFor = sp;
        // The address goes in before the leave: the leave that ends the wait reads it.
        if (answers_) {
            session_.gatewayState().updateNetworkSetting([&](auto& s) {
                if (s) s->raddr = h;
            });
            session_.updateGwCenterEntry(h, "连接成功", 1);
        } else {
            session_.updateGwCenterEntry(h, "连接异常", 2);
        }
        open = answers_;
        if (!session_.tunnelConnected() && session_.groupEnterCount() >= 1)
            session_.incrementGroupLeaveCount();
    }
    bool mainChannelOpen() override { return open; }

    std::atomic<int> stops{0};
    std::atomic<bool> open{false};
    std::string host;
    std::int32_t port = 0;
    ConnectType type = ConnectType::Controller;
    std::uint16_t createdFor = 0;

private:
    TunnelServerNIOSession& session_;
    std::uint16_t sport_;
    bool answers_;
};

json namedGatewayEntry(const testbed::Endpoint& e, const std::string& name) {
    return {{"routes", {{"inet", {"10.9.0.0/16"}}}},
            {"dnses", {{"inet", {"10.9.0.53"}}}},
            {"gwhost", e.address},
            {"gwport", e.port},
            {"kport", std::to_string(e.port)},
            {"gwname", name}};
}

// One testbed for the whole process: the knock code key is read once per process. Gateways 0 and 1
// accept any refresh key; gateway 2 refuses the knock of a client that has not signed in.
class GatewayStartup : public ::testing::Test {
protected:
    static LocalTestbed& testbed() {
        static LocalTestbed b(json{{"gateways", json::array({{{"acceptAnyRefreshkey", true}},
                                                             {{"acceptAnyRefreshkey", true}},
                                                             json::object()})}},
                              {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
        return b;
    }
    GatewayStartup() {
        Deployment::setCurrent(testbed().deployment());
        MacInfo mac;
        mac.entityid = mac.cpuid = mac.uuid = kTestEntity;
        info.macInfo.set(mac);
        info.netMode = NetMode::Global;
        info.tunReconCount = 1;  // no menu request: there is no controller link here
        session = TunnelServerNIOSession::create(info);
        session->setGatewaySessionFactory([this](std::uint16_t sport, NetMode) {
            std::lock_guard lock(mutex);
            auto g = std::make_shared<FakeGateway>(*session, sport, answering.count(sport) > 0);
            made.push_back(g);
            return g;
        });
        session->setTunnelLauncher([this](const NetworkSetting& s) {
            std::lock_guard lock(mutex);
            launched.push_back(s);
        });
    }
    ~GatewayStartup() override {
        drainMainQueue();
        session->setGatewaySessionFactory(nullptr);
        session->setTunnelLauncher(nullptr);
        drainMainQueue();
        releaseSession(session);
        // The knocks ran on the main queue's thread, which lives until the process ends: its
        // OpenSSL thread state is released here so the leak check at exit does not count it.
        MainQueue::shared().post([] { OPENSSL_thread_stop(); });
        drainMainQueue();
    }
    // The answer naming the testbed gateways `which`, in that order.
    json answer(std::vector<std::size_t> which = {0, 1}) const {
        const auto gws = testbed().bed.gatewayEndpoints();
        json content = json::array();
        for (auto i : which) content.push_back(namedGatewayEntry(gws.at(i), "gw" + std::to_string(i)));
        return json{{"result", 100}, {"content", content}};
    }
    std::vector<std::shared_ptr<FakeGateway>> madeSnapshot() {
        std::lock_guard lock(mutex);
        return made;
    }
    std::size_t launchCount() {
        std::lock_guard lock(mutex);
        return launched.size();
    }

    ScopedTiming timings{[](Timing& t) {
        t.knockTick = 20ms;
        t.gatewayKnockDelay = 10ms;
    }};
    SystemInfoTransfer info;
    std::shared_ptr<TunnelServerNIOSession> session;
    std::mutex mutex;
    std::set<std::uint16_t> answering{0, 1};
    std::vector<std::shared_ptr<FakeGateway>> made;
    std::vector<NetworkSetting> launched;
};

TEST_F(GatewayStartup, BothGatewaysKnockedAndStartedAtTheirIndexThenTheHelperOnce) {
    NotificationRecorder notes({note::tunDisConnected, note::updateGwCenterStatus});
    session->handleNetworkResponse(answer());
    EXPECT_EQ(session->gatewayState().gwHost().size(), 2u);
    ASSERT_TRUE(eventually([&] { return launchCount() == 1; }));

    const auto gws = testbed().bed.gatewayEndpoints();
    auto gateways = madeSnapshot();
    ASSERT_EQ(gateways.size(), 2u);
    for (const auto& g : gateways) {
        const auto& e = gws.at(g->createdFor);
        EXPECT_EQ(g->host, e.address);
        EXPECT_EQ(g->port, e.port);
        EXPECT_EQ(g->type, ConnectType::Gateway);
        EXPECT_EQ(session->gwSession(g->createdFor), g);
    }
    EXPECT_NE(gateways[0]->createdFor, gateways[1]->createdFor);
    // Both knocks were answered with a validity, which is kept per host.
    EXPECT_EQ(session->gatewayState().knockGwHostRemainTime().size(), 2u);

    drainMainQueue();
    EXPECT_EQ(launchCount(), 1u);
    EXPECT_EQ(notes.count(note::tunDisConnected), 0u);
    const auto rows = session->gatewayState().gwCenterList();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].gwStatus, 1);
    EXPECT_EQ(rows[1].gwStatus, 1);
    auto status = notes.waitFor(note::updateGwCenterStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->object, json({{"status", 1}}));

    // A second answer while both channels are open knocks nobody and, the reset address not being
    // filled again, reports the tunnel down.
    session->handleNetworkResponse(answer());
    ASSERT_TRUE(notes.waitFor(note::tunDisConnected));
    drainMainQueue();
    EXPECT_EQ(madeSnapshot().size(), 2u);
    EXPECT_EQ(launchCount(), 1u);
}

TEST_F(GatewayStartup, OneGatewayFailingStillEndsTheWaitOnce) {
    answering = {0};
    session->handleNetworkResponse(answer());
    ASSERT_TRUE(eventually([&] { return launchCount() == 1; }));
    drainMainQueue();
    EXPECT_EQ(launchCount(), 1u);
    const auto rows = session->gatewayState().gwCenterList();
    const auto gws = testbed().bed.gatewayEndpoints();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].gwStatus, 1);
    EXPECT_EQ(rows[1].gwStatus, 2);
    EXPECT_EQ(session->gatewayState().networkSetting()->raddr, gws.at(0).address);
}

TEST_F(GatewayStartup, RefusedKnockMarksTheRowAndStillEndsTheWaitOnce) {
    session->handleNetworkResponse(answer({0, 2}));
    ASSERT_TRUE(eventually([&] { return launchCount() == 1; }));
    ASSERT_TRUE(eventually([&] { return session->gatewayState().gwCenterList().at(1).gwStatus == 2; }));
    drainMainQueue();
    EXPECT_EQ(launchCount(), 1u);
    EXPECT_EQ(madeSnapshot().size(), 1u);  // the refused gateway gets no session
    EXPECT_EQ(session->gatewayState().gwCenterList().at(0).gwStatus, 1);
}

TEST_F(GatewayStartup, NoGatewayAnsweringReportsTheTunnelDownOnce) {
    // Two silent knock ports: the knocks go unanswered and time out.
    UdpPeer silent0, silent1;
    json content = json::array();
    for (auto* p : {&silent0, &silent1})
        content.push_back(namedGatewayEntry(testbed::Endpoint{"127.0.0.1", p->port()}, "silent"));
    NotificationRecorder notes({note::tunDisConnected});
    session->handleNetworkResponse(json{{"result", 100}, {"content", content}});
    ASSERT_TRUE(notes.waitFor(note::tunDisConnected, 10s));
    drainMainQueue();
    EXPECT_EQ(notes.count(note::tunDisConnected), 1u);
    EXPECT_EQ(launchCount(), 0u);
    for (const auto& row : session->gatewayState().gwCenterList()) EXPECT_EQ(row.gwStatus, 2);
}

TEST_F(GatewayStartup, StartUpCutShortDoesNotBlockTheNextOne) {
    // Gateways that never answer the knock, then the counters reset as close-all does.
    UdpPeer silent0, silent1;
    json content = json::array();
    for (auto* p : {&silent0, &silent1})
        content.push_back(namedGatewayEntry(testbed::Endpoint{"127.0.0.1", p->port()}, "silent"));
    session->handleNetworkResponse(json{{"result", 100}, {"content", content}});
    ASSERT_TRUE(silent0.receive(5s));
    session->setGroupEnterCount(0);
    session->setGroupLeaveCount(0);

    session->handleNetworkResponse(answer());
    ASSERT_TRUE(eventually([&] { return launchCount() == 1; }));
    drainMainQueue();
    EXPECT_EQ(launchCount(), 1u);
}

TEST_F(GatewayStartup, EmptyAnswerEndsAtOnceWithTheTunnelDown) {
    NotificationRecorder notes({note::tunDisConnected});
    session->handleNetworkResponse(json{{"result", 100}, {"content", json::array()}});
    ASSERT_TRUE(notes.waitFor(note::tunDisConnected));
    EXPECT_TRUE(session->gatewayState().gwCenterList().empty());
    ASSERT_TRUE(session->gatewayState().networkSetting());
}

TEST_F(GatewayStartup, Socks5ModeStartsNoGateway) {
    info.netMode = NetMode::Socks5;
    session->handleNetworkResponse(answer());
    drainMainQueue();
    std::this_thread::yield();
    EXPECT_EQ(session->gatewayState().gwHost().size(), 2u);
    EXPECT_EQ(session->groupEnterCount(), 0);
    EXPECT_TRUE(madeSnapshot().empty());
}

TEST_F(GatewayStartup, ReknockClosesTheReplacedSessionAndSkipsRowsThatAreUp) {
    answering = {0};
    session->handleNetworkResponse(answer());
    ASSERT_TRUE(eventually([&] { return launchCount() == 1; }));
    drainMainQueue();
    auto first = madeSnapshot();
    ASSERT_EQ(first.size(), 2u);
    std::shared_ptr<FakeGateway> failed = first[0]->createdFor == 1 ? first[0] : first[1];
    std::shared_ptr<FakeGateway> up = first[0]->createdFor == 0 ? first[0] : first[1];

    {
        std::lock_guard lock(mutex);
        answering = {0, 1};
    }
    NotificationRecorder notes({note::updateGwCenterStatus});
    session->reconnectGwSession();
    // Only gateway 1 is knocked again; its new session replaces the failed one, which is closed.
    ASSERT_TRUE(eventually([&] { return madeSnapshot().size() == 3u; }));
    ASSERT_TRUE(eventually([&] { return session->gatewayState().gwCenterList().at(1).gwStatus == 1; }));
    const auto replacement = madeSnapshot().back();
    EXPECT_EQ(replacement->createdFor, 1);
    EXPECT_EQ(session->gwSession(1), replacement);
    EXPECT_EQ(failed->stops.load(), 1);
    EXPECT_EQ(up->stops.load(), 0);
    EXPECT_EQ(session->gwSession(0), up);
}

}  // namespace
