// How captured TCP flows meet their gateway channels. The local front ends (the SOCKS5 server and
// the packet proxy) own the local connections; the gateway flow sessions own the TLS channels to
// the gateways. Each side reaches the other only through the two interfaces below, so either can
// be tested against a stand-in of the other.
//
// Threads: a flow's calls run on the FlowLanes lane of its key, for both front ends: its local
// connection and its gateway channel share that lane. Either side's flow operations may also be
// called from another thread; they then hop to the key's lane. The gateways' main channels and the
// packet proxy's IP packets stay on the controller session's `eventLoop()`. None of the calls
// blocks. FlowKeys, FlowLanes and FlowFrontEnds are safe from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/ProtoCodes.h"

namespace boost::asio {
class io_context;
}

namespace zelqa {

// Most stream data one gateway packet carries from each front end: a packet-proxy packet is then
// at most 2048 bytes with its header, a SOCKS5 packet 8192.
inline constexpr std::size_t kPacketProxyChunk = 2042;
inline constexpr std::size_t kSocksChunk = 8186;
// Received packets a flow may hold unreleased before its gateway channel stops reading.
inline constexpr std::int64_t kFlowCredit = 512;

// Why a flow could not be opened; the SOCKS5 server tells its client (RFC 1928 reply codes).
enum class FlowFailure {
    General,            // no gateway, its channel failed, or it did not answer in time
    NotAllowed,         // the gateway refused the destination
    HostUnreachable,    // the gateway cannot find or reach the destination
    ConnectionRefused,  // the destination refused the gateway's connection
};

// What a gateway flow asks of the front end that owns the flow's local connection. `key` is the
// flow key the front end gave the flow when it asked for it.
class FlowFrontEnd {
public:
    virtual ~FlowFrontEnd() = default;
    // The flow's gateway channel is up and online: ask the gateway for the flow, with the
    // destination stored for `key` (FlowGateway::openStream or socksOpenStream).
    virtual void openStream(std::uint16_t key) = 0;
    // The gateway accepted the flow: the SOCKS5 server answers its client, both start reading
    // their local side and release one credit of the flow (the OPENFLOW reply's).
    virtual void flowOpened(std::uint16_t key) = 0;
    // The gateway refused or closed the flow, or its channel failed: close the local connection.
    // A key without a connection is ignored.
    virtual void closeStream(std::uint16_t key) = 0;
    // The flow could not be opened, for `why`: like closeStream, and a front end that answers
    // its client before the flow opens (SOCKS5) says why.
    virtual void flowFailed(std::uint16_t key, FlowFailure /*why*/) { closeStream(key); }
    // Stream data from the gateway for `key`: write it to the local connection, then release one
    // credit of the flow (at once when no local connection has this key).
    virtual void sendStreamData(std::uint16_t key, std::vector<std::uint8_t> body) = 0;
    // The same for a received packet whose stream data starts `offset` bytes into `packet` (behind
    // the flow key). A front end that writes from there keeps the buffer as it came, with no move
    // of its bytes; by default the front is cut off first.
    virtual void sendStreamDataAt(std::uint16_t key, std::vector<std::uint8_t> packet, std::size_t offset) {
        packet.erase(packet.begin(),
                     packet.begin() + static_cast<std::ptrdiff_t>(std::min(offset, packet.size())));
        sendStreamData(key, std::move(packet));
    }
    // One whole IP packet from gateway `gatewayIndex`'s main channel (packet proxy only): pass it
    // to the helper, then release one credit of that main session (also when it is dropped).
    virtual void sendIpData(std::uint16_t /*gatewayIndex*/, std::vector<std::uint8_t> /*packet*/) {}
    // Moves the flow of `key` to flow lane `lane`, where a gateway channel for it waits: called on
    // the flow's lane between its createGwSession and its openStream. The key's calls go to `lane`
    // from now on, and `arrived` runs there once the local connection is there. False (and
    // nothing moves, `arrived` never runs) when this front end cannot move that flow now; a
    // connection that cannot be taken over on `lane` closes there, and the gateway side hears
    // closeStream(key) instead of `arrived`.
    virtual bool moveFlow(std::uint16_t /*key*/, std::size_t /*lane*/, std::function<void()> /*arrived*/) {
        return false;
    }
};

// What the front ends ask of the gateway side. The product's implementation routes through the
// controller session to the flow sessions; tests may put a stand-in in its place.
class FlowGateway {
public:
    virtual ~FlowGateway() = default;
    // A new captured flow to `addr`: choose its gateway (by route, or the first gateway when
    // `mode` is socks5), knock it when needed and open the flow's own channel. When that channel
    // is online the front end of `mode` gets openStream(key); when it fails, closeStream(key).
    virtual void createGwSession(std::uint16_t key, const std::string& addr, NetMode mode) = 0;
    // Ask the gateway for the flow: OPENFLOW with the destination (packet proxy, with the names
    // the helper saw for the address; SOCKS5 without).
    virtual void openStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                            const std::vector<std::string>& dnames, SendAddrType atype) = 0;
    virtual void socksOpenStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                                 SendAddrType atype) = 0;
    // The local side closed: CLOSEFLOW, then the flow's channel is closed. A key without a flow
    // channel sends nothing.
    virtual void closeStream(std::uint16_t key) = 0;
    // The local side finished sending but still reads: the gateway passes the half-close on to
    // the destination and keeps the flow open for its reply, until it closes the flow itself. A
    // gateway side that cannot pass it on does nothing.
    virtual void halfCloseStream(std::uint16_t /*key*/) {}
    // Local data for the gateway, at most 65533 bytes (front ends send their chunk size). Data for
    // a key without a flow channel is dropped.
    virtual void sendStreamData(std::uint16_t key, std::span<const std::uint8_t> body) = 0;
    // Runs `ready` on the flow's loop once the flow's local data handed over so far has gone
    // far enough on its way that the flow can take more. A front end reads its local side again
    // only then, so a client that sends faster than the gateway link carries cannot make the
    // client buffer without bound. A flow that closes drops its waiting call. The default keeps no
    // queue of its own and runs `ready` at once.
    virtual void whenStreamWritable(std::uint16_t /*key*/, std::function<void()> ready) { ready(); }
    // One received packet of `key` has been dealt with; the channel reads again while the flow
    // holds fewer than kFlowCredit unreleased packets. For a gateway index it re-arms the main
    // channel.
    virtual void releaseFlowCredit(std::uint16_t key) = 0;
    // `count` packets of `key` at once (the packets of one gathered local write): the flow is
    // looked up once rather than per packet.
    virtual void releaseFlowCredits(std::uint16_t key, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) releaseFlowCredit(key);
    }
    // One whole IP packet from the helper, to the main channel of the gateway that serves `addr`.
    virtual void gwSendIpData(std::span<const std::uint8_t> packet, const std::string& addr) = 0;
};

// Flow keys of the live flows. A key is unique among live flows of both front ends and never one
// of the gateways' main keys (0..gatewayCount-1), so two clients that share a source port (say on
// different tunnel addresses) can never overwrite each other's entries.
class FlowKeys {
public:
    static FlowKeys& shared();
    // A free key, preferring `preferred` (the client's source port) when it is free and not a
    // main key; none when every key is taken. With `fits`, only keys it accepts are handed out.
    std::optional<std::uint16_t> allocate(std::uint16_t preferred,
                                          const std::function<bool(std::uint16_t)>& fits = {});
    void release(std::uint16_t key);
    bool inUse(std::uint16_t key) const;
    // Keys below this are the gateways' main keys and are never handed out.
    static constexpr std::uint16_t kFirstFlowKey = 1024;

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::uint16_t> used_;
    std::uint16_t next_ = kFirstFlowKey;
};

// The event loops that carry the captured flows of both front ends, each run by a thread of its
// own for the life of the program, one per processor the program may use. A flow lives wholly on
// the lane of its key (laneOf): its local connection, its gateway channel, their timers and every
// call between them, so flows run side by side on several cores while each flow's own work stays
// on one thread. A new connection goes to the least loaded lane, whatever its key.
class FlowLanes {
public:
    static FlowLanes& shared();
    std::size_t count() const { return lanes_.size(); }
    // The lane of a key: the one a front end gave it when it took the key (assign), else one
    // worked out from the key itself.
    std::size_t laneOf(std::uint16_t key) const { return lanesOfKeys_[key].load(std::memory_order_relaxed); }
    // Puts the flow of `key` on `lane`: called when the key is taken, before anything of the
    // flow runs (what runs later reaches the lane through its loop, which orders the two).
    void assign(std::uint16_t key, std::size_t lane);
    boost::asio::io_context& loop(std::size_t lane);
    boost::asio::io_context& loopFor(std::uint16_t key) { return loop(laneOf(key)); }
    // A new connection's lane: the one holding the fewest connections, which counts it from
    // here on; leave() gives the place back when the connection ends.
    std::size_t enterLeastLoaded();
    // A connection moved to `lane` from the one it left.
    void enter(std::size_t lane);
    void leave(std::size_t lane);
    // Connections the lane holds now.
    std::size_t load(std::size_t lane) const;

private:
    explicit FlowLanes(std::size_t count);
    struct Lane;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> lanesOfKeys_;
};

// The running front ends, by the mode their flows carry. Set by a front end when it starts,
// cleared when it stops; the gateway side routes each flow's answers by its channel's mode
// (socks5 to the SOCKS5 server, anything else to the packet proxy).
class FlowFrontEnds {
public:
    static FlowFrontEnds& shared();
    void set(NetMode mode, std::shared_ptr<FlowFrontEnd> frontEnd);
    void clear(NetMode mode, const FlowFrontEnd* frontEnd);  // only when it is still the one set
    std::shared_ptr<FlowFrontEnd> forMode(NetMode mode) const;
    // The gateway side in use; null until the data plane installs it.
    void setGateway(std::shared_ptr<FlowGateway> gateway);
    std::shared_ptr<FlowGateway> gateway() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<FlowFrontEnd> socks5_;
    std::shared_ptr<FlowFrontEnd> packetProxy_;
    std::shared_ptr<FlowGateway> gateway_;
};

}  // namespace zelqa
