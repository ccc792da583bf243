// Internal: the UDP relay behind one gateway link. A UDP datagram that arrives as a whole IP packet
// leaves from a UDP socket of the gateway's own network towards its destination; every datagram
// that destination sends back is wrapped into an IP packet towards the original sender and goes
// back on the same link. Runs on the event loop of its link only.
#pragma once

#include "testbed/Peers.h"

#include <chrono>
#include <map>
#include <tuple>

namespace zelqa::testbed {

class UdpRelay {
public:
    struct Hooks {
        // Sends one IP packet on the link; `written` runs once it is on the wire.
        std::function<void(Bytes packet, std::function<void()> written)> sendPacket;
        std::function<void(json event)> record;  // one transcript event of this link
        std::function<bool(const asio::ip::address&)> allowed;
    };
    static constexpr std::size_t kMaxSockets = 256;
    static constexpr std::chrono::milliseconds kDefaultIdle{30000};

    UdpRelay(asio::io_context& io, Hooks hooks, std::chrono::milliseconds idle = kDefaultIdle);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // One IP packet from the client: relayed, or dropped with a transcript event saying why.
    void onPacket(std::span<const std::uint8_t> packet);
    // Closes every socket; abortive or not makes no difference for UDP. Later packets are dropped.
    void close();

private:
    // (client address, client port, destination address, destination port)
    using Key = std::tuple<asio::ip::address, std::uint16_t, asio::ip::address, std::uint16_t>;
    struct Entry {
        Entry(asio::io_context& io, Key k) : key(std::move(k)), socket(io), timer(io) {}
        Key key;
        udp::socket socket;
        asio::steady_timer timer;
        std::chrono::steady_clock::time_point lastUsed;
        bool closed = false;
        std::array<std::uint8_t, 65536> buf{};
    };

    void closeAll();  // without a transcript event: the link may be half torn down
    std::shared_ptr<Entry> open(const Key& key);
    void receive(std::shared_ptr<Entry> entry);
    void armIdle(std::shared_ptr<Entry> entry);
    void drop(const std::shared_ptr<Entry>& entry, const char* why);
    json describe(const Key& key) const;

    asio::io_context& io_;
    Hooks hooks_;
    std::chrono::milliseconds idle_;
    std::map<Key, std::shared_ptr<Entry>> entries_;
    std::uint16_t nextId_ = 1;
    bool closed_ = false;
};

}  // namespace zelqa::testbed
