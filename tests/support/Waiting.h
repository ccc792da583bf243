// Polling waits for tests that watch work done on other threads.
#pragma once

#include <chrono>
#include <thread>

#include "platform/MainQueue.h"

namespace zelqa::test {

// Polls `pred` until it holds (true) or `timeout` passes (false).
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs whatever the shared main queue holds now (a no-op for a queue of another kind).
inline void drainMain() {
    if (auto* q = dynamic_cast<IoContextMainQueue*>(&MainQueue::shared())) q->drain();
}

}  // namespace zelqa::test
