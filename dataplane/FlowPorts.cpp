#include "dataplane/FlowPorts.h"

#include <algorithm>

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
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
};

FlowLanes::FlowLanes(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>());
}

FlowLanes& FlowLanes::shared() {
    // Half the machine's cores, two at least (so flows on different lanes meet in every build)
    // and four at most: the gateways, the helper and the applications need the rest. Never
    // destroyed: flows may still be closing while the program's statics go.
    static FlowLanes& lanes = *new FlowLanes(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
    return lanes;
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
