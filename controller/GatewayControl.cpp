/*
 * Keeps the mutex-guarded table of gateway sessions and turns a flow's address into an opened
 * session by way of the virtual chooseGateway and openFlowSession.
 */
#include "controller/GatewayControl.h"

#include "controller/TunnelServerNIOSession.h"
#include "platform/Paths.h"

namespace zelqa {

std::vector<std::filesystem::path> GatewayControl::libraryFolders() {
    return {Paths::library()};
}

void GatewayControl::createGwSession(std::uint16_t sport, const std::string& addr, NetMode mode,
                                     std::function<void()> failed) {
    if (const auto gateway = chooseGateway(addr, mode))
        openFlowSession(sport, *gateway, mode, std::move(failed));
    else if (failed)
        failed();
}

// The returned shared_ptr keeps the session alive after the lock is released, even if its entry is
// erased meanwhile.
std::shared_ptr<GatewaySession> GatewayControl::gwSession(std::uint16_t key) {
    std::lock_guard lock(gwLock_);
    auto it = gwSessions_.find(key);
    return it == gwSessions_.end() ? nullptr : it->second;
}

void GatewayControl::setGwSession(std::uint16_t key, std::shared_ptr<GatewaySession> session) {
    std::lock_guard lock(gwLock_);
    // A null session removes the entry instead of storing an empty one.
    if (session)
        gwSessions_[key] = std::move(session);
    else
        gwSessions_.erase(key);
}

void GatewayControl::eraseGwSession(std::uint16_t key, const GatewaySession* session) {
    std::lock_guard lock(gwLock_);
    auto it = gwSessions_.find(key);
    // Comparing the pointer keeps a late end of an old flow from removing the session that has
    // since taken its key.
    if (it != gwSessions_.end() && it->second.get() == session) gwSessions_.erase(it);
}

std::size_t GatewayControl::gwSessionCount() {
    std::lock_guard lock(gwLock_);
    return gwSessions_.size();
}

std::uint64_t GatewayControl::gatewayGeneration() const {
    std::lock_guard lock(gwLock_);
    return gwGeneration_;
}

// The conversion to the base needs the full class definition; callers that have only the forward
// declaration get the role here.
GatewayControl& gatewayControlOf(TunnelServerNIOSession& session) {
    return session;
}

std::shared_ptr<GatewayControl> gatewayControlOf(std::shared_ptr<TunnelServerNIOSession> session) {
    return session;
}

}  // namespace zelqa
