// Internal to the controller session: its event loop and the TLS link to the controller.
#pragma once

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/TunnelServerNIOSession.h"

namespace zelqa {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

struct TunnelServerNIOSession::Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    // `dispatchQueue`: one serial worker on which the gateway sessions of a start-up are made.
    asio::io_context queue;
    asio::executor_work_guard<asio::io_context::executor_type> queueWork{queue.get_executor()};
    std::thread queueThread;
};

struct TunnelServerNIOSession::KeepaliveTask {
    explicit KeepaliveTask(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
};

// The requests of a sign-in still waiting for their answers, oldest first, and the deadline of
// the wait. Touched on the event-loop thread only.
struct TunnelServerNIOSession::AnswerWait {
    explicit AnswerWait(asio::io_context& io) : timer(io) {}
    // Nothing waits any more: a deadline already on its way finds its generation changed.
    void end() {
        waiting.clear();
        ++generation;
        timer.cancel();
    }
    asio::steady_timer timer;
    std::deque<std::string> waiting;  // the requests' commands
    std::uint64_t generation = 0;     // a deadline of an earlier wait finds it changed
};

// The controller's TLS link over the adopted authorisation socket. Touched on the session's
// event-loop thread only, except `active`, which any thread may read.
class CtlLink {
public:
    CtlLink(asio::io_context& io, std::shared_ptr<ssl::context> context)
        : tls(std::move(context)), stream(io, *tls), handshakeDeadline(io) {}

    std::shared_ptr<ssl::context> tls;  // outlives the stream
    ssl::stream<asio::ip::tcp::socket> stream;
    // The end of the TLS handshake's wait: a controller that took the connection and never
    // answers gets this long (Timing::connectTimeout), as a gateway does.
    asio::steady_timer handshakeDeadline;
    bool handshakeOver = false;      // its handler ran: the deadline has nothing left to end
    bool handshakeTimedOut = false;  // the deadline ended it
    std::atomic<bool> active{false};
    // The attempt it was opened for (the session's attempts begun, then): once another attempt
    // began, it neither comes up for the new one nor has its answers read.
    std::uint64_t attempt = 0;
    // One write in flight on the TLS stream; the rest wait here in order.
    std::deque<std::pair<std::vector<std::uint8_t>, std::function<void(std::string)>>> queue;
    bool writing = false;
    std::array<std::uint8_t, 16384> readBuf{};

    void closeSocket(boost::system::error_code& ec) {
        active = false;
        boost::system::error_code ignored;
        stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        stream.lowest_layer().close(ec);
    }
};

}  // namespace zelqa
