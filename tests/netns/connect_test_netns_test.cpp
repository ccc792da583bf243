// The controller session's TCP connection test between two throwaway namespaces: the call returns
// before the connect has an outcome, and each outcome (a listener across the veth pair, a
// refusing peer, an address that never answers) is posted once, then the overlay's end.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "controller/TunnelServerNIOSession.h"
#include "core/Socket.h"
#include "core/SystemInfoTransfer.h"
#include "platform/MainQueue.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/NetNs.h"

namespace zelqa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::NetNs;

// "here" (10.77.4.1) holds the session; "there" (10.77.4.2) a listener; 10.77.4.9 is a neighbour
// with a MAC nobody owns, so SYNs to it vanish.
class ConnectTestNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = NetNs::unavailableReason()) GTEST_SKIP() << *why;
        here = std::make_unique<NetNs>("ctsA");
        there = std::make_unique<NetNs>("ctsB");
        NetNs::vethPair(*here, "zqe0", *there, "zqf0");
        here->ip({"addr", "add", "10.77.4.1/24", "dev", "zqe0"});
        there->ip({"addr", "add", "10.77.4.2/24", "dev", "zqf0"});
        here->ip({"link", "set", "zqe0", "up"});
        there->ip({"link", "set", "zqf0", "up"});
        here->ip(
            {"neigh", "add", "10.77.4.9", "lladdr", "02:00:00:00:00:09", "dev", "zqe0", "nud", "permanent"});
        // The session's threads start inside "here", so its sockets are made there.
        session = here->run([this] { return TunnelServerNIOSession::create(info); });
    }
    void TearDown() override {
        if (session) test::releaseSession(session);
    }

    SystemInfoTransfer info;
    std::unique_ptr<NetNs> here, there;
    std::shared_ptr<TunnelServerNIOSession> session;
    test::ScopedTiming timing{[](Timing& t) { t.testConnectTimeout = 1500ms; }};
};

TEST_F(ConnectTestNetns, EachOutcomeIsPostedAfterTheCallReturned) {
    std::optional<TCPServer> listener;
    there->run([&] {
        listener.emplace("10.77.4.2", 0);
        listener->listen();
    });
    struct Case {
        const char* name;
        const char* address;
        std::int32_t port;
        const char* msg;
        const char* details;  // the system's words the window shows under a failure
    };
    const Case cases[] = {
        {"listener across the pair", "10.77.4.2", listener->port(), "连接成功", nullptr},
        {"refused by the peer", "10.77.4.2", 1, "连接失败，SDP采用单包授权技术，先认证，后连接！",
         "Connection refused"},
        {"never answered", "10.77.4.9", 55860, "连接失败，SDP采用单包授权技术，先认证，后连接！",
         "timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::NotificationRecorder notes({note::testCon, note::dismissHud});
        session->testConnect(c.address, std::to_string(c.port), "55840", 0, std::nullopt, std::nullopt);
        if (std::string(c.address) == "10.77.4.9") {
            EXPECT_EQ(notes.count(note::testCon), 0u) << "the caller waited for the connect";
        }
        const auto result = notes.waitFor(note::testCon, 10s);
        ASSERT_TRUE(result);
        json expected{{"msg", c.msg}};
        if (c.details) expected["details"] = c.details;
        EXPECT_EQ(result->object, expected);
        ASSERT_TRUE(test::eventually([&] {
            test::drainMainQueue();
            return notes.count(note::dismissHud) == 1;
        }));
        test::waitIdle(*session);
        EXPECT_EQ(notes.count(note::testCon), 1u);
        EXPECT_EQ(session->signInState().curBehaviorType(), BehaviorType::BehaviorConnect);
    }
}

}  // namespace
}  // namespace zelqa
