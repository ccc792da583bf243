// Flow channels made ready ahead of demand, kept per gateway: channels to a gateway are brought up
// to "online answered" on the flow lanes, and a new flow to that gateway adopts one and sends only
// its open request. What the gateway sees stays a flow channel's own sequence (knock, connect,
// record, TLS, online, openflow), with a pause before openflow; every channel serves one flow at
// most.
//
// A channel runs on the lane it was made on: a flow that finds none on its own lane takes one on
// another, and its front end moves it there (FlowFrontEnd::moveFlow); a flow that finds none ready
// takes one still coming up, if any, and waits for it rather than making its own.
//
// How many: a primed gateway (one the session is online with) keeps kFloor channels while signed
// in, each replaced shortly before it would idle out (the new one is up before the old one goes).
// Flows that start together (a burst) raise the pool to their number: every flow that finds none
// starts one at once, and each channel taken is replaced once its flow's first data has come.
// Channels above the floor that nobody takes within Timing's readyChannelIdle go and are not
// replaced, so the pool decays back to the floor.
//
// A ready channel ends quietly (no front end, no gateway-centre row hears of it) when the gateway
// closes it (it is replaced while flows still go to that gateway), when it idles out, on clear()
// (close-all, sign-out) and when the gateway generation or the certificates change (found at the
// next adoption). Thread-safe; adopt() runs on the flow's lane.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/GatewayControl.h"
#include "dataplane/TunnelGatewayNIOSession.h"

namespace zelqa {

class ReadyFlowChannels : public ReadyChannels, public std::enable_shared_from_this<ReadyFlowChannels> {
public:
    explicit ReadyFlowChannels(std::shared_ptr<GatewayControl> controller);
    // Channels a primed gateway keeps while nothing goes there: a browser's parallel connections
    // to one site, each renewed every three quarters of readyChannelIdle.
    static constexpr std::size_t kFloor = 6;

    bool adopt(std::uint16_t sport, const std::string& host, std::int32_t port,
               std::optional<std::int32_t> kport, NetMode mode, std::function<void()> ownWay) override;
    // From now until clear(), gateway host:port keeps kFloor channels for flows of `mode`, spread
    // over the lanes: one the gateway closes or that nobody takes is replaced, the replacement
    // started before the old one idles out.
    void prime(const std::string& host, std::int32_t port, std::optional<std::int32_t> kport,
               NetMode mode) override;
    void abandon(std::uint16_t key) override;
    void clear() override;

    // Channels ready now (not promised to a flow), and those still coming up, over every gateway
    // (tests).
    std::size_t readyCount() const;
    std::size_t pendingCount() const;
    // The channels ready now (tests).
    std::vector<std::shared_ptr<TunnelGatewayNIOSession>> readySessions() const;
    // Channels ready now per gateway host (measuring runs).
    std::map<std::string, std::size_t> readyByGateway() const;

private:
    using Session = TunnelGatewayNIOSession;
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::shared_ptr<Session> session;
        std::uint16_t standbyKey = 0;
        std::size_t lane = 0;
        Clock::time_point started;
        bool ready = false;
        bool renewed = false;                   // its replacement was started before it idles out
        std::optional<std::uint16_t> promised;  // the flow it is kept for
    };
    struct Pool {
        std::string host;
        std::int32_t port = 0;
        std::optional<std::int32_t> kport;
        NetMode mode = NetMode::Socks5;
        bool kept = false;  // primed: its floor is kept until clear()
        std::map<const Session*, Entry> entries;
        // Demand. Flows that took a channel (or were promised one) and have no data yet; flows
        // that found none, counted until about when their own channel would be up.
        std::size_t opening = 0;
        std::deque<Clock::time_point> ownWays;
        // Channels taken whose replacement starts once their flow has its first data.
        std::size_t refillsDue = 0;
        // The most flows opening together lately, and when that was.
        std::size_t burst = 0;
        Clock::time_point burstAt;
        // How long a channel took from its start to the online answer, lately.
        Clock::duration setup = std::chrono::milliseconds(500);
        Clock::time_point wantedUntil;  // flows went here lately: closed channels are replaced
    };
    // A flow promised a channel still coming up, or one on another lane.
    struct Promise {
        std::string poolKey;
        const Session* entry = nullptr;  // null once that channel ended
        bool here = false;               // the flow is on the channel's lane
        bool deferred = false;           // the channel's replacement waits for the flow's first data
        std::function<void()> ownWay;
    };
    // What to do once the lock is released.
    struct Handover {
        std::shared_ptr<Session> session;
        std::uint16_t standbyKey = 0;
        std::uint16_t sport = 0;
        std::string poolKey;
        bool deferred = false;
        std::function<void()> ownWay;  // runs when the handover fails
    };
    using Orphans = std::vector<std::pair<std::uint16_t, std::function<void()>>>;

    static void closeAll(std::map<std::string, Pool> pools);
    // Channels the pool should hold, not promised to any flow: the floor, or the recent burst.
    static std::size_t target(const Pool& pool, Clock::time_point now);
    static std::size_t unpromised(const Pool& pool);
    // A flow of the pool no longer waits for its channel: it has it and its first data, or it
    // takes its own way now (`ownWay`), or it is gone. `deferred`: its channel's replacement was
    // still due.
    static void unwind(Pool& pool, bool deferred, bool ownWay);
    // Under the lock: close-all ran since the pools were made (a new gateway generation); the
    // flows still waiting for a channel are returned to take their own way.
    Orphans renewGeneration(std::uint64_t generation);
    static void runOwnWays(Orphans orphans);
    // Every channel goes (made with certificates no longer current), the pools stay and are
    // filled anew.
    void discardAll();
    // Under the lock: the promise of flow `sport` is dropped and its channel is free again.
    void dropPromise(std::uint16_t sport, bool ownWay);
    // Starts `count` channels for the pool, each on the lane that holds the fewest of them.
    void warm(const std::string& poolKey, std::size_t count);
    // Brings the pool up to its target (the replacements not due yet counted as there).
    void refill(const std::string& poolKey);
    // A flow that was handed a channel has its first data (or has ended); a `deferred`
    // replacement starts a moment later, on the flow's lane.
    void settled(const std::string& poolKey, bool deferred, boost::asio::io_context& lane);
    // A replacement that was due starts now (when the pool still wants it).
    void refillDue(const std::string& poolKey);
    // Gives `h.session` to flow `h.sport`; on failure (its channel ended just now, or the
    // certificates changed) the flow takes its own way.
    void hand(Handover h);
    // Under the lock: takes the promised channel of `sport` for a handover when it is ready and
    // the flow is there; the promise goes either way once the channel is taken or gone.
    std::optional<Handover> settlePromise(std::uint16_t sport);
    // The flow of a promise arrived on its channel's lane.
    void arrived(std::uint16_t sport);
    void becameReady(const std::string& poolKey, std::uint64_t epoch, const std::shared_ptr<Session>& s);
    void ended(const std::string& poolKey, std::uint64_t epoch, const Session* s, Session::StandbyEnd how);
    // For a kept pool: a replacement for `s` starts shortly before `s` would idle out.
    void renewBeforeIdle(const std::string& poolKey, std::uint64_t epoch, const std::shared_ptr<Session>& s,
                         std::size_t lane);

    std::weak_ptr<GatewayControl> controller_;
    mutable std::mutex mutex_;  // guards everything below
    std::map<std::string, Pool> pools_;
    std::map<std::uint16_t, Promise> promises_;
    std::uint64_t epoch_ = 0;       // raised by clear(): what an earlier epoch reports is stale
    std::uint64_t generation_ = 0;  // the controller's gateway generation the pools were made in
};

}  // namespace zelqa
