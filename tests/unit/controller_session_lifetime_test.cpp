// The controller session's own threads at its end: a session whose last reference goes on its
// event loop or its serial worker (a late handler or gateway connect) still takes the work queued
// there with it, instead of keeping it, and the gateway sessions and channels it holds, for ever.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "tests/support/ControllerTestKit.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace std::chrono_literals;

namespace {

TEST(ControllerSessionLifetime, ReleasedOnItsOwnThreadItStillDropsTheWorkQueuedThere) {
    for (const bool onWorker : {false, true}) {
        SCOPED_TRACE(onWorker ? "serial worker" : "event loop");
        SystemInfoTransfer info;
        auto session = TunnelServerNIOSession::create(info);
        auto* raw = session.get();
        const auto queue = [raw, onWorker](std::function<void()> fn) {
            if (onWorker)
                raw->dispatchAsync(std::move(fn));
            else
                raw->postToEventLoop(std::move(fn));
        };
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::promise<void> released;
        // The handler that ends up holding the session's last reference and drops it.
        queue([held = session, opened, &released]() mutable {
            opened.wait();
            held.reset();
            released.set_value();
        });
        // Work queued behind it: it never runs once the session has gone, and must go with it.
        auto queued = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = queued;
        queue([queued] {});
        queued.reset();
        session.reset();
        gate.set_value();
        released.get_future().wait();
        EXPECT_TRUE(eventually([&] { return watch.expired(); }, 10s));
    }
}

}  // namespace
