// Moves new flows to another flow lane before the gateway side goes on with them, as the gateway
// side does for a flow whose channel waits on another lane; for the stand-in gateway sides of the
// front-end tests. Each move is recorded with whether the flow's next step ran on its new lane.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/ProtoCodes.h"

namespace zelqa::test {

class FlowMoves {
public:
    struct Move {
        std::uint16_t key = 0;
        std::size_t from = 0, to = 0;
        bool accepted = false;  // the front end took the move
        bool arrived = false;   // `then` ran on the lane it was moved to, with the key's lane there
    };
    // On: every new flow is moved to the lane after its own.
    void setOn(bool on) { on_ = on; }
    // Called on the flow's lane where a gateway side starts the flow: when on, asks the front end
    // of `mode` to move it and returns true when it did (`then` runs once the flow is there).
    bool move(std::uint16_t key, NetMode mode, std::function<void()> then);
    std::vector<Move> moves() const;

private:
    std::atomic<bool> on_{false};
    mutable std::mutex mutex_;
    std::vector<Move> moves_;
};

// The connections each flow lane holds now.
std::vector<std::size_t> laneLoads();

}  // namespace zelqa::test
