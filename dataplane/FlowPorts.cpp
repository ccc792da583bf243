#include "dataplane/FlowPorts.h"

namespace zelqa {

FlowKeys& FlowKeys::shared() {
    static FlowKeys& keys = *new FlowKeys;  // never destroyed (used by threads at exit)
    return keys;
}

std::optional<std::uint16_t> FlowKeys::allocate(std::uint16_t preferred) {
    std::lock_guard lock(mutex_);
    if (preferred >= kFirstFlowKey && used_.insert(preferred).second) return preferred;
    constexpr std::size_t kSpan = 65536 - kFirstFlowKey;
    for (std::size_t tried = 0; tried < kSpan; ++tried) {
        const std::uint16_t key = next_;
        next_ = next_ == 65535 ? kFirstFlowKey : static_cast<std::uint16_t>(next_ + 1);
        if (used_.insert(key).second) return key;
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
