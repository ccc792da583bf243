// Stops racing each other and the helper's own end: the tunnel is reported closed exactly once per
// launch, whoever gets there first, and nothing is left running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "dataplane/UTunnelProviderManager.h"
#include "tests/support/NetNs.h"
#include "tests/support/TempDir.h"

using namespace zelqa;

namespace {

struct CountingHooks : TunnelSessionHooks {
    mutable std::mutex mutex;
    bool connected = false;
    int closedReports = 0;
    bool tunConnect() const override {
        std::lock_guard l(mutex);
        return connected;
    }
    void setTunConnect(bool c) override {
        std::lock_guard l(mutex);
        connected = c;
    }
    void notifyTunnelState() override {}
    // The reason text is dropped; a second report for the same launch would show up as a count of
    // 2.
    void markGwCenterFailed(const std::string&) override {
        std::lock_guard l(mutex);
        ++closedReports;
    }
    void showFailureToast(const std::string&) override {}
};

}  // namespace

TEST(UTunLauncherConcurrency, RacingStopsReportTheCloseOnce) {
    // In a namespace of its own when possible: the link's ports are fixed.
    std::optional<test::NetNs> ns;
    if (!test::NetNs::unavailableReason()) ns.emplace("urc");
    auto body = [] {
        test::TempDir dir("utun-race");
        const auto helper = dir / "UTun";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is launched. It exits with 5 by itself after 150 ms.
        std::ofstream(helper) << "#!/bin/sh\nsleep 0.15\nexit 5\n";
        std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
        UTunnelProviderOptions options;
        options.helperPath = helper;
        options.startCheck = std::chrono::milliseconds(100);
        options.stopGrace = std::chrono::milliseconds(500);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            CountingHooks hooks;
            {
                // This scope destroys the manager before the count is read, so a report made
                // during its destruction counts too.
                UTunnelProviderManager manager(hooks, options);
                manager.start(NetworkSetting{});
                std::vector<std::thread> stoppers;
                for (int i = 0; i < 4; ++i)
                    stoppers.emplace_back([&, i] {
                        // Round 0 waits 0, 20, 40 and 60 ms, round 3 waits 60 to 120 ms, moving
                        // the stops across the helper's own exit.
                        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round + i)));
                        manager.stop();
                    });
                for (auto& t : stoppers) t.join();
                manager.stop();
                EXPECT_EQ(manager.helperPid(), 0);
            }
            std::lock_guard l(hooks.mutex);
            EXPECT_EQ(hooks.closedReports, 1);
            // Reads the field directly: tunConnect() would lock the mutex already held here.
            EXPECT_FALSE(hooks.connected);
        }
    };
    ns ? ns->run(body) : body();
}
