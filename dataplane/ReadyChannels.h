// Flow channels made ready ahead of demand: once a flow has gone to a gateway, a few channels to
// it are brought up to "online answered" on each flow lane, so the next new flow on that lane
// adopts one and sends only its open request. What the gateway sees stays a flow channel's own
// sequence (knock, connect, record, TLS, online, openflow), with a pause before openflow; every
// channel serves one flow at most.
//
// A ready channel ends quietly (no front end, no gateway-centre row hears of it) when the gateway
// closes it (it is replaced while flows still go to that gateway), when nobody took it within
// Timing's readyChannelIdle (not replaced until a flow goes there again), on clear() (close-all,
// sign-out) and when the gateway generation or the certificates change (found at the next
// adoption). Thread-safe; adopt() hands a channel over only when called on the flow's lane.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/TunnelServerNIOSession.h"
#include "dataplane/TunnelGatewayNIOSession.h"

namespace zelqa {

class ReadyFlowChannels : public ReadyChannels, public std::enable_shared_from_this<ReadyFlowChannels> {
public:
    explicit ReadyFlowChannels(std::shared_ptr<TunnelServerNIOSession> controller);
    // Channels kept per gateway, mode and lane: a lane's next flow finds one while the one taken
    // before is still being replaced.
    static constexpr std::size_t kDepth = 2;
    // Channels a primed gateway keeps on each lane while nothing goes there: one a lane's next
    // flow takes at once. A lane that flows used holds kDepth until its channels idle out.
    static constexpr std::size_t kFloor = 1;

    bool adopt(std::uint16_t sport, const std::string& host, std::int32_t port,
               std::optional<std::int32_t> kport, NetMode mode) override;
    // The session is online with gateway host:port: every lane gets kFloor channels to it for
    // flows of `mode` before any flow asks (the gateway is knocked when its knock is not valid).
    // From then on, until clear(), each lane keeps that floor: a channel of it that the gateway
    // closes or that nobody takes is replaced, the replacement started before the old one idles
    // out; channels beyond the floor (a lane flows used) idle out and are not replaced.
    void prime(const std::string& host, std::int32_t port, std::optional<std::int32_t> kport, NetMode mode);
    void clear() override;

    // Channels ready now, and those still coming up, over every gateway (tests).
    std::size_t readyCount() const;
    std::size_t pendingCount() const;
    // The channels ready now (tests).
    std::vector<std::shared_ptr<TunnelGatewayNIOSession>> readySessions() const;

private:
    using Session = TunnelGatewayNIOSession;
    struct Entry {
        std::shared_ptr<Session> session;
        std::uint16_t standbyKey = 0;
        bool ready = false;
        bool renewed = false;  // its replacement is on its way already
    };
    struct Pool {
        std::string host;
        std::int32_t port = 0;
        std::optional<std::int32_t> kport;
        NetMode mode = NetMode::Socks5;
        std::size_t lane = 0;
        std::chrono::steady_clock::time_point wantedUntil;
        bool kept = false;  // primed: its channels are kept until clear()
        std::map<const Session*, Entry> entries;
        std::vector<std::shared_ptr<Session>> ready;  // oldest first
    };
    static void closeAll(std::map<std::string, Pool> pools);
    void warm(const std::string& poolKey, std::size_t count);
    // Brings the pool back to its depth.
    void refill(const std::string& poolKey);
    void becameReady(const std::string& poolKey, std::uint64_t epoch, const std::shared_ptr<Session>& s);
    void ended(const std::string& poolKey, std::uint64_t epoch, const Session* s, Session::StandbyEnd how);
    // For a kept pool: a replacement for `s` starts shortly before `s` would idle out.
    void renewBeforeIdle(const std::string& poolKey, std::uint64_t epoch, const std::shared_ptr<Session>& s,
                         std::size_t lane);

    std::weak_ptr<TunnelServerNIOSession> controller_;
    mutable std::mutex mutex_;  // guards everything below
    std::map<std::string, Pool> pools_;
    std::uint64_t epoch_ = 0;       // raised by clear(): what an earlier epoch reports is stale
    std::uint64_t generation_ = 0;  // the controller's gateway generation the pools were made in
};

}  // namespace zelqa
