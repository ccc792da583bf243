#include "dataplane/ReadyChannels.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/VemLogManager.h"
#include "dataplane/FlowPorts.h"
#include "platform/Timing.h"

namespace zelqa {

namespace {
std::string poolKeyOf(const std::string& host, std::int32_t port, NetMode mode) {
    return host + "|" + std::to_string(port) + "|" + std::to_string(static_cast<int>(mode));
}

// A flow that found no channel counts as opening for about the time its own channel takes: twice
// what the pool's channels took lately, within these bounds.
constexpr auto kOwnWayAtLeast = std::chrono::milliseconds(10);
constexpr auto kOwnWayAtMost = std::chrono::seconds(5);
}  // namespace

ReadyFlowChannels::ReadyFlowChannels(std::shared_ptr<GatewayControl> controller)
    : controller_(controller), generation_(controller->gatewayGeneration()) {}

std::size_t ReadyFlowChannels::target(const Pool& pool, Clock::time_point now) {
    std::size_t wanted = pool.kept ? kFloor : 0;
    if (now < pool.burstAt + Timing::current().readyChannelIdle) wanted = std::max(wanted, pool.burst);
    return wanted;
}

std::size_t ReadyFlowChannels::unpromised(const Pool& pool) {
    return static_cast<std::size_t>(std::count_if(pool.entries.begin(), pool.entries.end(),
                                                  [](const auto& e) { return !e.second.promised; }));
}

void ReadyFlowChannels::unwind(Pool& pool, bool deferred, bool ownWay) {
    if (pool.opening) --pool.opening;
    if (deferred && pool.refillsDue) --pool.refillsDue;
    if (ownWay)
        pool.ownWays.push_back(Clock::now() +
                               std::clamp<Clock::duration>(2 * pool.setup, kOwnWayAtLeast, kOwnWayAtMost));
}

ReadyFlowChannels::Orphans ReadyFlowChannels::renewGeneration(std::uint64_t generation) {
    Orphans orphans;
    if (generation == generation_) return orphans;
    // Close-all ran since these channels were made: none of them may serve a flow.
    generation_ = generation;
    ++epoch_;
    closeAll(std::exchange(pools_, {}));
    for (auto& [key, p] : std::exchange(promises_, {})) orphans.emplace_back(key, std::move(p.ownWay));
    return orphans;
}

void ReadyFlowChannels::runOwnWays(Orphans orphans) {
    for (auto& [key, fn] : orphans)
        if (fn) boost::asio::post(FlowLanes::shared().loopFor(key), std::move(fn));
}

void ReadyFlowChannels::dropPromise(std::uint16_t sport, bool ownWay) {
    auto it = promises_.find(sport);
    if (it == promises_.end()) return;
    if (auto pool = pools_.find(it->second.poolKey); pool != pools_.end()) {
        if (auto e = pool->second.entries.find(it->second.entry); e != pool->second.entries.end())
            e->second.promised.reset();
        unwind(pool->second, it->second.deferred, ownWay);
    }
    promises_.erase(it);
}

bool ReadyFlowChannels::adopt(std::uint16_t sport, const std::string& host, std::int32_t port,
                              std::optional<std::int32_t> kport, NetMode mode, std::function<void()> ownWay) {
    auto controller = controller_.lock();
    if (!controller || Timing::current().readyChannelIdle <= std::chrono::milliseconds::zero()) return false;
    auto& lanes = FlowLanes::shared();
    const std::size_t lane = lanes.laneOf(sport);
    if (!lanes.loop(lane).get_executor().running_in_this_thread()) return false;
    const std::string poolKey = poolKeyOf(host, port, mode);
    const auto generation = controller->gatewayGeneration();
    const auto now = Clock::now();

    std::optional<Handover> take;
    std::optional<std::size_t> moveTo;  // a channel promised on another lane
    bool promised = false;
    Orphans orphans;
    {
        std::lock_guard lock(mutex_);
        orphans = renewGeneration(generation);
        dropPromise(sport, false);  // an earlier flow of this key gave up waiting
        auto& pool = pools_[poolKey];
        if (pool.host.empty()) {
            pool.host = host;
            pool.port = port;
            pool.mode = mode;
        }
        pool.kport = kport;
        // A gateway flows go to keeps its floor from now on.
        pool.kept = true;
        while (!pool.ownWays.empty() && pool.ownWays.front() <= now) pool.ownWays.pop_front();
        // A flow has its channel replaced once its first data is in, so that the replacement's
        // handshake does not hold up that data (nor that of the flows opening beside it), while
        // the pool still holds a ready channel for the next flow; a flow of a burst that takes
        // the last one has it replaced at once, to be up for the flows that follow.
        const auto readyFree = std::count_if(pool.entries.begin(), pool.entries.end(), [](const auto& e) {
            return e.second.ready && !e.second.promised;
        });
        const bool deferred = pool.opening + pool.ownWays.size() == 0 || readyFree > 1;

        // Ready on this lane, then ready on another, then still coming up here, then elsewhere;
        // the oldest first among equals. A flow moves only to a lane that carries fewer flows than
        // its own, or as many when its own carries others too: a flow alone on its lane keeps it
        // (a long one beside another would share their processor), and flows do not crowd on the
        // lanes that hold channels.
        Entry* best = nullptr;
        int bestRank = 4;
        const std::size_t ownLoad = lanes.load(lane);
        const auto mayMoveTo = [&](std::size_t other) {
            const std::size_t load = lanes.load(other);
            return load < ownLoad || (load == ownLoad && ownLoad > 1);
        };
        for (auto& [ptr, e] : pool.entries) {
            if (e.promised || (e.lane != lane && !mayMoveTo(e.lane))) continue;
            const int rank = (e.ready ? 0 : 2) + (e.lane == lane ? 0 : 1);
            if (rank < bestRank || (rank == bestRank && e.started < best->started)) {
                best = &e;
                bestRank = rank;
            }
        }
        if (best && bestRank == 0) {
            take = Handover{best->session, best->standbyKey, sport, poolKey, deferred, ownWay};
            pool.entries.erase(best->session.get());
        } else if (best) {
            best->promised = sport;
            promises_[sport] = Promise{poolKey, best->session.get(), best->lane == lane, deferred, ownWay};
            promised = true;
            if (best->lane != lane) moveTo = best->lane;
        }
        if (take || promised) {
            ++pool.opening;
            if (deferred) ++pool.refillsDue;
        } else {
            pool.ownWays.push_back(
                now + std::clamp<Clock::duration>(2 * pool.setup, kOwnWayAtLeast, kOwnWayAtMost));
        }
        const std::size_t together = pool.opening + pool.ownWays.size();
        if (now >= pool.burstAt + Timing::current().readyChannelIdle) pool.burst = 0;
        if (together >= pool.burst) {
            pool.burst = together;
            pool.burstAt = now;
        }
    }
    runOwnWays(std::move(orphans));

    bool handled = take || promised;
    if (moveTo) {
        std::weak_ptr<ReadyFlowChannels> weak = weak_from_this();
        const auto frontEnd = FlowFrontEnds::shared().forMode(mode);
        const bool moving = frontEnd && frontEnd->moveFlow(sport, *moveTo, [weak, sport] {
            if (auto self = weak.lock()) self->arrived(sport);
        });
        if (!moving) {
            // The flow stays where it is and takes its own way; the channel is free again.
            std::lock_guard lock(mutex_);
            dropPromise(sport, true);
            handled = false;
        }
    }
    // The flow first, then whatever the pool starts for the flows after it.
    if (take) hand(std::move(*take));
    refill(poolKey);
    return handled;
}

void ReadyFlowChannels::prime(const std::string& host, std::int32_t port, std::optional<std::int32_t> kport,
                              NetMode mode) {
    auto controller = controller_.lock();
    if (!controller || Timing::current().readyChannelIdle <= std::chrono::milliseconds::zero()) return;
    const auto generation = controller->gatewayGeneration();
    const std::string poolKey = poolKeyOf(host, port, mode);
    Orphans orphans;
    {
        std::lock_guard lock(mutex_);
        orphans = renewGeneration(generation);
        auto& pool = pools_[poolKey];
        pool.host = host;
        pool.port = port;
        pool.mode = mode;
        pool.kport = kport;
        pool.kept = true;
    }
    runOwnWays(std::move(orphans));
    refill(poolKey);
}

void ReadyFlowChannels::refill(const std::string& poolKey) {
    std::size_t missing = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = pools_.find(poolKey);
        if (it == pools_.end()) return;
        const std::size_t wanted = target(it->second, Clock::now());
        const std::size_t there = unpromised(it->second) + it->second.refillsDue;
        missing = wanted - std::min(wanted, there);
    }
    if (missing) warm(poolKey, missing);
}

void ReadyFlowChannels::settled(const std::string& poolKey, bool deferred, boost::asio::io_context& lane) {
    {
        std::lock_guard lock(mutex_);
        auto it = pools_.find(poolKey);
        if (it == pools_.end()) return;
        auto& pool = it->second;
        if (pool.opening) --pool.opening;
        if (!deferred) return;  // its replacement is on its way already
    }
    // The data that settled the flow woke its application (and the gateway, the flow's next
    // answer), usually onto this thread's processor: the replacement's connect and handshake wait
    // a moment so that they run after those, not ahead of them. A flow that ends at once still has
    // its channel replaced.
    auto wait = std::make_shared<boost::asio::steady_timer>(lane, Timing::current().readyChannelRefill);
    std::weak_ptr<ReadyFlowChannels> weak = weak_from_this();
    wait->async_wait([wait, weak, poolKey](boost::system::error_code) {
        if (auto self = weak.lock()) self->refillDue(poolKey);
    });
}

void ReadyFlowChannels::refillDue(const std::string& poolKey) {
    {
        std::lock_guard lock(mutex_);
        auto it = pools_.find(poolKey);
        if (it == pools_.end()) return;
        if (it->second.refillsDue) --it->second.refillsDue;
    }
    refill(poolKey);
}

void ReadyFlowChannels::hand(Handover h) {
    auto controller = controller_.lock();
    bool adopted = false;
    bool current = true;
    if (controller) {
        const auto tls = Session::currentTlsContext(controller->libraryCertificates());
        current = tls && h.session->tlsContext() == tls;
        if (current) {
            controller->setGwSession(h.sport, h.session);
            // A deferred replacement starts once this flow is under way: its connect and
            // handshake would otherwise hold up the flow's own open and first byte.
            std::weak_ptr<ReadyFlowChannels> weak = weak_from_this();
            adopted = h.session->adoptFlow(
                h.sport, [weak, poolKey = h.poolKey, deferred = h.deferred, lane = &h.session->eventLoop()] {
                    if (auto self = weak.lock()) self->settled(poolKey, deferred, *lane);
                });
        }
    }
    FlowKeys::shared().release(h.standbyKey);
    if (adopted) return;
    if (controller) controller->eraseGwSession(h.sport, h.session.get());
    h.session->stop();
    {
        std::lock_guard lock(mutex_);
        if (auto it = pools_.find(h.poolKey); it != pools_.end()) unwind(it->second, h.deferred, true);
    }
    if (!current) {
        // The certificates changed: every channel made with the old ones goes, and the pools are
        // filled anew with the new ones.
        ZLOG(DEBUG, "证书已变，丢弃预备通道");
        discardAll();
    }
    // Its channel ended just now (or was made with old certificates): the flow's own way.
    if (h.ownWay) h.ownWay();
}

std::optional<ReadyFlowChannels::Handover> ReadyFlowChannels::settlePromise(std::uint16_t sport) {
    auto it = promises_.find(sport);
    if (it == promises_.end() || !it->second.here || !it->second.entry) return std::nullopt;
    auto pool = pools_.find(it->second.poolKey);
    if (pool == pools_.end()) return std::nullopt;
    auto e = pool->second.entries.find(it->second.entry);
    if (e == pool->second.entries.end() || !e->second.ready) return std::nullopt;
    Handover h{e->second.session,  e->second.standbyKey, sport,
               it->second.poolKey, it->second.deferred,  std::move(it->second.ownWay)};
    pool->second.entries.erase(e);
    promises_.erase(it);
    return h;
}

void ReadyFlowChannels::arrived(std::uint16_t sport) {
    std::optional<Handover> h;
    std::function<void()> ownWay;
    {
        std::lock_guard lock(mutex_);
        auto it = promises_.find(sport);
        if (it == promises_.end()) return;  // cleared meanwhile: its own way is on its way
        it->second.here = true;
        if (it->second.entry) {
            h = settlePromise(sport);  // ready already; otherwise becameReady hands it over
        } else {
            // Its channel ended while the flow moved.
            ownWay = std::move(it->second.ownWay);
            dropPromise(sport, true);
        }
    }
    if (h) hand(std::move(*h));
    if (ownWay) ownWay();
}

void ReadyFlowChannels::abandon(std::uint16_t key) {
    std::lock_guard lock(mutex_);
    dropPromise(key, false);
}

void ReadyFlowChannels::renewBeforeIdle(const std::string& poolKey, std::uint64_t epoch,
                                        const std::shared_ptr<Session>& s, std::size_t lane) {
    const auto idle = Timing::current().readyChannelIdle;
    // Four round trips of a slow link and a knock fit in the last quarter of its life.
    auto timer = std::make_shared<boost::asio::steady_timer>(FlowLanes::shared().loop(lane), idle - idle / 4);
    std::weak_ptr<ReadyFlowChannels> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = s;
    timer->async_wait([timer, weak, weakSession, poolKey, epoch](boost::system::error_code ec) {
        auto self = weak.lock();
        auto session = weakSession.lock();
        if (ec || !self || !session) return;
        {
            std::lock_guard lock(self->mutex_);
            if (epoch != self->epoch_) return;
            auto it = self->pools_.find(poolKey);
            if (it == self->pools_.end()) return;
            auto& pool = it->second;
            auto entry = pool.entries.find(session.get());
            // Taken by a flow (or ended) meanwhile: nothing to renew; beyond what the pool wants
            // now it just goes (and is replaced then, should the pool have fallen short).
            if (entry == pool.entries.end() || entry->second.renewed || entry->second.promised) return;
            // What the pool will hold once the channels already replaced are gone.
            const std::size_t renewed = static_cast<std::size_t>(std::count_if(
                pool.entries.begin(), pool.entries.end(), [](const auto& e) { return e.second.renewed; }));
            if (unpromised(pool) + pool.refillsDue > target(pool, Clock::now()) + renewed) return;
            entry->second.renewed = true;
        }
        self->warm(poolKey, 1);
    });
}

void ReadyFlowChannels::warm(const std::string& poolKey, std::size_t count) {
    auto controller = controller_.lock();
    if (!controller) return;
    auto& lanes = FlowLanes::shared();
    std::weak_ptr<ReadyFlowChannels> weak = weak_from_this();
    for (std::size_t i = 0; i < count; ++i) {
        const auto key = FlowKeys::shared().allocate(0);
        if (!key) return;
        std::shared_ptr<Session> session;
        std::string host;
        std::int32_t port = 0;
        std::optional<std::int32_t> kport;
        std::chrono::seconds renewWithin{0};
        {
            std::lock_guard lock(mutex_);
            auto it = pools_.find(poolKey);
            if (it == pools_.end()) {
                FlowKeys::shared().release(*key);
                return;
            }
            auto& pool = it->second;
            // A kept pool renews the gateway's knock while it still has a channel's life left, so
            // the flows that come after never find it run out.
            if (pool.kept)
                renewWithin = std::chrono::ceil<std::chrono::seconds>(Timing::current().readyChannelIdle);
            // The lane holding the fewest of this gateway's channels not promised to a flow, then
            // the least loaded one.
            std::vector<std::size_t> held(lanes.count(), 0);
            for (const auto& [ptr, e] : pool.entries)
                if (!e.promised) ++held[e.lane];
            std::size_t lane = 0;
            for (std::size_t l = 1; l < held.size(); ++l)
                if (held[l] < held[lane] || (held[l] == held[lane] && lanes.load(l) < lanes.load(lane)))
                    lane = l;
            lanes.assign(*key, lane);
            const std::uint64_t epoch = epoch_;
            Session::StandbyHooks hooks;
            hooks.ready = [weak, poolKey, epoch](const std::shared_ptr<Session>& s) {
                if (auto self = weak.lock()) self->becameReady(poolKey, epoch, s);
            };
            hooks.ended = [weak, poolKey, epoch](const Session* s, Session::StandbyEnd how) {
                if (auto self = weak.lock()) self->ended(poolKey, epoch, s, how);
            };
            session = Session::createStandby(controller, *key, pool.mode, std::move(hooks));
            if (!session) {
                FlowKeys::shared().release(*key);
                return;
            }
            Entry entry;
            entry.session = session;
            entry.standbyKey = *key;
            entry.lane = lane;
            entry.started = Clock::now();
            pool.entries[session.get()] = std::move(entry);
            host = pool.host;
            port = pool.port;
            kport = pool.kport;
        }
        std::weak_ptr<Session> weakSession = session;
        controller->knockFlowGateway(
            *key, host, kport,
            [weakSession, host, port, key = *key](std::optional<std::string> knockedHost,
                                                  std::optional<std::uint16_t>) {
                if (auto s = weakSession.lock())
                    s->gwCreateSocket(knockedHost && !knockedHost->empty() ? *knockedHost : host, port,
                                      ConnectType::Gateway, key);
            },
            [weakSession] {
                if (auto s = weakSession.lock()) s->stop();
            },
            renewWithin);
    }
}

void ReadyFlowChannels::becameReady(const std::string& poolKey, std::uint64_t epoch,
                                    const std::shared_ptr<Session>& s) {
    std::optional<Handover> h;
    {
        std::lock_guard lock(mutex_);
        if (epoch != epoch_) return;
        auto it = pools_.find(poolKey);
        if (it == pools_.end()) return;
        auto& pool = it->second;
        auto entry = pool.entries.find(s.get());
        if (entry == pool.entries.end() || entry->second.ready) return;
        entry->second.ready = true;
        pool.setup = (3 * pool.setup + (Clock::now() - entry->second.started)) / 4;
        if (entry->second.promised) {
            // A flow waits for this one.
            h = settlePromise(*entry->second.promised);
        } else if (pool.kept) {
            renewBeforeIdle(poolKey, epoch, s, entry->second.lane);
        }
    }
    if (h) hand(std::move(*h));
}

void ReadyFlowChannels::ended(const std::string& poolKey, std::uint64_t epoch, const Session* s,
                              Session::StandbyEnd how) {
    std::function<void()> ownWay;
    bool replace = false;
    {
        std::lock_guard lock(mutex_);
        if (epoch != epoch_) return;
        auto it = pools_.find(poolKey);
        if (it == pools_.end()) return;
        auto& pool = it->second;
        auto entry = pool.entries.find(s);
        if (entry == pool.entries.end()) return;
        if (const auto waiting = entry->second.promised) {
            // The flow kept waiting for it takes its own way, now or once it has moved here.
            auto promise = promises_.find(*waiting);
            if (promise != promises_.end()) {
                promise->second.entry = nullptr;
                if (promise->second.here) {
                    ownWay = std::move(promise->second.ownWay);
                    dropPromise(*waiting, true);
                }
            }
        }
        FlowKeys::shared().release(entry->second.standbyKey);
        pool.entries.erase(entry);
        // One that failed to come up is not replaced here (a flow there starts the next); one the
        // gateway closed or that idled out is, while the pool holds less than it wants (one
        // renewed before it idled out has its replacement there already).
        replace = how != Session::StandbyEnd::Failed &&
                  unpromised(pool) + pool.refillsDue < target(pool, Clock::now());
    }
    if (ownWay) ownWay();
    if (replace) warm(poolKey, 1);
}

void ReadyFlowChannels::discardAll() {
    std::map<std::string, Pool> old;
    Orphans orphans;
    std::vector<std::string> keys;
    {
        std::lock_guard lock(mutex_);
        ++epoch_;
        for (auto& [key, pool] : pools_) {
            keys.push_back(key);
            auto& gone = old[key];
            gone.entries.swap(pool.entries);
            pool.opening = 0;
            pool.refillsDue = 0;
        }
        for (auto& [key, p] : std::exchange(promises_, {})) orphans.emplace_back(key, std::move(p.ownWay));
    }
    closeAll(std::move(old));
    runOwnWays(std::move(orphans));
    for (const auto& key : keys) refill(key);
}

void ReadyFlowChannels::clear() {
    std::map<std::string, Pool> pools;
    std::map<std::uint16_t, Promise> promises;
    {
        std::lock_guard lock(mutex_);
        ++epoch_;
        pools.swap(pools_);
        promises.swap(promises_);
    }
    closeAll(std::move(pools));
    // Flows still waiting for a channel take their own way (which ends them after close-all).
    for (auto& [key, p] : promises)
        if (p.ownWay) boost::asio::post(FlowLanes::shared().loopFor(key), std::move(p.ownWay));
}

void ReadyFlowChannels::closeAll(std::map<std::string, Pool> pools) {
    for (auto& [key, pool] : pools)
        for (auto& [ptr, entry] : pool.entries) {
            entry.session->stop();
            FlowKeys::shared().release(entry.standbyKey);
        }
}

std::size_t ReadyFlowChannels::readyCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, pool] : pools_)
        for (const auto& [ptr, e] : pool.entries) n += e.ready && !e.promised;
    return n;
}

std::size_t ReadyFlowChannels::pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, pool] : pools_)
        for (const auto& [ptr, e] : pool.entries) n += !e.ready;
    return n;
}

std::vector<std::shared_ptr<TunnelGatewayNIOSession>> ReadyFlowChannels::readySessions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<TunnelGatewayNIOSession>> out;
    for (const auto& [key, pool] : pools_)
        for (const auto& [ptr, e] : pool.entries)
            if (e.ready && !e.promised) out.push_back(e.session);
    return out;
}

std::map<std::string, std::size_t> ReadyFlowChannels::readyByGateway() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::size_t> out;
    for (const auto& [key, pool] : pools_) {
        auto& n = out[pool.host];
        for (const auto& [ptr, e] : pool.entries) n += e.ready && !e.promised;
    }
    return out;
}

}  // namespace zelqa
