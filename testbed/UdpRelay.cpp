/*
 * Relays UDP between raw IP packets and real sockets, with one connected socket per source and
 * destination pair. onPacket finds or opens the socket and sends the payload; receive wraps each
 * reply in an IP packet and passes it to the sendPacket hook. Pending handlers share ownership of
 * their entry, and its `closed` flag tells them that the relay has let go of it. No lock guards
 * the table, so calls must come from the thread that runs `io`.
 */
#include "testbed/UdpRelay.h"

#include "testbed/IpPacket.h"

namespace zelqa::testbed {

UdpRelay::UdpRelay(asio::io_context& io, Hooks hooks, std::chrono::milliseconds idle)
    : io_(io), hooks_(std::move(hooks)), idle_(idle) {}

UdpRelay::~UdpRelay() {
    closeAll();
}

json UdpRelay::describe(const Key& key) const {
    const auto& [src, sport, dst, dport] = key;
    return json{{"from", endpointText(src, sport)}, {"to", endpointText(dst, dport)}};
}

// The count is taken before closeAll empties the table, so a second call finds nothing and records
// nothing. The destructor calls closeAll directly and so records no event.
void UdpRelay::close() {
    const std::size_t count = entries_.size();
    closeAll();
    if (count) hooks_.record(json{{"event", "udp sockets closed"}, {"count", count}});
}

void UdpRelay::closeAll() {
    closed_ = true;
    for (auto& [key, entry] : entries_) {
        // Handlers still queued test this flag before they touch the relay, which may be gone by
        // the time they run.
        entry->closed = true;
        boost::system::error_code ec;
        entry->socket.close(ec);
        entry->timer.cancel();
    }
    entries_.clear();
}

// `entry` must not refer to the table's own pointer: the erase would destroy it while its key is
// still needed for the event.
void UdpRelay::drop(const std::shared_ptr<Entry>& entry, const char* why) {
    entry->closed = true;
    boost::system::error_code ec;
    entry->socket.close(ec);
    entry->timer.cancel();
    entries_.erase(entry->key);
    json e = describe(entry->key);
    e["event"] = "udp socket closed";
    e["reason"] = why;
    hooks_.record(std::move(e));
}

void UdpRelay::onPacket(std::span<const std::uint8_t> packet) {
    auto dropPacket = [&](const std::string& why) {
        hooks_.record(
            json{{"event", "ip packet dropped"}, {"reason", why}, {"packet", packetSummary(packet)}});
    };
    if (closed_) return dropPacket("link closed");
    auto parsed = parseUdpPacket(packet);
    if (auto* why = std::get_if<std::string>(&parsed)) return dropPacket(*why);
    const auto& d = std::get<UdpDatagram>(parsed);
    if (!hooks_.allowed(d.dst)) return dropPacket("destination not allowed");
    const Key key{d.src, d.sport, d.dst, d.dport};
    auto it = entries_.find(key);
    // Packets with the same four address and port values share a socket; changing just the
    // destination port opens another.
    std::shared_ptr<Entry> entry = it != entries_.end() ? it->second : open(key);
    if (!entry) return dropPacket("no socket towards the destination");
    entry->lastUsed = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    // The socket is non-blocking, so a full send buffer shows up as an error here instead of
    // stalling the loop. The entry stays open after a failed send.
    const std::size_t sent = entry->socket.send(asio::buffer(d.payload.data(), d.payload.size()), 0, ec);
    // A datagram the socket cannot take now is lost, as on any network.
    if (ec || sent != d.payload.size()) dropPacket(ec ? "send failed: " + ec.message() : "send cut short");
}

std::shared_ptr<UdpRelay::Entry> UdpRelay::open(const Key& key) {
    if (entries_.size() >= kMaxSockets) {
        // The table is full: the socket used longest ago makes room.
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second->lastUsed < b.second->lastUsed;
        });
        // A copy of the pointer, because drop erases the table element that `oldest` refers to.
        auto victim = oldest->second;
        drop(victim, "table full; least recently used");
    }
    auto entry = std::make_shared<Entry>(io_, key);
    const udp::endpoint to(std::get<2>(key), std::get<3>(key));
    boost::system::error_code ec;
    entry->socket.open(to.protocol(), ec);
    // Connected: only datagrams from the destination itself are taken as its replies.
    if (!ec) entry->socket.connect(to, ec);
    if (!ec) entry->socket.non_blocking(true, ec);
    json e = describe(key);
    // A refused socket is not put into the table, so the next packet for the same key tries again.
    if (ec) {
        e["event"] = "udp socket refused";
        e["reason"] = ec.message();
        hooks_.record(std::move(e));
        return nullptr;
    }
    const auto local = entry->socket.local_endpoint(ec);
    e["event"] = "udp socket opened";
    if (!ec) e["local"] = endpointText(local.address(), local.port());
    hooks_.record(std::move(e));
    // Must be set before armIdle, which computes the first expiry from it.
    entry->lastUsed = std::chrono::steady_clock::now();
    entries_[key] = entry;
    receive(entry);
    armIdle(entry);
    return entry;
}

// Keeps one receive outstanding per socket, since the entry has a single buffer. Each path that
// leaves the entry open must call receive again, or replies would stop while packets still went
// out.
void UdpRelay::receive(std::shared_ptr<Entry> entry) {
    entry->socket.async_receive(
        asio::buffer(entry->buf), [this, entry](boost::system::error_code ec, std::size_t n) {
            // Comes first because closing the socket also completes this receive, possibly after
            // the relay was destroyed.
            if (entry->closed) return;
            if (ec == asio::error::connection_refused) {
                // An earlier datagram met no listener; the destination may still come up.
                json e = describe(entry->key);
                e["event"] = "udp destination unreachable";
                hooks_.record(std::move(e));
                receive(entry);
                return;
            }
            if (ec) return drop(entry, "receive failed");
            entry->lastUsed = std::chrono::steady_clock::now();
            const auto& [src, sport, dst, dport] = entry->key;
            // Source and destination are swapped: a flow from A:5000 to B:53 gets its reply as a
            // packet from B:53 to A:5000.
            auto packet = buildUdpPacket(dst, dport, src, sport, std::span(entry->buf.data(), n), nextId_++);
            if (!packet) {
                json e = describe(entry->key);
                e["event"] = "udp reply dropped";
                e["reason"] = "too long for one IP-data frame";
                hooks_.record(std::move(e));
                receive(entry);
                return;
            }
            // The next receive waits until this reply is on the wire: the link paces the socket.
            hooks_.sendPacket(std::move(*packet), [this, entry] {
                if (!entry->closed) receive(entry);
            });
        });
}

// Traffic only updates `lastUsed` and leaves the timer alone. With an idle time of 60 s and a last
// packet at 50 s, the timer fires at 60 s, sees that the limit is now 110 s and is set again for
// then.
void UdpRelay::armIdle(std::shared_ptr<Entry> entry) {
    entry->timer.expires_at(entry->lastUsed + idle_);
    entry->timer.async_wait([this, entry](boost::system::error_code ec) {
        if (ec || entry->closed) return;
        if (std::chrono::steady_clock::now() >= entry->lastUsed + idle_) return drop(entry, "idle");
        armIdle(entry);
    });
}

}  // namespace zelqa::testbed
