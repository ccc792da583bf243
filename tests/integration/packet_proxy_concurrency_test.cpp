// The packet proxy stopped from another thread while several redirected connections relay data,
// then started again: every client is closed, nothing is left behind, and (under the thread
// sanitizer) nothing is touched off the proxy's loop without synchronisation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>

#include "dataplane/TunnelPacketNIOProxy.h"
#include "tests/support/FlowGatewayStandIn.h"
#include "tests/support/NetNs.h"

using namespace zelqa;
namespace asio = boost::asio;

namespace {

// Echoes every connection on loopback until it closes.
class EchoServer {
public:
    EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoServer() {
        asio::post(io_, [this] { io_.stop(); });
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
            echo(sock, std::make_shared<std::array<char, 8192>>());
            accept();
        });
    }
    void echo(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<std::array<char, 8192>> b) {
        s->async_read_some(asio::buffer(*b), [this, s, b](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            asio::async_write(*s, asio::buffer(b->data(), n),
                              [this, s, b](boost::system::error_code wec, std::size_t) {
                                  if (!wec) echo(s, b);
                              });
        });
    }
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Connects from `fromPort` of 127.0.0.1 (any port when 0); -1 when that port is taken.
int connectTo(std::uint16_t port, std::uint16_t fromPort = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto from = loopbackAddress(fromPort);
    const auto to = loopbackAddress(port);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if ((fromPort != 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes every connection of `proxy` as redirected to port 7 of its original destination, each
// answer given on a thread of its own, as the helper link does.
class AnswersFromPort7 {
public:
    explicit AnswersFromPort7(TunnelPacketNIOProxy& proxy) {
        proxy.setOrginalDestQuery(
            [this](const OrginalDest& q, std::function<void(std::optional<OrginalDest>)> reply) {
                std::lock_guard l(mutex_);
                threads_.emplace_back([q, reply] {
                    auto a = q;
                    a.dst.dport = 7;
                    reply(a);
                });
            });
    }
    ~AnswersFromPort7() { join(); }
    void join() {
        std::lock_guard l(mutex_);
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// An echo server behind a stand-in gateway side whose loop runs on a thread of its own; the
// gateway side is installed for the test and removed after it.
class PacketProxyConcurrency : public ::testing::Test {
protected:
    PacketProxyConcurrency() {
        gateway->route("127.0.0.1", 7, {asio::ip::make_address("127.0.0.1"), echo.port()});
        FlowFrontEnds::shared().setGateway(gateway);
    }
    ~PacketProxyConcurrency() override {
        FlowFrontEnds::shared().setGateway(nullptr);
        work.reset();
        io.stop();
        loop.join();
    }

    EchoServer echo;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread loop{[this] { io.run(); }};
    std::shared_ptr<test::FlowGatewayStandIn> gateway = std::make_shared<test::FlowGatewayStandIn>(io);
};
}  // namespace

TEST_F(PacketProxyConcurrency, StopFromAnotherThreadWhileRelayingThenStartAgain) {
    PacketProxyOptions options;
    options.tcpPort = 0;
    options.udpPort = 0;
    auto proxy = TunnelPacketNIOProxy::create(options);
    AnswersFromPort7 answers(*proxy);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(proxy->startUdp(io));
        ASSERT_TRUE(proxy->start(io, {"127.0.0.1"}));
        const auto port = proxy->tcpProxy.localEndpoints().at(0).second;
        constexpr int kClients = 6;
        std::atomic<int> echoed{0};
        std::atomic<int> ended{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&] {
                int fd = connectTo(port);
                if (fd < 0) {
                    ++ended;
                    return;
                }
                char buf[4096] = {1};
                bool first = true;
                for (;;) {
                    if (::send(fd, buf, sizeof buf, MSG_NOSIGNAL) <= 0) break;
                    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
                    if (first) ++echoed;
                    first = false;
                }
                ::close(fd);
                ++ended;
            });
        EXPECT_TRUE(test::NetNs::waitUntil([&] { return echoed.load() == kClients; }));
        proxy->stop();  // from this thread, while the loop relays
        EXPECT_TRUE(test::NetNs::waitUntil([&] { return ended.load() == kClients; }));
        for (auto& t : clients) t.join();
        EXPECT_EQ(proxy->tcpProxy.connectionCount(), 0u);
        EXPECT_FALSE(proxy->tcpProxy.listening());
        EXPECT_EQ(FlowFrontEnds::shared().forMode(NetMode::Tunnat), nullptr);
    }
    answers.join();
}

// Redirected connections spread over every flow lane relay at the same time, each its own bytes,
// while the connection bound holds over all lanes together: one more connection is refused, and
// every place comes back when the clients leave.
TEST_F(PacketProxyConcurrency, ConnectionsOnEveryLaneRelayTheirOwnBytesWithinOneBound) {
    // Two client ports per lane (the flow key is the client's port when it is free).
    const auto& lanes = FlowLanes::shared();
    std::vector<std::uint16_t> fromPorts;
    std::vector<int> perLane(lanes.count(), 0);
    for (std::uint32_t p = 47000; p < 52000 && fromPorts.size() < 2 * lanes.count(); ++p) {
        const auto port = static_cast<std::uint16_t>(p);
        if (perLane[lanes.laneOf(port)] < 2) {
            ++perLane[lanes.laneOf(port)];
            fromPorts.push_back(port);
        }
    }
    const int kClients = static_cast<int>(fromPorts.size());

    PacketProxyOptions options;
    options.tcpPort = 0;
    options.udpPort = 0;
    options.maxConnections = static_cast<std::size_t>(kClients);
    auto proxy = TunnelPacketNIOProxy::create(options);
    AnswersFromPort7 answers(*proxy);
    ASSERT_TRUE(proxy->start(io, {"127.0.0.1"}));
    const auto port = proxy->tcpProxy.localEndpoints().at(0).second;

    std::atomic<int> relayed{0};
    std::atomic<int> mismatched{0};
    std::atomic<bool> leave{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            int fd = connectTo(port, fromPorts[static_cast<std::size_t>(i)]);
            if (fd < 0) fd = connectTo(port);  // that port is taken here: any other
            if (fd < 0) return;
            std::vector<char> out(4096), in(4096);
            for (int round = 0; round < 32; ++round) {
                for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<char>(i * 31 + round + k);
                if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
                    break;
                std::size_t got = 0;
                while (got < in.size()) {
                    const auto n = ::recv(fd, in.data() + got, in.size() - got, 0);
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                if (got != in.size() || in != out) {
                    ++mismatched;
                    break;
                }
            }
            ++relayed;
            while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(fd);
        });
    EXPECT_TRUE(test::NetNs::waitUntil([&] { return relayed.load() == kClients; }));
    EXPECT_EQ(mismatched.load(), 0);
    EXPECT_EQ(proxy->tcpProxy.connectionCount(), static_cast<std::size_t>(kClients));
    std::set<std::size_t> usedLanes;
    for (const auto& [key, addr] : gateway->sessions()) usedLanes.insert(lanes.laneOf(key));
    EXPECT_GE(usedLanes.size(), 2u) << "the flows should be spread over several lanes";

    // The bound is full: one more client is closed at once and the held ones stay.
    const int extra = connectTo(port);
    ASSERT_GE(extra, 0);
    char byte = 0;
    EXPECT_LE(::recv(extra, &byte, 1, 0), 0);
    ::close(extra);
    EXPECT_EQ(proxy->tcpProxy.connectionCount(), static_cast<std::size_t>(kClients));

    leave = true;
    for (auto& t : clients) t.join();
    EXPECT_TRUE(test::NetNs::waitUntil([&] { return proxy->tcpProxy.connectionCount() == 0; }));
    proxy->stop();
    answers.join();
    EXPECT_TRUE(test::NetNs::waitUntil([&] { return gateway->liveFlows() == 0; }));
}
