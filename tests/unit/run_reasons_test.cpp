// The headless runner's plain reasons: every exit code of the tunnel helper has its own, and the
// system's texts keep their words with the reason beside them.
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "UTun/NetworkPlan.h"
#include "run/RunReasons.h"

using namespace zelqa;
using namespace zelqa::run;

// Checks the wording that turns the tunnel helper's end into a sentence and joins a received text
// to a reason. Exit codes are matched by a fragment of their sentence, while signal reasons and
// joined lines are compared in full, so changing those words means changing the expectations here.
// The tests share no state and can run in any order.
TEST(RunReasons, EveryHelperExitCodeHasItsOwnReason) {
    using namespace zelqa::utun;
    // The last row uses a plain number in place of a named constant and expects that number to
    // appear in the sentence.
    const struct {
        int code;
        const char* mentions;
    } cases[] = {
        {kExitNoSetting, "without its network setting"},
        {kExitNotText, "not text"},
        {kExitUnreadable, "could not read"},
        {kExitNoDefaultRoute, "no default route"},
        {kExitNoInterface, "tunnel interface could not be opened"},
        {kExitAddress, "IPv4 address"},
        {kExitHostRoute, "route to a gateway"},
        {kExitRoute, "IPv4 route"},
        {kExitAddress6, "IPv6 address"},
        {kExitRoute6, "IPv6 route"},
        {kExitLinks, "loopback links"},
        {kExitSetuid, "set-user-ID"},
        {77, "status 77"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        const std::string reason = helperExitReason(c.code);
        EXPECT_NE(reason.find(c.mentions), std::string::npos) << c.code << ": " << reason;
        // The insert reports false for a sentence already in the set, so two codes with one
        // wording fail here even if both contain their fragments.
        EXPECT_TRUE(seen.insert(reason).second) << "two codes share: " << reason;
    }
}

TEST(RunReasons, AHelperEndedBySignalIsNamed) {
    // The expected text holds the number too, so these lines rely on SIGKILL being 9 and SIGSEGV
    // being 11. A number without a name, 200, still has to appear.
    EXPECT_EQ(helperSignalReason(SIGKILL), "the tunnel helper was killed by SIGKILL (signal 9)");
    EXPECT_EQ(helperSignalReason(SIGSEGV), "the tunnel helper was killed by SIGSEGV (signal 11)");
    EXPECT_EQ(helperSignalReason(200), "the tunnel helper was killed by an unknown signal (signal 200)");
}

TEST(RunReasons, TheSystemsTextStaysWithItsReasonBeside) {
    // An empty fallback still gives a reason for the first two texts, whose wording explained
    // recognizes. The locked-account text gets the fallback in parentheses, or nothing when that
    // is empty; an empty text leaves the fallback bare.
    const struct {
        std::string text, fallback, line;
    } cases[] = {
        {"用户名或密码错误", "", "用户名或密码错误 (the controller refused the user name or the password)"},
        {"连接服务器失败: handshake", "",
         "连接服务器失败: handshake (the TLS link to the controller failed: check the resources' CA and "
         "client certificate and the deployment's server name)"},
        {"账号已锁定", "the controller refused the sign-in",
         "账号已锁定 (the controller refused the sign-in)"},
        {"账号已锁定", "", "账号已锁定"},
        {"", "the gateway refused the knock", "the gateway refused the knock"},
        {"", "", "no reason given"},
    };
    for (const auto& c : cases) EXPECT_EQ(explained(c.text, c.fallback), c.line) << c.text;
}
