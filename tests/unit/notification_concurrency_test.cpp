// Posting from several threads while observers come and go; run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/NotificationCenter.h"

namespace zelqa {
namespace {

// What an observer's handler touches; freed right after the observer is removed, so a handler that
// still ran afterwards would be a use after free (caught by the sanitizers).
struct Window {
    std::atomic<bool> inHandler{false};
};

TEST(NotificationConcurrency, PostersRaceWithObserversComingAndGoing) {
    NotificationCenter center;
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    int steady = 0;
    std::atomic<long> steadyCalls{0};
    center.addObserver(&steady, note::refreshResourceList,
                       [&](const nlohmann::json& o) { steadyCalls += o.value("n", 0) >= 0 ? 1 : 0; });

    std::vector<std::thread> posters;
    std::atomic<long> posts{0};
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int n = 0; !stop.load(); ++n) {
                center.post(t % 2 ? note::refreshResourceList : note::refreshDeviceList, {{"n", n}});
                if (t % 2) ++posts;
            }
        });
    }

    // Meanwhile observers are added and removed; removal must not return while a handler of the
    // removed observer still runs on a posting thread.
    for (int round = 0; round < 2000; ++round) {
        auto window = std::make_unique<Window>();
        Window* w = window.get();
        const NoteName name = round % 2 ? note::refreshResourceList : note::refreshDeviceList;
        center.addObserver(w, name, [w, &delivered](const nlohmann::json&) {
            // One window's handler may run on several posting threads at once; only the flag is shared.
            w->inHandler.store(true);
            ++delivered;
            w->inHandler.store(false);
        });
        center.addObserver(w, note::refreshDeviceList, [w](const nlohmann::json&) { w->inHandler.load(); });
        if (round % 3 == 0)
            center.removeObserver(w, name);
        else
            center.removeObserver(w);
        center.removeObserver(w);
        EXPECT_FALSE(w->inHandler.load());
        window.reset();  // any later call into a handler of this window would touch freed memory
    }
    stop = true;
    for (auto& p : posters) p.join();
    EXPECT_EQ(steadyCalls.load(), posts.load());  // the steady observer saw every post of its name
}

TEST(NotificationConcurrency, OneShotObserversRemovingThemselvesFromManyThreadsDoNotDeadlock) {
    NotificationCenter center;
    constexpr NoteName kOneShot{"queryLocalProcessOK"}, kUnrelated{"unrelated"};
    constexpr int kObservers = 200;
    std::vector<int> observers(kObservers);
    std::atomic<int> calls{0};
    for (auto& o : observers) {
        const void* who = &o;
        center.addObserver(who, kOneShot, [&center, who, &calls](const nlohmann::json&) {
            ++calls;
            center.removeObserver(who, kOneShot);
            center.post(kUnrelated);  // nested post while others remove
        });
    }
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 50; ++i) center.post(kOneShot);
        });
    for (auto& p : posters) p.join();
    // Each observer ran at least once and, once removed, never again after the posts that had
    // already taken their snapshot.
    EXPECT_GE(calls.load(), kObservers);
    EXPECT_LE(calls.load(), kObservers * 4);
    const int before = calls.load();
    center.post(kOneShot);
    EXPECT_EQ(calls.load(), before);
}

}  // namespace
}  // namespace zelqa
