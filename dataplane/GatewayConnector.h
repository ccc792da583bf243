// One TCP connect to a gateway, made once: the host's lookup (a name) and each of its addresses in
// turn, without blocking the loop, all within one deadline of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zelqa {

class GatewayConnector : public std::enable_shared_from_this<GatewayConnector> {
public:
    // Runs once, on the loop: with the connected socket (non-blocking, close-on-exec), the
    // address it was connected to (which the socket itself cannot tell while a Fast Open connect
    // waits for its first write) and no reason, or with no socket and why it failed: "queryFailed" (no
    // address for the host, or a port outside 1..65535), "createFdFail", "connectionFail" (every address
    // refused or failed), "connectionTimeout" (the deadline passed) or "connectionClosed" (cancelled).
    using Done = std::function<void(boost::asio::ip::tcp::socket* socket,
                                    const boost::asio::ip::tcp::endpoint& peer, const char* why)>;

    // Starts at once; call on the loop's thread. Whoever holds the connector keeps the attempt
    // alive: once it is destroyed, `done` never runs.
    static std::shared_ptr<GatewayConnector> start(boost::asio::io_context& io, const std::string& host,
                                                   std::int32_t port, std::chrono::milliseconds deadline,
                                                   Done done);
    ~GatewayConnector();
    GatewayConnector(const GatewayConnector&) = delete;
    GatewayConnector& operator=(const GatewayConnector&) = delete;

    // Ends an attempt still in progress: `done` runs now with "connectionClosed". Nothing once
    // it has finished. On the loop's thread.
    void cancel();
    bool finished() const { return done_ == nullptr; }

private:
    GatewayConnector(boost::asio::io_context& io, Done done);
    void begin(const std::string& host, std::int32_t port, std::chrono::milliseconds deadline);
    void tryAddress(std::vector<boost::asio::ip::tcp::endpoint> endpoints, std::size_t index);
    void finish(boost::asio::ip::tcp::socket* socket, const char* why,
                const boost::asio::ip::tcp::endpoint& peer = {});

    boost::asio::io_context& io_;
    Done done_;
    boost::asio::steady_timer deadline_;
    std::shared_ptr<boost::asio::ip::tcp::resolver> resolver_;
    std::shared_ptr<boost::asio::ip::tcp::socket> attempt_;
};

}  // namespace zelqa
