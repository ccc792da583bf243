// Gateway sessions touched from several threads at once: flows relaying on the event loop while
// another thread reads the session table, stops sessions and runs close-all, as the windows and
// the serial worker do.
#include "tests/support/GatewaySessionFixture.h"

namespace {

class GatewaySessionThreads : public GatewaySessions {
protected:
    GatewaySessionThreads() {
        info.netMode = NetMode::Socks5;
        session->gatewayState().setNetMode(NetMode::Socks5);
        session->handleNetworkResponse(answer({{kPlain, true}, {kSecond, true}}));
    }
};

TEST_F(GatewaySessionThreads, CloseAllWhileFlowsRelayClosesEveryLocalSide) {
    LocalServer server0(LocalServer::Mode::Echo), server1(LocalServer::Mode::Echo),
        server2(LocalServer::Mode::Echo);
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> flows{
        {41001, server0.port()}, {41002, server1.port()}, {41003, server2.port()}};
    for (auto [key, port] : flows) openFlow(key, port);
    for (auto [key, port] : flows)
        ASSERT_TRUE(eventually([&, key = key] { return frontEnd->isOpened(key); }));
    for (auto [key, port] : flows) sendOnLoop(key, randomBytes(512 * 1024, key));

    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            for (auto [key, port] : flows)
                if (auto s = session->gwSession(key)) {
                    (void)s->mainChannelOpen();
                    (void)s->mainRemoteAddress();
                    (void)s->description();
                }
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(eventually([&] { return frontEnd->bytes(41001) > 0; }));
    session->closeGatewaySessions();
    for (auto [key, port] : flows)
        EXPECT_TRUE(eventually([&, key = key] { return frontEnd->isClosed(key); }));
    done = true;
    reader.join();
    EXPECT_EQ(session->gwSessionCount(), 0u);
}

}  // namespace
