// Flow channels made ready ahead of their flows, kept per gateway, against a real testbed gateway:
// the next flow takes a channel whose TLS and online the gateway saw before the flow asked, and
// its bytes arrive unchanged; a flow on a lane without one is moved to the lane that holds one; a
// flow that finds none ready waits for one still coming up instead of making its own; a ready
// channel the gateway drops is replaced; sign-out closes every ready channel and changed
// certificates discard them; a taken channel is replaced a moment after its flow's first data,
// even when the flow has ended by then; a primed gateway keeps its floor through a pause, spread
// over the lanes; a burst raises the pool to its size, and the pool decays back to the floor.
#include <filesystem>
#include <set>

#include "controller/TunnelKnockUDPSession.h"
#include "dataplane/ReadyChannels.h"
#include "tests/support/GatewaySessionFixture.h"

namespace {

constexpr int kOnlineFrame = 0x31;
constexpr int kOpenflowFrame = 0x33;
constexpr std::size_t kFloor = ReadyFlowChannels::kFloor;

class ReadyChannelsTest : public GatewaySessions {
protected:
    ReadyChannelsTest() {
        Timing t = Timing::current();
        t.readyChannelIdle = 60s;  // longer than any of these tests: only what a test does ends them
        Timing::setCurrent(t);
        info.netMode = NetMode::Socks5;
        session->gatewayState().setNetMode(NetMode::Socks5);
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
    void primeGateway() {
        const auto gws = testbed().bed.gatewayEndpoints();
        pool()->prime(gws.at(kPlain).address, relay->port(), gws.at(kPlain).port, NetMode::Socks5);
    }
    // Opens flow `key` as a front end does, on `lane`, which counts it as one of its connections.
    void openOnLane(std::uint16_t key, std::uint16_t port, std::size_t lane = 0) {
        {
            std::lock_guard lock(frontEnd->m);
            frontEnd->dest[key] = port;
        }
        if (FlowKeys::shared().allocate(key) == key) takenKeys.push_back(key);
        FlowLanes::shared().assign(key, lane);
        FlowLanes::shared().enter(lane);
        openKeys.push_back(key);
        asio::post(FlowLanes::shared().loop(lane), [key] {
            FlowFrontEnds::shared().gateway()->createGwSession(key, "127.0.0.1", NetMode::Socks5);
        });
    }
    void closeFlow(std::uint16_t key) {
        const auto it = std::find(openKeys.begin(), openKeys.end(), key);
        if (it == openKeys.end()) return;
        openKeys.erase(it);
        auto& lanes = FlowLanes::shared();
        lanes.leave(lanes.laneOf(key));
        asio::post(lanes.loopFor(key), [key] {
            if (auto gw = FlowFrontEnds::shared().gateway()) gw->closeStream(key);  // gone after teardown
        });
    }
    bool poolFull() {
        auto p = pool();
        return p && p->readyCount() == kFloor && p->pendingCount() == 0;
    }
    // The lanes the ready channels run on, one entry per channel.
    std::multiset<std::size_t> readyLanes() {
        std::multiset<std::size_t> out;
        for (const auto& s : pool()->readySessions())
            for (std::size_t l = 0; l < FlowLanes::shared().count(); ++l)
                if (&s->eventLoop() == &FlowLanes::shared().loop(l)) out.insert(l);
        return out;
    }
    // Empties `lane` of ready channels, flow by flow from `key` on (each takes one there, without
    // moving); `key` ends as the next unused one.
    void emptyLaneOfReadyChannels(std::size_t lane, std::uint16_t& key, std::uint16_t port) {
        for (; readyLanes().count(lane) > 0; ++key) {
            openOnLane(key, port, lane);
            ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(key); })) << lastEvents();
            EXPECT_EQ(FlowLanes::shared().laneOf(key), lane);
            EXPECT_FALSE(frontEnd->movedTo(key));
            closeFlow(key);
            ASSERT_TRUE(eventually([&] { return session->gwSession(key) == nullptr; }));
        }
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
        asio::post(FlowLanes::shared().loopFor(key), [key, data] {
            auto gw = FlowFrontEnds::shared().gateway();
            for (std::size_t off = 0; off < data.size(); off += kSocksChunk)
                gw->sendStreamData(key,
                                   std::span(data.data() + off, std::min(kSocksChunk, data.size() - off)));
        });
        ASSERT_TRUE(eventually([&] { return frontEnd->bytes(key) == n; }, 30s)) << frontEnd->bytes(key);
        std::lock_guard lock(frontEnd->m);
        EXPECT_TRUE(frontEnd->received[key] == data);
    }
    // The flow's channel runs on the lane its key is on.
    void onItsLane(std::uint16_t key) {
        auto s = flowSession(key);
        ASSERT_TRUE(s);
        EXPECT_EQ(&s->eventLoop(), &FlowLanes::shared().loopFor(key)) << key;
    }

    std::unique_ptr<TcpForwarder> relay;
    std::vector<std::uint16_t> openKeys;
};

TEST_F(ReadyChannelsTest, TheNextFlowTakesAChannelTheGatewaySawOnlineBeforeAndItsBytesArriveUnchanged) {
    LocalServer server(LocalServer::Mode::Echo);
    openOnLane(40201, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40201); })) << lastEvents();
    // The first flow made its own channel; from then on the gateway keeps its floor.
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
        onItsLane(key);
        echoes(key, 3 * 1024 * 1024 + 17, key);
        closeFlow(key);
        ASSERT_TRUE(eventually([&] { return session->gwSession(key) == nullptr; }));
    }
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();
    EXPECT_FALSE(frontEnd->failure(40202) || frontEnd->failure(40203));
}

// A flow whose lane holds none of the gateway's ready channels is moved to a lane that holds one
// (and carries fewer flows); it does not make a channel of its own.
TEST_F(ReadyChannelsTest, AFlowOnALaneWithoutAReadyChannelIsMovedToOneThatHasOne) {
    Timing t = Timing::current();
    t.readyChannelRefill = 10s;  // no replacement comes up while the flows below take channels
    Timing::setCurrent(t);
    primeGateway();
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();
    LocalServer server(LocalServer::Mode::Echo);
    const std::size_t lane = *readyLanes().begin();
    std::uint16_t key = 40251;
    emptyLaneOfReadyChannels(lane, key, server.port());
    if (HasFatalFailure()) return;
    ASSERT_FALSE(readyLanes().empty()) << "the floor is larger than one lane's share";
    const auto ready = pool()->readySessions();
    const std::size_t linksBefore = relay->accepted();
    openOnLane(key, server.port(), lane);
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(key); })) << lastEvents();
    ASSERT_TRUE(frontEnd->movedTo(key));
    EXPECT_NE(*frontEnd->movedTo(key), lane);
    EXPECT_EQ(FlowLanes::shared().laneOf(key), *frontEnd->movedTo(key));
    EXPECT_NE(std::find(ready.begin(), ready.end(), flowSession(key)), ready.end());
    onItsLane(key);
    EXPECT_EQ(relay->accepted(), linksBefore) << "the flow made a channel of its own";
    echoes(key, 200000, 3);
}

// A flow alone on its lane keeps it where every other lane carries as many flows (two long flows on
// one lane would share its processor); beside other flows on its lane it moves to one that carries
// as many.
TEST_F(ReadyChannelsTest, AFlowAloneOnItsLaneStaysWhereOtherLanesCarryAsManyAndMovesWhenItIsNotAlone) {
    Timing t = Timing::current();
    t.readyChannelRefill = 10s;
    Timing::setCurrent(t);
    primeGateway();
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();
    LocalServer server(LocalServer::Mode::Echo);
    const std::size_t lane = *readyLanes().begin();
    std::uint16_t key = 40281;
    emptyLaneOfReadyChannels(lane, key, server.port());
    if (HasFatalFailure()) return;
    // Connections of other front ends on the lanes, given back at the end.
    std::vector<std::size_t> padded;
    const auto pad = [&](std::size_t l) {
        FlowLanes::shared().enter(l);
        padded.push_back(l);
    };
    struct Unpad {
        std::vector<std::size_t>& lanes;
        ~Unpad() {
            for (const auto l : lanes) FlowLanes::shared().leave(l);
        }
    } unpad{padded};
    const auto others = [&] {
        for (std::size_t l = 0; l < FlowLanes::shared().count(); ++l)
            if (l != lane) pad(l);
    };

    others();  // every lane carries one flow once this one is on its lane
    const std::size_t links = relay->accepted();
    openOnLane(key, server.port(), lane);
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(key); })) << lastEvents();
    EXPECT_FALSE(frontEnd->movedTo(key)) << "alone on its lane";
    EXPECT_EQ(relay->accepted(), links + 1) << "it made a channel of its own";
    onItsLane(key);
    closeFlow(key);
    ASSERT_TRUE(eventually([&] { return session->gwSession(key) == nullptr; }));

    pad(lane);  // another flow on its lane, and as many on every other
    others();
    ++key;
    const auto ready = pool()->readySessions();
    openOnLane(key, server.port(), lane);
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(key); })) << lastEvents();
    ASSERT_TRUE(frontEnd->movedTo(key));
    EXPECT_NE(std::find(ready.begin(), ready.end(), flowSession(key)), ready.end());
    onItsLane(key);
}

// With nothing ready yet, a new flow takes a channel still coming up: the gateway sees no
// connection beyond the floor, before or after the flow's open request.
TEST_F(ReadyChannelsTest, AFlowThatFindsNoneReadyWaitsForOneComingUpInsteadOfMakingItsOwn) {
    Timing t = Timing::current();
    t.readyChannelRefill = 10s;
    Timing::setCurrent(t);
    relay->hold(true);
    primeGateway();
    ASSERT_TRUE(eventually([&] { return relay->accepted() == kFloor; })) << lastEvents();
    EXPECT_EQ(pool()->readyCount(), 0u);
    LocalServer server(LocalServer::Mode::Echo);
    const std::size_t onlinesBefore = received(kPlain, kOnlineFrame);
    openOnLane(40261, server.port());
    std::this_thread::sleep_for(200ms);  // time enough for a channel of its own to knock and connect
    EXPECT_EQ(relay->accepted(), kFloor) << "the flow made a channel of its own";
    relay->hold(false);
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40261); })) << lastEvents();
    // Its channel was one of the floor: the gateway saw between one and all of their onlines
    // first (they come up side by side), and no link beyond them.
    const auto onlines = onlinesBeforeOpen(40261);
    ASSERT_TRUE(onlines);
    EXPECT_GT(*onlines, onlinesBefore);
    EXPECT_LE(*onlines, onlinesBefore + kFloor);
    EXPECT_EQ(relay->accepted(), kFloor) << "the flow made a channel of its own";
    onItsLane(40261);
    echoes(40261, 1000, 17);
}

// Once the session is online with a gateway, it keeps its floor of channels, spread over the
// lanes, before any flow asks; one that nobody takes is replaced before it idles out, so a flow
// after a pause still finds one ready.
TEST_F(ReadyChannelsTest, APrimedGatewayKeepsItsFloorSpreadOverTheLanesThroughAPause) {
    Timing t = Timing::current();
    t.readyChannelIdle = 2s;
    Timing::setCurrent(t);
    const std::size_t onlinesBefore = received(kPlain, kOnlineFrame);
    const std::size_t opensBefore = received(kPlain, kOpenflowFrame);
    primeGateway();
    ASSERT_TRUE(eventually([&] { return pool()->readyCount() >= kFloor; })) << lastEvents();
    EXPECT_EQ(received(kPlain, kOpenflowFrame), opensBefore) << "no flow asked for any of them";
    const auto lanes = readyLanes();
    EXPECT_EQ(std::set<std::size_t>(lanes.begin(), lanes.end()).size(),
              std::min(kFloor, FlowLanes::shared().count()));

    // Three lifetimes: every channel of the floor idled out and was replaced meanwhile.
    std::this_thread::sleep_for(6s);
    EXPECT_GE(received(kPlain, kOnlineFrame), onlinesBefore + 3 * kFloor) << lastEvents();
    ASSERT_TRUE(eventually([&] { return pool()->readyCount() >= kFloor; })) << lastEvents();
    LocalServer server(LocalServer::Mode::Echo);
    const auto ready = pool()->readySessions();
    openOnLane(40241, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40241); })) << lastEvents();
    EXPECT_NE(std::find(ready.begin(), ready.end(), flowSession(40241)), ready.end());
    echoes(40241, 1000, 13);
}

// A kept pool renews the gateway's knock while a channel's life of it is left, so a flow never
// finds it run out: the gateway granted five seconds at its last answer, and the floor's renewals
// (every three seconds) knock again before those are over.
TEST_F(ReadyChannelsTest, AKeptPoolRenewsTheGatewaysKnockBeforeItRunsOut) {
    Timing t = Timing::current();
    t.readyChannelIdle = 4s;
    Timing::setCurrent(t);
    primeGateway();
    ASSERT_TRUE(eventually([&] { return pool()->readyCount() >= kFloor; })) << lastEvents();
    const std::string host = testbed().bed.gatewayEndpoints().at(kPlain).address;
    ASSERT_TRUE(session->gatewayKnockValid(host));
    session->gatewayState().updateKnockGwHostRemainTime(
        [&](auto& m) { m[host] = dateStringAddingSeconds(5); });
    bool lapsed = false;
    for (const auto until = std::chrono::steady_clock::now() + 7s;
         std::chrono::steady_clock::now() < until;) {
        lapsed = lapsed || !session->gatewayKnockValid(host);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(lapsed) << lastEvents();
    EXPECT_TRUE(session->gatewayKnockValid(host, 60s)) << "the renewed knock holds the gateway's grant";
}

// Flows that start together raise the pool to their number; the channels above the floor that
// nobody takes idle out and are not replaced.
TEST_F(ReadyChannelsTest, ABurstRaisesThePoolToItsSizeWhichThenDecaysBackToTheFloor) {
    Timing t = Timing::current();
    t.readyChannelIdle = 5s;
    Timing::setCurrent(t);
    primeGateway();
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();
    LocalServer server(LocalServer::Mode::Echo);
    constexpr std::size_t kBurst = 2 * kFloor + 2;
    std::vector<std::uint16_t> keys;
    for (std::size_t i = 0; i < kBurst; ++i) {
        keys.push_back(static_cast<std::uint16_t>(40271 + i));
        openOnLane(keys.back(), server.port(), i % FlowLanes::shared().count());
    }
    for (const auto key : keys)
        ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(key); })) << lastEvents();
    for (const auto key : keys) onItsLane(key);
    // The flows end (as their first data would, it starts the replacements still due): the pool
    // is refilled to the burst's size.
    for (const auto key : keys) closeFlow(key);
    ASSERT_TRUE(eventually([&] { return pool()->readyCount() >= kBurst; })) << pool()->readyCount();
    // Then back to the floor, and no lower.
    ASSERT_TRUE(eventually([&] { return pool()->readyCount() + pool()->pendingCount() == kFloor; }, 30s))
        << pool()->readyCount() << " + " << pool()->pendingCount();
    std::this_thread::sleep_for(6s);
    EXPECT_GE(pool()->readyCount() + pool()->pendingCount(), kFloor);
}

// Flows that open together while the pool still holds a ready channel for the next one have
// their channels replaced only after their first data: no handshake competes with the burst's data.
TEST_F(ReadyChannelsTest, ABurstThatFindsChannelsEnoughStartsNoHandshakeBeforeItsData) {
    Timing t = Timing::current();
    t.readyChannelRefill = 10s;  // far longer than the checks below take
    Timing::setCurrent(t);
    primeGateway();
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();
    const std::size_t linksBefore = relay->accepted();
    LocalServer server(LocalServer::Mode::Echo);
    const std::vector<std::uint16_t> keys{40291, 40292, 40293};
    for (std::size_t i = 0; i < keys.size(); ++i)
        openOnLane(keys[i], server.port(), i % FlowLanes::shared().count());
    for (const auto key : keys)
        ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(key); })) << lastEvents();
    std::this_thread::sleep_for(300ms);  // time enough for a handshake started at once to connect
    EXPECT_EQ(relay->accepted(), linksBefore) << "a replacement started before its flow's data";
    EXPECT_EQ(pool()->readyCount(), kFloor - keys.size());
}

TEST_F(ReadyChannelsTest, ATakenChannelIsReplacedAWhileAfterItsFlowsFirstDataEvenWhenTheFlowHasEnded) {
    Timing t = Timing::current();
    t.readyChannelRefill = 10s;  // far longer than the checks below take, on a loaded machine too
    Timing::setCurrent(t);
    primeGateway();
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();

    LocalServer server(LocalServer::Mode::Echo);
    const auto ready = pool()->readySessions();
    openOnLane(40232, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40232); })) << lastEvents();
    ASSERT_NE(std::find(ready.begin(), ready.end(), flowSession(40232)), ready.end());
    echoes(40232, 100, 11);
    // The flow's data has arrived: its channel's replacement has not started yet.
    EXPECT_EQ(pool()->readyCount(), kFloor - 1);
    EXPECT_EQ(pool()->pendingCount(), 0u);
    closeFlow(40232);
    ASSERT_TRUE(eventually([&] { return session->gwSession(40232) == nullptr; }));
    EXPECT_EQ(pool()->readyCount() + pool()->pendingCount(), kFloor - 1);
    // The flow has gone; its channel is replaced all the same.
    ASSERT_TRUE(eventually([&] { return poolFull(); }, 30s)) << lastEvents();
}

TEST_F(ReadyChannelsTest, AReadyChannelTheGatewayDropsIsReplacedAndTheNextFlowWorks) {
    primeGateway();
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();
    const std::size_t linksBefore = events(kPlain, "tls", "event", "link up");

    ASSERT_EQ(relay->cutAll(), kFloor);
    // Each is replaced by a channel made anew.
    ASSERT_TRUE(eventually([&] {
        return events(kPlain, "tls", "event", "link up") >= linksBefore + kFloor && poolFull();
    })) << lastEvents();
    LocalServer server(LocalServer::Mode::Echo);
    const auto ready = pool()->readySessions();
    openOnLane(40212, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40212); })) << lastEvents();
    EXPECT_NE(std::find(ready.begin(), ready.end(), flowSession(40212)), ready.end());
    echoes(40212, 64 * 1024, 7);
    EXPECT_FALSE(frontEnd->isClosed(40212));
}

TEST_F(ReadyChannelsTest, SignOutClosesEveryReadyChannelAndChangedCertificatesDiscardThem) {
    primeGateway();
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();

    // Changed certificate files: the channels made with the old ones serve no flow.
    const auto before = TunnelGatewayNIOSession::currentTlsContext(false);
    ASSERT_TRUE(before);
    const std::size_t closedBefore = closedByClient();
    const auto certificate = testbed().dir.path() / "client.crt";
    std::filesystem::last_write_time(certificate, std::filesystem::last_write_time(certificate) + 3s);
    ASSERT_TRUE(eventually([&] { return TunnelGatewayNIOSession::currentTlsContext(false) != before; }));
    LocalServer server(LocalServer::Mode::Echo);
    const std::size_t onlinesBeforeFlow = received(kPlain, kOnlineFrame);
    const auto ready = pool()->readySessions();
    openOnLane(40222, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(40222); })) << lastEvents();
    EXPECT_EQ(std::find(ready.begin(), ready.end(), flowSession(40222)), ready.end());
    EXPECT_GT(onlinesBeforeOpen(40222).value_or(0), onlinesBeforeFlow) << "it made a channel of its own";
    ASSERT_TRUE(eventually([&] { return closedByClient() >= closedBefore + kFloor; })) << lastEvents();
    echoes(40222, 10000, 9);
    ASSERT_TRUE(eventually([&] { return poolFull(); })) << lastEvents();

    // Sign-out: no ready channel survives it, and the gateway sees each one closed.
    closeFlow(40222);
    ASSERT_TRUE(eventually([&] { return session->gwSessionCount() == 0; }));
    ASSERT_TRUE(eventually([&] { return closedByClient() >= closedBefore + kFloor + 1; }));
    const std::size_t closedAtSignOut = closedByClient();
    session->closeCtlSession();
    EXPECT_EQ(pool()->readyCount() + pool()->pendingCount(), 0u);
    ASSERT_TRUE(eventually([&] { return closedByClient() >= closedAtSignOut + kFloor; })) << lastEvents();
}

}  // namespace
