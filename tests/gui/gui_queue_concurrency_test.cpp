// The GUI-thread adapters: the Qt main queue, and observing notifications posted on network
// threads from a window (handler on the GUI thread, never after the window is gone).
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/Observe.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace std::chrono_literals;

// Hands work from plain std::threads to the Qt GUI thread in two ways: tasks posted to the main
// queue, and notification handlers tied to a QObject by observe(). The test bodies run on the GUI
// thread, so queued work waits until waitUntil() or settle() turns the event loop, and checks made
// before that show that nothing ran on the posting thread. The vectors need no lock because the
// callbacks fill them on the GUI thread, while the counters and flags shared with other threads
// are atomic.
TEST(QtMainQueue, RunsTasksOnTheGuiThreadInOrder) {
    MainQueue& queue = MainQueue::shared();
    EXPECT_TRUE(queue.isCurrentThread());
    std::vector<int> order;
    std::atomic<bool> offThread{false};
    std::thread([&] {
        offThread = !queue.isCurrentThread();
        for (int i = 0; i < 50; ++i)
            queue.post([&order, i] {
                EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
                order.push_back(i);
            });
        // The delay puts this task behind the fifty plain ones, so order ends as 0 to 49 followed
        // by 1000, 51 entries in all.
        queue.postAfter(30ms, [&order] { order.push_back(1000); });
    }).join();
    EXPECT_TRUE(offThread);
    EXPECT_TRUE(order.empty()) << "queued, not run on the posting thread";
    ASSERT_TRUE(waitUntil([&] { return order.size() == 51; }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(order.back(), 1000);
}

TEST(Observe, AWorkerThreadsPostReachesTheWindowOnTheGuiThread) {
    NotificationCenter centre;
    QObject window;
    std::vector<std::string> got;
    std::atomic<int> calls{0};
    observe(
        &window, note::ctlConnected,
        [&](const nlohmann::json& o) {
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            got.push_back(o.value("msg", ""));
            ++calls;
        },
        centre);
    // The same (observer, name) again keeps one registration: one call per post.
    observe(
        &window, note::ctlConnected,
        [&](const nlohmann::json& o) {
            got.push_back(o.value("msg", ""));
            ++calls;
        },
        centre);
    std::thread([&] {
        centre.post(note::ctlConnected, {{"msg", "a"}});
        centre.post(note::ctlConnected, {{"msg", "b"}});
        // A post under another name must not reach the handler; if it did, "x" would turn up in
        // got.
        centre.post(NoteName{"other"}, {{"msg", "x"}});
    }).join();
    EXPECT_EQ(calls, 0) << "never on the posting thread";
    ASSERT_TRUE(waitUntil([&] { return calls == 2; }));
    // The wait above ends as soon as calls reaches 2. This pause gives surplus calls time to
    // arrive: two registrations would make 4 calls for the two posts.
    settle(30ms);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    unobserve(&window, note::ctlConnected, centre);
    centre.post(note::ctlConnected, {{"msg", "c"}});
    settle(30ms);
    EXPECT_EQ(calls, 2);
}

TEST(Observe, NothingReachesAWindowThatIsGone) {
    NotificationCenter centre;
    std::atomic<int> calls{0};
    auto window = std::make_unique<QObject>();
    observe(
        window.get(), note::tunConnected, [&](const nlohmann::json&) { ++calls; }, centre);
    // Posted while the window lives, delivered after it is gone: dropped.
    centre.post(note::tunConnected);
    // No event-loop turn comes between the post and this reset, so the delivery is still pending
    // when the window dies. A settle() in between would let the handler run.
    window.reset();
    settle(30ms);
    EXPECT_EQ(calls, 0);
    // And posts from then on find no observer.
    std::thread([&] { centre.post(note::tunConnected); }).join();
    settle(30ms);
    EXPECT_EQ(calls, 0);
}

TEST(Observe, WindowsComeAndGoWhileNetworkThreadsPost) {
    NotificationCenter centre;
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t)
        posters.emplace_back([&] {
            while (!stop) centre.post(note::refreshResourceList, {{"n", 1}});
        });
    for (int round = 0; round < 100; ++round) {
        auto window = std::make_unique<QObject>();
        auto* raw = window.get();
        observe(
            raw, note::refreshResourceList,
            [&delivered, raw](const nlohmann::json&) {
                raw->setProperty("seen", true);  // touches the window: it must be alive
                ++delivered;
            },
            centre);
        settle(1ms);
        window.reset();
    }
    // The posters loop until they see this flag, so it is set before the joins. They use centre by
    // reference and must end before it goes out of scope.
    stop = true;
    for (auto& t : posters) t.join();
    settle(20ms);
    EXPECT_GT(delivered, 0);
}
