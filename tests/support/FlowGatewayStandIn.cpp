#include "tests/support/FlowGatewayStandIn.h"

#include <algorithm>
#include <deque>
#include <future>

namespace zelqa::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Pending handlers keep a flow alive after it leaves flows_; they check `ended` to tell that it is
// over.
struct FlowGatewayStandIn::Flow {
    explicit Flow(asio::io_context& io, std::uint16_t k) : target(io), key(k) {}
    tcp::socket target;
    std::uint16_t key;
    bool open = false;
    bool reading = false;
    bool writing = false;
    bool halfClose = false;
    bool ended = false;
    // The front chunk is being written while others are appended; a deque leaves existing elements
    // in place, so the write's buffer stays valid.
    std::deque<std::vector<std::uint8_t>> toTarget;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(4096);
};

void FlowGatewayStandIn::route(const std::string& daddr, std::uint16_t dport, tcp::endpoint to) {
    asio::post(io_, [self = shared_from_this(), daddr, dport, to] { self->routes_[{daddr, dport}] = to; });
}

void FlowGatewayStandIn::setRefuseOpen(bool refuse) {
    std::lock_guard l(mutex_);
    refuseOpen_ = refuse;
}

std::shared_ptr<FlowFrontEnd> FlowGatewayStandIn::frontEnd() const {
    return FlowFrontEnds::shared().forMode(NetMode::Tunnat);
}

// On true the caller must return at once: `call` repeats the whole operation on the loop, where
// hop gives false and the work is done once. `self` keeps the raw `this` inside `call` valid.
bool FlowGatewayStandIn::hop(std::function<void()> call) {
    if (io_.get_executor().running_in_this_thread()) return false;
    asio::post(io_, [self = shared_from_this(), call = std::move(call)] { call(); });
    return true;
}

void FlowGatewayStandIn::createGwSession(std::uint16_t key, const std::string& addr, NetMode mode) {
    // A move is tried only off the loop. Its continuation hops instead of calling createGwSession
    // directly, because a direct call from the new lane would ask for another move.
    if (!io_.get_executor().running_in_this_thread() &&
        moves.move(key, mode, [self = shared_from_this(), key, addr, mode] {
            self->hop([self, key, addr, mode] { self->createGwSession(key, addr, mode); });
        }))
        return;
    if (hop([this, key, addr, mode] { createGwSession(key, addr, mode); })) return;
    {
        std::lock_guard l(mutex_);
        sessions_.emplace_back(key, addr);
        modes_.push_back(mode);
    }
    flows_[key] = std::make_shared<Flow>(io_, key);
    // The flow's channel comes online a moment later.
    asio::post(io_, [self = shared_from_this(), key] {
        // The flow may have been closed between the two posts.
        if (!self->flows_.count(key)) return;
        if (auto fe = self->frontEnd()) fe->openStream(key);
    });
}

void FlowGatewayStandIn::openStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                                    const std::vector<std::string>& dnames, SendAddrType atype) {
    if (hop([this, key, daddr, dport, dnames, atype] { openStream(key, daddr, dport, dnames, atype); }))
        return;
    bool refuse = false;
    {
        std::lock_guard l(mutex_);
        opens_.push_back({key, daddr, dport, dnames, atype});
        refuse = refuseOpen_;
    }
    auto it = flows_.find(key);
    if (it == flows_.end()) return;
    auto flow = it->second;
    if (refuse) {
        endFlow(flow, true);
        return;
    }
    tcp::endpoint to;
    if (auto r = routes_.find({daddr, dport}); r != routes_.end()) {
        to = r->second;
    } else {
        // make_address throws on a host name, so a destination without a route must be a literal
        // IP address.
        to = tcp::endpoint(asio::ip::make_address(daddr), dport);
    }
    flow->target.async_connect(to, [self = shared_from_this(), flow](boost::system::error_code ec) {
        // A connect that succeeded just before the flow was closed still lands here and must not
        // be reported as open.
        if (flow->ended) return;
        if (ec) {
            self->endFlow(flow, true);
            return;
        }
        flow->open = true;
        // Counted before the front end is told, so a release made during that call finds the
        // packet already in the count.
        self->handOver(flow->key);  // the OPENFLOW reply's packet
        if (auto fe = self->frontEnd()) fe->flowOpened(flow->key);
        // Sends what was queued, or half-closed, while the connection was still being made.
        self->writeTarget(flow);
        self->readTarget(flow);
    });
}

void FlowGatewayStandIn::socksOpenStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                                         SendAddrType atype) {
    openStream(key, daddr, dport, {}, atype);
}

void FlowGatewayStandIn::handOver(std::uint16_t key) {
    std::lock_guard l(mutex_);
    mostInFlight_ = std::max(mostInFlight_, ++inFlight_[key]);
}

// Reads one chunk at a time while credit is left. The open reply takes a credit too: with a limit
// of 4, three chunks follow it, then reading stops until releaseFlowCredit calls here again.
void FlowGatewayStandIn::readTarget(const std::shared_ptr<Flow>& flow) {
    if (flow->reading || flow->ended) return;
    {
        std::lock_guard l(mutex_);
        if (inFlight_[flow->key] >= kFlowCredit) return;  // resumed by a release
    }
    flow->reading = true;
    flow->target.async_read_some(
        asio::buffer(flow->buffer),
        [self = shared_from_this(), flow](boost::system::error_code ec, std::size_t n) {
            flow->reading = false;
            if (flow->ended) return;
            if (ec) {
                // The destination is done: the gateway closes the flow.
                self->endFlow(flow, true);
                return;
            }
            self->handOver(flow->key);
            // The bytes are copied out first: a release during this call may start the next read
            // into the same buffer. The readTarget below then returns at once, as `reading` is
            // set.
            if (auto fe = self->frontEnd())
                fe->sendStreamData(flow->key,
                                   std::vector<std::uint8_t>(flow->buffer.begin(), flow->buffer.begin() + n));
            self->readTarget(flow);
        });
}

// Writes the queue one chunk at a time, which keeps the order. The half-close waits for an empty
// queue, so the target gets all the data before the end of stream.
void FlowGatewayStandIn::writeTarget(const std::shared_ptr<Flow>& flow) {
    if (!flow->open || flow->writing || flow->ended) return;
    if (flow->toTarget.empty()) {
        if (flow->halfClose) {
            boost::system::error_code ec;
            flow->target.shutdown(tcp::socket::shutdown_send, ec);
        }
        return;
    }
    flow->writing = true;
    asio::async_write(flow->target, asio::buffer(flow->toTarget.front()),
                      [self = shared_from_this(), flow](boost::system::error_code ec, std::size_t) {
                          flow->writing = false;
                          if (flow->ended) return;
                          flow->toTarget.pop_front();
                          if (ec) {
                              self->endFlow(flow, true);
                              return;
                          }
                          self->writeTarget(flow);
                      });
}

void FlowGatewayStandIn::closeStream(std::uint16_t key) {
    if (hop([this, key] { closeStream(key); })) return;
    {
        std::lock_guard l(mutex_);
        closed_.push_back(key);
    }
    // The front end asked for this close, so it is not told again.
    if (auto it = flows_.find(key); it != flows_.end()) endFlow(it->second, false);
}

void FlowGatewayStandIn::halfCloseStream(std::uint16_t key) {
    if (hop([this, key] { halfCloseStream(key); })) return;
    {
        std::lock_guard l(mutex_);
        halfClosed_.push_back(key);
    }
    auto it = flows_.find(key);
    if (it == flows_.end()) return;
    it->second->halfClose = true;
    writeTarget(it->second);
}

void FlowGatewayStandIn::sendStreamData(std::uint16_t key, std::span<const std::uint8_t> body) {
    // The span belongs to the caller and may be gone when the posted call runs, so the bytes are
    // copied.
    if (hop([this, key, copy = std::vector<std::uint8_t>(body.begin(), body.end())] {
            sendStreamData(key, copy);
        }))
        return;
    {
        std::lock_guard l(mutex_);
        ++chunkSizes_[body.size()];
    }
    auto it = flows_.find(key);
    if (it == flows_.end()) return;
    it->second->toTarget.emplace_back(body.begin(), body.end());
    writeTarget(it->second);
}

void FlowGatewayStandIn::releaseFlowCredit(std::uint16_t key) {
    if (hop([this, key] { releaseFlowCredit(key); })) return;
    {
        std::lock_guard l(mutex_);
        ++released_[key];
        // Counted even when the flow has ended, so late releases still bring unreleased() down.
        --inFlight_[key];
    }
    if (auto it = flows_.find(key); it != flows_.end() && it->second->open) readTarget(it->second);
}

void FlowGatewayStandIn::gwSendIpData(std::span<const std::uint8_t> packet, const std::string& addr) {
    std::lock_guard l(mutex_);
    ipPackets_.push_back({std::vector<std::uint8_t>(packet.begin(), packet.end()), addr});
}

// Runs once per flow. `ended` is set before the socket closes, so cancelled handlers do nothing,
// and the flow is erased before the front end hears of it, so a closeStream in answer finds none.
// The pointer comparison spares a newer flow that has taken the same key.
void FlowGatewayStandIn::endFlow(const std::shared_ptr<Flow>& flow, bool tellFrontEnd) {
    if (flow->ended) return;
    flow->ended = true;
    boost::system::error_code ec;
    flow->target.close(ec);
    if (auto it = flows_.find(flow->key); it != flows_.end() && it->second == flow) flows_.erase(it);
    if (tellFrontEnd)
        if (auto fe = frontEnd()) fe->closeStream(flow->key);
}

std::vector<std::pair<std::uint16_t, std::string>> FlowGatewayStandIn::sessions() const {
    std::lock_guard l(mutex_);
    return sessions_;
}
std::vector<NetMode> FlowGatewayStandIn::sessionModes() const {
    std::lock_guard l(mutex_);
    return modes_;
}
std::vector<FlowGatewayStandIn::OpenCall> FlowGatewayStandIn::opens() const {
    std::lock_guard l(mutex_);
    return opens_;
}
std::vector<std::uint16_t> FlowGatewayStandIn::closedByFrontEnd() const {
    std::lock_guard l(mutex_);
    return closed_;
}
std::vector<std::uint16_t> FlowGatewayStandIn::halfClosed() const {
    std::lock_guard l(mutex_);
    return halfClosed_;
}
std::vector<FlowGatewayStandIn::IpPacket> FlowGatewayStandIn::ipPackets() const {
    std::lock_guard l(mutex_);
    return ipPackets_;
}
// Blocks until the loop runs the posted read: the loop must be running, and a call from its own
// thread would wait forever.
std::size_t FlowGatewayStandIn::liveFlows() const {
    // Posted so the count is read on the loop thread.
    std::promise<std::size_t> p;
    auto f = p.get_future();
    asio::post(io_, [this, &p] { p.set_value(flows_.size()); });
    return f.get();
}
std::size_t FlowGatewayStandIn::largestChunk() const {
    std::lock_guard l(mutex_);
    // The map is ordered by size, so its last key is the largest.
    return chunkSizes_.empty() ? 0 : chunkSizes_.rbegin()->first;
}
std::size_t FlowGatewayStandIn::chunksOf(std::size_t size) const {
    std::lock_guard l(mutex_);
    auto it = chunkSizes_.find(size);
    return it == chunkSizes_.end() ? 0 : it->second;
}
std::size_t FlowGatewayStandIn::released(std::uint16_t key) const {
    std::lock_guard l(mutex_);
    auto it = released_.find(key);
    return it == released_.end() ? 0 : it->second;
}
std::int64_t FlowGatewayStandIn::mostInFlight() const {
    std::lock_guard l(mutex_);
    return mostInFlight_;
}
std::int64_t FlowGatewayStandIn::unreleased() const {
    std::lock_guard l(mutex_);
    std::int64_t sum = 0;
    // Counts stay here after their flows end; keys below kFirstFlowKey are left out.
    for (const auto& [k, v] : inFlight_)
        if (k >= FlowKeys::kFirstFlowKey) sum += v;
    return sum;
}

}  // namespace zelqa::test
