// The SOCKS5 server under clients on many threads, read-outs and front-end calls from threads other
// than its event loop, and a stop while transfers are running.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/FlowPorts.h"
#include "dataplane/Socks5ProxyManager.h"
#include "tests/support/FlowStandIn.h"

namespace zelqa {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs the SOCKS5 greeting, the CONNECT request and the HTTP GET into one buffer, so a client
// sends everything without waiting for the server's replies. The address is sent as a domain name
// (type 3) with a length byte in front, 9 for "localhost".
Bytes fetchRequest(std::uint16_t httpPort, const std::string& path) {
    const std::string host = "localhost";
    Bytes b{5, 1, 0, 5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
    b.insert(b.end(), host.begin(), host.end());
    // The port goes high byte first: 8080 is 0x1F90, sent as 0x1F then 0x90.
    b.push_back(static_cast<std::uint8_t>(httpPort >> 8));
    b.push_back(static_cast<std::uint8_t>(httpPort & 0xFF));
    const std::string get = "GET " + path + " HTTP/1.0\r\n\r\n";
    b.insert(b.end(), get.begin(), get.end());
    return b;
}

class Socks5Concurrency : public ::testing::Test {
protected:
    void SetUp() override {
        gateway = std::make_shared<test::StandInGateway>(loop.io());
        FlowFrontEnds::shared().setGateway(gateway);
        // Port 0 asks the system for a free port; the real one is read back from the same field
        // once start() has succeeded.
        manager.listenPort = 0;
        ASSERT_TRUE(manager.start(loop.io()));
        port = manager.listenPort;
        // A fixed seed gives the same bytes on each run, and varied content makes lost or
        // reordered data show up in the comparison.
        std::mt19937 gen(5);
        body.resize(512 * 1024);
        for (auto& c : body) c = static_cast<char>(gen());
        http.setBody("/body", body);
    }
    void TearDown() override {
        manager.stop();
        FlowFrontEnds::shared().setGateway(nullptr);
    }

    // Declared first and so destroyed last: the gateway is built on this loop's io().
    test::LoopThread loop;
    test::LoopbackHttpServer http;
    std::shared_ptr<test::StandInGateway> gateway;
    Socks5ProxyManager& manager = Socks5ProxyManager::shared();
    std::uint16_t port = 0;
    std::string body;
};

TEST_F(Socks5Concurrency, ClientsOnManyThreadsEachGetTheirBody) {
    constexpr int kThreads = 6;
    constexpr int kFetches = 4;
    std::atomic<int> good{0};
    std::atomic<bool> done{false};
    // Read-outs from a thread of their own while the loop serves.
    std::thread watcher([&] {
        while (!done) {
            (void)manager.counters();
            (void)manager.isListening();
            (void)manager.listenPort.load();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < kFetches; ++i) {
                test::RawClient client(port);
                if (!client.connected()) continue;
                client.send(fetchRequest(http.port(), "/body"));
                // 2 bytes of method reply plus 10 of CONNECT reply with an IPv4 address. A failed
                // fetch just isn't counted, and the total below exposes it.
                if (client.receive(12).size() != 12) continue;
                const auto response = client.receiveAll();
                // Only the tail is compared, since HTTP headers come first. The size check keeps
                // the subtraction from wrapping below zero.
                if (response && response->size() > body.size() &&
                    response->compare(response->size() - body.size(), body.size(), body) == 0)
                    ++good;
            }
        });
    }
    for (auto& c : clients) c.join();
    done = true;
    watcher.join();
    EXPECT_EQ(good.load(), kThreads * kFetches);
    // The server may notice the closed sockets after the clients have finished, so the count is
    // polled.
    EXPECT_TRUE(test::pollUntil([&] { return manager.counters().connections == 0; }));
}

// Gateway-side calls may come from another thread: they move to the loop. Data for a key without
// a connection returns its credit.
TEST_F(Socks5Concurrency, FrontEndCallsFromAnotherThread) {
    const auto frontEnd = FlowFrontEnds::shared().forMode(NetMode::Socks5);
    ASSERT_TRUE(frontEnd);
    gateway->setAnswer(test::StandInGateway::Answer::Hold);
    test::RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(fetchRequest(http.port(), "/body"));
    // Only the method reply is read here. The CONNECT reply stays in the stream and precedes the
    // HTTP text in the final response, hence the find() there.
    ASSERT_EQ(client.receive(2).size(), 2u);
    ASSERT_TRUE(test::pollUntil([&] { return gateway->flows(loop).size() == 1; }));
    const std::uint16_t key = gateway->flows(loop).at(0).key;

    // Another thread drives the flow's answers the way the gateway side would.
    std::thread other([&] {
        frontEnd->openStream(key);
        frontEnd->closeStream(static_cast<std::uint16_t>(key + 1));  // no such connection: ignored
    });
    // Joined before the next ASSERT, which returns on failure; destroying a joinable thread would
    // terminate the process.
    other.join();
    const auto response = client.receiveAll();  // the stand-in opens and relays the flow
    ASSERT_TRUE(response);
    EXPECT_NE(response->find("200 OK"), std::string::npos);
}

TEST_F(Socks5Concurrency, StopDuringTransfersClosesEveryone) {
    http.setBody("/large", std::string(32 * 1024 * 1024, 'L'));
    constexpr int kClients = 6;
    std::vector<std::unique_ptr<test::RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<test::RawClient>(port, std::nullopt, 4096));
        ASSERT_TRUE(clients.back()->connected());
        clients.back()->send(fetchRequest(http.port(), "/large"));
        // Having the CONNECT reply means this tunnel is up before the stop; the rest of the 32 MiB
        // is left unread.
        ASSERT_EQ(clients.back()->receive(12).size(), 12u);
    }
    // TearDown stops the manager again, so stop() has to accept a repeated call.
    std::thread stopper([&] { manager.stop(); });
    stopper.join();
    for (auto& c : clients) EXPECT_TRUE(c->closedByPeer());
    for (const auto& f : gateway->flows(loop)) EXPECT_FALSE(FlowKeys::shared().inUse(f.key));
    // One close per client, 6 in all: a missed or doubled close changes the count.
    EXPECT_EQ(gateway->closeStreamCalls(loop), static_cast<std::size_t>(kClients));
}

}  // namespace
}  // namespace zelqa
