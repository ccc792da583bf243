// Which gateway a captured flow and a captured IP packet go to: flows by the per-gateway routes
// (knocking the chosen testbed gateway, the flow's session made with that gateway's port and the
// front end's mode), SOCKS5 flows to the gateway of the proxy rule that covers them (else the
// first gateway of a network answer), IP packets by the DNS servers to the main session whose
// remote address is the chosen gateway.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <mutex>
#include <thread>

#include "controller/TunnelServerNIOSession.h"
#include "platform/Deployment.h"
#include "platform/MainQueue.h"
#include "platform/Timing.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TestbedPeer.h"
#include "tests/support/Waiting.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace zelqa::testsupport;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class RecordingSession : public GatewaySession {
public:
    explicit RecordingSession(NetMode chosen, std::optional<std::string> remote = {})
        : mode(chosen), remote_(std::move(remote)) {}
    void stop() override {}
    std::shared_ptr<TCPClient> gwClient() override { return nullptr; }
    void connectGateway(bool, const std::string&, std::uint16_t) override {}
    void gwCreateSocket(const std::string& h, std::int32_t p, ConnectType, std::uint16_t sp) override {
        std::lock_guard lock(m);
        host = h;
        port = p;
        sport = sp;
        created = true;
    }
    std::optional<std::string> mainRemoteAddress() override { return remote_; }
    void writeIpDataPacket(std::span<const std::uint8_t> packet) override {
        std::lock_guard lock(m);
        packets.emplace_back(packet.begin(), packet.end());
    }
    std::mutex m;
    NetMode mode;
    bool created = false;
    std::string host;
    std::int32_t port = 0;
    std::uint16_t sport = 0;
    std::vector<std::vector<std::uint8_t>> packets;

private:
    std::optional<std::string> remote_;
};

LocalTestbed& choiceTestbed() {
    // The third gateway knows no refresh key of this client: it refuses every knock.
    static LocalTestbed b(json{{"gateways", json::array({{{"acceptAnyRefreshkey", true}},
                                                         {{"acceptAnyRefreshkey", true}},
                                                         json::object()})}},
                          {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    return b;
}

class GatewayChoice : public ::testing::Test {
protected:
    GatewayChoice() {
        Deployment::setCurrent(choiceTestbed().deployment());
        saved = Timing::current();
        Timing t = saved;
        t.knockTick = 20ms;
        Timing::setCurrent(t);
        MacInfo mac;
        mac.entityid = mac.cpuid = mac.uuid = kTestEntity;
        info.macInfo.set(mac);
        info.netMode = NetMode::Socks5;  // the answer only fills the lists: no main sessions start
        info.tunReconCount = 1;
        session = TunnelServerNIOSession::create(info);
        session->setGatewaySessionFactory([this](std::uint16_t, NetMode mode) {
            auto s = std::make_shared<RecordingSession>(mode);
            std::lock_guard lock(mutex);
            made.push_back(s);
            return s;
        });
        const auto gws = choiceTestbed().bed.gatewayEndpoints();
        json content = json::array();
        content.push_back({{"routes", {{"inet", {"10.0.0.0/8"}}}},
                           {"gwhost", gws[0].address},
                           {"gwport", gws[0].port},
                           {"kport", std::to_string(gws[0].port)}});
        content.push_back({{"routes", {{"inet", {"172.16.0.0/12"}}, {"inet6", {"fd00::/8"}}}},
                           {"gwhost", gws[1].address},
                           {"gwport", gws[1].port},
                           {"kport", std::to_string(gws[1].port)}});
        session->handleNetworkResponse(json{{"result", 100}, {"content", content}});
    }
    ~GatewayChoice() override {
        session->setGatewaySessionFactory(nullptr);
        drainMain();
        releaseSession(session);
        MainQueue::shared().post([] { OPENSSL_thread_stop(); });
        drainMain();
        Timing::setCurrent(saved);
    }
    // A proxy rule that sends `pattern` to choiceTestbed gateway `gateway`, with its knock port.
    static Socks5Response ruleTo(std::size_t gateway, const char* matchtp, const char* pattern) {
        const auto g = choiceTestbed().bed.gatewayEndpoints()[gateway];
        Socks5Response r;
        r.pattern = std::vector<std::string>{pattern};
        r.matchtp = matchtp;
        r.gwhost = g.address;
        r.gwport = std::to_string(g.port);
        r.kport = std::to_string(g.port);
        return r;
    }
    std::shared_ptr<RecordingSession> sessionFor(std::uint16_t key) {
        return std::dynamic_pointer_cast<RecordingSession>(session->gwSession(key));
    }
    // The flow session of `key` once its gateway connection was asked for; null when none came.
    std::shared_ptr<RecordingSession> createdSession(std::uint16_t key) {
        const bool created = eventually([&] {
            auto s = sessionFor(key);
            if (!s) return false;
            std::lock_guard lock(s->m);
            return s->created;
        });
        return created ? sessionFor(key) : nullptr;
    }

    Timing saved;
    SystemInfoTransfer info;
    std::shared_ptr<TunnelServerNIOSession> session;
    std::mutex mutex;
    std::vector<std::shared_ptr<RecordingSession>> made;
};

TEST_F(GatewayChoice, FlowsGoToTheGatewayWhoseRoutesCoverTheDestination) {
    struct Case {
        const char* addr;
        NetMode mode;
        std::size_t gateway;
    };
    const Case cases[] = {
        {"172.16.5.9", NetMode::Tunnat, 1}, {"8.8.8.8", NetMode::Tunnat, 0},
        {"10.1.2.3", NetMode::Global, 0},   {"fd12::1", NetMode::Tunnat, 1},
        {"fe80::1", NetMode::Tunnat, 0},    {"172.16.5.9", NetMode::Socks5, 0},
        {"fd12::1", NetMode::Socks5, 0},    {"example.com", NetMode::Tunnat, 0},
    };
    const auto gws = choiceTestbed().bed.gatewayEndpoints();
    std::uint16_t key = 30000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        ++key;
        std::atomic<bool> failed{false};
        session->createGwSession(key, c.addr, c.mode, [&failed] { failed = true; });
        auto s = createdSession(key);
        ASSERT_TRUE(s);
        std::lock_guard lock(s->m);
        EXPECT_EQ(s->host, gws[c.gateway].address);
        EXPECT_EQ(s->port, gws[c.gateway].port);
        EXPECT_EQ(s->sport, key);
        EXPECT_EQ(s->mode, c.mode);  // the front end's mode, whatever the configured one
        EXPECT_FALSE(failed.load());
    }
}

TEST_F(GatewayChoice, Socks5FlowsGoToTheGatewayOfTheirProxyRule) {
    // The socks5 mode asks for the proxy rules alone: no network answer, no gateway list.
    session->gatewayState().setGwHost({});
    session->gatewayState().setGwPort({});
    session->gatewayState().setGwKnockPort({});
    const auto gws = choiceTestbed().bed.gatewayEndpoints();
    const Socks5Response corp = ruleTo(1, "domain", "*.corp.example");
    const Socks5Response lab = ruleTo(0, "subnet", "10.0.0.0/8");
    session->gatewayState().setSocksList({corp, lab});

    struct Case {
        const char* addr;
        std::optional<std::size_t> gateway;  // none: the flow fails at once
    };
    const Case cases[] = {
        {"wiki.corp.example", 1}, {"10.1.2.3", 0}, {"8.8.8.8", std::nullopt}, {"example.com", std::nullopt}};
    std::uint16_t key = 30200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        ++key;
        std::atomic<bool> failed{false};
        session->createGwSession(key, c.addr, NetMode::Socks5, [&failed] { failed = true; });
        if (!c.gateway) {
            EXPECT_TRUE(failed.load());
            EXPECT_EQ(session->gwSession(key), nullptr);
            continue;
        }
        auto s = createdSession(key);
        ASSERT_TRUE(s);
        std::lock_guard lock(s->m);
        EXPECT_EQ(s->host, gws[*c.gateway].address);
        EXPECT_EQ(s->port, gws[*c.gateway].port);
        EXPECT_FALSE(failed.load());
    }
}

TEST_F(GatewayChoice, AGatewayRefusingTheKnockEndsTheFlowAtOnce) {
    // The watch for an unanswered knock is pushed out of reach: only the refusal can end the flow.
    Timing t = Timing::current();
    t.knockTick = std::chrono::hours(1);
    Timing::setCurrent(t);
    const Socks5Response rule = ruleTo(2, "domain", "refusing.example");
    session->gatewayState().setSocksList({rule});
    auto failed = std::make_shared<std::atomic<bool>>(false);
    session->createGwSession(30300, "refusing.example", NetMode::Socks5, [failed] { *failed = true; });
    EXPECT_TRUE(eventually([&] { return failed->load(); }));
    EXPECT_EQ(session->gwSession(30300), nullptr);
}

TEST_F(GatewayChoice, FlowWithoutAGatewayHostFailsAtOnce) {
    session->gatewayState().setGwHost({std::nullopt});
    std::atomic<bool> failed{false};
    session->createGwSession(30100, "10.1.1.1", NetMode::Tunnat, [&failed] { failed = true; });
    EXPECT_TRUE(failed.load());
    EXPECT_EQ(session->gwSession(30100), nullptr);
}

TEST_F(GatewayChoice, IpPacketsGoToTheMainSessionOfTheGatewayListingTheirDnsServer) {
    // Gateway 1's host written in full IPv6 notation; its main channel reports the short form.
    session->gatewayState().setGwHost({std::string("127.0.0.2"), std::string("0:0:0:0:0:0:0:1")});
    session->gatewayState().updateNetworkSetting([](std::optional<NetworkSetting>& s) {
        s->dnses = {{"10.9.0.53"}, {"10.9.1.53"}};
        s->dnses6 = {{}, {"fd00:1::53"}};
    });
    auto main0 = std::make_shared<RecordingSession>(NetMode::Tunnat, "127.0.0.2");
    auto main1 = std::make_shared<RecordingSession>(NetMode::Tunnat, "::1");
    auto flow = std::make_shared<RecordingSession>(NetMode::Tunnat);
    session->setGwSession(0, main0);
    session->setGwSession(1, main1);
    session->setGwSession(40000, flow);

    struct Case {
        const char* addr;
        RecordingSession* expected;
    };
    const Case cases[] = {{"10.9.1.53", main1.get()},
                          {"10.9.0.53", main0.get()},
                          {"8.8.8.8", main0.get()},
                          {"fd00:1:0::53", main1.get()},
                          {"fd00:1::54", main0.get()}};
    std::uint8_t marker = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        ++marker;
        const std::vector<std::uint8_t> packet{0x45, marker};
        session->gwSendIpData(packet, c.addr);
        for (auto* s : {main0.get(), main1.get(), flow.get()}) {
            std::lock_guard lock(s->m);
            const bool got = !s->packets.empty() && s->packets.back() == packet;
            EXPECT_EQ(got, s == c.expected);
        }
    }
    std::lock_guard lock(flow->m);
    EXPECT_TRUE(flow->packets.empty());  // flows never carry IP packets
}

}  // namespace
