// The password change against the testbed controller through the controller session: an account
// on its initial password is told so at every sign-in until it has changed the password; a wrong
// current password is refused with the controller's text; a change holds for the next sign-in,
// which the old password no longer passes. The sign-in answer carries the profile the personal
// panel shows.
#include <gtest/gtest.h>

#include <fstream>

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/SystemInfoTransfer.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

json passwordScenario() {
    const char* source = std::getenv("ZELQA_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/testbed/scenarios/signin-v2.json");
    json s = json::parse(in);
    s["users"] = json::array({{{"username", "alice"},
                               {"password", "pw"},
                               {"userid", "u1"},
                               {"initialPassword", true},
                               {"profile",
                                {{"nickname", "Alice"},
                                 {"org", "Testbed"},
                                 {"dept", "研发部"},
                                 {"phonenumber", "13812345678"},
                                 {"email", "alice@example.invalid"},
                                 {"expiretime", "2027-01-01"},
                                 {"pwdexpire", "2026-06-30"}}}}});
    s["signin"]["nextcmd"] = json::array({"onlineV2"});
    s.erase("pushes");
    return s;
}

class AccountPassword : public ::testing::Test {
protected:
    AccountPassword() { isolateUserDefaults(); }
    ~AccountPassword() override { stopControllerTestbed(t.bed, t.session); }

    void start() {
        info.netMode = NetMode::Socks5;
        t = startControllerTestbed(info, passwordScenario(), ownLoopback(91));
        t.session->signInState().setVerifyNew(true);
    }
    std::string encrypted(const std::string& plain) {
        return *crypt3DES(t.bed->deployment().des, true, plain);
    }
    // Signs in with `password`; true once the link is up and signed in, false on the controller's
    // refusal (its text in `hint`).
    bool signIn(const std::string& password) {
        t.session->signInState().setPassword(encrypted(password));
        t.session->signInState().setCurBehaviorType(BehaviorType::BehaviorConnect);
        t.session->accountState().setPwdstate(std::nullopt);
        hint.clear();
        NotificationRecorder posts({note::ctlConnected, note::systemHint});
        t.session->knockController();
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            if (posts.count(note::ctlConnected) && t.session->linkReady()) return true;
            if (auto refused = posts.waitFor(note::systemHint, 0ms)) {
                hint = refused->object.value("msg", "");
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void signOff() {
        t.session->closeCtlSession();
        waitIdle(*t.session);
    }

    ScopedEnv resources{"ZELQA_RESOURCES", sharedControllerPki().c_str()};
    TempDir home{"zelqa-account-home"};
    ScopedEnv library{"XDG_DATA_HOME", home.path().c_str()};
    ScopedTiming timing{[](Timing& intervals) {
        intervals.knockTick = 200ms;
        intervals.connectTimeout = 3000ms;
    }};
    SystemInfoTransfer info;
    ControllerTestbed t;
    std::string hint;
};

TEST_F(AccountPassword, AnInitialPasswordStaysUntilChangedAndTheChangeHoldsForTheNextSignIn) {
    start();
    ASSERT_TRUE(signIn("pw"));
    EXPECT_EQ(t.session->accountState().pwdstate(), "1");
    const auto user = info.obtainContent.get();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->phonenumber, "13812345678");
    EXPECT_EQ(user->dept, "研发部");
    EXPECT_EQ(user->expiretime, "2027-01-01");
    EXPECT_EQ(user->pwdexpire, "2026-06-30");
    EXPECT_EQ(user->org, "Testbed");

    NotificationRecorder answers({note::modifypwd, note::modifyInitialpwd});
    // A wrong current password: refused with the controller's text, nothing changes.
    t.session->modifyPwdRequest(encrypted("wrong"), encrypted("newpass1"));
    auto refused = answers.waitFor(note::modifypwd);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->object["msg"], "原密码错误");
    EXPECT_NE(refused->object["result"], 100);

    // Not changed yet: the next sign-in is still on the initial password.
    signOff();
    ASSERT_TRUE(signIn("pw"));
    EXPECT_EQ(t.session->accountState().pwdstate(), "1");

    // The overlay's change: answered under its own name.
    t.session->accountState().setMoifyInitialPwd(true);
    t.session->modifyPwdRequest(encrypted("pw"), encrypted("newpass1"));
    auto changed = answers.waitFor(note::modifyInitialpwd);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->object["result"], 100);
    EXPECT_FALSE(t.session->accountState().moifyInitialPwd());

    signOff();
    EXPECT_FALSE(signIn("pw")) << "the old password no longer signs in";
    EXPECT_EQ(hint, "用户名或密码错误");
    signOff();
    ASSERT_TRUE(signIn("newpass1"));
    EXPECT_EQ(t.session->accountState().pwdstate(), "0");
}

}  // namespace
