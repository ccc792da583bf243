#include "dataplane/ReadyChannels.h"

#include <boost/asio/steady_timer.hpp>

#include "core/VemLogManager.h"
#include "dataplane/FlowPorts.h"
#include "platform/Timing.h"

namespace zelqa {

namespace {
std::string poolKeyOf(const std::string& host, std::int32_t port, NetMode mode, std::size_t lane) {
    return host + "|" + std::to_string(port) + "|" + std::to_string(static_cast<int>(mode)) + "|" +
           std::to_string(lane);
}
}  // namespace

ReadyFlowChannels::ReadyFlowChannels(std::shared_ptr<TunnelServerNIOSession> controller)
    : controller_(controller), generation_(controller->gatewayGeneration()) {}

bool ReadyFlowChannels::adopt(std::uint16_t sport, const std::string& host, std::int32_t port,
                              std::optional<std::int32_t> kport, NetMode mode) {
    auto controller = controller_.lock();
    if (!controller || Timing::current().readyChannelIdle <= std::chrono::milliseconds::zero()) return false;
    auto& lanes = FlowLanes::shared();
    const std::size_t lane = lanes.laneOf(sport);
    const bool onLane = lanes.loop(lane).get_executor().running_in_this_thread();
    const std::string poolKey = poolKeyOf(host, port, mode, lane);
    const auto generation = controller->gatewayGeneration();
    std::shared_ptr<GatewayTlsContext> tls;  // looked up once, only when a channel is there to take

    bool primed = true;
    while (true) {
        Entry taken;
        std::size_t missing = 0;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) {
                // Close-all ran since these channels were made: none of them may serve a flow.
                generation_ = generation;
                ++epoch_;
                closeAll(std::exchange(pools_, {}));
            }
            auto& pool = pools_[poolKey];
            if (pool.host.empty()) {
                pool.host = host;
                pool.port = port;
                pool.mode = mode;
                pool.lane = lane;
            }
            pool.kport = kport;
            primed = pool.kept;
            pool.wantedUntil = std::chrono::steady_clock::now() + Timing::current().readyChannelIdle;
            if (onLane && !pool.ready.empty()) {
                auto it = pool.entries.find(pool.ready.back().get());
                pool.ready.pop_back();
                if (it != pool.entries.end()) {
                    taken = std::move(it->second);
                    pool.entries.erase(it);
                }
            }
            // A gateway's first flow fills its pool; each flow that takes a channel starts one.
            missing = kDepth - std::min(kDepth, pool.entries.size());
        }
        if (!taken.session) {
            if (missing) warm(poolKey, missing);
            // A gateway flows go to keeps a floor on every lane from now on: the next flows land
            // on other lanes.
            if (!primed) prime(host, port, kport, mode);
            return false;
        }
        if (!tls) tls = Session::currentTlsContext(controller->isActive.load());
        const bool current = tls && taken.session->tlsContext() == tls;
        bool adopted = false;
        if (current) {
            controller->setGwSession(sport, taken.session);
            // The replacement starts once this flow is under way: its connect and handshake on
            // the same lane and gateway would otherwise hold up the flow's own open and first byte.
            std::weak_ptr<ReadyFlowChannels> weak = weak_from_this();
            adopted = taken.session->adoptFlow(sport, [weak, poolKey] {
                if (auto self = weak.lock()) self->refill(poolKey);
            });
        }
        FlowKeys::shared().release(taken.standbyKey);
        if (adopted) return true;
        controller->eraseGwSession(sport, taken.session.get());
        taken.session->stop();
        if (!current) {
            // The certificates changed: every channel made with the old ones goes, and the pool
            // is filled anew with the new ones.
            ZLOG(DEBUG, "证书已变，丢弃预备通道");
            clear();
        }
        // Otherwise its channel ended just now: the next one, or the flow's own way.
    }
}

void ReadyFlowChannels::prime(const std::string& host, std::int32_t port, std::optional<std::int32_t> kport,
                              NetMode mode) {
    auto controller = controller_.lock();
    if (!controller || Timing::current().readyChannelIdle <= std::chrono::milliseconds::zero()) return;
    const auto generation = controller->gatewayGeneration();
    std::vector<std::pair<std::string, std::size_t>> missing;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) {
            generation_ = generation;
            ++epoch_;
            closeAll(std::exchange(pools_, {}));
        }
        for (std::size_t lane = 0; lane < FlowLanes::shared().count(); ++lane) {
            const std::string poolKey = poolKeyOf(host, port, mode, lane);
            auto& pool = pools_[poolKey];
            pool.host = host;
            pool.port = port;
            pool.mode = mode;
            pool.lane = lane;
            pool.kport = kport;
            pool.kept = true;
            if (pool.entries.size() < kFloor) missing.emplace_back(poolKey, kFloor - pool.entries.size());
        }
    }
    for (const auto& [poolKey, count] : missing) warm(poolKey, count);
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
            auto entry = it->second.entries.find(session.get());
            // Taken by a flow (or ended) meanwhile: nothing to renew; beyond the floor it just goes.
            if (entry == it->second.entries.end() || entry->second.renewed) return;
            if (it->second.entries.size() > kFloor) return;
            entry->second.renewed = true;
        }
        self->warm(poolKey, 1);
    });
}

void ReadyFlowChannels::refill(const std::string& poolKey) {
    std::size_t missing = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = pools_.find(poolKey);
        if (it == pools_.end()) return;
        missing = kDepth - std::min(kDepth, it->second.entries.size());
    }
    if (missing) warm(poolKey, missing);
}

void ReadyFlowChannels::warm(const std::string& poolKey, std::size_t count) {
    auto controller = controller_.lock();
    if (!controller) return;
    std::weak_ptr<ReadyFlowChannels> weak = weak_from_this();
    for (std::size_t i = 0; i < count; ++i) {
        const auto key = FlowKeys::shared().allocate(0);
        if (!key) return;
        std::shared_ptr<Session> session;
        std::string host;
        std::int32_t port = 0;
        std::optional<std::int32_t> kport;
        {
            std::lock_guard lock(mutex_);
            auto it = pools_.find(poolKey);
            if (it == pools_.end()) {
                FlowKeys::shared().release(*key);
                return;
            }
            FlowLanes::shared().assign(*key, it->second.lane);
            const std::uint64_t epoch = epoch_;
            Session::StandbyHooks hooks;
            hooks.ready = [weak, poolKey, epoch](const std::shared_ptr<Session>& s) {
                if (auto self = weak.lock()) self->becameReady(poolKey, epoch, s);
            };
            hooks.ended = [weak, poolKey, epoch](const Session* s, Session::StandbyEnd how) {
                if (auto self = weak.lock()) self->ended(poolKey, epoch, s, how);
            };
            session = Session::createStandby(controller, *key, it->second.mode, std::move(hooks));
            if (!session) {
                FlowKeys::shared().release(*key);
                return;
            }
            it->second.entries[session.get()] = Entry{session, *key, false};
            host = it->second.host;
            port = it->second.port;
            kport = it->second.kport;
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
            });
    }
}

void ReadyFlowChannels::becameReady(const std::string& poolKey, std::uint64_t epoch,
                                    const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mutex_);
    if (epoch != epoch_) return;
    auto it = pools_.find(poolKey);
    if (it == pools_.end()) return;
    auto entry = it->second.entries.find(s.get());
    if (entry == it->second.entries.end() || entry->second.ready) return;
    entry->second.ready = true;
    it->second.ready.push_back(s);
    if (it->second.kept) renewBeforeIdle(poolKey, epoch, s, it->second.lane);
}

void ReadyFlowChannels::ended(const std::string& poolKey, std::uint64_t epoch, const Session* s,
                              Session::StandbyEnd how) {
    bool replace = false;
    {
        std::lock_guard lock(mutex_);
        if (epoch != epoch_) return;
        auto it = pools_.find(poolKey);
        if (it == pools_.end()) return;
        auto& pool = it->second;
        auto entry = pool.entries.find(s);
        if (entry == pool.entries.end()) return;
        const bool renewed = entry->second.renewed;
        FlowKeys::shared().release(entry->second.standbyKey);
        pool.entries.erase(entry);
        std::erase_if(pool.ready, [s](const auto& r) { return r.get() == s; });
        // One the gateway closed is replaced while flows still go there; a kept pool also keeps
        // its floor, unless the replacement started before.
        const bool wanted =
            how == Session::StandbyEnd::Closed && std::chrono::steady_clock::now() < pool.wantedUntil;
        const bool floor =
            pool.kept && how != Session::StandbyEnd::Failed && !renewed && pool.entries.size() < kFloor;
        replace = wanted || floor;
    }
    if (replace) warm(poolKey, 1);
}

void ReadyFlowChannels::clear() {
    std::map<std::string, Pool> pools;
    {
        std::lock_guard lock(mutex_);
        ++epoch_;
        pools.swap(pools_);
    }
    closeAll(std::move(pools));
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
    for (const auto& [key, pool] : pools_) n += pool.ready.size();
    return n;
}

std::size_t ReadyFlowChannels::pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, pool] : pools_) n += pool.entries.size() - pool.ready.size();
    return n;
}

std::vector<std::shared_ptr<TunnelGatewayNIOSession>> ReadyFlowChannels::readySessions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<TunnelGatewayNIOSession>> out;
    for (const auto& [key, pool] : pools_) out.insert(out.end(), pool.ready.begin(), pool.ready.end());
    return out;
}

}  // namespace zelqa
