/*
 * Moves a flow to the next lane and records how that went, in one entry filled in from two threads
 * under the mutex; also reports the lanes' loads.
 */
#include "tests/support/FlowMoves.h"

#include <boost/asio/io_context.hpp>

#include "dataplane/FlowPorts.h"

namespace zelqa::test {

bool FlowMoves::move(std::uint16_t key, NetMode mode, std::function<void()> then) {
    if (!on_) return false;
    auto& lanes = FlowLanes::shared();
    const std::size_t from = lanes.laneOf(key);
    // Wraps around: of 4 lanes, lane 3 moves to lane 0.
    const std::size_t to = (from + 1) % lanes.count();
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = moves_.size();
        // Stored before the move is asked for, since the continuation may run before moveFlow
        // returns. It is found again by index, as growth can relocate the entries.
        moves_.push_back({key, from, to, false, false});
    }
    const auto frontEnd = FlowFrontEnds::shared().forMode(mode);
    const bool accepted = frontEnd && frontEnd->moveFlow(key, to, [this, index, key, to, then] {
        auto& l = FlowLanes::shared();
        const bool there = l.loop(to).get_executor().running_in_this_thread() && l.laneOf(key) == to;
        {
            std::lock_guard lock(mutex_);
            moves_[index].arrived = there;
        }
        then();
    });
    std::lock_guard lock(mutex_);
    moves_[index].accepted = accepted;
    return accepted;
}

std::vector<std::size_t> laneLoads() {
    auto& lanes = FlowLanes::shared();
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < lanes.count(); ++i) v.push_back(lanes.load(i));
    return v;
}

std::vector<FlowMoves::Move> FlowMoves::moves() const {
    std::lock_guard lock(mutex_);
    return moves_;
}

}  // namespace zelqa::test
