// Flow channels made ready ahead of their flows, against a real testbed gateway: once a flow has
// gone to a gateway, the next flow on the same lane takes a channel whose TLS and online the
// gateway saw before the flow asked, and its bytes arrive unchanged; a ready channel the gateway
// drops is replaced and the next flow still works; sign-out closes every ready channel; changed
// certificates discard them; a channel a flow took is replaced a moment after the flow's first data,
// even when the flow has ended by then; a gateway the session is online with has channels on every
// lane before any flow and keeps them through a pause.
#include <filesystem>

#include "dataplane/ReadyChannels.h"
#include "tests/support/GatewaySessionFixture.h"

namespace {

constexpr int kOnlineFrame = 0x31;
constexpr int kOpenflowFrame = 0x33;

class ReadyChannelsTest : public GatewaySessions {
protected:
    ReadyChannelsTest() {
        Timing t = Timing::current();
        t.readyChannelIdle = 60s;  // longer than any of these tests: only what a test does ends them
        Timing::setCurrent(t);
        info.netMode = NetMode::Socks5;
        session->netMode = NetMode::Socks5;
        const auto gws = testbed().bed.gatewayEndpoints();
        const auto address = asio::ip::make_address(gws.at(kPlain).address);
        // The gateway's TLS port behind a relay that can drop every link, as a gateway may.
        relay = std::make_unique<TcpForwarder>(asio::ip::tcp::endpoint{address, 0},
                                               asio::ip::tcp::endpoint{address, gws.at(kPlain).port});
        json entry = gatewayEntry(gws.at(kPlain));
        entry["gwport"] = relay->port();
        session->handleNetworkResponse(json{{"result", 100}, {"content", json::array({entry})}});
    }
    ~ReadyChannelsTest() override {
        for (const auto key : openKeys) closeFlow(key);
    }

    std::shared_ptr<ReadyFlowChannels> pool() {
        return std::dynamic_pointer_cast<ReadyFlowChannels>(session->readyChannels());
    }
    // Opens flow `key` as a front end does, on its lane (every flow here on the first lane, so
    // they share one pool).
    void openOnLane(std::uint16_t key, std::uint16_t port) {
        {
            std::lock_guard lock(frontEnd->m);
            frontEnd->dest[key] = port;
        }
        if (FlowKeys::shared().allocate(key) == key) takenKeys.push_back(key);
        FlowLanes::shared().assign(key, 0);
        openKeys.push_back(key);
        asio::post(FlowLanes::shared().loop(0), [key] {
            FlowFrontEnds::shared().gateway()->createGwSession(key, "127.0.0.1", NetMode::Socks5);
        });
    }
    void closeFlow(std::uint16_t key) {
        asio::post(FlowLanes::shared().loop(0), [key] {
            if (auto gw = FlowFrontEnds::shared().gateway()) gw->closeStream(key);  // gone after teardown
        });
    }
    // Once a flow went to the gateway, each other lane keeps the floor.
    static std::size_t otherLanes() { return (FlowLanes::shared().count() - 1) * ReadyFlowChannels::kFloor; }
    bool poolFull() {
        auto p = pool();
        return p && p->readyCount() == ReadyFlowChannels::kDepth + otherLanes() && p->pendingCount() == 0;
    }
    // The gateway's transcript up to flow `key`'s open request: ONLINE frames received before
    // it, or none when the request has not come.
    static std::optional<std::size_t> onlinesBeforeOpen(std::uint16_t key) {
        std::size_t onlines = 0;
        for (const auto& e : testbed().bed.transcript().entries()) {
            if (e.value("peer", "") != "gateway0" || e.value("dir", "") != "recv") continue;
            const int type = e.value("type", -1);
            if (type == kOnlineFrame) ++onlines;
            if (type == kOpenflowFrame && e.contains("body") && e["body"].is_object() &&
                e["body"].value("content", json::object()).value("sport", -1) == key)
                return onlines;
        }
        return std::nullopt;
    }
    static std::size_t closedByClient() { return events(kPlain, "tls", "event", "closed by client"); }
    // Echoes `n` random bytes through flow `key` and checks they come back unchanged.
    void echoes(std::uint16_t key, std::size_t n, unsigned seed) {
        const auto data = randomBytes(n, seed);
        asio::post(FlowLanes::shared().loop(0), [key, data] {
            auto gw = FlowFrontEnds::shared().gateway();
            for (std::size_t off = 0; off < data.size(); off += kSocksChunk)
                gw->sendStreamData(key,
                                   std::span(data.data() + off, std::min(kSocksChunk, data.size() - off)));
        });
        ASSERT_TRUE(eventually([&] { return frontEnd->bytes(key) == n; }, 30s)) << frontEnd->bytes(key);
        std::lock_guard lock(frontEnd->m);
        EXPECT_TRUE(frontEnd->received[key] == data);
    }

    std::unique_ptr<TcpForwarder> relay;
    std::vector<std::uint16_t> openKeys;
};

TEST_F(ReadyChannelsTest, TheNextFlowTakesAChannelTheGatewaySawOnlineBeforeAndItsBytesArriveUnchanged) {
    LocalServer server(LocalServer::Mode::Echo);
    openOnLane(40201, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40201); })) << lastEvents();
    // The first flow made its own channel: its online came after it asked.
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();
    echoes(40201, 1000, 5);
    closeFlow(40201);  // the local server serves one connection at a time
    ASSERT_TRUE(eventually([&] { return session->gwSession(40201) == nullptr; }));
    for (const std::uint16_t key : {std::uint16_t{40202}, std::uint16_t{40203}}) {
        ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();  // each taken one replaced
        const auto ready = pool()->readySessions();
        openOnLane(key, server.port());
        ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(key); })) << lastEvents();
        // The flow's channel is one whose online the gateway had answered before the flow asked.
        EXPECT_NE(std::find(ready.begin(), ready.end(), flowSession(key)), ready.end()) << key;
        echoes(key, 3 * 1024 * 1024 + 17, key);
        closeFlow(key);
        ASSERT_TRUE(eventually([&] { return session->gwSession(key) == nullptr; }));
    }
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();
    EXPECT_FALSE(frontEnd->failure(40202) || frontEnd->failure(40203));
}

// Once the session is online with a gateway, every lane has channels to it before any flow asks,
// and keeps them: one that nobody takes is replaced before it idles out, so a flow after a pause
// still finds one ready.
TEST_F(ReadyChannelsTest, APrimedGatewayHasChannelsOnEveryLaneAndKeepsThemThroughAPause) {
    Timing t = Timing::current();
    t.readyChannelIdle = 2s;
    Timing::setCurrent(t);
    const std::size_t floor = FlowLanes::shared().count() * ReadyFlowChannels::kFloor;
    const auto gws = testbed().bed.gatewayEndpoints();
    const std::size_t onlinesBefore = received(kPlain, kOnlineFrame);
    const std::size_t opensBefore = received(kPlain, kOpenflowFrame);
    pool()->prime(gws.at(kPlain).address, relay->port(), gws.at(kPlain).port, NetMode::Socks5);
    ASSERT_TRUE(eventually([&] { return pool()->readyCount() >= floor; })) << lastEvents();
    EXPECT_EQ(received(kPlain, kOpenflowFrame), opensBefore) << "no flow asked for any of them";

    // Three lifetimes: every channel of the floor idled out and was replaced meanwhile.
    std::this_thread::sleep_for(6s);
    EXPECT_GE(received(kPlain, kOnlineFrame), onlinesBefore + 3 * floor) << lastEvents();
    ASSERT_TRUE(eventually([&] { return pool()->readyCount() >= floor; })) << lastEvents();
    LocalServer server(LocalServer::Mode::Echo);
    const auto ready = pool()->readySessions();
    openOnLane(40241, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40241); })) << lastEvents();
    EXPECT_NE(std::find(ready.begin(), ready.end(), flowSession(40241)), ready.end());
    echoes(40241, 1000, 13);
}

TEST_F(ReadyChannelsTest, ATakenChannelIsReplacedAWhileAfterItsFlowsFirstDataEvenWhenTheFlowHasEnded) {
    Timing t = Timing::current();
    t.readyChannelRefill = 10s;  // far longer than the checks below take, on a loaded machine too
    Timing::setCurrent(t);
    LocalServer server(LocalServer::Mode::Echo);
    openOnLane(40231, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40231); })) << lastEvents();
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();
    closeFlow(40231);  // the local server serves one connection at a time
    ASSERT_TRUE(eventually([&] { return session->gwSession(40231) == nullptr; }));

    const auto ready = pool()->readySessions();
    openOnLane(40232, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40232); })) << lastEvents();
    ASSERT_NE(std::find(ready.begin(), ready.end(), flowSession(40232)), ready.end());
    echoes(40232, 100, 11);
    // The flow's data has arrived: its channel's replacement has not started yet.
    EXPECT_EQ(pool()->readyCount(), ReadyFlowChannels::kDepth - 1 + otherLanes());
    EXPECT_EQ(pool()->pendingCount(), 0u);
    closeFlow(40232);
    ASSERT_TRUE(eventually([&] { return session->gwSession(40232) == nullptr; }));
    EXPECT_EQ(pool()->readyCount() + pool()->pendingCount(), ReadyFlowChannels::kDepth - 1 + otherLanes());
    // The flow has gone; its channel is replaced all the same.
    ASSERT_TRUE(eventually([&] { return poolFull(); }, 30s)) << lastEvents();
}

TEST_F(ReadyChannelsTest, AReadyChannelTheGatewayDropsIsReplacedAndTheNextFlowWorks) {
    LocalServer server(LocalServer::Mode::Echo);
    openOnLane(40211, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40211); })) << lastEvents();
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();
    closeFlow(40211);
    ASSERT_TRUE(eventually([&] { return session->gwSession(40211) == nullptr; }));
    const std::size_t linksBefore = events(kPlain, "tls", "event", "link up");

    ASSERT_GE(relay->cutAll(), ReadyFlowChannels::kDepth);  // the ended flow's may linger too
    // Both are replaced by channels made anew.
    ASSERT_TRUE(eventually([&] {
        return events(kPlain, "tls", "event", "link up") >= linksBefore + ReadyFlowChannels::kDepth &&
               poolFull();
    })) << lastEvents();
    const auto ready = pool()->readySessions();
    openOnLane(40212, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40212); })) << lastEvents();
    EXPECT_NE(std::find(ready.begin(), ready.end(), flowSession(40212)), ready.end());
    echoes(40212, 64 * 1024, 7);
    EXPECT_FALSE(frontEnd->isClosed(40212));
}

TEST_F(ReadyChannelsTest, SignOutClosesEveryReadyChannelAndChangedCertificatesDiscardThem) {
    LocalServer server(LocalServer::Mode::Echo);
    openOnLane(40221, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40221); })) << lastEvents();
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();
    const std::size_t closedWithFlow = closedByClient();
    closeFlow(40221);  // the local server serves one connection at a time
    ASSERT_TRUE(eventually([&] { return closedByClient() == closedWithFlow + 1; }));

    // Changed certificate files: the channels made with the old ones serve no flow.
    const auto before = TunnelGatewayNIOSession::currentTlsContext(false);
    ASSERT_TRUE(before);
    const std::size_t closedBefore = closedByClient();
    const auto certificate = testbed().dir.path() / "client.crt";
    std::filesystem::last_write_time(certificate, std::filesystem::last_write_time(certificate) + 3s);
    ASSERT_TRUE(eventually([&] { return TunnelGatewayNIOSession::currentTlsContext(false) != before; }));
    const std::size_t onlinesBeforeFlow = received(kPlain, kOnlineFrame);
    const auto ready = pool()->readySessions();
    openOnLane(40222, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40222); })) << lastEvents();
    EXPECT_EQ(std::find(ready.begin(), ready.end(), flowSession(40222)), ready.end());
    EXPECT_GT(onlinesBeforeOpen(40222).value_or(0), onlinesBeforeFlow) << "it made a channel of its own";
    ASSERT_TRUE(eventually([&] { return closedByClient() >= closedBefore + ReadyFlowChannels::kDepth; }))
        << lastEvents();
    echoes(40222, 10000, 9);
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();

    // Sign-out: no ready channel survives it, and the gateway sees each one closed.
    closeFlow(40222);
    ASSERT_TRUE(eventually([&] { return session->gwSessionCount() == 0; }));
    ASSERT_TRUE(eventually([&] { return closedByClient() >= closedBefore + ReadyFlowChannels::kDepth + 1; }));
    const std::size_t closedAtSignOut = closedByClient();
    session->closeCtlSession();
    EXPECT_EQ(pool()->readyCount() + pool()->pendingCount(), 0u);
    ASSERT_TRUE(eventually([&] { return closedByClient() >= closedAtSignOut + ReadyFlowChannels::kDepth; }))
        << lastEvents();
}

}  // namespace
