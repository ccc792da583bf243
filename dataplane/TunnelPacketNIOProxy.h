// The application's end of the tunnel helper's capture path. TCP: the helper rewrites every
// captured connection towards our listener on port 52762 of the tunnel's own addresses, so that
// its peer is the original destination; we ask the helper for that destination, have a gateway
// flow opened to it and relay the bytes. UDP: every other captured IP packet arrives whole from
// the helper's loopback socket and goes to the gateway that serves its destination, and packets
// from the gateways go back the same way.
//
// Threads: the redirect listener and the UDP side run on the event loop given to start() (the
// controller session's `eventLoop()`). Each accepted connection moves to the FlowLanes lane of
// the flow key it is given, where its timers, its original-destination answer and the flow's
// gateway channel run too; the FlowFrontEnd operations may be called from any thread and hop to
// the key's lane. start, stop and the read-only queries may be called from any thread; they wait
// (a bounded time) for the loops concerned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/HelperRecords.h"
#include "dataplane/FlowPorts.h"

namespace boost::asio {
class io_context;
}

namespace zelqa {

class UTunnelProviderManager;
struct PacketLinkPeer;

struct PacketProxyOptions {
    // The redirect listener's port on each tunnel address (0: any free port, tests).
    std::uint16_t tcpPort = kAppPacketPort;
    // Our end of the packet link on 127.0.0.1 (0: a port of the system's choice, as the program
    // has it), and the helper's end we accept datagrams from and send packets to (0: none until
    // TunnelPacketProxyUDP::tieToHelper names it).
    std::uint16_t udpPort = kAppPacketPort;
    std::uint16_t helperPort = kHelperPacketPort;
    // A redirected connection whose original destination is not known by then is closed.
    std::chrono::milliseconds queryTimeout{5000};
    // After the gateway closed a flow, how long its last data may take to reach a local client
    // that does not read; the connection is closed then.
    std::chrono::milliseconds closeLinger{60000};
    // Redirected connections held at once; a further one is accepted and closed at once, and the
    // proxy carries on. 0: redirectConnectionLimit of the open-file limit when the listener starts.
    std::size_t maxConnections = 0;
};

// How many redirected connections a process with `openFiles` descriptors may hold: each takes one
// descriptor, and a share of the limit stays free for the rest of the process (gateway links, the
// helper link, the SOCKS5 side, logs), so an overload is refused cleanly instead of ending in failed
// accepts. Never more than the flow keys there are.
std::size_t redirectConnectionLimit(std::uint64_t openFiles);
// The process's open-file limit (its soft limit; a large number when unlimited).
std::uint64_t openFileLimit();

// Asks the helper for the original destination of a redirected connection; called on the
// listener's loop as the connection is accepted. `reply` is called at most once, on any thread:
// the answer, or nothing when there is none; the proxy closes a connection left without an
// answer at its own deadline.
using OrginalDestQuery =
    std::function<void(const OrginalDest& query, std::function<void(std::optional<OrginalDest>)> reply)>;

// The TCP side: the redirect listener and its connections, each keyed by the flow key it was
// given when it was accepted.
class TunnelPacketProxyTCP {
public:
    // Most local bytes one gateway data packet carries.
    static constexpr std::size_t tcpDataMaxSize = kPacketProxyChunk;

    explicit TunnelPacketProxyTCP(PacketProxyOptions options);
    ~TunnelPacketProxyTCP();
    TunnelPacketProxyTCP(const TunnelPacketProxyTCP&) = delete;
    TunnelPacketProxyTCP& operator=(const TunnelPacketProxyTCP&) = delete;

    // Listens on `port` of each address (IPv4 or IPv6 text); an address the interface does not
    // carry yet is bound all the same, so the helper may still be configuring it. Already
    // listening: nothing happens. True when at least one address is bound.
    bool start(boost::asio::io_context& io, const std::vector<std::string>& addresses,
               OrginalDestQuery query);
    // Closes the listener and then, on every lane, every connection (the gateway hears closeflow
    // for each open flow); waits for that (bounded) unless it runs on the thread concerned.
    void stopTcpListener();

    // The FlowFrontEnd operations of the packet proxy's flows.
    void openStream(std::uint16_t key);
    void readChannel(std::uint16_t key);
    // Stream data that starts `offset` bytes into `packet`: written from there, with no move.
    void sendStreamDataAt(std::uint16_t key, std::vector<std::uint8_t> packet, std::size_t offset);
    void closeStream(std::uint16_t key);
    bool moveFlow(std::uint16_t key, std::size_t lane, std::function<void()> arrived);

    bool listening() const;
    // The bound addresses and ports while listening.
    std::vector<std::pair<std::string, std::uint16_t>> localEndpoints() const;
    // Connections held on every lane, whatever their state.
    std::size_t connectionCount() const;
    // The most connections held at once (fixed when the listener starts); 0 before that.
    std::size_t connectionLimit() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The UDP side: the loopback packet link with the helper.
class TunnelPacketProxyUDP {
public:
    // Largest IP packet taken from the helper.
    static constexpr std::size_t ipDataMaxSize = 2044;

    explicit TunnelPacketProxyUDP(PacketProxyOptions options);
    ~TunnelPacketProxyUDP();
    TunnelPacketProxyUDP(const TunnelPacketProxyUDP&) = delete;
    TunnelPacketProxyUDP& operator=(const TunnelPacketProxyUDP&) = delete;

    // Binds 127.0.0.1 on the link port (no address reuse: no other program may share it). Already
    // bound: nothing happens. True when bound.
    bool start(boost::asio::io_context& io);
    void stopUdpListener();
    // One IP packet from gateway `gatewayIndex` to the helper; one credit of that gateway's main
    // key is released, also when the packet is dropped.
    void sendIpData(std::uint16_t gatewayIndex, std::vector<std::uint8_t> packet);

    // The helper's end of the link from now on: datagrams from any other port are dropped.
    void tieToHelper(std::uint16_t helperPort);

    bool listening() const;
    std::uint16_t localPort() const;  // 0 when not bound
    // The errno of the last start that failed (EADDRINUSE: another program holds the port); 0
    // after one that bound.
    int lastStartError() const;
    // Datagrams dropped because they came from another sender than the helper's port.
    unsigned long foreignDropped() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

class TunnelPacketNIOProxy : public FlowFrontEnd, public std::enable_shared_from_this<TunnelPacketNIOProxy> {
public:
    // The instance of the program, created on first use with the product's ports (the packet
    // link's on the system's choice).
    static std::shared_ptr<TunnelPacketNIOProxy> shared();
    // A separate instance (tests).
    static std::shared_ptr<TunnelPacketNIOProxy> create(PacketProxyOptions options = {});

    TunnelPacketProxyTCP tcpProxy;
    TunnelPacketProxyUDP udpProxy;

    // Where original destinations are asked; until set, every redirected connection is closed.
    void setOrginalDestQuery(OrginalDestQuery query);
    // The helper launcher's link as the query.
    static OrginalDestQuery queryThrough(UTunnelProviderManager& manager);
    // Our end of the packet link for the helper's launch (UTunnelProviderManager::start): its
    // port, and the helper's end it is then tied to. After startUdp().
    PacketLinkPeer packetLinkPeer();
    // The tunnel's own addresses of a network setting (its virtual IPv4 and IPv6 addresses).
    static std::vector<std::string> tunnelAddresses(const NetworkSetting& setting);

    // The redirect listener on the tunnel's addresses, and the packet link; both are started
    // before the helper is launched, so that nothing its routes capture finds them missing (the
    // listener's start after the tunnel came up then finds it listening). Each makes this object
    // the front end of tunnat flows.
    bool start(boost::asio::io_context& io, const std::vector<std::string>& addresses);
    bool startUdp(boost::asio::io_context& io);
    // For close-all: stopTcpListener, then stopUdpListener. Once both are stopped the proxy is no
    // longer the front end of tunnat flows.
    void stop();
    void stopTcpListener();
    void stopUdpListener();

    void openStream(std::uint16_t key) override;
    void flowOpened(std::uint16_t key) override;
    void closeStream(std::uint16_t key) override;
    void sendStreamData(std::uint16_t key, std::vector<std::uint8_t> body) override;
    void sendStreamDataAt(std::uint16_t key, std::vector<std::uint8_t> packet, std::size_t offset) override;
    void sendIpData(std::uint16_t gatewayIndex, std::vector<std::uint8_t> packet) override;
    bool moveFlow(std::uint16_t key, std::size_t lane, std::function<void()> arrived) override;

    explicit TunnelPacketNIOProxy(PacketProxyOptions options);

private:
    void registerFrontEnd();
    void unregisterIfIdle();

    mutable std::mutex mutex_;
    OrginalDestQuery query_;
};

}  // namespace zelqa
