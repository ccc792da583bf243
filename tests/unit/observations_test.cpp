// The one observation type and the one way off the main queue's thread: handlers run on the main
// queue and never once their owner is gone, background results come back to a living owner only,
// and the worker threads are all joined.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Observations.h"
#include "platform/OwnedTasks.h"
#include "platform/Workers.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Creates and installs the process's main queue on first use. A function-local static is
// initialised once even when several threads arrive together, so the tests share one queue, and
// the static pointer keeps it alive between them.
IoContextMainQueue& mainQueue() {
    static auto queue = [] {
        auto q = std::make_shared<IoContextMainQueue>();
        MainQueue::install(q);
        return q;
    }();
    return *queue;
}

// Runs `fn` on the main queue's thread and waits for it.
template <class Fn>
void onMain(Fn fn) {
    // Lives on the caller's stack and is captured by reference, which holds because the caller
    // waits below. Since set_value comes after fn, whatever fn wrote is visible to the caller once
    // the wait ends, so tests can then read plain variables.
    std::promise<void> done;
    mainQueue().post([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

TEST(Observations, HandlersRunOnTheMainQueueWithThePostsObject) {
    NotificationCenter centre;
    std::unique_ptr<Observations> watch;
    std::vector<std::string> seen;
    // Starts true and can only be cleared, so a single handler call on a wrong thread is enough to
    // fail the test.
    std::atomic<bool> allOnMain{true};
    onMain([&] {
        watch = std::make_unique<Observations>(centre);
        watch->on(note::systemHint, [&](const json& o) {
            if (!mainQueue().isCurrentThread()) allOnMain = false;
            seen.push_back(o.value("msg", ""));
        });
    });
    // Joined before the next post, which fixes the order in which the two messages are queued and
    // so the order expected below.
    std::thread([&] { centre.post(note::systemHint, {{"msg", "from a network thread"}}); }).join();
    centre.post(note::systemHint, {{"msg", "from the test's thread"}});
    centre.post(note::ctlConnected, {{"msg", "another name"}});
    // Handlers run later on the main queue. Draining it before the comparison makes sure they are
    // done with seen, which has no lock of its own.
    mainQueue().drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"from a network thread", "from the test's thread"}));
    EXPECT_TRUE(allOnMain);
    // The observations are released on the same thread that runs their handlers, so no handler can
    // be halfway through at that moment.
    onMain([&] { watch.reset(); });
}

TEST(Observations, PostsQueuedBeforeTheOwnerWentAreDropped) {
    // A post that is queued while its owner lives, and reaches the main queue after the owner
    // went, must not run: its handler would use a destroyed owner.
    NotificationCenter centre;
    // An owner whose handler reads one of its own fields, so that running it after destruction
    // would touch a dead object.
    struct Page {
        explicit Page(NotificationCenter& c, int& count) : observations(c) {
            observations.on(note::refreshResourceList, [this, &count](const json&) { count += alive; });
        }
        int alive = 1;
        // Declared last, so it is destroyed first: the registration ends while alive still exists.
        Observations observations;
    };
    int count = 0;
    std::unique_ptr<Page> page;
    onMain([&] { page = std::make_unique<Page>(centre, count); });
    // Holds the main queue inside the task below until both posts have been made. Without it the
    // page might be gone before the first post, and nothing would ever be queued for it.
    std::promise<void> release;
    auto released = release.get_future().share();
    // The owner goes in a main-queue task while a network thread's posts queue up behind it.
    mainQueue().post([&, released] {
        // While this waits, the page is still registered, so the two posts are accepted and line
        // up behind this task. Once released, the task destroys the page, and then the queued
        // deliveries get their turn.
        released.wait();
        page.reset();
    });
    centre.post(note::refreshResourceList);
    centre.post(note::refreshResourceList);
    release.set_value();
    mainQueue().drain();
    centre.post(note::refreshResourceList);  // after the owner went: no registration left
    mainQueue().drain();
    EXPECT_EQ(count, 0);
}

// A second on for the same name takes the first handler's place, unlike a second addObserver on
// the center, which adds one. Stopping one name must leave the other registration working.
TEST(Observations, ObservingAgainReplacesAndStopEndsOneName) {
    NotificationCenter centre;
    std::unique_ptr<Observations> watch;
    std::vector<std::string> seen;
    onMain([&] {
        watch = std::make_unique<Observations>(centre);
        watch->on(note::testCon, [&](const json&) { seen.push_back("first"); });
        watch->on(note::testCon, [&](const json&) { seen.push_back("second"); });
        watch->on(note::testConOld, [&](const json&) { seen.push_back("old"); });
    });
    centre.post(note::testCon);
    centre.post(note::testConOld);
    mainQueue().drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"second", "old"}));
    seen.clear();
    onMain([&] {
        watch->stop(note::testCon);
        EXPECT_FALSE(watch->observes(note::testCon));
        EXPECT_TRUE(watch->observes(note::testConOld));
    });
    centre.post(note::testCon);
    centre.post(note::testConOld);
    mainQueue().drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"old"}));
    onMain([&] { watch.reset(); });
}

// The counterpart of the queued kind: the handler has already run when post returns, so there is
// no drain before the checks. ranOn needs no lock because the posting thread is the test's own.
TEST(Observations, PostingThreadHandlersRunAtOnceAndNeverAfterStop) {
    NotificationCenter centre;
    std::unique_ptr<Observations> watch;
    std::atomic<int> calls{0};
    std::thread::id ranOn;
    onMain([&] {
        watch = std::make_unique<Observations>(centre);
        watch->onPostingThread(note::queryLocalProcess, [&](const json&) {
            ranOn = std::this_thread::get_id();
            ++calls;
        });
    });
    centre.post(note::queryLocalProcess);
    EXPECT_EQ(calls, 1) << "no hop through the main queue";
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // After this the center must hold no registration, and the count stays at 1 through the second
    // post.
    onMain([&] { watch.reset(); });
    centre.post(note::queryLocalProcess);
    EXPECT_EQ(calls, 1);
}

TEST(NotificationNames, TheProcessAnswerNamesAreTheQuestionsTypes) {
    EXPECT_EQ(note::queryLocalProcessOK("accesspolicy"), note::queryLocalProcessOKaccesspolicy);
    EXPECT_EQ(note::queryLocalProcessOK("accesspolicyV2"), note::queryLocalProcessOKaccesspolicyV2);
    EXPECT_EQ(note::queryLocalProcessOK("terminfo"), note::queryLocalProcessOKterminfo);
    // Unknown types give no name, and the match is case-sensitive: "Terminfo" is refused although
    // "terminfo" is known.
    for (const char* type : {"", "other", "Terminfo"}) EXPECT_EQ(note::queryLocalProcessOK(type), std::nullopt) << type;
}

// A name is one of the constants: no text (a literal with a typo, or one put together at run time)
// turns into a name, so posting or observing it does not compile.
static_assert(!std::is_convertible_v<const char*, NoteName>);
static_assert(!std::is_convertible_v<std::string, NoteName>);
static_assert(!std::is_convertible_v<std::string_view, NoteName>);
// The positive check gives the negative one below its meaning. If post changed its signature, the
// negative check could hold for the wrong reason, and this one would then fail.
static_assert(std::is_invocable_v<decltype(&NotificationCenter::post), NotificationCenter&, NoteName,
                                  const nlohmann::json&>);
static_assert(!std::is_invocable_v<decltype(&NotificationCenter::post), NotificationCenter&, const char*,
                                   const nlohmann::json&>);

// ---- Work off the main queue's thread

struct Owner {
    Owner() : tasks(*this) {}
    // The destructor's body runs before any member is destroyed, so tasks are cancelled while
    // results still exists.
    ~Owner() { tasks.cancel(); }
    std::vector<std::string> results;
    OwnedTasks<Owner> tasks;
};

TEST(InBackground, TheResultComesBackOnTheMainQueueToTheLivingOwner) {
    std::unique_ptr<Owner> owner;
    std::atomic<bool> workOffMain{false};
    std::atomic<bool> resultOnMain{false};
    onMain([&] {
        owner = std::make_unique<Owner>();
        // The first function runs on a worker and returns a value; the second gets that value and
        // the owner on the main queue. The work is not handed the owner, so it cannot touch it
        // from the worker's thread.
        owner->tasks.inBackground(
            [&] {
                workOffMain = !mainQueue().isCurrentThread();
                return std::string("00:11:22:33:44:55");
            },
            [&](Owner& o, std::string mac) {
                resultOnMain = mainQueue().isCurrentThread();
                o.results.push_back(std::move(mac));
            });
    });
    // The test polls, as it cannot know when the worker ends. It looks at results on the main
    // queue, the thread that fills it, so no lock is needed.
    ASSERT_TRUE(test::eventually([&] {
        bool got = false;
        onMain([&] { got = !owner->results.empty(); });
        return got;
    }));
    EXPECT_TRUE(workOffMain);
    EXPECT_TRUE(resultOnMain);
    onMain([&] {
        EXPECT_EQ(owner->results, std::vector<std::string>{"00:11:22:33:44:55"});
        owner.reset();
    });
}

TEST(InBackground, AResultForAnOwnerThatWentIsDropped) {
    std::unique_ptr<Owner> owner;
    std::promise<void> finishWork;
    // Shared so that the worker's lambda can hold its own copy and block until the owner has gone.
    auto finish = finishWork.get_future().share();
    std::atomic<bool> workDone{false};
    std::atomic<bool> delivered{false};
    onMain([&] {
        owner = std::make_unique<Owner>();
        owner->tasks.inBackground(
            [finish, &workDone] {
                finish.wait();
                workDone = true;
                return 7;
            },
            [&](Owner&, int) { delivered = true; });
    });
    onMain([&] { owner.reset(); });  // the page goes while its work still runs
    finishWork.set_value();
    // These steps must keep their order: the work ends, no worker is left running, then the main
    // queue is emptied. Only after that has a stray result had its chance to arrive, so an earlier
    // check of delivered would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return workDone.load(); }));
    ASSERT_TRUE(test::eventually([] { return Workers::shared().running() == 0; }));
    mainQueue().drain();
    EXPECT_FALSE(delivered);
}

TEST(Workers, JoinAllWaitsForEveryJobAndRefusesLaterOnes) {
    Workers workers;
    std::promise<void> go;
    auto released = go.get_future().share();
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(workers.run([released, &finished] {
            released.wait();
            ++finished;
        }));
    // Exact, as none of the four jobs can end before the promise is set.
    EXPECT_EQ(workers.running(), 4u);
    // joinAll blocks the test's thread, so another thread has to release the jobs. The short pause
    // makes it likely that joinAll is already waiting by then.
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        go.set_value();
    });
    workers.joinAll();
    EXPECT_EQ(finished, 4) << "joinAll returned before its jobs did";
    EXPECT_EQ(workers.running(), 0u);
    // After joinAll a job is refused with false and not started, since nothing would join its
    // thread.
    EXPECT_FALSE(workers.run([] {}));
    releaser.join();
}

TEST(Workers, FinishedThreadsAreReapedAsNewJobsStart) {
    Workers workers;
    for (int i = 0; i < 50; ++i) {
        std::promise<void> done;
        auto f = done.get_future();
        ASSERT_TRUE(workers.run([&done] { done.set_value(); }));
        f.wait();
    }
    // A job signals from inside its own body, so its thread may still count as running for a
    // moment after the wait. That is why the count is polled and not checked once.
    ASSERT_TRUE(test::eventually([&] { return workers.running() == 0; }));
}

}  // namespace
}  // namespace zelqa
