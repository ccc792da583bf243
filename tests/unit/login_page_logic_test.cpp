// The sign-in page's start-up logic against a recording view: what a fresh start, a stored
// profile, the profile picker's choice and network changes show, and what reaches the controller
// session and the shared state.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/LoginPageLogic.h"
#include "tests/support/RecordingLoginView.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDeployment.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

using test::onMainQueue;
using namespace std::chrono_literals;

// The password goes into the profile as given, so a test that wants it shown on the page passes
// the text crypt3DES made of it. The port is the one the migration test expects stored ports to
// end up with.
GatewayConfigModel loginProfile(const std::string& account, bool remember = false,
                                const std::string& password = {}) {
    GatewayConfigModel p;
    p.gwTitle = "总部";
    p.gwHost = "ctl.example.test";
    p.gwPort = "55840";
    p.gwAccount = account;
    p.isRememberPwd = remember;
    p.gwPassword = password;
    return p;
}

// Each test runs the rig's page against its recording view, with environment callbacks replaced by
// counters and fixed answers. The MAC query is held behind a promise, so a test decides when the
// answer comes: after the first state was checked, or after the page is gone.
class LoginPageLogicTest : public ::testing::Test {
protected:
    // Deployment and timing are not handed to the page but set as the current ones, so both must
    // be in place before a test calls load(). One hour lies beyond the run of a test, so the three
    // checks do not fall due.
    void SetUp() override {
        Deployment::setCurrent(test::TestDeployment::generate().deployment);
        Timing t = Timing::current();
        // The controller checks are tested against a real peer elsewhere; here they stay away.
        t.signinFeatureCheck = t.signinCaptchaCheck = t.signinMultiauthCheck = std::chrono::hours(1);
        Timing::setCurrent(t);
    }
    void TearDown() override {
        releaseMac();  // lets a waiting device query finish
        rig.destroyPage();
    }

    // Starts from the rig's environment and replaces the parts these tests look at. The counters
    // are reached through this, which holds because TearDown destroys the page while the fixture
    // still exists.
    LoginPageEnvironment environment() {
        LoginPageEnvironment e = rig.environment();
        e.logoFile = rig.tmp / "library" / "logo.png";
        e.deviceFacts = [] {
            return TextDictionary{{"entityid", test::LoginPageRig::kEntity},
                                  {"uuid", test::LoginPageRig::kEntity},
                                  {"cpuid", test::LoginPageRig::kEntity},
                                  {"diskid", "SN-1"},
                                  {"osverion", "Linux6"},
                                  {"osbuild", "Linux6.1.0"},
                                  {"hostname", "alice"}};
        };
        // By value: the query's thread may outlive the test.
        e.macAddress = [released = macReleased, answers = macAnswers] {
            released.wait();
            // Counted before the value is returned: a count of 1 says the gate was passed, not
            // that the answer has been dealt with.
            ++*answers;
            return std::string("02:11:22:33:44:55");
        };
        e.localAddresses = [] { return LocalAddresses{{"10.1.2.3"}, {"fd00::3"}}; };
        e.stopLeftoverHelper = [this] { ++helperStops; };
        e.requestNotificationPermission = [this] { ++permissionAsks; };
        return e;
    }

    // Loads and shows a page, then lets what the load queued for later (the privacy notice) run.
    void load() {
        rig.load(environment());
        test::drainMain();
    }
    // Stands for the next start of the program: the page is new and the view's record empty, but
    // the defaults stay, so what one start wrote is what the next one reads.
    void reload() {
        rig.destroyPage();
        rig.view.reset();
        load();
    }

    // Declared before the references below it, which bind to its members; members are initialised
    // in the order they are declared.
    test::LoginPageRig rig;
    UserDefaults& defaults = rig.defaults;
    SystemInfoTransfer& sysInfo = rig.sysInfo;
    std::shared_ptr<TunnelServerNIOSession>& session = rig.session;
    test::RecordingLoginView& view = rig.view;
    std::unique_ptr<LoginPageLogic>& page = rig.page;
    test::TempDir& tmp = rig.tmp;
    // The MAC query answers once this is released.
    void releaseMac() {
        // A promise takes a value once and throws on a second try. The exchange lets just the
        // first caller through, so a test may release the query and TearDown may do it again.
        if (!macGateOpen.exchange(true)) macGate.set_value();
    }
    std::promise<void> macGate;
    std::shared_future<void> macReleased = macGate.get_future().share();
    std::atomic<bool> macGateOpen{false};
    int helperStops = 0;     // main queue's thread only
    int permissionAsks = 0;  // main queue's thread only
    std::shared_ptr<std::atomic<int>> macAnswers = std::make_shared<std::atomic<int>>(0);
};

// Checks what the view was told and then what the start wrote: the two flags, an empty profile
// list and a cleared sign-in state. isLogin is true beforehand, so false afterwards has to come
// from the load.
TEST_F(LoginPageLogicTest, AFreshStartShowsPlaceholdersAndThePrivacyNoticeOnce) {
    sysInfo.isLogin = true;  // left by the session that just ended
    load();
    auto shown = view.state();
    EXPECT_EQ(shown.placeholders, (std::vector<std::string>{"请输入账号", "请输入密码", "请输入验证码"}));
    ASSERT_EQ(shown.alerts.size(), 1u);
    EXPECT_EQ(shown.alerts[0], LoginPageLogic::kPrivacyNotice);
    EXPECT_NE(shown.alerts[0].find("Zelqa产品尊重并保护所有使用服务用户的个人隐私权。"), std::string::npos);
    EXPECT_EQ(shown.account, "");
    EXPECT_EQ(shown.profileNames, std::vector<std::string>{""})
        << "no profile is chosen, and the page says so";
    EXPECT_EQ(shown.focused, LoginField::account);
    EXPECT_TRUE(shown.logo.empty());
    EXPECT_EQ(defaults.stringForKey("isFirstLoad"), "isFirstLoad");
    EXPECT_EQ(defaults.integerForKey("isReusePort"), 1);
    EXPECT_EQ(defaults.object("gatewayList"), nlohmann::json::array());
    EXPECT_FALSE(page->gwModel());
    EXPECT_FALSE(sysInfo.gwModel.get());
    EXPECT_FALSE(sysInfo.isLogin);
    EXPECT_EQ(helperStops, 1) << "a helper left from an earlier run is stopped before the page shows";
    EXPECT_EQ(permissionAsks, 1) << "the notification permission is asked for as the page appears";

    reload();
    EXPECT_TRUE(view.state().alerts.empty()) << "the notice shows on the first start only";
    EXPECT_EQ(permissionAsks, 2) << "asked again each time a sign-in page appears";
}

// The focus goes to the first thing still to be filled in: nowhere when account and password are
// both there, to the password when just the account is, to the account when that is empty. A
// password that cannot be deciphered leaves an empty field and no remembered state on the page,
// although the stored profile stays as it was.
TEST_F(LoginPageLogicTest, AStoredProfileFillsAccountAndTheRememberedPassword) {
    struct Case {
        const char* name;
        GatewayConfigModel stored;
        std::string password;  // shown
        LoginField focused;
        std::optional<bool> remembered;
    };
    const std::string cipher = *crypt3DES(true, "s3cret-密码");
    const std::vector<Case> cases = {
        {"remembered", loginProfile("alice", true, cipher), "s3cret-密码", LoginField::none, true},
        {"not remembered", loginProfile("alice", false, cipher), "", LoginField::password, std::nullopt},
        {"remembered but not decipherable", loginProfile("alice", true, "not base64 !"), "",
         LoginField::password, std::nullopt},
        {"no account", loginProfile("", false), "", LoginField::account, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both first-start flags are set, so that neither the privacy notice nor the port
        // migration runs; the check for no alerts below depends on it.
        defaults.set("isFirstLoad", "isFirstLoad");
        defaults.set("isReusePort", 1);
        defaults.set("gatewayList", nlohmann::json::array(
                                        {encodeGatewayConfigModel({}), encodeGatewayConfigModel(c.stored)}));
        defaults.set("currentIndex", 1);
        defaults.set("currentModel", encodeGatewayConfigModel(c.stored));
        defaults.set("SDPRootVCLoad", true);
        reload();
        const auto shown = view.state();
        EXPECT_EQ(shown.account, c.stored.gwAccount);
        EXPECT_EQ(shown.password, c.password);
        EXPECT_EQ(shown.focused, c.focused);
        EXPECT_EQ(shown.remembered, c.remembered);
        EXPECT_EQ(shown.profileNames, std::vector<std::string>{"总部"});
        EXPECT_TRUE(shown.alerts.empty());
        EXPECT_EQ(page->gwModel(), c.stored);
        EXPECT_EQ(sysInfo.gwModel.get(), c.stored);
        EXPECT_FALSE(defaults.hasKey("SDPRootVCLoad"));
        EXPECT_EQ(defaults.object("currentModel"), encodeGatewayConfigModel(c.stored))
            << "no migration again";
    }
}

// A plain string stands where the encoded profile belongs. The shared state gets an earlier
// profile first, so the test shows that the load empties it and does not just leave it alone.
TEST_F(LoginPageLogicTest, AStoredValueThatIsNoProfileLeavesNoProfile) {
    defaults.set("currentModel", "YnBsaXN0MDA=");
    sysInfo.gwModel.set(loginProfile("earlier"));
    load();
    EXPECT_FALSE(page->gwModel());
    EXPECT_FALSE(sysInfo.gwModel.get());
    EXPECT_EQ(view.state().account, "");
    EXPECT_EQ(view.state().profileNames, std::vector<std::string>{""});
}

// isReusePort is not set here, so the load takes the ports for unmigrated ones. 55860 becomes
// 55840 in two places that are stored apart: the current profile and entry 1 of the list.
TEST_F(LoginPageLogicTest, TheFirstStartMigratesStoredPortsOnce) {
    GatewayConfigModel old = loginProfile("alice");
    old.gwPort = "55860";
    defaults.set("gatewayList",
                 nlohmann::json::array({encodeGatewayConfigModel({}), encodeGatewayConfigModel(old)}));
    defaults.set("currentModel", encodeGatewayConfigModel(old));
    load();
    EXPECT_EQ(page->gwModel()->gwPort, "55840");
    EXPECT_EQ(GatewayProfileStore(defaults).readList().profiles.at(1).gwPort, "55840");
}

TEST_F(LoginPageLogicTest, DeviceFactsCarryThePlaceholderMacUntilTheQueryAnswers) {
    load();
    for (const MacInfo& info : {session->signInState().macInfo(), sysInfo.macInfo.get()}) {
        EXPECT_EQ(info.entityid, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
        EXPECT_EQ(info.diskid, "SN-1");
        EXPECT_EQ(info.osbuild, "Linux6.1.0");
        EXPECT_EQ(info.mac, "00:00:00:00:00:00");
    }
    releaseMac();
    ASSERT_TRUE(test::eventually([&] {
        test::drainMain();
        return session->signInState().macInfo().mac == "02:11:22:33:44:55" &&
               sysInfo.macInfo.get().mac == "02:11:22:33:44:55";
    }));
    EXPECT_EQ(sysInfo.macInfo.get().entityid, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    // The wait looks at the IPv4 list alone. The IPv6 list is then read at once, so the test
    // counts on it being set by the time the IPv4 one can be seen.
    ASSERT_TRUE(
        test::eventually([&] { return sysInfo.v4localaddrs.get() == std::vector<std::string>{"10.1.2.3"}; }));
    EXPECT_EQ(sysInfo.v6localaddrs.get(), std::vector<std::string>{"fd00::3"});
}

TEST_F(LoginPageLogicTest, AnAnswerArrivingAfterThePageIsGoneIsDropped) {
    load();
    rig.destroyPage();
    releaseMac();  // the MAC query answers now, for a page that no longer exists
    ASSERT_TRUE(test::eventually([&] { return macAnswers->load() == 1; }));
    // The answer may still be on its way to the main queue when the count reads 1, so the queue is
    // drained several times before the placeholder is checked.
    for (int i = 0; i < 3; ++i) test::drainMain();
    EXPECT_EQ(sysInfo.macInfo.get().mac, "00:00:00:00:00:00");
}

TEST_F(LoginPageLogicTest, ThePickersChoiceFillsThePage) {
    load();
    const std::string cipher = *crypt3DES(true, "pw");
    std::atomic<int> authPosts{0};
    NotificationCenter::defaultCenter().addObserver(this, note::authProcess,
                                                    [&](const nlohmann::json&) { ++authPosts; });
    session->signInState().setAuthProcess(CertificationProess::AuthIdentity);

    const GatewayConfigModel chosen = loginProfile("bob", true, cipher);
    onMainQueue([&] { page->selectProfile(chosen); });
    auto shown = view.state();
    EXPECT_EQ(shown.profileNames.back(), "总部");
    EXPECT_EQ(shown.account, "bob");
    EXPECT_EQ(shown.password, "pw");
    EXPECT_EQ(shown.remembered, true);
    // Picking a profile puts the focus on the password even when it is filled in, while a
    // remembered profile loaded at start leaves no field focused.
    EXPECT_EQ(shown.focused, LoginField::password);
    EXPECT_EQ(sysInfo.gwModel.get(), chosen);
    EXPECT_EQ(session->signInState().authProcess(), CertificationProess::none);
    EXPECT_TRUE(test::eventually([&] { return authPosts.load() == 1; }));

    // The placeholder: no profile on the page, the shared state keeps the last one.
    onMainQueue([&] { page->selectProfile(GatewayConfigModel{}); });
    shown = view.state();
    EXPECT_EQ(shown.profileNames.back(), "");
    EXPECT_FALSE(page->gwModel());
    EXPECT_EQ(shown.account, "");
    EXPECT_EQ(shown.focused, LoginField::none);
    EXPECT_EQ(sysInfo.gwModel.get(), chosen);

    // A profile with an empty account is not the placeholder: it focuses the account field, where
    // the placeholder focuses none.
    onMainQueue([&] { page->selectProfile(loginProfile("", false)); });
    shown = view.state();
    EXPECT_EQ(shown.password, "");
    EXPECT_EQ(shown.remembered, false);
    EXPECT_EQ(shown.focused, LoginField::account);
    onMainQueue([&] { page->rememberPasswordChanged(true); });
    EXPECT_TRUE(page->gwModel()->isRememberPwd);
    EXPECT_EQ(view.state().remembered, true);

    GatewayConfigModel untitled = loginProfile("carol");
    untitled.gwTitle.clear();
    onMainQueue([&] { page->selectProfile(untitled); });
    EXPECT_EQ(view.state().profileNames.back(), "ctl.example.test")
        << "a profile without a title by its address";
    // The observer refers to a local counter, so it must be gone before the test returns; this
    // fixture's TearDown removes no observers.
    NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(LoginPageLogicTest, ALostNetworkWarnsAndEndsASignedInSession) {
    load();
    EXPECT_FALSE(page->netstatus());
    onMainQueue([&] { page->reachabilityChanged(false); });
    EXPECT_EQ(page->netstatus(), false);
    auto failures = view.state().failures;
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].reason, "网络不可用") << "a failure that stays while the network is away";
    EXPECT_EQ(view.state().failuresCleared, 0);

    std::atomic<int> closed{0};
    NotificationCenter::defaultCenter().addObserver(this, note::ctlDisConnected,
                                                    [&](const nlohmann::json&) { ++closed; });
    onMainQueue([&] { page->reachabilityChanged(true); });
    EXPECT_EQ(page->netstatus(), true);
    EXPECT_EQ(view.state().failuresCleared, 1) << "the network is back: the failure goes";
    onMainQueue([&] { page->reachabilityChanged(true); });
    EXPECT_EQ(view.state().failuresCleared, 1) << "a repeated report clears nothing of a later failure";
    test::drainMain();
    EXPECT_EQ(closed.load(), 0) << "no session to close while not signed in";
    // A ready link is what makes the session count as signed in. With it, the next loss takes the
    // link down and posts ctlDisConnected, and the failure shown brings the total to 2.
    session->setLinkReady(true);
    onMainQueue([&] { page->reachabilityChanged(false); });
    EXPECT_FALSE(session->linkReady());
    EXPECT_TRUE(test::eventually([&] {
        test::drainMain();
        return closed.load() == 1;
    }));
    EXPECT_EQ(view.state().failures.size(), 2u);
    NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(LoginPageLogicTest, ALogoFromTheControllerReplacesTheBuiltInOne) {
    load();
    EXPECT_TRUE(view.state().logo.empty());
    std::filesystem::create_directories(tmp / "library");
    { std::ofstream(tmp / "library" / "logo.png"); }
    reload();
    EXPECT_TRUE(view.state().logo.empty()) << "an empty file is no logo";
    { std::ofstream(tmp / "library" / "logo.png") << "\x89PNG"; }
    // The four bytes are no complete image, yet the path is shown: being non-empty is enough here.
    reload();
    EXPECT_EQ(view.state().logo, (tmp / "library" / "logo.png").string());
}

}  // namespace
}  // namespace zelqa
