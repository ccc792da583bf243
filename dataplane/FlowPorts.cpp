#include "dataplane/FlowPorts.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zelqa {

FlowKeys& FlowKeys::shared() {
    static FlowKeys& keys = *new FlowKeys;  // never destroyed (used by threads at exit)
    return keys;
}

std::optional<std::uint16_t> FlowKeys::allocate(std::uint16_t preferred,
                                                const std::function<bool(std::uint16_t)>& fits) {
    const auto fitting = [&fits](std::uint16_t key) { return !fits || fits(key); };
    std::lock_guard lock(mutex_);
    if (preferred >= kFirstFlowKey && fitting(preferred) && used_.insert(preferred).second) return preferred;
    constexpr std::size_t kSpan = 65536 - kFirstFlowKey;
    for (std::size_t tried = 0; tried < kSpan; ++tried) {
        const std::uint16_t key = next_;
        next_ = next_ == 65535 ? kFirstFlowKey : static_cast<std::uint16_t>(next_ + 1);
        if (fitting(key) && used_.insert(key).second) return key;
    }
    return std::nullopt;
}

void FlowKeys::release(std::uint16_t key) {
    std::lock_guard lock(mutex_);
    used_.erase(key);
}

bool FlowKeys::inUse(std::uint16_t key) const {
    std::lock_guard lock(mutex_);
    return used_.count(key) != 0;
}

struct FlowLanes::Lane {
    std::atomic<std::size_t> connections{0};
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
};

FlowLanes::FlowLanes(std::size_t count) : lanesOfKeys_(new std::atomic<std::uint8_t>[65536]) {
    for (std::size_t i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>());
    // Keys are mostly clients' source ports, which the kernel hands out in even steps: the key is
    // mixed first so that such runs of keys still spread over every lane.
    for (std::uint32_t key = 0; key < 65536; ++key)
        lanesOfKeys_[key].store(static_cast<std::uint8_t>(((key * 2654435761u) >> 16) % count),
                                std::memory_order_relaxed);
}

void FlowLanes::assign(std::uint16_t key, std::size_t lane) {
    lanesOfKeys_[key].store(static_cast<std::uint8_t>(lane % lanes_.size()), std::memory_order_relaxed);
}

namespace {
// The processors this process may run on.
std::size_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}
}  // namespace

FlowLanes& FlowLanes::shared() {
    // One lane per usable processor: new flows go to the least loaded one, so an idle lane costs
    // only its thread. Two at least, so that flows on different lanes meet in every build; 16 at
    // most. Never destroyed: flows may still be closing while the program's statics go, so what a
    // flow's code uses is never destroyed either.
    static FlowLanes& lanes = *new FlowLanes(std::clamp<std::size_t>(usableProcessors(), 2, 16));
    return lanes;
}

std::size_t FlowLanes::enterLeastLoaded() {
    // Racing accepts may both pick the same lane; the counts stay exact and the next ones even out.
    // Ties go round the lanes: flows that come one after another (each gone before the next)
    // spread over every lane instead of all landing on the first.
    static std::atomic<std::size_t> nextStart{0};
    const std::size_t start = nextStart.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
    std::size_t best = start;
    std::size_t least = lanes_[start]->connections.load(std::memory_order_relaxed);
    for (std::size_t step = 1; step < lanes_.size() && least > 0; ++step) {
        const std::size_t i = (start + step) % lanes_.size();
        const std::size_t n = lanes_[i]->connections.load(std::memory_order_relaxed);
        if (n < least) {
            least = n;
            best = i;
        }
    }
    lanes_[best]->connections.fetch_add(1, std::memory_order_relaxed);
    return best;
}

void FlowLanes::enter(std::size_t lane) {
    lanes_.at(lane)->connections.fetch_add(1, std::memory_order_relaxed);
}

void FlowLanes::leave(std::size_t lane) {
    lanes_.at(lane)->connections.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t FlowLanes::load(std::size_t lane) const {
    return lanes_.at(lane)->connections.load(std::memory_order_relaxed);
}

boost::asio::io_context& FlowLanes::loop(std::size_t lane) {
    return lanes_.at(lane)->io;
}

FlowFrontEnds& FlowFrontEnds::shared() {
    static FlowFrontEnds& frontEnds = *new FlowFrontEnds;
    return frontEnds;
}

void FlowFrontEnds::set(NetMode mode, std::shared_ptr<FlowFrontEnd> frontEnd) {
    std::lock_guard lock(mutex_);
    (mode == NetMode::Socks5 ? socks5_ : packetProxy_) = std::move(frontEnd);
}

void FlowFrontEnds::clear(NetMode mode, const FlowFrontEnd* frontEnd) {
    std::lock_guard lock(mutex_);
    auto& slot = mode == NetMode::Socks5 ? socks5_ : packetProxy_;
    if (slot.get() == frontEnd) slot.reset();
}

std::shared_ptr<FlowFrontEnd> FlowFrontEnds::forMode(NetMode mode) const {
    std::lock_guard lock(mutex_);
    return mode == NetMode::Socks5 ? socks5_ : packetProxy_;
}

void FlowFrontEnds::setGateway(std::shared_ptr<FlowGateway> gateway) {
    std::lock_guard lock(mutex_);
    gateway_ = std::move(gateway);
}

std::shared_ptr<FlowGateway> FlowFrontEnds::gateway() const {
    std::lock_guard lock(mutex_);
    return gateway_;
}

}  // namespace zelqa
