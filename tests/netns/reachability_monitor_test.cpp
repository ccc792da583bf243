// The network monitor in a throwaway namespace: its first report at start, then a report whenever
// the default route comes and goes, and the sign-in page's `netstatus` following it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/ReachabilityMonitor.h"
#include "signin/LoginPageLogic.h"
#include "tests/support/NetNs.h"
#include "tests/support/RecordingLoginView.h"

namespace zelqa {
namespace {

using test::NetNs;

// "here" holds zqr0 (10.66.0.1/24, fd00:66::1/64) wired to "there"; the default route goes via
// 10.66.0.2 when a test adds it.
class ReachabilityNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = NetNs::unavailableReason()) GTEST_SKIP() << *why;
        here = std::make_unique<NetNs>("reachA");
        there = std::make_unique<NetNs>("reachB");
        NetNs::vethPair(*here, "zqr0", *there, "zqs0");
        here->ip({"link", "set", "zqr0", "addrgenmode", "none"});
        here->ip({"addr", "add", "10.66.0.1/24", "dev", "zqr0"});
        here->ip({"addr", "add", "fd00:66::1/64", "dev", "zqr0", "nodad"});
        here->ip({"link", "set", "zqr0", "up"});
        there->ip({"link", "set", "zqs0", "up"});
    }

    void addDefaultRoute() { here->ip({"route", "add", "default", "via", "10.66.0.2", "dev", "zqr0"}); }

    // A monitor watching "here", reporting into `reports`.
    std::unique_ptr<ReachabilityMonitor> startMonitor() {
        auto monitor = here->run([] {
            std::error_code ec;
            auto m = ReachabilityMonitor::create(ec);
            if (!m) ADD_FAILURE() << "monitor: " << ec.message();
            return m;
        });
        if (!monitor) return nullptr;
        std::error_code ec;
        EXPECT_TRUE(monitor->start(
            [this](bool reachable) {
                std::lock_guard lock(mutex);
                reports.push_back(reachable);
            },
            ec))
            << ec.message();
        return monitor;
    }

    std::vector<bool> seen() {
        std::lock_guard lock(mutex);
        return reports;
    }
    bool waitForReports(const std::vector<bool>& expected) {
        return NetNs::waitUntil([&] { return seen() == expected; });
    }

    std::unique_ptr<NetNs> here, there;
    std::mutex mutex;
    std::vector<bool> reports;
};

TEST_F(ReachabilityNetns, ReportsAtStartThenEveryChangeOfTheDefaultRoute) {
    addDefaultRoute();
    auto monitor = startMonitor();
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(waitForReports({true})) << "no first report";
    EXPECT_EQ(monitor->reachable(), true);

    here->ip({"route", "del", "default"});
    ASSERT_TRUE(waitForReports({true, false}));
    addDefaultRoute();
    ASSERT_TRUE(waitForReports({true, false, true}));

    // An IPv6 default route alone is enough.
    here->ip({"-6", "route", "add", "default", "via", "fd00:66::2", "dev", "zqr0"});
    here->ip({"route", "del", "default"});
    EXPECT_EQ(monitor->queryNow(), true);
    here->ip({"-6", "route", "del", "default"});
    ASSERT_TRUE(waitForReports({true, false, true, false}));
    addDefaultRoute();
    ASSERT_TRUE(waitForReports({true, false, true, false, true}));

    // A link taken down drops its routes without a route message of their own.
    here->ip({"link", "set", "zqr0", "down"});
    ASSERT_TRUE(waitForReports({true, false, true, false, true, false}));
    here->ip({"link", "set", "zqr0", "up"});
    here->ip({"addr", "replace", "10.66.0.1/24", "dev", "zqr0"});
    // Defaults of other tables, routes that are not defaults and unusable defaults do not count.
    here->ip({"route", "add", "default", "via", "10.66.0.2", "dev", "zqr0", "table", "100"});
    here->ip({"route", "add", "10.99.0.0/16", "via", "10.66.0.2", "dev", "zqr0"});
    here->ip({"route", "add", "unreachable", "default", "metric", "500"});
    EXPECT_EQ(monitor->queryNow(), false);

    monitor->stop();
    addDefaultRoute();
    EXPECT_EQ(monitor->queryNow(), true);
    EXPECT_EQ(seen().size(), 6u);  // nothing reported after stop
}

TEST_F(ReachabilityNetns, WithoutADefaultRouteTheFirstReportIsUnreachable) {
    auto monitor = startMonitor();
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(waitForReports({false}));
    addDefaultRoute();
    ASSERT_TRUE(waitForReports({false, true}));
}

// The sign-in page watches the namespace's network through the monitor.
TEST_F(ReachabilityNetns, SignInPageNetstatusFollowsTheDefaultRoute) {
    addDefaultRoute();
    test::LoginPageRig rig;
    LoginPageEnvironment env = rig.environment();
    env.makeMonitor = [this](std::error_code& ec) {
        return here->run([&ec] { return ReachabilityMonitor::create(ec); });
    };
    rig.load(std::move(env));
    auto& page = rig.page;
    auto& view = rig.view;
    auto netstatus = [&] {
        std::optional<bool> s;
        test::onMainQueue([&] { s = page->netstatus(); });
        return s;
    };
    ASSERT_TRUE(NetNs::waitUntil([&] { return netstatus() == true; })) << "no first state";

    here->ip({"route", "del", "default"});
    ASSERT_TRUE(NetNs::waitUntil([&] { return netstatus() == false; }));
    // The loss stays on the page until the network is back.
    const auto failures = view.state().failures;
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].reason, "网络不可用");
    const int cleared = view.state().failuresCleared;

    addDefaultRoute();
    ASSERT_TRUE(NetNs::waitUntil([&] { return netstatus() == true; }));
    EXPECT_EQ(view.state().failuresCleared, cleared + 1);
}

}  // namespace
}  // namespace zelqa
