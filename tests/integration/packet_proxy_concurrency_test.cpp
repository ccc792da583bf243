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

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(PacketProxyConcurrency, StopFromAnotherThreadWhileRelayingThenStartAgain) {
    EchoServer echo;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    auto gateway = std::make_shared<test::FlowGatewayStandIn>(io);
    gateway->route("127.0.0.1", 7, {asio::ip::make_address("127.0.0.1"), echo.port()});
    FlowFrontEnds::shared().setGateway(gateway);
    PacketProxyOptions options;
    options.tcpPort = 0;
    options.udpPort = 0;
    auto proxy = TunnelPacketNIOProxy::create(options);
    // Every connection is taken as redirected from port 7 of its peer; answered on a thread of
    // its own, as the helper link does.
    std::mutex answerMutex;
    std::vector<std::thread> answerers;
    proxy->setOrginalDestQuery(
        [&](const OrginalDest& q, std::function<void(std::optional<OrginalDest>)> reply) {
            std::lock_guard l(answerMutex);
            answerers.emplace_back([q, reply] {
                auto a = q;
                a.dst.dport = 7;
                reply(a);
            });
        });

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
    {
        std::lock_guard l(answerMutex);
        for (auto& t : answerers) t.join();
    }
    FlowFrontEnds::shared().setGateway(nullptr);
    work.reset();
    io.stop();
    loop.join();
}
