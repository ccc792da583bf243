// The helper's table of redirected TCP connections, kept the way the kernel's connection tracking
// keeps them: a connection being opened or closed is forgotten within minutes, an established one
// only after days without a packet, so idle sessions (SSH, database pools) live as long as their
// two ends want. A full table makes room by dropping the least recently used connection, one not
// (yet) established before an established one, and counts each drop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>

namespace zelqa::utun {

using Clock = std::chrono::steady_clock;

using Addr = std::array<std::uint8_t, 16>;  // IPv4 in the first four bytes

// One connection as the client opened it: family (4 or 6), client address and port, original
// server address.
struct FlowKey {
    std::uint8_t family;
    Addr client;
    std::uint16_t clientPort;
    Addr server;
    auto operator<=>(const FlowKey&) const = default;
};

enum class TcpState : std::uint8_t {
    opening,      // the client's SYN seen, its handshake not finished
    established,  // the client acknowledged: a live connection
    closing,      // a FIN or RST seen in either direction
};

struct TcpTimeouts {
    std::chrono::seconds opening{120};
    std::chrono::seconds established{5 * 24 * 3600};
    std::chrono::seconds closing{120};
};

struct TcpFlow {
    std::uint16_t serverPort = 0;
    Clock::time_point lastSeen{};
    TcpState state = TcpState::opening;
    std::uint8_t queue = 0;  // the interface queue its packets are written to, both ways
    bool bySystem = false;   // opened by the system's own rewrite, which holds its entries
};

class TcpFlowTable {
public:
    TcpFlowTable(TcpTimeouts timeouts, std::size_t limit);
    TcpFlowTable(const TcpFlowTable&) = delete;
    TcpFlowTable& operator=(const TcpFlowTable&) = delete;

    // A new connection (the client's SYN), whose packets go to interface queue `queue`; replaces
    // any flow under the same key. `bySystem`: the system opened it (KernelRewrite.h).
    void open(const FlowKey& key, std::uint16_t serverPort, Clock::time_point now, std::uint8_t queue = 0,
              bool bySystem = false);

    // A later packet of a known flow: it counts as used now; `acknowledged` (a client packet
    // with ACK and no SYN) establishes an opening flow, `ending` (FIN or RST) starts its close;
    // `established`, when given, tells whether this packet established it. Null for an unknown flow.
    const TcpFlow* touch(const FlowKey& key, Clock::time_point now, bool acknowledged, bool ending,
                         bool* established = nullptr);

    // Forgets the flows whose time-out has passed.
    void expire(Clock::time_point now);

    // Called with each flow as it is forgotten: timed out, dropped to make room, or replaced.
    using Forgotten = std::function<void(const FlowKey&, const TcpFlow&)>;
    void onForgotten(Forgotten f) { forgotten_ = std::move(f); }

    std::size_t size() const { return flows_.size(); }
    // Flows dropped to make room in a full table since the start.
    unsigned long evicted() const { return evicted_; }

    // Calls `f` with each flow of `family` from client port `clientPort`, whatever its addresses.
    template <typename F>
    void forEachFromPort(std::uint8_t family, std::uint16_t clientPort, F&& f) const {
        const auto [from, to] = byPort_.equal_range(portKey(family, clientPort));
        for (auto it = from; it != to; ++it) f(it->second->first, it->second->second.flow);
    }

private:
    struct Entry;
    using Flows = std::map<FlowKey, Entry>;
    using Order = std::list<Flows::iterator>;  // least recently used first
    // The flows by family and client port: the original-destination question names only these,
    // and must not walk every flow the table holds.
    using ByPort = std::multimap<std::uint32_t, Flows::iterator>;
    struct Entry {
        TcpFlow flow;
        Order::iterator position;
        ByPort::iterator byPort;
    };
    static std::uint32_t portKey(std::uint8_t family, std::uint16_t port) {
        return std::uint32_t{family} << 16 | port;
    }

    Order& order(TcpState s) { return orders_[static_cast<std::size_t>(s)]; }
    std::chrono::seconds timeout(TcpState s) const;
    void erase(Flows::iterator it);
    void makeRoom(Clock::time_point now);

    TcpTimeouts timeouts_;
    std::size_t limit_;
    Flows flows_;
    ByPort byPort_;
    std::array<Order, 3> orders_;
    unsigned long evicted_ = 0;
    Forgotten forgotten_;
};

}  // namespace zelqa::utun
