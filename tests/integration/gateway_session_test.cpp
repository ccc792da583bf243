// Gateway sessions against real testbed gateways on their own loopback addresses: the main
// channel's record, client certificate, online and address exchange with the network setting
// written by gateway index, the keepalive limit, a gateway that closes; and flows relayed through
// a testbed gateway to a local TCP server, with a stand-in front end: bytes both ways, the credit
// stall and its release, closeflow from either side, a refused flow, a gateway that cannot be
// reached.
#include "tests/support/GatewaySessionFixture.h"

namespace {

// ---- Main channels

TEST_F(GatewaySessions, GatewaysComeUpAndTheSettingHoldsEachAtItsIndexWhateverTheOrder) {
    const std::size_t onlineBefore = received(kSlow, 0x31) + received(kSecond, 0x31);
    // Gateway 0 answers its address late, so gateway 1 answers first; gateway 1 has no routes.
    session->handleNetworkResponse(answer({{kSlow, true}, {kSecond, false}}));
    ASSERT_TRUE(eventually([&] { return launchCount() == 1; }));
    drainMain();
    EXPECT_EQ(launchCount(), 1u);

    const auto s = *session->networkSettingNow();
    ASSERT_EQ(s.vaddr.size(), 2u);
    EXPECT_EQ(s.vaddr[0], "10.8.0.2");
    EXPECT_EQ(s.vmask[0], "255.255.255.0");
    EXPECT_EQ(s.vaddr6[0], "fd00:8::2");
    EXPECT_EQ(s.vPrefixLengths[0], "64");
    EXPECT_EQ(s.vaddr[1], "10.9.0.2");
    EXPECT_EQ(s.vaddr6[1], "fd00:9::2");
    EXPECT_EQ(s.vgate.at("127.0.0.7"), "10.8.0.1");
    EXPECT_EQ(s.vgate.at("127.0.0.3"), "10.9.0.1");
    EXPECT_EQ(s.vgate6.count("127.0.0.3"), 0u);  // its reply has no inet6 gateway
    EXPECT_EQ(s.raddr, "127.0.0.7");             // the last to answer
    ASSERT_EQ(s.route.size(), 2u);
    EXPECT_TRUE(s.route[1].empty());

    const auto rows = session->gatewayState().gwCenterList();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.gwStatus, 1);
        EXPECT_EQ(r.gwResult, "连接成功");
    }
    // What each gateway saw: an accepted 56-byte record, our client certificate, online, address.
    for (std::size_t gw : {std::size_t{kSlow}, std::size_t{kSecond}}) {
        EXPECT_GE(events(gw, "record", "accepted", true), 1u);
        EXPECT_GE(events(gw, "tls", "event", "link up"), 1u);
        EXPECT_GE(received(gw, 0x32), 1u);
    }
    EXPECT_EQ(received(kSlow, 0x31) + received(kSecond, 0x31), onlineBefore + 2);
    for (const auto& e : testbed().bed.transcript().entries()) {
        if (e.value("event", "") == "link up") {
            EXPECT_FALSE(e.value("clientCertificate", "").empty());
        }
    }
    EXPECT_TRUE(session->gwSession(0)->mainChannelOpen());
    EXPECT_EQ(session->gwSession(1)->mainRemoteAddress(), std::optional<std::string>("127.0.0.3"));
}

TEST_F(GatewaySessions, RefusedAddressReplyMarksTheRowAndWritesNothing) {
    session->handleNetworkResponse(answer({{kPlain, true}, {kNoAddress, true}}));
    ASSERT_TRUE(eventually([&] { return launchCount() == 1; }));
    drainMain();
    const auto rows = session->gatewayState().gwCenterList();
    EXPECT_EQ(rows.at(0).gwStatus, 1);
    EXPECT_EQ(rows.at(1).gwStatus, 2);
    EXPECT_NE(rows.at(1).gwResult, "连接成功");
    const auto s = *session->networkSettingNow();
    EXPECT_EQ(s.raddr, "127.0.0.2");
    ASSERT_EQ(s.vaddr.size(), 2u);
    EXPECT_EQ(s.vaddr[0], "10.8.0.2");
    EXPECT_EQ(s.vaddr[1], "");
    EXPECT_EQ(s.vgate.count("127.0.0.5"), 0u);
}

TEST_F(GatewaySessions, UnansweredKeepalivesStopTheHelperAfterTheLimit) {
    Timing t = Timing::current();
    // Short, but long enough that a loaded machine never delays the answering gateway's replies
    // by the ten intervals that would trip its limit too.
    t.gatewayKeepalive = 50ms;
    Timing::setCurrent(t);
    const std::size_t silentBefore = received(kSilent, 0x30);
    const std::size_t plainBefore = received(kPlain, 0x30);
    session->handleNetworkResponse(answer({{kPlain, true}, {kSilent, true}}));
    ASSERT_TRUE(eventually([&] { return helperStops.load() == 1; }));
    // The answering gateway keeps going well past the limit without ever tripping it.
    ASSERT_TRUE(eventually([&] { return received(kPlain, 0x30) >= plainBefore + 25; }));
    EXPECT_EQ(helperStops.load(), 1);
    // Counted from 1, the tenth unanswered keepalive passes the limit of 10.
    EXPECT_EQ(received(kSilent, 0x30), silentBefore + 10);
}

TEST_F(GatewaySessions, GatewayThatClosesMarksItsRowClosed) {
    session->handleNetworkResponse(answer({{kPlain, true}, {kCloses, true}}));
    ASSERT_TRUE(eventually([&] {
        const auto rows = session->gatewayState().gwCenterList();
        // The other gateway's row is up (it may finish after the closing one).
        return rows.size() == 2 && rows[1].gwResult == "连接已被关闭" && rows[1].gwStatus == 2 &&
               rows[0].gwStatus == 1;
    }));
}

// A main channel whose TLS handshake fails is stopped at once (which knocks the controller again
// while the user is online), instead of waiting for the next status check.
TEST_F(GatewaySessions, MainChannelWhoseTlsFailsIsStopped) {
    // The gateway's TLS port takes the connection and closes it at once.
    std::uint16_t deadPort = 0;
    {
        LocalServer gone(LocalServer::Mode::Echo);
        deadPort = gone.port();
    }
    const auto gw = testbed().bed.gatewayEndpoints().at(kPlain);
    const auto gatewayAddress = asio::ip::make_address(gw.address);
    TcpForwarder notTls({gatewayAddress, 0}, {asio::ip::address_v4::loopback(), deadPort});
    json entry = gatewayEntry(gw);
    entry["gwport"] = notTls.port();
    info.isReonline = false;
    session->handleNetworkResponse(json{{"result", 100}, {"content", json::array({entry})}});
    EXPECT_TRUE(eventually([&] { return info.isReonline.load(); }));
    EXPECT_TRUE(eventually([&] {
        const auto rows = session->gatewayState().gwCenterList();
        return rows.size() == 1 && rows[0].gwStatus == 2;
    }));
    EXPECT_EQ(launchCount(), 0u);
}

// ---- Close-all while start-up work is still queued

// Blocks one of the session's queues (the main queue or the serial worker) until released, so
// that work queued there meanwhile runs only after what the test does in between.
class HeldQueue {
public:
    explicit HeldQueue(const std::function<void(std::function<void()>)>& post) {
        std::promise<void> held;
        post([&held, opened = gate_.get_future().share()] {
            held.set_value();
            opened.wait();
        });
        held.get_future().wait();
    }
    ~HeldQueue() { release(); }
    void release() {
        if (!released_.exchange(true)) gate_.set_value();
    }

private:
    std::promise<void> gate_;
    std::atomic<bool> released_{false};
};

TEST_F(GatewaySessions, StartUpKnocksStillWaitingAtCloseAllMakeNoSession) {
    LogCapture log;
    const std::size_t knocksBefore =
        events(kPlain, "knock", "dir", "recv") + events(kSecond, "knock", "dir", "recv");
    {
        // The delayed knocks are due on the main queue, which runs them only after close-all.
        HeldQueue mainQueue([](std::function<void()> fn) { MainQueue::shared().post(std::move(fn)); });
        session->handleNetworkResponse(answer({{kPlain, true}, {kSecond, true}}));
        session->closeGatewaySessions();
    }
    ASSERT_TRUE(log.waitFor("网关已关闭，取消敲门", 10s, 2));
    waitIdle(*session);
    EXPECT_EQ(session->gwSessionCount(), 0u);
    EXPECT_EQ(launchCount(), 0u);
    EXPECT_EQ(events(kPlain, "knock", "dir", "recv") + events(kSecond, "knock", "dir", "recv"), knocksBefore);
}

TEST_F(GatewaySessions, StartUpConnectStillWaitingAtCloseAllMakesNoSession) {
    LogCapture log;
    const std::size_t recordsBefore = events(kPlain, "record", "dir", "recv");
    {
        // The knock is answered, but the session it leads to is made on the serial worker,
        // which gets to it only after close-all.
        HeldQueue worker([this](std::function<void()> fn) { session->dispatchAsync(std::move(fn)); });
        const std::size_t knocksBefore = events(kPlain, "knock", "dir", "recv");
        session->handleNetworkResponse(answer({{kPlain, true}}));
        ASSERT_TRUE(eventually([&] { return events(kPlain, "knock", "dir", "recv") > knocksBefore; }));
        session->closeGatewaySessions();
    }
    ASSERT_TRUE(log.waitFor("网关已关闭，不再创建会话", 10s));
    waitIdle(*session);
    EXPECT_EQ(session->gwSessionCount(), 0u);
    EXPECT_EQ(launchCount(), 0u);
    EXPECT_EQ(events(kPlain, "record", "dir", "recv"), recordsBefore);
}

// ---- Flows

class GatewayFlowsTest : public GatewaySessions {
protected:
    GatewayFlowsTest() {
        // SOCKS5 mode: the network answer only fills the lists; every flow goes to gateway 0.
        info.netMode = NetMode::Socks5;
        session->gatewayState().setNetMode(NetMode::Socks5);
        session->handleNetworkResponse(answer({{kPlain, true}, {kSecond, true}}));
    }
};

TEST_F(GatewayFlowsTest, BytesTravelBothWaysUnchangedAndTheLocalCloseEndsTheFlow) {
    LocalServer server(LocalServer::Mode::Echo);
    const std::uint16_t key = 40001;
    openFlow(key, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(key); }));

    const auto small = randomBytes(100, 1);
    sendOnLoop(key, small);
    ASSERT_TRUE(eventually([&] { return frontEnd->bytes(key) == small.size(); }));
    const auto big = randomBytes(6 * 1024 * 1024 + 123, 2);
    sendOnLoop(key, big);
    ASSERT_TRUE(eventually([&] { return frontEnd->bytes(key) == small.size() + big.size(); }, 60s))
        << "received " << frontEnd->bytes(key) << ", echoed " << server.echoed() << lastEvents();
    {
        std::lock_guard lock(frontEnd->m);
        const auto& got = frontEnd->received[key];
        ASSERT_TRUE(std::equal(small.begin(), small.end(), got.begin()));
        ASSERT_TRUE(
            std::equal(big.begin(), big.end(), got.begin() + static_cast<std::ptrdiff_t>(small.size())));
    }
    auto s = flowSession(key);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->isMain());
    EXPECT_EQ(s->mode(), NetMode::Socks5);
    EXPECT_EQ(s->mainRemoteAddress(), std::nullopt);  // flows never carry IP packets

    session->postToEventLoop([key] { FlowFrontEnds::shared().gateway()->closeStream(key); });
    ASSERT_TRUE(eventually([&] { return server.sawEof(); }));
    ASSERT_TRUE(eventually([&] { return session->gwSession(key) == nullptr; }));
    EXPECT_FALSE(frontEnd->isClosed(key));  // it asked for the close: not told again
}

TEST_F(GatewayFlowsTest, FlowChannelsResumeTheGatewaysTlsSessionUnderTheSameClientCertificate) {
    LocalServer server(LocalServer::Mode::Echo);
    const auto linkUps = [] {
        std::vector<json> out;
        for (const auto& e : testbed().bed.transcript().entries())
            if (e.value("peer", "") == "gateway0" && e.value("event", "") == "link up") out.push_back(e);
        return out;
    };
    const std::size_t before = linkUps().size();
    for (std::uint16_t key : {std::uint16_t{40011}, std::uint16_t{40012}}) {
        openFlow(key, server.port());
        ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(key); })) << lastEvents();
        session->postToEventLoop([key] { FlowFrontEnds::shared().gateway()->closeStream(key); });
        ASSERT_TRUE(eventually([&] { return session->gwSession(key) == nullptr; }));
    }
    const auto ups = linkUps();
    ASSERT_EQ(ups.size(), before + 2);
    EXPECT_FALSE(ups.front().value("resumed", true));  // the first channel's: nothing to resume yet
    EXPECT_TRUE(ups.back().value("resumed", false)) << ups.back().dump();
    // A resumed session still names the client by the certificate of the first handshake.
    const std::string subject = ups.front().value("clientCertificate", "");
    EXPECT_FALSE(subject.empty());
    for (std::size_t i = before; i < ups.size(); ++i)
        EXPECT_EQ(ups[i].value("clientCertificate", ""), subject);
}

TEST_F(GatewayFlowsTest, UnreleasedCreditStallsTheFlowAtTheLimitAndReleaseResumesIt) {
    const auto payload = randomBytes(12 * 1024 * 1024, 3);
    LocalServer server(LocalServer::Mode::Push, payload);
    const std::uint16_t key = 40002;
    {
        std::lock_guard lock(frontEnd->m);
        frontEnd->holdCredit = true;
    }
    openFlow(key, server.port());
    ASSERT_TRUE(
        eventually([&] { return frontEnd->packetCount(key) >= static_cast<std::size_t>(kFlowCredit) - 1; }));
    // Held at the credit: nothing more than what the read in progress brought.
    std::this_thread::sleep_for(300ms);
    const std::size_t stalled = frontEnd->packetCount(key);
    EXPECT_LE(stalled, static_cast<std::size_t>(kFlowCredit) + 4);
    EXPECT_LT(frontEnd->bytes(key), payload.size());
    auto s = flowSession(key);
    ASSERT_TRUE(s);
    std::promise<std::optional<std::int64_t>> inFlight;
    asio::post(s->eventLoop(), [&] { inFlight.set_value(s->inFlightCount(key)); });
    const auto held = inFlight.get_future().get();
    ASSERT_TRUE(held);
    EXPECT_GE(*held, kFlowCredit);

    frontEnd->releaseHeld();
    ASSERT_TRUE(eventually([&] { return frontEnd->bytes(key) == payload.size(); }, 60s));
    {
        std::lock_guard lock(frontEnd->m);
        EXPECT_TRUE(frontEnd->received[key] == payload);
    }
    // Every packet's credit came back, the held ones in one call included.
    const auto inFlightNow = [&] {
        std::promise<std::optional<std::int64_t>> p;
        asio::post(s->eventLoop(), [&] { p.set_value(s->inFlightCount(key)); });
        return p.get_future().get();
    };
    EXPECT_TRUE(eventually([&] { return inFlightNow() == std::optional<std::int64_t>(0); }))
        << inFlightNow().value_or(-1);
}

TEST_F(GatewayFlowsTest, DataUnderAnotherFlowsKeyIsDroppedWithoutCostingCredit) {
    // Both flows go to the misbehaving gateway: each of its links, once its flow is open, sends
    // kStrayRounds frames under the next flow's key and as many under key 7.
    session->handleNetworkResponse(answer({{kStray, true}}));
    LocalServer victimServer(LocalServer::Mode::Echo), writerServer(LocalServer::Mode::Echo);
    const std::uint16_t victim = 40032, writer = 40031;
    const auto before = TunnelGatewayNIOSession::foreignDataFrames();
    openFlow(victim, victimServer.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(victim); })) << lastEvents();
    openFlow(writer, writerServer.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(writer); })) << lastEvents();
    // Every stray frame of both links is read, dropped and counted: none cost credit, so reading
    // went on past the credit of 512 and the flows' own data still comes through afterwards.
    const std::uint64_t strays = 4u * kStrayRounds;
    ASSERT_TRUE(eventually([&] { return TunnelGatewayNIOSession::foreignDataFrames() - before >= strays; }))
        << TunnelGatewayNIOSession::foreignDataFrames() - before << lastEvents();
    for (const std::uint16_t key : {writer, victim}) {
        const auto data = randomBytes(3000, key);
        sendOnLoop(key, data);
        ASSERT_TRUE(eventually([&] { return frontEnd->bytes(key) == data.size(); }))
            << key << " got " << frontEnd->bytes(key) << lastEvents();
        std::lock_guard lock(frontEnd->m);
        EXPECT_TRUE(frontEnd->received[key] == data) << key;  // not a byte of "stray" in between
    }
    EXPECT_EQ(frontEnd->bytes(7), 0u);
    EXPECT_EQ(frontEnd->bytes(victim + 1), 0u);
    EXPECT_EQ(TunnelGatewayNIOSession::foreignDataFrames() - before, strays);
    // Nothing is left unreleased once the front end has given back what it got.
    for (const std::uint16_t key : {writer, victim}) {
        auto s = flowSession(key);
        ASSERT_TRUE(s);
        const auto inFlight = [&] {
            std::promise<std::optional<std::int64_t>> p;
            asio::post(s->eventLoop(), [&] { p.set_value(s->inFlightCount(key)); });
            return p.get_future().get();
        };
        EXPECT_TRUE(eventually([&] { return inFlight() == std::optional<std::int64_t>(0); })) << key;
    }
}

TEST_F(GatewayFlowsTest, GatewayCloseflowClosesTheLocalSide) {
    LocalServer server(LocalServer::Mode::CloseAtOnce);
    const std::uint16_t key = 40003;
    openFlow(key, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isClosed(key); }));
    ASSERT_TRUE(eventually([&] { return session->gwSession(key) == nullptr; }));
}

// A flow the gateway refuses closes the local side, which hears why (a SOCKS5 client gets the
// matching reply code).
TEST_F(GatewayFlowsTest, RefusedOpenflowClosesTheLocalSideAndSaysWhy) {
    std::uint16_t deadPort = 0;
    {
        LocalServer gone(LocalServer::Mode::Echo);
        deadPort = gone.port();
    }
    struct Case {
        const char* what;
        std::uint16_t key;
        std::string host;
        std::uint16_t port;
        FlowFailure why;
    };
    // 192.0.2.1 is never contacted: the gateway's allow list refuses it first.
    const Case cases[] = {{"closed port", 40004, "127.0.0.1", deadPort, FlowFailure::ConnectionRefused},
                          {"destination not allowed", 40009, "192.0.2.1", 80, FlowFailure::NotAllowed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(frontEnd->m);
            frontEnd->destHost[c.key] = c.host;
        }
        openFlow(c.key, c.port);
        ASSERT_TRUE(eventually([&] { return frontEnd->isClosed(c.key); }));
        EXPECT_FALSE(frontEnd->isOpened(c.key));
        EXPECT_EQ(frontEnd->failure(c.key), c.why);
        ASSERT_TRUE(eventually([&] { return session->gwSession(c.key) == nullptr; }));
    }
}

// A gateway whose TLS port refuses the first connections (nothing listens; then the connection
// is taken and closed before TLS) and accepts later: each refused flow ends at once, and the next
// flows to it are served.
TEST_F(GatewayFlowsTest, GatewayRefusingItsFirstConnectionsServesTheNextFlows) {
    LocalServer server(LocalServer::Mode::Echo);
    std::uint16_t tlsPort = 0;
    std::uint16_t deadPort = 0;
    {
        LocalServer gone(LocalServer::Mode::Echo);
        LocalServer gone2(LocalServer::Mode::Echo);
        tlsPort = gone.port();
        deadPort = gone2.port();
    }
    const auto gws = testbed().bed.gatewayEndpoints();
    json entry = gatewayEntry(gws.at(kPlain));
    entry["gwport"] = tlsPort;
    session->handleNetworkResponse(json{{"result", 100}, {"content", json::array({entry})}});
    openFlow(40021, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isClosed(40021); }))
        << "opened " << frontEnd->isOpened(40021) << lastEvents();
    EXPECT_FALSE(frontEnd->isOpened(40021));

    const auto gatewayAddress = asio::ip::make_address(gws.at(kPlain).address);
    {
        TcpForwarder closes({gatewayAddress, tlsPort}, {asio::ip::address_v4::loopback(), deadPort});
        openFlow(40020, server.port());
        ASSERT_TRUE(eventually([&] { return frontEnd->isClosed(40020); }))
            << "a failed handshake ends the flow";
        EXPECT_FALSE(frontEnd->isOpened(40020));
        ASSERT_TRUE(eventually([&] { return session->gwSession(40020) == nullptr; }));
    }
    TcpForwarder port({gatewayAddress, tlsPort}, {gatewayAddress, gws.at(kPlain).port});
    for (const std::uint16_t key : {std::uint16_t{40022}, std::uint16_t{40023}}) {
        openFlow(key, server.port());
        ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(key); })) << key << lastEvents();
        session->postToEventLoop([key] { FlowFrontEnds::shared().gateway()->closeStream(key); });
        ASSERT_TRUE(eventually([&] { return session->gwSession(key) == nullptr; }));
    }
}

// A restarted gateway has lost this client's knock and refuses its online while the client still
// holds the knock as valid: that refusal drops the validity, so the next flow knocks once and is
// served. Nothing knocks again on its own.
TEST_F(GatewayFlowsTest, RestartedGatewayServesTheNextFlowAfterOneNewKnock) {
    LocalServer server(LocalServer::Mode::Echo);
    session->handleNetworkResponse(answer({{kRestarts, true}}));
    const auto knocks = [] { return events(kRestarts, "knock", "accepted", true); };
    const auto openAndClose = [&](std::uint16_t key) {
        openFlow(key, server.port());
        ASSERT_TRUE(eventually([&] { return frontEnd->isOpened(key); })) << key << lastEvents();
        session->postToEventLoop([key] { FlowFrontEnds::shared().gateway()->closeStream(key); });
        ASSERT_TRUE(eventually([&] { return session->gwSession(key) == nullptr; }));
    };
    openAndClose(40031);
    const std::size_t knocked = knocks();
    ASSERT_GE(knocked, 1u);

    testbed().bed.restartGateway(kRestarts);
    openFlow(40032, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isClosed(40032); })) << lastEvents();
    EXPECT_FALSE(frontEnd->isOpened(40032)) << "the restarted gateway refuses the online";
    EXPECT_EQ(knocks(), knocked) << "the knock was still held as valid";

    openAndClose(40033);
    EXPECT_EQ(knocks(), knocked + 1);
    openAndClose(40034);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(knocks(), knocked + 1) << "one failure, one new knock";
}

// A gateway that never answers "openflow" does not hold the flow for good: it ends at its
// deadline, and the local side hears a general failure.
TEST_F(GatewayFlowsTest, UnansweredOpenflowEndsTheFlowAtItsDeadline) {
    Timing t = Timing::current();
    t.openflowAnswer = 300ms;
    Timing::setCurrent(t);
    session->handleNetworkResponse(answer({{kMute, true}}));
    LocalServer server(LocalServer::Mode::Echo);
    const std::uint16_t key = 40024;
    openFlow(key, server.port());
    ASSERT_TRUE(eventually([&] { return frontEnd->isClosed(key); })) << lastEvents();
    EXPECT_FALSE(frontEnd->isOpened(key));
    EXPECT_EQ(frontEnd->failure(key), FlowFailure::General);
    ASSERT_TRUE(eventually([&] { return session->gwSession(key) == nullptr; }));
    EXPECT_GE(received(kMute, 0x33), 1u);  // the gateway had the request
}

TEST_F(GatewayFlowsTest, UnreachableGatewayClosesTheLocalSide) {
    // The knock is answered, but nothing listens on the gateway's TLS port.
    std::uint16_t deadPort = 0;
    {
        LocalServer gone(LocalServer::Mode::Echo);
        deadPort = gone.port();
    }
    const auto gws = testbed().bed.gatewayEndpoints();
    json entry = gatewayEntry(gws.at(kPlain));
    entry["gwport"] = deadPort;
    session->handleNetworkResponse(json{{"result", 100}, {"content", json::array({entry})}});
    const std::uint16_t key = 40005;
    openFlow(key, 9);
    ASSERT_TRUE(eventually([&] { return frontEnd->isClosed(key); }));
    EXPECT_EQ(frontEnd->opens, 0);
    // The gateway's row shows the failure at once, without waiting for the status check.
    EXPECT_TRUE(eventually([&] {
        const auto rows = session->gatewayState().gwCenterList();
        return rows.size() == 1 && rows[0].gwResult == "创建spa包socket连接超时" && rows[0].gwStatus == 2;
    }));
}

// A gateway that never answers the connect (its listener's queue is full, so its SYNs are
// dropped) holds up only its own flows: flows to a healthy gateway, asked for after them, open
// while those still wait, and the waiting ones fail at the connect limit.
TEST_F(GatewayFlowsTest, DeadGatewayHoldsUpOnlyItsOwnFlows) {
    Timing t = Timing::current();
    t.connectTimeout = 5s;
    Timing::setCurrent(t);
    const auto gws = testbed().bed.gatewayEndpoints();
    const std::string deadHost = gws.at(kSecond).address;
    // A listener that accepts nothing, with its queue filled: connects to it get no answer.
    asio::io_context io;
    asio::ip::tcp::acceptor dead(io);
    const asio::ip::tcp::endpoint deadAt(asio::ip::make_address(deadHost), 0);
    dead.open(deadAt.protocol());
    dead.bind(deadAt);
    dead.listen(0);
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
    for (int i = 0; i < 3; ++i) {
        auto filler = std::make_unique<asio::ip::tcp::socket>(io, deadAt.protocol());
        filler->non_blocking(true);
        // A plain connect that does not wait (Asio's own would wait for the answer).
        const auto to = dead.local_endpoint();
        (void)::connect(filler->native_handle(), to.data(), static_cast<socklen_t>(to.size()));
        fillers.push_back(std::move(filler));
    }
    auto rule = [](const std::string& pattern, const std::string& host, std::uint16_t port,
                   std::uint16_t kport) {
        Socks5Response r;
        r.pattern = std::vector<std::string>{pattern};
        r.matchtp = "domain";
        r.gwhost = host;
        r.gwport = std::to_string(port);
        r.kport = std::to_string(kport);
        return r;
    };
    session->gatewayState().setSocksList(
        {rule("*.dead.example", deadHost, dead.local_endpoint().port(), gws.at(kSecond).port),
         rule("*.live.example", gws.at(kPlain).address, gws.at(kPlain).port, gws.at(kPlain).port)});
    LocalServer server(LocalServer::Mode::Echo);
    const std::vector<std::uint16_t> deadKeys{40030, 40031, 40032, 40033};
    const std::vector<std::uint16_t> liveKeys{40040, 40041, 40042, 40043};
    for (const auto key : deadKeys) openFlow(key, server.port(), "app.dead.example");
    for (const auto key : liveKeys) openFlow(key, server.port(), "app.live.example");
    const auto allOf = [this](const std::vector<std::uint16_t>& keys,
                              bool (StubFrontEnd::*is)(std::uint16_t)) {
        return std::all_of(keys.begin(), keys.end(), [&](std::uint16_t k) { return (*frontEnd.*is)(k); });
    };
    const auto anyOf = [this](const std::vector<std::uint16_t>& keys,
                              bool (StubFrontEnd::*is)(std::uint16_t)) {
        return std::any_of(keys.begin(), keys.end(), [&](std::uint16_t k) { return (*frontEnd.*is)(k); });
    };
    ASSERT_TRUE(eventually([&] { return allOf(liveKeys, &StubFrontEnd::isOpened); }, 60s)) << lastEvents();
    // The order is the point: the healthy flows did not wait for the dead gateway's connects.
    EXPECT_FALSE(anyOf(deadKeys, &StubFrontEnd::isClosed)) << "the dead gateway's flows were settled first";
    ASSERT_TRUE(eventually([&] { return allOf(deadKeys, &StubFrontEnd::isClosed); }, 60s));
    EXPECT_FALSE(anyOf(deadKeys, &StubFrontEnd::isOpened));
    for (const auto key : deadKeys)
        EXPECT_TRUE(eventually([&] { return session->gwSession(key) == nullptr; }));
    const auto rows = session->gatewayState().gwCenterList();
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.gwHost == deadHost; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->gwResult, "创建spa包socket连接超时");
    EXPECT_EQ(row->gwStatus, 2);
}

TEST_F(GatewayFlowsTest, UnansweredKnockClosesTheLocalSide) {
    UdpPeer silent;
    json entry = gatewayEntry(testbed::Endpoint{"127.0.0.1", silent.port()});
    session->handleNetworkResponse(json{{"result", 100}, {"content", json::array({entry})}});
    const std::uint16_t key = 40007;
    openFlow(key, 9);
    ASSERT_TRUE(eventually([&] { return frontEnd->isClosed(key); }));
    EXPECT_EQ(session->gwSession(key), nullptr);
}

TEST_F(GatewayFlowsTest, FlowWhoseKnockIsOutAtCloseAllEndsWithoutASession) {
    LogCapture log;
    LocalServer server(LocalServer::Mode::Echo);
    Timing t = Timing::current();
    t.knockTick = 1s;  // the knock's own watch stays out of the way
    Timing::setCurrent(t);
    const std::uint16_t key = 40008;
    {
        // The knock is answered, but the flow's session is made on the flow's lane, which gets
        // to it only after close-all.
        HeldQueue lane(
            [key](std::function<void()> fn) { asio::post(FlowLanes::shared().loopFor(key), std::move(fn)); });
        const std::size_t knocksBefore = events(kPlain, "knock", "dir", "recv");
        openFlow(key, server.port());
        ASSERT_TRUE(eventually([&] { return events(kPlain, "knock", "dir", "recv") > knocksBefore; }));
        session->closeGatewaySessions();
    }
    ASSERT_TRUE(log.waitFor("网关已关闭，不再创建流会话", 10s));
    EXPECT_TRUE(eventually([&] { return frontEnd->isClosed(key); }));
    EXPECT_EQ(session->gwSession(key), nullptr);
    std::lock_guard lock(frontEnd->m);
    EXPECT_EQ(frontEnd->opens, 0);
}

TEST_F(GatewayFlowsTest, FlowWithoutAGatewayIsClosedAtOnce) {
    session->handleNetworkResponse(json{{"result", 100}, {"content", json::array()}});
    const std::uint16_t key = 40006;
    openFlow(key, 9);
    ASSERT_TRUE(eventually([&] { return frontEnd->isClosed(key); }));
}

}  // namespace
