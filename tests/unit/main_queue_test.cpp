/*
 * Pins down the task queue's ordering, failure and shutdown rules by posting small lambdas and
 * checking the traces they leave. Many of them capture locals of the test by reference, so the
 * test waits, with drain() or a promise, before it reads those locals or leaves their scope. The
 * last test also changes the process-wide shared queue and leaves its replacement installed when
 * it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/MainQueue.h"

namespace zelqa {
namespace {

using std::chrono::milliseconds;

TEST(IoContextMainQueue, RunsPostedTasksInOrderOnItsOwnThread) {
    IoContextMainQueue queue;
    EXPECT_FALSE(queue.isCurrentThread());
    std::vector<int> order;  // touched only on the queue's thread until drain returns
    std::atomic<bool> allOnQueueThread{true};
    for (int i = 0; i < 100; ++i)
        queue.post([&, i] {
            if (!queue.isCurrentThread()) allOnQueueThread = false;
            order.push_back(i);
        });
    queue.drain();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(allOnQueueThread);
}

TEST(IoContextMainQueue, DelayedTasksRunByDeadlineThenPostingOrder) {
    IoContextMainQueue queue;
    std::mutex m;
    std::vector<int> order;
    // drain() cannot be the barrier here, since it returns while delayed tasks are still pending;
    // the task with the longest delay signals the end instead.
    std::promise<void> last;
    auto record = [&](int v) {
        return [&, v] {
            std::lock_guard lock(m);
            order.push_back(v);
        };
    };
    queue.post(record(0));
    // Posted first among the delayed tasks but due last, so 4 at the end shows that deadlines
    // outrank posting order.
    queue.postAfter(milliseconds(60), [&] {
        record(4)();
        last.set_value();
    });
    queue.postAfter(milliseconds(30), record(2));
    queue.postAfter(milliseconds(30), record(3));  // same delay: after the one posted before it
    queue.postAfter(milliseconds(-5), record(1));  // negative counts as now
    ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(IoContextMainQueue, ATaskPostedFromATaskRunsAfterItAndAThrowingTaskDoesNotStopTheQueue) {
    IoContextMainQueue queue;
    std::vector<int> order;
    queue.post([&] {
        // Posted before 1 is recorded, so a queue that ran nested posts inline would give 2, 1.
        queue.post([&] { order.push_back(2); });
        order.push_back(1);
    });
    queue.post([] { throw std::runtime_error("task failed"); });
    queue.drain();
    queue.drain();  // the nested task was queued behind the first drain marker
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    std::atomic<bool> ran{false};
    queue.post([&] { ran = true; });
    queue.drain();
    EXPECT_TRUE(ran);
}

TEST(IoContextMainQueue, DrainFromTheQueueThreadIsRefused) {
    IoContextMainQueue queue;
    std::atomic<bool> refused{false};
    queue.post([&] {
        try {
            queue.drain();
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    queue.drain();
    EXPECT_TRUE(refused);
}

TEST(IoContextMainQueue, DestructionDropsPendingTasksWithoutRunningThem) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<std::atomic<bool>> watch = flag;
    {
        IoContextMainQueue queue;
        queue.postAfter(std::chrono::hours(1), [flag] { *flag = true; });
        // Must return although the task due in an hour is still waiting; the destructor then meets
        // a pending task.
        queue.drain();
    }
    EXPECT_FALSE(*flag);
    // Gives up the test's own reference, so that only a copy still held by the task could keep the
    // weak pointer alive.
    flag.reset();
    EXPECT_TRUE(watch.expired());  // the dropped task's captures were released
}

TEST(MainQueue, SharedQueueIsInstalledLazilyAndReplaceable) {
    MainQueue& lazy = MainQueue::shared();
    EXPECT_EQ(&lazy, &MainQueue::shared());
    std::promise<bool> onQueue;
    lazy.post([&] { onQueue.set_value(MainQueue::shared().isCurrentThread()); });
    EXPECT_TRUE(onQueue.get_future().get());

    auto mine = std::make_shared<IoContextMainQueue>();
    MainQueue::install(mine);
    EXPECT_EQ(&MainQueue::shared(), mine.get());
    std::atomic<bool> ran{false};
    MainQueue::shared().post([&] { ran = true; });
    // Draining mine is enough only if shared() handed the post to the installed queue.
    mine->drain();
    EXPECT_TRUE(ran);
    EXPECT_THROW(MainQueue::install(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace zelqa
