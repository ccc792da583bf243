/*
 * Keeps TCP flows in a map, indexed twice by iterators: one list per state, where use moves a flow
 * to the back, and a multimap by family and client port. New flows enter through open, touch moves
 * them between lists, and expire and makeRoom take from the fronts. All removals go through erase,
 * which keeps the three containers in step. Nothing here locks, so callers must serialise their
 * calls.
 */
#include "UTun/TcpFlowTable.h"

#include <string>

#include "core/VemLogManager.h"

namespace zelqa::utun {

TcpFlowTable::TcpFlowTable(TcpTimeouts timeouts, std::size_t limit) : timeouts_(timeouts), limit_(limit) {}

std::chrono::seconds TcpFlowTable::timeout(TcpState s) const {
    switch (s) {
        case TcpState::opening:
            return timeouts_.opening;
        case TcpState::established:
            return timeouts_.established;
        case TcpState::closing:
            return timeouts_.closing;
    }
    return timeouts_.closing;
}

// The callback runs while key and flow still exist. The map entry goes last because it holds the
// iterators the other two erasures need.
void TcpFlowTable::erase(Flows::iterator it) {
    if (forgotten_) forgotten_(it->first, it->second.flow);
    order(it->second.flow.state).erase(it->second.position);
    byPort_.erase(it->second.byPort);
    flows_.erase(it);
}

void TcpFlowTable::makeRoom(Clock::time_point now) {
    expire(now);
    if (flows_.size() < limit_ || flows_.empty()) return;
    // A connection that is not (or no longer) established goes before a live one, and among
    // them the one left alone longest.
    Order* from = nullptr;
    for (TcpState s : {TcpState::closing, TcpState::opening}) {
        Order& o = order(s);
        if (!o.empty() && (!from || o.front()->second.flow.lastSeen < from->front()->second.flow.lastSeen))
            from = &o;
    }
    // Both other lists are empty and the map is not, so this list has a front.
    if (!from) from = &order(TcpState::established);
    erase(from->front());
    ++evicted_;
    // Logged at 1, 2, 4, 8, ... drops, so a flood cannot flood the log too.
    if ((evicted_ & (evicted_ - 1)) == 0)
        ZLOG(WARN, "flow table full: " + std::to_string(evicted_) + " flows dropped to make room");
}

void TcpFlowTable::open(const FlowKey& key, std::uint16_t serverPort, Clock::time_point now,
                        std::uint8_t queue, bool bySystem) {
    if (auto it = flows_.find(key); it != flows_.end()) {
        // Without this, emplace would keep the old entry. Its slot is reused, so no other flow is
        // dropped.
        erase(it);
    } else if (flows_.size() >= limit_) {
        makeRoom(now);
    }
    auto [it, inserted] =
        flows_.emplace(key, Entry{TcpFlow{serverPort, now, TcpState::opening, queue, bySystem}, {}, {}});
    Order& o = order(TcpState::opening);
    it->second.position = o.insert(o.end(), it);
    it->second.byPort = byPort_.emplace(portKey(key.family, key.clientPort), it);
}

const TcpFlow* TcpFlowTable::touch(const FlowKey& key, Clock::time_point now, bool acknowledged, bool ending,
                                   bool* established) {
    if (established) *established = false;
    auto it = flows_.find(key);
    if (it == flows_.end()) return nullptr;
    TcpFlow& flow = it->second.flow;
    TcpState next = flow.state;
    // Ending wins: a FIN with ACK on an opening flow closes it without reporting it established.
    if (ending) {
        next = TcpState::closing;
    } else if (acknowledged && flow.state == TcpState::opening) {
        next = TcpState::established;
        if (established) *established = true;
    }
    // Packets may come out of order; a flow is never used earlier than it already was.
    if (now > flow.lastSeen) flow.lastSeen = now;
    Order& to = order(next);
    // Must precede the state change, since flow.state still names the source list; splice keeps
    // position valid.
    to.splice(to.end(), order(flow.state), it->second.position);
    flow.state = next;
    return &flow;
}

void TcpFlowTable::expire(Clock::time_point now) {
    for (TcpState s : {TcpState::opening, TcpState::established, TcpState::closing}) {
        Order& o = order(s);
        // With a limit of 120 seconds, a flow idle for exactly 120 stays.
        const auto limit = timeout(s);
        while (!o.empty() && now - o.front()->second.flow.lastSeen > limit) erase(o.front());
    }
}

}  // namespace zelqa::utun
