// The one-shot gateway connect on loopback: a listening port, a refused one, a name, a port out of
// range, a listener whose queue is full (the deadline), and a cancel; `done` runs exactly once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dataplane/GatewayConnector.h"

namespace zelqa {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

struct ConnectOutcome {
    int calls = 0;
    bool connected = false;
    std::uint16_t remotePort = 0;
    std::string why;
};

// Runs a connect to host:port with `deadline` until it is done, cancelled at once when asked.
ConnectOutcome connectOnce(const std::string& host, std::int32_t port, std::chrono::milliseconds deadline,
                           bool cancelAtOnce = false) {
    asio::io_context io;
    ConnectOutcome out;
    auto connector = GatewayConnector::start(
        io, host, port, deadline, [&](tcp::socket* socket, const tcp::endpoint&, const char* why) {
            ++out.calls;
            out.connected = socket != nullptr;
            if (socket) {
                boost::system::error_code ec;
                out.remotePort = socket->remote_endpoint(ec).port();
                const int flags = ::fcntl(socket->native_handle(), F_GETFD);
                EXPECT_TRUE(flags & FD_CLOEXEC) << "no child process may inherit a gateway connection";
            }
            out.why = why ? why : "";
        });
    if (cancelAtOnce) connector->cancel();
    io.run_for(10s);
    connector->cancel();  // nothing once finished
    return out;
}

// A listener that never accepts and whose queue holds no more than the connections made here,
// so a further SYN is dropped and a connect to it waits.
class FullListener {
public:
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
    }
    ~FullListener() {
        for (const int c : fillers_) ::close(c);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST(GatewayConnector, EachWayItEndsIsReportedOnce) {
    asio::io_context io;
    tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t open = listening.local_endpoint().port();
    std::uint16_t refused = 0;
    {
        tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
        refused = closed.local_endpoint().port();
    }
    FullListener full;

    struct Case {
        const char* what;
        std::string host;
        std::int32_t port;
        std::chrono::milliseconds deadline;
        bool cancel;
        std::optional<std::uint16_t> connectedTo;  // none: fails with `why`
        std::string why;
    };
    const Case cases[] = {
        {"an address that listens", "127.0.0.1", open, 5s, false, open, ""},
        {"a name that the machine knows", "localhost", open, 5s, false, open, ""},
        {"a port nobody listens on", "127.0.0.1", refused, 5s, false, std::nullopt, "connectionFail"},
        {"port 0", "127.0.0.1", 0, 5s, false, std::nullopt, "queryFailed"},
        {"a port beyond 65535", "127.0.0.1", 70000, 5s, false, std::nullopt, "queryFailed"},
        {"a listener whose queue is full", "127.0.0.1", full.port(), 300ms, false, std::nullopt,
         "connectionTimeout"},
        {"cancelled while connecting", "127.0.0.1", full.port(), 5s, true, std::nullopt, "connectionClosed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ConnectOutcome out = connectOnce(c.host, c.port, c.deadline, c.cancel);
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.connected, c.connectedTo.has_value());
        if (c.connectedTo) {
            EXPECT_EQ(out.remotePort, *c.connectedTo);
        }
        EXPECT_EQ(out.why, c.why);
    }
}

// Whoever drops the connector ends the attempt: its `done` never runs afterwards.
TEST(GatewayConnector, DroppedConnectorNeverReports) {
    FullListener full;
    asio::io_context io;
    int calls = 0;
    auto connector =
        GatewayConnector::start(io, "127.0.0.1", full.port(), 200ms,
                                [&](tcp::socket*, const tcp::endpoint&, const char*) { ++calls; });
    connector.reset();
    io.run_for(500ms);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zelqa
