// One TLS channel to a gateway, run straight on OpenSSL over an already connected non-blocking
// descriptor: the event loop only waits for readiness, so an idle channel holds no read or write
// buffers of its own (OpenSSL releases its record buffers between records).
//
// Threads: every member runs on the event loop the channel was made for; callers on other
// threads post there first. Handlers run on that loop and may call back into the channel
// (write, setReading, close) from inside a handler.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zelqa {

// A client TLS configuration for gateway channels: the client pair and exactly one trusted CA
// (nothing from the system's stores), peer verification on.
//
// It also keeps the sessions each gateway hands out (by gateway address and server name), so that
// the next channel to that gateway resumes one: no certificates are sent or checked again, which is
// most of the cost of opening a flow. A gateway that does not resume gets a full handshake. A TLS 1.3
// session (a ticket) serves one handshake only: once used, OpenSSL no longer offers it. So channels
// that start close together each take a ticket of their own, and each handshake brings new ones.
class GatewayTlsContext {
public:
    // Loads the three PEM files; none and a WARN text naming the failed step otherwise.
    struct Files {
        std::filesystem::path rootCa, clientCert, clientKey;
    };
    static std::shared_ptr<GatewayTlsContext> load(const Files& files, std::string& failedStep);
    ~GatewayTlsContext();
    GatewayTlsContext(const GatewayTlsContext&) = delete;
    GatewayTlsContext& operator=(const GatewayTlsContext&) = delete;
    SSL_CTX* native() const { return ctx_; }

    // The newest session kept for `peer`, with a reference for the caller; null when there is none.
    // A TLS 1.3 session is handed out once; an older version's stays kept.
    SSL_SESSION* session(const std::string& peer);
    // Keeps `s` for `peer` (taking the caller's reference), beside the few kept before.
    void keepSession(const std::string& peer, SSL_SESSION* s);
    void forgetSession(const std::string& peer);

private:
    explicit GatewayTlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    static int onNewSession(SSL* ssl, SSL_SESSION* s);
    SSL_CTX* ctx_;
    std::mutex sessionsMutex_;
    std::map<std::string, std::deque<SSL_SESSION*>> sessions_;  // oldest first
};

class GatewayChannel : public std::enable_shared_from_this<GatewayChannel> {
public:
    // Largest plaintext handed to one SSL_write: queued packets are joined up to this size.
    static constexpr std::size_t kWriteChunk = 16 * 1024;

    struct Handlers {
        // The handshake finished (`error` empty) or failed.
        std::function<void(const std::string& error)> connected;
        // Bytes of one read; runs only while reading is on.
        std::function<void(std::span<const std::uint8_t> bytes)> received;
        // The channel ended, whichever side closed it; runs once, never for a channel whose
        // handshake failed (`connected` reported that).
        std::function<void(const std::string& reason)> closed;
        // The connection itself never came up: the connect had completed at once (TCP Fast
        // Open, its SYN leaving with the first write) and the gateway refused or never answered
        // it: "connectionFail" or "connectionTimeout". Runs instead of `connected`, when set.
        std::function<void(const char* why)> unreached;
    };
    using WriteDone = std::function<void(bool ok)>;

    // Takes over `socket` (connected, any blocking mode). Null, with `error` set, when the TLS
    // object cannot be made or the server name cannot be set for SNI and the host-name check.
    // `peer`: the gateway's address, for a socket that cannot tell it yet (a Fast Open connect
    // before its first write); by default the socket's own.
    static std::shared_ptr<GatewayChannel> create(
        boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
        std::shared_ptr<GatewayTlsContext> tls, const std::string& serverName, std::string& error,
        std::optional<boost::asio::ip::tcp::endpoint> peer = std::nullopt);
    ~GatewayChannel();
    GatewayChannel(const GatewayChannel&) = delete;
    GatewayChannel& operator=(const GatewayChannel&) = delete;

    // Bytes that go on the connection before the TLS hello and in the same write, so that both
    // can leave in one packet. Call before start(); false when it cannot be arranged.
    bool writeFirst(std::vector<std::uint8_t> bytes);
    // Starts the handshake, failing it after `timeout`. Reading starts off.
    void start(Handlers handlers, std::chrono::milliseconds timeout);
    // Replaces the handlers (also from inside the `connected` handler).
    void setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }
    // Queues one packet; `done` runs once it has gone to TLS (true) or the channel failed first
    // (false). Nothing runs for packets still queued when the channel is closed locally.
    void write(std::vector<std::uint8_t> packet, WriteDone done = {});
    // Reading on or off; off takes effect after the read in progress has been handed over.
    void setReading(bool on);
    bool reading() const { return reading_; }
    // Sends close_notify when it can, closes the descriptor; idempotent.
    void close();
    bool active() const { return up_ && !closed_; }
    // Whether the handshake resumed a kept session.
    bool resumed() const { return SSL_session_reused(ssl_) == 1; }
    // Handshakes completed by every channel so far, by the gateway's address: full ones
    // (certificates sent and checked) and resumed ones. What the channels cost the gateways, for
    // measuring runs.
    struct HandshakeCounts {
        std::uint64_t full = 0;
        std::uint64_t resumed = 0;
    };
    static std::map<std::string, HandshakeCounts> handshakes();
    bool closed() const { return closed_; }
    // Numeric text of the peer's address, taken when the channel was made.
    const std::optional<std::string>& remoteAddress() const { return remote_; }
    std::size_t queuedBytes() const { return queuedBytes_; }
    // Runs `fn` once at most `mark` bytes wait in the queue (at once when that is so already).
    // Dropped when the channel closes first.
    void whenQueuedAtMost(std::size_t mark, std::function<void()> fn);

private:
    GatewayChannel(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                   std::shared_ptr<GatewayTlsContext> tls, SSL* ssl);
    void pump();
    // Holds back (on) or lets go (off) partial segments; false when the socket refuses.
    bool cork(bool on);
    bool doHandshake();
    bool doWrite();
    bool doRead();
    void arm();
    void fail(const std::string& reason);
    // For a handshake that failed: why when the connection itself never came up, else null.
    const char* connectFailure();
    void finish(const std::string& reason);
    std::string sslError(int code) const;

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<GatewayTlsContext> tls_;
    SSL* ssl_;
    std::string sessionPeer_;  // the gateway address and server name its sessions are kept under
    boost::asio::steady_timer handshakeTimer_;
    Handlers handlers_;
    std::optional<std::string> remote_;
    int handshakeErrno_ = 0;         // the system's error of the failed handshake, if it had one
    bool firstBytesFilter_ = false;  // writes pass writeFirst's filter until the handshake is done

    struct Pending {
        std::vector<std::uint8_t> bytes;
        WriteDone done;
    };
    std::deque<Pending> queue_;
    std::size_t queuedBytes_ = 0;
    void runQueueWaiters();
    std::vector<std::pair<std::size_t, std::function<void()>>> queueWaiters_;
    std::vector<std::uint8_t> out_;  // the joined packets of the SSL_write in progress
    std::size_t outOffset_ = 0;
    std::vector<WriteDone> outDone_;

    bool up_ = false;
    bool closed_ = false;
    bool reading_ = false;
    bool pumping_ = false;
    bool waitRead_ = false;   // a read-readiness wait is outstanding
    bool waitWrite_ = false;  // a write-readiness wait is outstanding
    bool wantRead_ = false;   // the last OpenSSL call of this pass needs the socket readable
    bool wantWrite_ = false;  // ... writable
    bool readYield_ = false;  // a read burst was cut short to let other channels run
};

}  // namespace zelqa
