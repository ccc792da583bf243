// Codes are made from the main thread and from event-loop threads at once; each caller must get
// back a code and the second it belongs to, never another caller's.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "controller/SpaRecord.h"
#include "platform/Deployment.h"

namespace zelqa {
namespace {

constexpr const char* kRecordKey = "RECORDKEY-0123456789abcd";
constexpr const char* kKnockKey = "KNOCKKEY-0123456789abcde";

TEST(KnockCodeConcurrency, EveryPairIsSelfConsistent) {
    KnockAlgTool tool(kRecordKey, kKnockKey);
    constexpr int kThreads = 8;
    constexpr int kCalls = 300;
    std::vector<std::vector<std::pair<bool, TimedCode>>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const bool recordKey = (t + i) % 2 == 0;
                // Distinct seconds per call, so a code paired with another call's time shows.
                const auto at = static_cast<std::uint32_t>(1'600'000'000 + t * kCalls + i);
                results[t].emplace_back(recordKey, i % 3 == 0 ? tool.generateCode(recordKey)
                                                              : tool.generateCodeAt(recordKey, at));
                (void)tool.time();
                (void)tool.vcfd();
            }
        });
    }
    for (auto& th : threads) th.join();

    for (const auto& perThread : results) {
        ASSERT_EQ(perThread.size(), static_cast<std::size_t>(kCalls));
        for (const auto& [recordKey, c] : perThread)
            EXPECT_EQ(c.code, hotp8(recordKey ? kRecordKey : kKnockKey, c.time)) << c.time;
    }
    const auto last = tool.vcfd();
    EXPECT_TRUE(last == kRecordKey || last == kKnockKey);
    EXPECT_TRUE(tool.time().has_value());
}

TEST(KnockCodeConcurrency, SharedToolFromManyThreads) {
    Deployment d;
    d.recordKey = kRecordKey;
    d.knockKey = kKnockKey;
    Deployment::setCurrent(d);
    std::vector<std::thread> threads;
    std::vector<std::vector<TimedCode>> results(6);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                results[t].push_back(KnockAlgTool::shared().generateCode(t % 2 == 0));
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 6; ++t)
        for (const auto& c : results[t])
            EXPECT_EQ(c.code, hotp8(t % 2 == 0 ? kRecordKey : kKnockKey, c.time));
}

}  // namespace
}  // namespace zelqa
