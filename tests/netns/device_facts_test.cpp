#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/CommandRunner.h"
#include "core/MacInfoTool.h"
#include "core/PortCheck.h"
#include "platform/NetworkConfig.h"
#include "tests/support/NetNs.h"

namespace zelqa {
namespace {

using nlohmann::json;
using test::NetNs;

// "here" holds zqa0 (02:11:22:33:44:55, 10.77.1.1/24, fd00:77::1/64) with the default route via
// 10.77.1.2, plus zqd0, a second veth that is up without a default route; "there" holds the peers.
class DeviceFactsNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = NetNs::unavailableReason()) GTEST_SKIP() << *why;
        here = std::make_unique<NetNs>("factsA");
        there = std::make_unique<NetNs>("factsB");
        NetNs::vethPair(*here, "zqd0", *there, "zqe0");
        here->ip({"link", "set", "zqd0", "address", "02:aa:bb:cc:dd:ee"});
        here->ip({"addr", "add", "10.88.0.1/24", "dev", "zqd0"});
        NetNs::vethPair(*here, "zqa0", *there, "zqb0");
        here->ip({"link", "set", "zqa0", "address", "02:11:22:33:44:55"});
        for (const char* dev : {"zqa0", "zqd0"}) here->ip({"link", "set", dev, "addrgenmode", "none"});
        here->ip({"addr", "add", "10.77.1.1/24", "dev", "zqa0"});
        here->ip({"addr", "add", "fd00:77::1/64", "dev", "zqa0", "nodad"});
        for (const char* dev : {"zqa0", "zqd0"}) here->ip({"link", "set", dev, "up"});
        for (const char* dev : {"zqb0", "zqe0"}) there->ip({"link", "set", dev, "up"});
        ASSERT_TRUE(NetNs::waitUntil([&] {
            return here->run([] {
                for (const auto& f : listInterfaces())
                    if (f.name == "zqa0") return f.upAndRunning;
                return false;
            });
        })) << "zqa0 never came up";
        here->ip({"route", "add", "default", "via", "10.77.1.2", "dev", "zqa0"});
    }

    std::unique_ptr<NetNs> here, there;
};

TEST_F(DeviceFactsNetns, FactsComeFromTheDefaultRouteInterface) {
    struct Facts {
        std::optional<std::string> route;
        std::string mac;
        LocalAddresses addresses;
    };
    auto facts = here->run([] {
        return Facts{defaultRouteInterface(), MacInfoTool::macAddress(), MacInfoTool::localAddresses()};
    });
    EXPECT_EQ(facts.route, "zqa0");
    EXPECT_EQ(facts.mac, "02:11:22:33:44:55");
    EXPECT_EQ(facts.addresses.ipv4, std::vector<std::string>{"10.77.1.1"});
    EXPECT_EQ(facts.addresses.ipv6, std::vector<std::string>{"fd00:77::1"});
}

TEST_F(DeviceFactsNetns, WithoutADefaultRouteEveryActiveInterfaceCounts) {
    here->ip({"route", "del", "default"});
    auto addresses = here->run([] { return MacInfoTool::localAddresses(); });
    std::sort(addresses.ipv4.begin(), addresses.ipv4.end());
    EXPECT_EQ(addresses.ipv4, (std::vector<std::string>{"10.77.1.1", "10.88.0.1"}));  // never 127.0.0.1
    EXPECT_EQ(addresses.ipv6, std::vector<std::string>{"fd00:77::1"});
    here->ip({"link", "set", "zqa0", "down"});
    here->ip({"link", "set", "zqd0", "down"});
    auto none = here->run([] { return std::pair(MacInfoTool::localAddresses(), MacInfoTool::macAddress()); });
    EXPECT_TRUE(none.first.ipv4.empty());
    EXPECT_EQ(none.second, "00:00:00:00:00:00");
}

TEST_F(DeviceFactsNetns, LinkLocalAddressesLoseTheirZone) {
    here->ip({"addr", "add", "fe80::1234/64", "dev", "zqa0", "nodad"});
    auto v6 = here->run([] { return MacInfoTool::localAddresses().ipv6; });
    EXPECT_NE(std::find(v6.begin(), v6.end(), "fe80::1234"), v6.end());
    for (const auto& a : v6) EXPECT_EQ(a.find('%'), std::string::npos) << a;
}

TEST_F(DeviceFactsNetns, CommandRunnerFindsTheServiceAndItsListing) {
    struct Seen {
        std::string first;
        bool active, inactive, contains, notContains;
        std::string info, badInfo;
    };
    auto seen = here->run([] {
        CommandRunner runner;
        runner.firstNetworkService();
        return Seen{runner.firstService(),
                    runner.isServiceActive("zqa0"),
                    runner.isServiceActive("zqnone0"),
                    runner.ifconfigContains("10.77.1.1"),
                    runner.ifconfigContains("10.99.9.9"),
                    runner.networkServiceInfo("zqa0"),
                    runner.networkServiceInfo("-h")};
    });
    EXPECT_EQ(seen.first, "zqa0");
    EXPECT_TRUE(seen.active);
    EXPECT_FALSE(seen.inactive);
    EXPECT_TRUE(seen.contains);
    EXPECT_FALSE(seen.notContains);
    EXPECT_NE(seen.info.find("10.77.1.1"), std::string::npos) << seen.info;
    EXPECT_TRUE(seen.badInfo.empty());
}

TEST_F(DeviceFactsNetns, PortCheckSeesTheNamespaceListenerAndRunsNoInjectedText) {
    const auto marker =
        std::filesystem::temp_directory_path() / ("zq-inject-ns-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    // A process of its own, so that /proc/net is the namespace's own.
    const auto run = here->runTestInside("DeviceFactsInside.DISABLED_PortCheckSeesTheListener",
                                         {"ZELQA_TEST_MARKER=" + marker.string()});
    EXPECT_FALSE(run.timedOut) << "the port check in the namespace did not end";
    EXPECT_EQ(run.status, 0) << run.error << run.out;
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The port check of the test above, in the namespace it is started in; text meant for a shell names
// the file in ZELQA_TEST_MARKER.
TEST(DeviceFactsInside, DISABLED_PortCheckSeesTheListener) {
    const char* marker = std::getenv("ZELQA_TEST_MARKER");
    ASSERT_TRUE(marker);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    const std::vector<json> ports{json("8080"), json("18080"),
                                  json("1'; touch " + std::string(marker) + "; '"),
                                  json("8080; touch " + std::string(marker))};
    EXPECT_EQ(MacInfoTool::queryLocalPort(ports), std::vector<std::string>{"8080"});
    EXPECT_TRUE(isTcpPortListening(8080));
    EXPECT_FALSE(isTcpPortListening(18080));
    ::close(fd);
    EXPECT_FALSE(isTcpPortListening(8080));
}

}  // namespace
}  // namespace zelqa
