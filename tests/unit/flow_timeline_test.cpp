// The flow timeline: off it records nothing; on, each completed flow's waits between steps are
// summarised by their medians, a reused key starts afresh, and data after the first byte or from
// flows that began before recording adds nothing.
#include <gtest/gtest.h>

#include "core/FlowTimeline.h"

namespace zelqa {
namespace {

using Clock = FlowTimeline::Clock;
using std::chrono::microseconds;

// Marks every step of `key`, each `stepUs[i]` after the one before, from `start`.
void runFlow(std::uint16_t key, Clock::time_point start, const std::array<int, kFlowSteps>& stepUs) {
    Clock::time_point at = start;
    // The accept is marked when the key becomes known, just before the request.
    const Clock::time_point accept = start;
    at += microseconds(stepUs[1]);
    FlowTimeline::mark(key, FlowStep::Accept, accept);
    FlowTimeline::mark(key, FlowStep::Request, at);
    for (std::size_t i = 2; i < kFlowSteps; ++i) {
        at += microseconds(stepUs[i]);
        FlowTimeline::mark(key, static_cast<FlowStep>(i), at);
    }
}

TEST(FlowTimeline, RecordsOnlyOnceEnabledAndSummarisesMediansPerStep) {
    const auto t0 = Clock::now();
    // Off: nothing is kept, and a take says so.
    runFlow(7, t0, {0, 10, 20, 30, 40, 50, 60, 70, 80});
    EXPECT_FALSE(FlowTimeline::on());
    EXPECT_EQ(FlowTimeline::take().flows, 0u);

    FlowTimeline::enable();
    ASSERT_TRUE(FlowTimeline::on());
    // A flow that began before recording (no request seen) is not a sample when it completes.
    FlowTimeline::mark(7, FlowStep::FirstByte, t0);
    EXPECT_EQ(FlowTimeline::take().flows, 0u);

    // Three flows; the middle one's waits are the medians. Key 9 serves two flows in turn.
    runFlow(9, t0, {0, 100, 200, 300, 400, 500, 600, 700, 800});
    runFlow(10, t0, {0, 300, 900, 100, 1200, 1500, 1800, 2100, 2400});
    runFlow(9, t0 + std::chrono::seconds(1), {0, 200, 400, 200, 800, 1000, 1200, 1400, 1600});
    // Data after the first byte adds nothing.
    FlowTimeline::mark(9, FlowStep::FirstByte, t0 + std::chrono::seconds(2));
    const auto s = FlowTimeline::take();
    EXPECT_EQ(s.flows, 3u);
    const double expected[kFlowSteps] = {0, 0.2, 0.4, 0.2, 0.8, 1.0, 1.2, 1.4, 1.6};
    for (std::size_t i = 0; i < kFlowSteps; ++i)
        EXPECT_NEAR(s.medianMs[i], expected[i], 1e-6) << toString(static_cast<FlowStep>(i));
    EXPECT_NEAR(s.totalMs, 6.8, 1e-6);
    // A take drops what it summarised.
    EXPECT_EQ(FlowTimeline::take().flows, 0u);
}

TEST(FlowTimeline, AReusedKeyForgetsTheStepsOfItsEarlierFlow) {
    FlowTimeline::enable();
    FlowTimeline::take();
    const auto t0 = Clock::now();
    // An earlier flow on key 12 got as far as its TLS handshake and then went away.
    FlowTimeline::mark(12, FlowStep::Accept, t0);
    FlowTimeline::mark(12, FlowStep::Request, t0);
    FlowTimeline::mark(12, FlowStep::Knock, t0);
    FlowTimeline::mark(12, FlowStep::Connect, t0);
    FlowTimeline::mark(12, FlowStep::Tls, t0);
    // The next flow on the key skips the knock and the channel (a packet-proxy flow on a reused
    // channel would): its waits run from the steps it passed, never from the earlier flow's.
    const auto t1 = t0 + std::chrono::seconds(5);
    FlowTimeline::mark(12, FlowStep::Accept, t1);
    FlowTimeline::mark(12, FlowStep::Request, t1 + microseconds(100));
    FlowTimeline::mark(12, FlowStep::OpenRequest, t1 + microseconds(300));
    FlowTimeline::mark(12, FlowStep::OpenReply, t1 + microseconds(700));
    FlowTimeline::mark(12, FlowStep::FirstByte, t1 + microseconds(1000));
    const auto s = FlowTimeline::take();
    ASSERT_EQ(s.flows, 1u);
    EXPECT_NEAR(s.medianMs[static_cast<std::size_t>(FlowStep::Request)], 0.1, 1e-6);
    for (auto skipped : {FlowStep::Knock, FlowStep::Connect, FlowStep::Tls, FlowStep::Online})
        EXPECT_LT(s.medianMs[static_cast<std::size_t>(skipped)], 0) << toString(skipped);
    EXPECT_NEAR(s.medianMs[static_cast<std::size_t>(FlowStep::OpenRequest)], 0.2, 1e-6);
    EXPECT_NEAR(s.medianMs[static_cast<std::size_t>(FlowStep::OpenReply)], 0.4, 1e-6);
    EXPECT_NEAR(s.medianMs[static_cast<std::size_t>(FlowStep::FirstByte)], 0.3, 1e-6);
    EXPECT_NEAR(s.totalMs, 1.0, 1e-6);
    const std::string line = FlowTimeline::describe(s);
    EXPECT_EQ(line.rfind("flows=1 accept=0.000 request=0.100 knock=-1.000", 0), 0u) << line;
    EXPECT_NE(line.find(" total=1.000"), std::string::npos) << line;
}

// Room for the samples is taken once, when recording starts: past it, completed flows are left out
// until the next take rather than making the process grow.
TEST(FlowTimeline, KeepsAtMostItsRoomOfSamplesBetweenTakes) {
    FlowTimeline::enable();
    FlowTimeline::take();
    constexpr std::size_t kRoom = 65536;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < kRoom + 100; ++i)
        runFlow(static_cast<std::uint16_t>(i), t0, {0, 1, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(FlowTimeline::take().flows, kRoom);
    runFlow(3, t0, {0, 1, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(FlowTimeline::take().flows, 1u) << "a take makes room again";
}

}  // namespace
}  // namespace zelqa
