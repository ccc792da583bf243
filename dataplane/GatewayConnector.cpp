#include "dataplane/GatewayConnector.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "core/VemLogManager.h"

namespace zelqa {

namespace asio = boost::asio;
using asio::ip::tcp;

GatewayConnector::GatewayConnector(asio::io_context& io, Done done)
    : io_(io), done_(std::move(done)), deadline_(io) {}

GatewayConnector::~GatewayConnector() {
    boost::system::error_code ignored;
    deadline_.cancel();
    if (resolver_) resolver_->cancel();
    if (attempt_) attempt_->close(ignored);
}

std::shared_ptr<GatewayConnector> GatewayConnector::start(asio::io_context& io, const std::string& host,
                                                          std::int32_t port,
                                                          std::chrono::milliseconds deadline, Done done) {
    std::shared_ptr<GatewayConnector> connector(new GatewayConnector(io, std::move(done)));
    connector->begin(host, port, deadline);
    return connector;
}

void GatewayConnector::begin(const std::string& host, std::int32_t port, std::chrono::milliseconds deadline) {
    std::weak_ptr<GatewayConnector> weak = weak_from_this();
    // One limit for the lookup and every address tried.
    deadline_.expires_after(deadline);
    deadline_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        self->finish(nullptr, "connectionTimeout");
    });
    if (port < 1 || port > 65535) return finish(nullptr, "queryFailed");
    const auto service = static_cast<std::uint16_t>(port);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) return tryAddress({tcp::endpoint(address, service)}, 0);
    resolver_ = std::make_shared<tcp::resolver>(io_);
    resolver_->async_resolve(host, std::to_string(service),
                             [weak](boost::system::error_code error, tcp::resolver::results_type found) {
                                 auto self = weak.lock();
                                 if (!self || self->finished()) return;
                                 self->resolver_.reset();
                                 std::vector<tcp::endpoint> endpoints;
                                 if (!error)
                                     for (const auto& entry : found) endpoints.push_back(entry.endpoint());
                                 if (endpoints.empty()) return self->finish(nullptr, "queryFailed");
                                 self->tryAddress(std::move(endpoints), 0);
                             });
}

void GatewayConnector::tryAddress(std::vector<tcp::endpoint> endpoints, std::size_t index) {
    if (finished()) return;
    if (index >= endpoints.size()) return finish(nullptr, "connectionFail");
    const auto endpoint = endpoints[index];
    auto socket = std::make_shared<tcp::socket>(io_);
    // Close-on-exec from the start: no child process ever inherits a gateway connection.
    const int fd =
        ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    boost::system::error_code ec;
    if (fd < 0) return finish(nullptr, "createFdFail");
    socket->assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return finish(nullptr, "createFdFail");
    }
    // A gateway with a single address may take the connection's first bytes in its SYN (TCP Fast
    // Open, where both systems allow it and this system holds the gateway's cookie): the connect
    // then completes at once, and the first write (the record and the TLS hello, see
    // GatewayChannel) leaves with the SYN, one round trip sooner. Without a cookie the connect
    // runs as usual and asks for one. With several addresses the connect must fail here for the
    // next one to be tried, so those connect as usual.
    if (endpoints.size() == 1) {
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on);
    }
    attempt_ = socket;
    std::weak_ptr<GatewayConnector> weak = weak_from_this();
    socket->async_connect(endpoint, [weak, socket, endpoints = std::move(endpoints),
                                     index](boost::system::error_code error) mutable {
        auto self = weak.lock();
        if (!self || self->finished() || self->attempt_ != socket) return;
        self->attempt_.reset();
        if (error == asio::error::operation_aborted) return self->finish(nullptr, "connectionClosed");
        if (error) {
            ZLOG(DEBUG, "gateway connect " + endpoints[index].address().to_string() + ": " + error.message());
            boost::system::error_code ignored;
            socket->close(ignored);
            return self->tryAddress(std::move(endpoints), index + 1);
        }
        self->finish(socket.get(), nullptr, endpoints[index]);
    });
}

void GatewayConnector::cancel() {
    if (!finished()) finish(nullptr, "connectionClosed");
}

void GatewayConnector::finish(tcp::socket* socket, const char* why, const tcp::endpoint& peer) {
    auto done = std::exchange(done_, nullptr);
    if (!done) return;
    deadline_.cancel();
    if (resolver_) resolver_->cancel();
    resolver_.reset();
    if (auto attempt = std::exchange(attempt_, nullptr)) {
        boost::system::error_code ignored;
        attempt->close(ignored);
    }
    done(socket, peer, why);
}

}  // namespace zelqa
