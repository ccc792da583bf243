// The local SOCKS5 server of the socks5 and global modes: a loopback listener whose CONNECT
// requests become gateway flows. The success reply goes out only once the gateway has opened the
// flow; then bytes are relayed both ways, paced by the flow's credit towards the client and by the
// gateway's readiness towards the gateway.
//
// Threads: the listeners run on the event loop passed to start() (the controller session's);
// each client connection runs on the flow lane of its source port, where its flow's gateway
// channel runs too (FlowLanes). start(), stop() and the read-outs may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dataplane/FlowPorts.h"

namespace boost::asio {
class io_context;
}

namespace zelqa {

// The running listener with its client connections; it is the socks5 front end of the gateway
// flows (FlowFrontEnd) while it runs.
class Socks5ProxyTCP;

class Socks5ProxyManager {
public:
    static constexpr std::uint16_t kDefaultPort = 1080;
    // Most client bytes one gateway data packet carries.
    static constexpr std::size_t tcpDataMaxSize = kSocksChunk;

    // The one instance, created on first use and kept for the life of the program.
    static Socks5ProxyManager& shared();

    Socks5ProxyManager() = default;
    ~Socks5ProxyManager();
    Socks5ProxyManager(const Socks5ProxyManager&) = delete;
    Socks5ProxyManager& operator=(const Socks5ProxyManager&) = delete;

    // Listens on 127.0.0.1 at `listenPort`, or at the next higher port after each failed bind
    // (0: any free port), and on ::1 at the same port when the machine has IPv6 loopback. On
    // success `listenPort` holds the bound port, the proxy auto-configuration script names it, and
    // the server is the socks5 front end of FlowFrontEnds. Returns whether it listens; a server
    // that already listens is left as it is.
    bool start(boost::asio::io_context& eventLoop);
    // Closes the listener and every client connection (telling the gateway side that their flows
    // ended) and releases their flow keys. Waits for that to happen on the event loop, unless
    // called from it. Harmless when nothing runs.
    void stop();
    bool isListening() const;

    // The port to bind at the next start and, while listening, the bound port. Read without a lock
    // by the proxy auto-configuration server.
    std::atomic<std::uint16_t> listenPort{kDefaultPort};

    // Client connections being set up at once (accepted, success reply not written yet); at the
    // limit the server accepts nothing more until one of them is done, so stalled clients cannot
    // take every descriptor. Read at start(); 0: a share of the open-file limit.
    std::atomic<std::size_t> maxSettingUp{0};
    // Of the running server, or of the next start.
    std::size_t settingUpLimit() const;

    struct Counters {
        std::size_t connections = 0;      // client connections open now
        std::size_t settingUp = 0;        // of which not relaying yet
        std::size_t clientWrites = 0;     // writes to clients (each may carry several packets)
        std::size_t packetsToClient = 0;  // gateway packets written to clients
    };
    // Of the running server; all zero when none runs.
    Counters counters() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Socks5ProxyTCP> tcpSocksProxy_;
};

}  // namespace zelqa
