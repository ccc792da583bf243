// The sign-in page's password sign-in and its handling of the controller session's answers,
// against a recording view: the checks before a knock and their order, what the knock carries,
// the progress steps, the profile stored after a success, and the hints, access-policy verdicts,
// process questions and second-factor openings that reach the page.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "core/SystemStats.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/LoginPageLogic.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/RecordingLoginView.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDeployment.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

using nlohmann::json;
using test::onMainQueue;
using namespace std::chrono_literals;

// Host and port come from the caller: the knock test passes those of its own peer, while tests
// that want no answer pass port 9. The password is stored text and goes in as given, be it
// crypt3DES output or a marker such as "old-cipher" that is merely compared.
GatewayConfigModel signinProfile(const std::string& host, const std::string& port, const std::string& account,
                                 bool remember = false, const std::string& password = {}) {
    GatewayConfigModel p;
    p.gwTitle = "总部";
    p.gwHost = host;
    p.gwPort = port;
    p.gwAccount = account;
    p.isRememberPwd = remember;
    p.gwPassword = password;
    p.spareHost = "127.0.0.3";  // a second knock goes nowhere
    return p;
}

// Drives the page from both sides: what the user does goes through the view and the page's
// methods, and what the controller session reports goes through post() or a direct call of a
// handler. Tests also write to the session's state before a report and read what the page left
// there afterwards.
class LoginPageSigninTest : public ::testing::Test {
protected:
    void SetUp() override {
        Deployment::setCurrent(test::TestDeployment::generate().deployment);
        Timing t = Timing::current();
        t.signinFeatureCheck = t.signinCaptchaCheck = t.signinMultiauthCheck = std::chrono::hours(1);
        // One millisecond keeps the delayed swap and hint short enough to poll for. Tests that
        // expect no swap sleep for 20ms, many times this delay; raising it near that value would
        // let those checks pass without proving anything.
        t.signinSwapDelay = t.signinHintDelay = 1ms;
        t.knockTick = 50ms;
        Timing::setCurrent(t);
        defaults.set("isFirstLoad", "isFirstLoad");  // no privacy notice among the alerts
        defaults.set("isReusePort", 1);              // the ports stay as stored
    }
    // The page goes first, so that it no longer handles a report that a knock still under way may
    // post while the session is being released.
    void TearDown() override {
        rig.destroyPage();
        NotificationCenter::defaultCenter().removeObserver(this);
        // Knocks still under way hold the session (and through it this test's shared state).
        test::releaseSession(rig.session, 10s);
    }

    // Stores `p` as the only profile (index 1) and loads the page with it.
    void loadWith(const std::optional<GatewayConfigModel>& p) {
        // Without a profile the defaults are left as they are, so a test that stored one earlier
        // must remove gatewayList and currentModel itself.
        if (p) {
            defaults.set("gatewayList",
                         json::array({encodeGatewayConfigModel({}), encodeGatewayConfigModel(*p)}));
            defaults.set("currentIndex", 1);
            defaults.set("currentModel", encodeGatewayConfigModel(*p));
        }
        LoginPageEnvironment e = rig.environment();
        // The set is copied when the facts are asked for, not now, so a test can fill running
        // after the page is loaded.
        e.localFacts = localFactsOf(rig.session, [this] { return running; });
        rig.load(std::move(e));
        test::drainMain();
        // Reset last, so that counts such as failuresCleared and mainContent start from the
        // finished load and not from what the load itself showed.
        rig.view.reset();
    }
    // What a handler does at once can be checked right after this returns. A step that waits
    // first, such as the swap or a hint, can still be outstanding, and tests poll for it with
    // eventually().
    void post(NoteName name, const json& object = nullptr) {
        NotificationCenter::defaultCenter().post(name, object);
        // Handlers hop to the main queue: let them run.
        onMainQueue([] {});
        test::drainMain();
    }

    test::LoginPageRig rig;
    UserDefaults& defaults = rig.defaults;
    SystemInfoTransfer& sysInfo = rig.sysInfo;
    std::shared_ptr<TunnelServerNIOSession>& session = rig.session;
    test::RecordingLoginView& view = rig.view;
    std::set<std::string> running;
};

// Row two lacks both account and password and gets the account's alert alone, so the account is
// checked before the password and the first gap ends the press. A missing profile opens a popover
// and shows no alert.
TEST_F(LoginPageSigninTest, EachMissingPieceStopsTheSignInWithItsOwnAnswer) {
    struct Case {
        const char* name;
        bool withProfile;
        std::string account, password;
        std::optional<bool> network;
        std::vector<std::string> alerts;
        int popovers;
        LoginField focused;
    };
    const std::vector<Case> cases = {
        {"no profile", false, "alice", "pw", true, {}, 1, LoginField::none},
        {"no account and no password", true, "", "", true, {"请输入账号"}, 0, LoginField::account},
        {"no password", true, "alice", "", true, {"请输入密码"}, 0, LoginField::password},
        {"network down", true, "alice", "pw", false, {"请检查网络状况"}, 0, LoginField::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // loadWith() writes nothing for the row without a profile, so what another row stored is
        // removed first. This keeps the rows independent of their order.
        rig.destroyPage();
        defaults.remove("gatewayList");
        defaults.remove("currentModel");
        loadWith(c.withProfile ? std::optional(signinProfile("127.0.0.1", "9", "alice")) : std::nullopt);
        session->signInState().setKnockaddr("untouched");
        // Losing the network shows a failure of its own, so the report comes before the view is
        // reset and the press is judged by its own answer.
        if (c.network) onMainQueue([&] { rig.page->reachabilityChanged(*c.network); });
        view.reset();
        view.typeAccount(c.account);
        view.typePassword(c.password);
        onMainQueue([&] { rig.page->loginAction(); });
        const auto shown = view.state();
        EXPECT_EQ(shown.alerts, c.alerts);
        EXPECT_EQ(shown.popovers, c.popovers);
        EXPECT_EQ(shown.focused, c.focused);
        EXPECT_FALSE(shown.progress);
        EXPECT_EQ(session->signInState().knockaddr(), "untouched") << "nothing reaches the session";
    }
}

TEST_F(LoginPageSigninTest, ASignInFillsTheSessionKnocksAndIgnoresASecondPress) {
    // A UDP peer on the loopback address, made before the page is loaded because its port goes
    // into the profile.
    test::UdpPeer controller("127.0.0.1");
    loadWith(signinProfile("127.0.0.1", std::to_string(controller.port()), "alice"));
    // Leftovers of an earlier sign-in of another kind, each different from what a password sign-in
    // must leave: the refresh key gone, code and type empty, verifyNew true. Without them the
    // checks below could pass on values nobody had touched.
    session->accountState().setRefreshkey(std::string("stale"));
    session->signInState().setCode("wechat-code");
    session->signInState().setType("wechat");
    session->signInState().setVerifyNew(false);
    view.typeAccount("alice");
    view.typePassword("Passw0rd!");
    view.typeCode("x7k2");
    onMainQueue([&] { rig.page->loginAction(); });

    auto shown = view.state();
    EXPECT_TRUE(shown.alerts.empty());
    EXPECT_EQ(shown.progressTexts, (std::vector<std::string>{"正在登录..."}));
    EXPECT_EQ(shown.focused, LoginField::none);
    // The session is filled by the time loginAction() has run, so its state can be read at once.
    // The knock's arrival at the peer comes later and is waited for.
    EXPECT_EQ(session->signInState().knockaddr(), "127.0.0.1");
    EXPECT_EQ(session->signInState().knockport(), std::to_string(controller.port()));
    EXPECT_EQ(session->signInState().username(), "alice");
    EXPECT_EQ(crypt3DES(false, session->signInState().password()), "Passw0rd!")
        << "the password goes enciphered";
    EXPECT_EQ(session->signInState().captchaUser(), "x7k2");
    EXPECT_TRUE(session->signInState().verifyNew());
    EXPECT_EQ(session->signInState().code(), "");
    EXPECT_EQ(session->signInState().type(), "");
    EXPECT_EQ(session->signInState().secondhost(), "127.0.0.3");
    ASSERT_TRUE(controller.receive(5s)) << "the controller is knocked";
    // Checked as well as the session's state, because a field set on the session but left out of
    // the request would otherwise go unnoticed.
    const SignInRequest sent = session->lastSignIn();
    EXPECT_EQ(sent.host, "127.0.0.1");
    EXPECT_EQ(sent.port, std::to_string(controller.port()));
    EXPECT_EQ(sent.spareHost, "127.0.0.3");
    EXPECT_EQ(sent.user, "alice");
    EXPECT_EQ(crypt3DES(false, sent.sealedPassword), "Passw0rd!")
        << "the request carries the sealed password";
    EXPECT_EQ(sent.captcha, "x7k2");
    EXPECT_FALSE(sent.mode) << "the page keeps the mode chosen already";
    // The refresh key may be cleared after the press has returned, so this one is polled.
    EXPECT_TRUE(test::eventually([&] { return !session->accountState().refreshkey(); }));

    // While the overlay is up a second press does nothing at all.
    view.typePassword("other");
    // The field now holds a different password. If this press got as far as filling the session,
    // the deciphered value below would be "other".
    onMainQueue([&] { rig.page->loginAction(); });
    EXPECT_EQ(view.state().progressTexts.size(), 1u);
    EXPECT_EQ(crypt3DES(false, session->signInState().password()), "Passw0rd!")
        << "the session is not refilled";

    // Once signed in, a press only takes the focus from the fields.
    onMainQueue([&] { view.dismissProgress(); });
    session->setLinkReady(true);
    onMainQueue([&] { rig.page->loginAction(); });
    EXPECT_EQ(view.state().progressTexts.size(), 1u);
    EXPECT_EQ(crypt3DES(false, session->signInState().password()), "Passw0rd!");
    session->setLinkReady(false);
}

// The page must go by the step in the report and not by the one the session holds now. AuthSPA
// posted while the session is already at AuthSuccess ticks steps 1 and 2; going by the session
// would tick all four. The last row shows that a report after a clear ticks the earlier steps
// again.
TEST_F(LoginPageSigninTest, TheStepsFollowTheStepPostedWithEachReport) {
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    using P = CertificationProess;
    struct Step {
        P posted;
        std::array<bool, 4> shown;
    };
    // A step ticks the ones before it as well; none clears them all.
    const std::vector<Step> steps = {{P::AuthSPA, {true, true, false, false}},
                                     {P::AuthIdentity, {true, true, true, false}},
                                     {P::AuthSuccess, {true, true, true, true}},
                                     {P::none, {false, false, false, false}},
                                     {P::AuthIdentity, {true, true, true, false}}};
    for (const auto& s : steps) {
        SCOPED_TRACE(static_cast<int>(s.posted));
        // A fast sign-in has moved the session on before the page handles the report.
        session->signInState().setAuthProcess(s.posted == P::AuthSuccess ? P::none : P::AuthSuccess);
        post(note::authProcess, json{{"step", static_cast<int>(s.posted)}});
        const auto shown = view.state();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(shown.steps[i], s.shown[i]) << "step " << i + 1;
    }
}

// The mark follows from how far the attempt got: none gives step 1, AuthSPA step 3, AuthIdentity
// step 4, and AuthSuccess leaves no mark, written as 0. A refusal with no step reached gives 3
// instead of 1. The steps before the mark are ticked, so a failure after AuthSPA shows 1 and 2
// done and 3 failed.
TEST_F(LoginPageSigninTest, AFailureMarksTheStepTheAttemptStoppedAtUntilTheNextAttempt) {
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    using P = CertificationProess;
    struct Case {
        P reached;
        NoteName how;  // errorRes or systemHint
        bool refused;  // the controller refused the knock (its hint says so)
        bool cleared;  // the steps shown were set back to none after the attempt got there
        int failed;
    };
    const Case cases[] = {{P::none, note::errorRes, false, false, 1},
                          {P::AuthSPA, note::errorRes, false, false, 3},
                          {P::AuthIdentity, note::systemHint, false, false, 4},
                          {P::AuthSPA, note::systemHint, false, false, 3},
                          {P::AuthSuccess, note::errorRes, false, false, 0},
                          // A knock that got no answer, and one refused for what it carried: the
                          // refusal arrives before any step is reached, the knock having been heard.
                          {P::none, note::systemHint, false, false, 1},
                          {P::none, note::systemHint, true, false, 3},
                          {P::AuthSPA, note::systemHint, true, false, 3},
                          // The trusted-device prompt closed (or a second factor was cancelled)
                          // after the link was up: a code refused then, or the link failing, is
                          // still past the knock.
                          {P::AuthSPA, note::systemHint, false, true, 3},
                          {P::AuthSPA, note::errorRes, false, true, 3},
                          {P::AuthSPA, note::systemHint, true, true, 3},
                          {P::AuthIdentity, note::systemHint, false, true, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.how.text()) + " after " + std::to_string(static_cast<int>(c.reached)) +
                     (c.refused ? ", refused" : "") + (c.cleared ? ", steps cleared" : ""));
        // Takes away the previous row's mark. It has to come before the row's own step is set,
        // since starting an attempt puts the session's step back to none.
        rig.withPage([](LoginPageLogic& page) { page.loginAction(); });
        test::drainMain();
        ASSERT_EQ(view.state().failedStep, 0) << "the next attempt takes the mark away";
        // errorRes ends in an alert and systemHint in a lasting failure, so the sum of both grows
        // whichever way the row reports.
        const auto told = [&] {
            const auto shown = view.state();
            return shown.failures.size() + shown.failureAlerts.size();
        };
        const std::size_t before = told();
        session->signInState().setAuthProcess(c.reached);
        // The furthest step of the attempt must outlive this clearing: AuthSPA cleared and then
        // failed still gives 3, not 1.
        if (c.cleared) rig.withPage([](LoginPageLogic& page) { page.environment().flow->clearSteps(); });
        // Texts are prepared for either way of failing: errorRes takes its words from the
        // session's notice, systemHint from the msg it carries.
        session->signInState().setErrnotice("连接服务器失败: Connection refused");
        json hint{{"msg", "用户名或密码错误"}, {"result", 0}};
        if (c.refused) hint["refused"] = true;
        post(c.how, hint);
        ASSERT_TRUE(test::eventually([&] {
            test::drainMain();
            return told() > before;
        }));
        const auto shown = view.state();
        EXPECT_EQ(shown.failedStep, c.failed);
        for (int step = 1; step < c.failed; ++step) EXPECT_TRUE(shown.steps[step - 1]) << "step " << step;
        // Leaves the session as a new attempt should find it. With a ready link the next row's
        // press would do no more than take the focus from the fields.
        session->signInState().setAuthProcess(P::none);
        session->setLinkReady(false);
    }
}

// The steps of an earlier attempt, or of the session signed out before, say nothing of the next
// one: a knock of the next attempt that gets no answer marks the first step.
TEST_F(LoginPageSigninTest, ANewAttemptStartsWithNoStepReached) {
    // The earlier step is put on the session and shown on the page first, so there is something
    // for the new attempt to forget. If it were kept, AuthSPA would move the mark from step 1 to
    // step 3, and AuthSuccess would leave no mark at all.
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    for (const auto earlier : {CertificationProess::AuthSuccess, CertificationProess::AuthSPA}) {
        SCOPED_TRACE(static_cast<int>(earlier));
        session->signInState().setAuthProcess(earlier);
        post(note::authProcess, json{{"step", static_cast<int>(earlier)}});
        ASSERT_TRUE(view.state().steps[0]);
        view.typeAccount("alice");
        view.typePassword("pw");
        // Taken before the press, because failures add up over the rounds. The wait below may last
        // 20 seconds, since both the host and the spare address have to go unanswered.
        const std::size_t before = view.state().failures.size();
        rig.withPage([](LoginPageLogic& page) { page.loginAction(); });
        EXPECT_EQ(session->signInState().authProcess(), CertificationProess::none);
        // Nothing answers on port 9, nor on the spare address.
        ASSERT_TRUE(test::eventually(
            [&] {
                test::drainMain();
                return view.state().failures.size() > before;
            },
            20s));
        const auto shown = view.state();
        EXPECT_EQ(shown.failedStep, 1);
        for (int step = 2; step <= 4; ++step) EXPECT_FALSE(shown.steps[step - 1]) << "step " << step;
        // Ends the attempt and takes the overlay down between rounds; a press made while it is up
        // is ignored.
        rig.withPage([](LoginPageLogic& page) { page.disConnected(); });
    }
}

// The typed account and the stored one differ on purpose. With remembering on, the entry takes
// alice2 and the sealed password; with it off, it keeps alice and its password becomes empty.
// Either way loginUserName is alice2, the name that signed in.
TEST_F(LoginPageSigninTest, ASuccessStoresTheProfileAndSwapsToTheMainContent) {
    struct Case {
        const char* name;
        bool remember;
        std::string storedAccount, storedPassword;
    };
    const std::string sealed = *crypt3DES(true, "Passw0rd!");
    const std::vector<Case> cases = {{"remember on", true, "alice2", sealed},
                                     {"remember off", false, "alice", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.destroyPage();
        // Both rows start from a profile with remembering on and an old password, so the switch
        // that follows is what decides. The row that turns it off must also erase "old-cipher".
        loadWith(signinProfile("127.0.0.1", "9", "alice", true, "old-cipher"));
        onMainQueue([&] { rig.page->rememberPasswordChanged(c.remember); });
        view.typeAccount("alice2");
        // The session is given what a knock would have carried. No knock is made here; the report
        // alone drives the storing and the swap.
        session->signInState().setUsername("alice2");
        session->signInState().setPassword(sealed);
        sysInfo.isLogin = false;
        onMainQueue([&] { view.showProgress("正在登录..."); });
        post(note::isConnected);
        post(note::isConnected);  // a repeated report swaps once
        ASSERT_TRUE(test::eventually([&] {
            test::drainMain();
            return view.state().mainContent == 1;
        }));
        EXPECT_FALSE(view.state().progress);
        EXPECT_TRUE(sysInfo.isLogin);
        EXPECT_EQ(sysInfo.loginUserName.get(), "alice2");
        ASSERT_TRUE(sysInfo.gwModel.get());
        EXPECT_EQ(sysInfo.gwModel.get()->gwHost, "127.0.0.1");
        // Read back through the store and not from the page, so this checks what was written.
        // Entry 0 is the placeholder and entry 1 the profile; a third entry would mean the success
        // had appended.
        const auto list = GatewayProfileStore(defaults).readList().profiles;
        ASSERT_EQ(list.size(), 2u) << "the profile is replaced, not added";
        EXPECT_EQ(list[0].gwHost, "") << "the placeholder stays the placeholder";
        EXPECT_EQ(list[0].gwAccount, "");
        EXPECT_EQ(list[1].gwAccount, c.storedAccount);
        EXPECT_EQ(list[1].gwPassword, c.storedPassword);
        EXPECT_EQ(list[1].isRememberPwd, c.remember);
        EXPECT_EQ(decodeGatewayConfigModel(defaults.object("currentModel")), list[1]);
        // A second swap that must not come cannot be polled for, so the test waits 20 times the
        // swap delay and looks again.
        std::this_thread::sleep_for(20ms);
        test::drainMain();
        EXPECT_EQ(view.state().mainContent, 1);
        post(note::isConnected);  // and so does one that comes after the swap
        std::this_thread::sleep_for(20ms);
        test::drainMain();
        EXPECT_EQ(view.state().mainContent, 1);
    }
}

// The profile signing in is not in the list, so no index can be right for it: 0 is the
// placeholder, 1 is someone else's profile, 7 is past the end and -3 is negative. In each round it
// is appended as the third entry and currentIndex becomes 2, while the first two entries keep
// their contents.
TEST_F(LoginPageSigninTest, AStaleIndexNeverOverwritesAnotherProfileOrThePlaceholder) {
    const GatewayConfigModel other = signinProfile("10.0.0.9", "55840", "bob");
    const GatewayConfigModel mine = signinProfile("127.0.0.1", "9", "alice");
    for (const long long index : {0LL, 1LL, 7LL, -3LL}) {
        SCOPED_TRACE(index);
        rig.destroyPage();
        // Written afresh in each round, because the round before appended an entry and moved
        // currentIndex.
        defaults.set("gatewayList",
                     json::array({encodeGatewayConfigModel({}), encodeGatewayConfigModel(other)}));
        defaults.set("currentIndex", index);
        defaults.set("currentModel", encodeGatewayConfigModel(mine));
        LoginPageEnvironment e = rig.environment();
        rig.load(std::move(e));
        test::drainMain();
        session->signInState().setPassword("sealed");
        // Calls the handler itself, so what it stored can be checked right after the call, with no
        // notification in between.
        onMainQueue([&] { rig.page->isConnected(); });
        const auto list = GatewayProfileStore(defaults).readList().profiles;
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0].gwHost, "");
        EXPECT_EQ(list[0].gwAccount, "");
        EXPECT_EQ(list[1], other);
        EXPECT_EQ(list[2].gwHost, "127.0.0.1");
        EXPECT_EQ(defaults.integerForKey("currentIndex"), 2);
    }
}

TEST_F(LoginPageSigninTest, AnUnreadableListIsRemovedAndTheSignInStillCompletes) {
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    // Replaced after the load, so it is the storing on success that meets the bad value and not
    // the page's start. The key is removed by the time the report is handled, and the swap still
    // follows.
    defaults.set("gatewayList", "YnBsaXN0MDA=");
    post(note::isConnected);
    EXPECT_FALSE(defaults.hasKey("gatewayList"));
    EXPECT_TRUE(sysInfo.isLogin);
    EXPECT_TRUE(test::eventually([&] {
        test::drainMain();
        return view.state().mainContent == 1;
    }));
}

// Each kind of failure starts with the overlay up, to see it go. disConnected is checked for that
// alone, errorRes for an alert as well, and systemHint for a lasting failure.
TEST_F(LoginPageSigninTest, FailuresRemoveTheOverlayAndSayWhy) {
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    onMainQueue([&] { view.showProgress("正在登录..."); });
    post(note::disConnected);
    EXPECT_FALSE(view.state().progress);

    // The session's error notice: an alert in plain words, the system's own text as its details.
    onMainQueue([&] { view.showProgress("正在登录..."); });
    session->signInState().setErrnotice("连接服务器失败: Connection refused");
    post(note::errorRes);
    test::drainMain();
    auto shown = view.state();
    EXPECT_FALSE(shown.progress);
    ASSERT_EQ(shown.failureAlerts.size(), 1u);
    // The expected reason comes from plainFailure() itself, so new wording there does not break
    // this test. What is fixed here is that the raw text is kept as the details.
    EXPECT_EQ(shown.failureAlerts[0].reason, plainFailure("连接服务器失败: Connection refused").reason);
    EXPECT_EQ(shown.failureAlerts[0].details, "连接服务器失败: Connection refused");

    // A hint: the overlay goes at once, the failure follows on the window in front and stays.
    onMainQueue([&] { view.showProgress("正在登录..."); });
    // Four hints go out without waiting for the failures between them: the controller's text, a
    // time-out, a msg that is a number, and no object at all. The last two must still end in a
    // reason that is not empty. The failures are read by index below, so they have to appear in
    // the order posted.
    for (const json& object : {json{{"msg", "用户名或密码错误"}, {"result", 0}}, json{{"msg", "连接超时"}},
                               json{{"msg", 5}}, json()}) {
        post(note::systemHint, object);
        EXPECT_FALSE(view.state().progress);
    }
    ASSERT_TRUE(test::eventually([&] {
        test::drainMain();
        return view.state().failures.size() == 4;
    }));
    shown = view.state();
    EXPECT_EQ(shown.failures[0].reason, "用户名或密码错误") << "the controller's own words";
    EXPECT_EQ(shown.failures[0].details, "");
    EXPECT_EQ(shown.failures[1].reason, plainFailure("连接超时").reason);
    EXPECT_EQ(shown.failures[1].details, "连接超时");
    EXPECT_FALSE(shown.failures[2].reason.empty()) << "a hint without text still says something";
    EXPECT_FALSE(shown.failures[3].reason.empty());

    // The next attempt takes the failure away, whether or not it gets as far as the knock.
    const int cleared = shown.failuresCleared;
    rig.withPage([](LoginPageLogic& page) { page.loginAction(); });
    EXPECT_EQ(view.state().failuresCleared, cleared + 1);
}

// Whichever road the next attempt takes, and a later success, what the last attempt said goes: its
// lasting failure and the step it failed at. A QR code authorised for a tab no longer shown starts
// nothing, and leaves the failure where it is.
TEST_F(LoginPageSigninTest, EveryRoadOfANewAttemptAndASuccessTakeTheLastFailureAway) {
    // Each entry is one action and whether it must remove what the last attempt said. The closures
    // reach the page through rig when they run, so each acts on the page loaded for its own round.
    const struct {
        const char* road;
        std::function<void()> take;
        bool clears;
    } roads[] = {
        {"the password form", [&] { rig.withPage([](LoginPageLogic& page) { page.loginAction(); }); }, true},
        {"the QR tab asks for a code",
         [&] { rig.withPage([](LoginPageLogic& page) { page.qrSignInWanted(true); }); }, true},
        {"a registration submitted", [&] { post(note::registrationStarted); }, true},
        {"signed in", [&] { post(note::isConnected); }, true},
        {"registered",
         [&] {
             post(note::registerComplete, encodeGatewayConfigModel(signinProfile("127.0.0.1", "9", "bob")));
         },
         true},
        {"a QR code the tab no longer asks for",
         [&] { rig.withPage([](LoginPageLogic& page) { page.qrSignInWanted(false); }); }, false},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        loadWith(signinProfile("127.0.0.1", "9", "alice"));
        // A refusal with no step reached marks step 3, so this one report gives both things a road
        // has to clear: the mark and a single lasting failure.
        post(note::systemHint, json{{"msg", "用户名或密码错误"}, {"result", 0}, {"refused", true}});
        ASSERT_TRUE(test::eventually([&] {
            test::drainMain();
            return view.state().failedStep == 3 && view.state().failures.size() == 1;
        }));
        r.take();
        const auto shown = view.state();
        // loadWith() has reset the view, so the count starts at 0 in each round and 1 means it was
        // cleared once since.
        EXPECT_EQ(shown.failuresCleared, r.clears ? 1 : 0);
        EXPECT_EQ(shown.failedStep, r.clears ? 0 : 3);
    }
}

// notBind is posted without an object, so the words come from the page's own constant. The failure
// may appear some time after the post and is waited for.
TEST_F(LoginPageSigninTest, NotTrustingTheDeviceEndsTheAttemptAndSaysSo) {
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    onMainQueue([&] { view.showProgress("正在登录..."); });
    post(note::notBind);
    ASSERT_TRUE(test::eventually([&] {
        test::drainMain();
        return !view.state().failures.empty();
    }));
    EXPECT_FALSE(view.state().progress);
    EXPECT_EQ(view.state().failures.back().reason, LoginPageLogic::kNotTrusted);
}

TEST_F(LoginPageSigninTest, AnOfflineVerdictShowsOneSheetAndEndsTheSession) {
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    // Made before the first post, so it can also show that the verdicts other than "offline" ended
    // no session.
    test::NotificationRecorder closed({note::ctlDisConnected, note::sessionEnded});
    // The list of findings has a number among its texts. The sheet must still count three entries,
    // so a value of the wrong type neither shortens the list nor spoils the rest.
    const json content = {{"prompttitle", "请安装杀毒软件 https://av.example.com/get。"},
                          {"nonconformity", json::array({"杀毒软件未安装", 5, "防火墙未开启"})},
                          {"solution", "安装后重新登录"},
                          {"policyname", "终端安全策略"},
                          {"showdetail", false}};

    // Verdicts other than "offline" change nothing.
    for (const char* comment : {"pass", "alarm", ""}) {
        post(note::accesspolicy, json{{"comment", comment}, {"content", content}});
    }
    EXPECT_TRUE(view.state().sheets.empty());
    EXPECT_EQ(view.state().raised, 0);
    EXPECT_FALSE(sysInfo.manuallyDisconnect);
    EXPECT_EQ(closed.count(note::sessionEnded), 0u);

    // What a sign-in leaves on the session, set here so that the checks below can see the offline
    // verdict remove it.
    session->accountState().setRefreshkey(std::string("rk"));
    session->signInState().setCode("c");
    session->signInState().setType("t");
    onMainQueue([&] { view.showProgress("正在登录..."); });
    post(note::accesspolicy, json{{"comment", "offline"}, {"content", content}});
    test::drainMain();
    auto shown = view.state();
    ASSERT_EQ(shown.sheets.size(), 1u);
    EXPECT_EQ(shown.sheets[0].prompttitle, "请安装杀毒软件 https://av.example.com/get。");
    EXPECT_EQ(shown.sheets[0].nonconformity.size(), 3u);
    EXPECT_EQ(shown.sheets[0].solution, "安装后重新登录");
    EXPECT_EQ(shown.sheets[0].policyname, "终端安全策略");
    EXPECT_FALSE(shown.sheets[0].showDetail);
    EXPECT_EQ(shown.raised, 1);
    EXPECT_FALSE(shown.progress);
    EXPECT_EQ(shown.focused, LoginField::account);
    // Set for as long as the sheet is open; closing the sheet clears it, as checked further down.
    EXPECT_TRUE(session->signInState().alarmShow());
    EXPECT_FALSE(session->accountState().refreshkey());
    EXPECT_EQ(session->signInState().code(), "");
    EXPECT_EQ(session->signInState().type(), "");
    EXPECT_TRUE(sysInfo.manuallyDisconnect);
    EXPECT_TRUE(closed.waitFor(note::ctlDisConnected));
    // Nor does the identity provider's sign-in of the attempt stay for the next user.
    EXPECT_EQ(closed.count(note::sessionEnded), 1u);

    // A second verdict while the sheet is open: the session closes again, no second sheet.
    post(note::accesspolicy, json{{"comment", "offline"}, {"content", content}});
    test::drainMain();
    EXPECT_EQ(view.state().sheets.size(), 1u);
    EXPECT_TRUE(closed.waitFor(note::ctlDisConnected, 5s, 1));

    // Closing the sheet lets the next verdict open a new one.
    view.closeLastSheet();
    EXPECT_FALSE(session->signInState().alarmShow());
    // An array where an object belongs: each field falls back to its default, the title to empty
    // and showDetail to true. The first verdict had false because its content said so.
    post(note::accesspolicy, json{{"comment", "offline"}, {"content", json::array()}});
    test::drainMain();
    shown = view.state();
    ASSERT_EQ(shown.sheets.size(), 2u);
    EXPECT_EQ(shown.sheets[1].prompttitle, "") << "content of another type reads as empty";
    EXPECT_TRUE(shown.sheets[1].showDetail);
    view.closeLastSheet();
}

// The prompt sets the same alarmShow flag as the sheet, and while it is set neither a second
// prompt nor a sheet opens. The rest of the verdict does not depend on the flag, so
// manuallyDisconnect is set although no sheet appears.
TEST_F(LoginPageSigninTest, TheSheetAndTheTrustedDevicePromptAreNeverOpenTogether) {
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    view.setOfferDeviceBind(true);
    test::onMainQueue([&] { view.showProgress(LoginPageLogic::kSigningIn); });
    post(note::devicebind);
    EXPECT_EQ(view.state().deviceBinds, 1);
    EXPECT_TRUE(session->signInState().alarmShow());
    EXPECT_FALSE(view.state().progress) << "the sign-in waits for the user: no spinner under the prompt";
    post(note::devicebind);
    post(note::accesspolicy, json{{"comment", "offline"}, {"content", json::object()}});
    test::drainMain();
    EXPECT_EQ(view.state().deviceBinds, 1);
    EXPECT_TRUE(view.state().sheets.empty()) << "the session still closes, but no sheet opens";
    EXPECT_TRUE(sysInfo.manuallyDisconnect);
    view.closeDeviceBindPrompt();
    EXPECT_FALSE(session->signInState().alarmShow());

    // A view without a prompt leaves nothing counted as open.
    view.setOfferDeviceBind(false);
    // The flag must not stay set when nothing was opened: no window would be left to clear it by
    // closing, and later sheets would be held back.
    post(note::devicebind);
    EXPECT_FALSE(session->signInState().alarmShow());
}

// The answer goes through the listed names in order and keeps those that run. B is listed twice
// and found twice, A does not run, the number 5 is skipped, and sshd runs but is not reported
// because it was not listed.
TEST_F(LoginPageSigninTest, TheProcessQuestionIsAnsweredWithTheListedProcessesThatRun) {
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    running = {"B", "sshd", "a-very-long-program-name"};
    struct Case {
        const char* name;
        std::optional<std::vector<json>> listed;
        std::vector<std::string> found;
    };
    const std::vector<Case> cases = {
        {"mixed",
         std::vector<json>{"A", 5, "B", "B", "a-very-long-program-name"},
         {"B", "B", "a-very-long-program-name"}},
        {"empty", std::vector<json>{}, {}},
        {"absent", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew in each round, so that its count starts at 0. The processType in the question
        // decides which notification carries the answer.
        test::NotificationRecorder answered({note::queryLocalProcessOKaccesspolicyV2});
        session->postureState().setProcess(c.listed);
        // A leftover that must be replaced even when the list is empty or absent; otherwise an old
        // answer would stand for the new question.
        session->postureState().setProcessLocal(std::vector<std::string>{"stale"});
        NotificationCenter::defaultCenter().post(note::queryLocalProcess,
                                                 json{{"processType", "accesspolicyV2"}});
        ASSERT_TRUE(test::eventually([&] {
            test::drainMain();
            return answered.count(note::queryLocalProcessOKaccesspolicyV2) == 1;
        }));
        EXPECT_EQ(session->postureState().processLocal(), c.found);
    }
    // A question without a type is dropped.
    test::NotificationRecorder any({NoteName{"queryLocalProcessOK"}, note::queryLocalProcessOKaccesspolicy});
    // No object, an object without the key, and a type that is a number. A wrong answer could go
    // out under the bare name or under another type's, so the recorder listens for both.
    for (const json& object : {json(), json::object(), json{{"processType", 3}}})
        NotificationCenter::defaultCenter().post(note::queryLocalProcess, object);
    // Silence cannot be polled for, so the test waits a fixed time before it looks.
    std::this_thread::sleep_for(100ms);
    test::drainMain();
    EXPECT_TRUE(any.names().empty());
}

// The name has 19 characters before the process number, so cut to 15 bytes it would read
// "zelqa-policy-pr" and lose the part that makes it unique. A copy of sleep gives a real process
// under the full name, for up to 30 seconds.
TEST_F(LoginPageSigninTest, AProcessWithALongNameIsFoundOnThisMachine) {
    // The kernel keeps 15 bytes of a command name: a long one is found by its executable.
    const std::string name = "zelqa-policy-probe-" + std::to_string(::getpid());
    test::TempDir dir;
    const auto program = dir / name;
    std::filesystem::copy_file("/bin/sleep", program);
    pid_t child = 0;
    std::string arg0 = name, seconds = "30";
    // posix_spawn takes pointers to writable text with a null pointer at the end. The strings are
    // named variables, so what data() points to is still there during the call.
    char* argv[] = {arg0.data(), seconds.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(test::eventually([&] { return CpuUsage::runningProcessNames().count(name) == 1; }));
    // One listed name runs and the other does not, so the answer has to hold the first alone.
    const auto found = CpuUsage::listedProcessesRunning({json(name), json("no-such-program-here")},
                                                        CpuUsage::runningProcessNames());
    EXPECT_EQ(found, std::vector<std::string>{name});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(LoginPageSigninTest, TheOtherAnswersReachThePage) {
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    // The second-factor panel shows the account signing in and the binding the controller gave:
    // for a web sign-in the account its answer named, whatever the account field holds.
    struct Challenge {
        std::string field, signingIn, status;
    };
    const Challenge challenges[] = {{"alice", "alice", "1"}, {"", "carol", "0"}, {"bob", "carol", "1"}};
    for (const auto& c : challenges) {
        SCOPED_TRACE(c.field + " / " + c.signingIn);
        view.typeAccount(c.field);
        session->signInState().setUsername(c.signingIn);
        session->signInState().setStatus(c.status);
        // Challenges add up in the view's record, so each row expects one more than before and
        // reads the last.
        const std::size_t before = view.state().challenges.size();
        post(note::showChallenge);
        const auto shown = view.state().challenges;
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back(), (std::pair<std::string, std::optional<std::string>>{c.signingIn, c.status}));
    }

    struct Config {
        json object;
        bool visible;
        std::string nextcmd;
    };
    // The first row is a full answer and makes the entry visible. The second is well-formed with
    // an empty nextcmd, which is the value left at the end. The other three are malformed: content
    // that is text, a nextcmd that is a number, and no object at all. After each of these four
    // forgetPwdVisible must be false.
    const std::vector<Config> configs = {
        {{{"nextcmd", "requestcode"}, {"content", {{"methods", {"sms"}}}}}, true, "requestcode"},
        {{{"nextcmd", ""}, {"content", json::object()}}, false, ""},
        {{{"nextcmd", "requestcode"}, {"content", "text"}}, false, ""},
        {{{"nextcmd", 3}, {"content", json::object()}}, false, ""},
        {json(), false, ""},
    };
    for (const auto& c : configs) {
        SCOPED_TRACE(c.object.dump());
        post(note::multiauthconfig, c.object);
        EXPECT_EQ(view.state().forgetPwdVisible, c.visible);
    }
    EXPECT_EQ(rig.page->multiauthNextcmd(), "") << "the last well-formed answer counts";

    const GatewayConfigModel registered = signinProfile("10.1.1.1", "55840", "newbie");
    // A finished registration fills in the new profile and account but signs nobody in: the
    // password is empty and has the focus, ready for the user to type it.
    post(note::registerComplete, encodeGatewayConfigModel(registered));
    auto shown = view.state();
    EXPECT_EQ(shown.account, "newbie");
    EXPECT_EQ(shown.typedPassword, "");
    EXPECT_EQ(shown.focused, LoginField::password);
    EXPECT_EQ(rig.page->gwModel(), registered);
    // A value that is no profile clears the page's profile and account, so the one registered just
    // before does not stay on the page.
    post(note::registerComplete, json("not a profile"));
    EXPECT_FALSE(rig.page->gwModel());
    EXPECT_EQ(view.state().account, "");
}

// An empty captcha and an absent one reach the view alike, as nullopt, so the view has one value
// to treat as no captcha. Each report is passed on, even when nothing changed since the last.
TEST_F(LoginPageSigninTest, TheCaptchaRowFollowsTheSessionsCaptcha) {
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    onMainQueue([&] { view.showProgress("正在登录..."); });
    session->signInState().setCaptcha(std::string("x7k2"));
    post(note::getCaptcha);
    EXPECT_FALSE(view.state().progress) << "the attempt waits for the captcha";
    session->signInState().setCaptcha(std::string());
    post(note::getCaptcha);
    session->signInState().setCaptcha(std::nullopt);
    post(note::getCaptcha);
    EXPECT_EQ(view.state().captchas,
              (std::vector<std::optional<std::string>>{"x7k2", std::nullopt, std::nullopt}));
}

// An attempt the user gave up (the code panel's cancel) or the controller ended: a report of it
// that arrives late swaps nothing in; the next attempt's knock makes reports count again.
TEST_F(LoginPageSigninTest, AReportOfAnAttemptGivenUpSignsNobodyIn) {
    // The overlay stands for an attempt under way. autoOffline ends it, and the isConnected after
    // it is the late report, which may neither swap the content nor set isLogin.
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    view.typeAccount("alice");
    onMainQueue([&] { view.showProgress("正在登录..."); });
    post(note::autoOffline);
    EXPECT_FALSE(view.state().progress) << "nothing stays over the page";
    post(note::isConnected);
    std::this_thread::sleep_for(20ms);
    test::drainMain();
    EXPECT_EQ(view.state().mainContent, 0);
    EXPECT_FALSE(sysInfo.isLogin);

    // These two lines stand for the knock of the next attempt. After them the same report that was
    // ignored above signs the user in, so the refusal ends with the attempt it belonged to.
    session->signInState().setAuthProcess(CertificationProess::AuthSPA);
    post(note::authProcess);
    post(note::isConnected);
    ASSERT_TRUE(test::eventually([&] {
        test::drainMain();
        return view.state().mainContent == 1;
    }));
    EXPECT_TRUE(sysInfo.isLogin);
}

// A QR code authorised after its tab was left: the sign-in it starts is closed once up, until the
// tab or the password form asks again.
TEST_F(LoginPageSigninTest, AQrSignInTheTabDeclinedSignsNobodyIn) {
    // After an attempt was given up, a knock report is enough to make reports count again. Here it
    // is not: the tab's refusal outlasts it, and isConnected still changes nothing. Once
    // qrSignInWanted(true) has lifted the refusal, isConnected signs in without another knock
    // report.
    loadWith(signinProfile("127.0.0.1", "9", "alice"));
    onMainQueue([&] { rig.page->qrSignInWanted(false); });
    session->signInState().setAuthProcess(CertificationProess::AuthSPA);
    post(note::authProcess);
    post(note::isConnected);
    std::this_thread::sleep_for(20ms);
    test::drainMain();
    EXPECT_EQ(view.state().mainContent, 0);
    EXPECT_FALSE(sysInfo.isLogin);

    onMainQueue([&] { rig.page->qrSignInWanted(true); });
    post(note::isConnected);
    ASSERT_TRUE(test::eventually([&] {
        test::drainMain();
        return view.state().mainContent == 1;
    }));
}

// A QR-code sign-in types no password: the remembered account and password stay as they were,
// whatever the session holds from before.
TEST_F(LoginPageSigninTest, AQrSignInKeepsTheRememberedPassword) {
    // The stored profile is alice with "old-cipher", while the session holds bob and an empty
    // password. Storing the session's values, as a password sign-in with remembering on does for
    // the password, would wipe what the user asked to keep. loginUserName still becomes bob,
    // because that is who signed in.
    loadWith(signinProfile("127.0.0.1", "9", "alice", true, "old-cipher"));
    onMainQueue([&] { rig.page->qrSignInWanted(true); });
    session->signInState().setUsername("bob");
    session->signInState().setPassword("");
    post(note::isConnected);
    ASSERT_TRUE(test::eventually([&] {
        test::drainMain();
        return view.state().mainContent == 1;
    }));
    const auto list = GatewayProfileStore(defaults).readList().profiles;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].gwAccount, "alice");
    EXPECT_EQ(list[1].gwPassword, "old-cipher");
    EXPECT_TRUE(list[1].isRememberPwd);
    EXPECT_EQ(sysInfo.loginUserName.get(), "bob");
}

}  // namespace
}  // namespace zelqa
