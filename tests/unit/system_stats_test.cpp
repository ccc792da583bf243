/*
 * Checks the processor, memory and process figures in two ways. The parsers and the load formula
 * get fixed text and tick counts, so their results are exact. The functions that read the running
 * system can only be held to ranges and to facts about the test process itself.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/SystemStats.h"

namespace zelqa {
namespace {

TEST(SystemStats, ProcStatGivesOneEntryPerProcessor) {
    const std::string stat =
        "cpu  100 0 50 850 0 0 0 0 0 0\n"
        "cpu0 10 1 4 80 5 0 0 0 0 0\n"
        "cpu1 40 0 10 50 0 2 3 5 0 0\n"
        "intr 12345\n";
    // The summary line "cpu" and the "intr" line give no entry. Idle and I/O wait count towards
    // the total only: cpu0 is 10 + 1 + 4 = 15 in use out of 100. Interrupt and stolen time do
    // count as use: cpu1 is 40 + 10 + 2 + 3 + 5 = 60 of 110.
    auto cpus = CpuUsage::parseProcStat(stat);
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].inUse, 15u);
    EXPECT_EQ(cpus[0].total, 100u);
    EXPECT_EQ(cpus[1].inUse, 60u);
    EXPECT_EQ(cpus[1].total, 110u);
}

TEST(SystemStats, AverageLoadOverTheInterval) {
    struct Case {
        const char* what;
        std::optional<std::vector<CpuTicks>> previous;
        std::vector<CpuTicks> current;
        double expected;
    };
    // Each pair is ticks in use and total, and the result is the mean of the processors' shares.
    // In the second case the first processor gains 100 of 100 and the other 0 of 100, giving 0.5.
    // Going from 90 back to 10 must give 0, not a huge wrapped difference.
    const Case cases[] = {
        {"since boot", std::nullopt, {{25, 100}, {75, 100}}, 0.5},
        {"difference to the previous sample",
         std::vector<CpuTicks>{{25, 100}, {75, 100}},
         {{125, 200}, {75, 200}},
         0.5},
        {"no tick between calls counts as idle", std::vector<CpuTicks>{{25, 100}}, {{25, 100}}, 0.0},
        {"processor count changed: since boot", std::vector<CpuTicks>{{1, 2}}, {{50, 100}, {50, 100}}, 0.5},
        {"counters went backwards", std::vector<CpuTicks>{{90, 100}}, {{10, 200}}, 0.0},
        {"nothing", std::nullopt, {}, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(CpuUsage::averageLoad(c.previous ? &*c.previous : nullptr, c.current), c.expected)
            << c.what;
}

TEST(SystemStats, MeminfoTotalsAndAvailable) {
    auto info = MemoryUsage::parseMeminfo("MemTotal:  2048 kB\nMemFree:  100 kB\nMemAvailable:  512 kB\n");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->totalBytes, 2048u * 1024u);
    EXPECT_EQ(info->availableBytes, 512u * 1024u);
    // Without MemAvailable there is no result at all, rather than one with a zero in it.
    EXPECT_FALSE(MemoryUsage::parseMeminfo("MemTotal: 2048 kB\n"));
    EXPECT_FALSE(MemoryUsage::parseMeminfo(""));
}

TEST(SystemStats, ThisProcessIsListedAndNamed) {
    // The expected name is the file name of the executable. The kernel's short process name would
    // not do, as it is cut to 15 characters.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(CpuUsage::getProcessNameWithPid(::getpid()), self);
    EXPECT_EQ(CpuUsage::getProcessNameWithPid(-5), "");
    auto list = CpuUsage::runningProcesses();
    ASSERT_TRUE(list);
    const ProcessEntry mine{self, std::to_string(::getpid())};
    EXPECT_NE(std::find(list->begin(), list->end(), mine), list->end());
    // The ids are compared as numbers, since as text "9" would sort above "10". The strict
    // comparison also rules out duplicates.
    for (std::size_t i = 1; i < list->size(); ++i)
        EXPECT_GT(std::stoi((*list)[i - 1].pid), std::stoi((*list)[i].pid));  // newest first, each once
    EXPECT_EQ(mine.toJson(),
              (nlohmann::json{{"ProcessName", self}, {"ProcessID", std::to_string(::getpid())}}));
}

TEST(SystemStats, MeasurementsAreInRange) {
    EXPECT_GE(CpuUsage::getCpuUsage(), 0.0);
    EXPECT_GE(CpuUsage::getCpuUsage(), 0.0);
    double sys = CpuUsage::getSysCpuUsage();
    EXPECT_GE(sys, 0.0);
    EXPECT_LE(sys, 1.0);
    // So soon after the first call the interval may hold no tick. The answer must still be a
    // number, as NaN would fail both comparisons.
    sys = CpuUsage::getSysCpuUsage();
    EXPECT_GE(sys, 0.0);
    EXPECT_LE(sys, 1.0);
    EXPECT_GT(MemoryUsage::getMemoryUsage(), 0.0);
    EXPECT_GT(MemoryUsage::totalMemoryForDevice(), 0u);
    EXPECT_GT(MemoryUsage::getMemUsed(), 0.0);
    // The device total is in whole mebibytes, so one more is added to allow for a fraction lost in
    // rounding before it is compared with bytes.
    EXPECT_LE(MemoryUsage::getMemUsed(),
              static_cast<double>(MemoryUsage::totalMemoryForDevice() + 1) * 1048576.0);
}

}  // namespace
}  // namespace zelqa
