// The forgotten-password and registration windows' logic against the testbed's controller, through
// the real controller session: a code sent and counted down, a wrong code refused, the password
// reset and the remembered one forgotten, the new password accepted; a registration refused for a
// taken name and done for a free one, its profile stored as the current one, the account usable;
// a registration while signed in, which leaves the signed-in session as it was; the demo's
// organisation, where a new user registers and then signs in with the headless runner.
#include <gtest/gtest.h>

#include <memory>

#include <signal.h>

#include <fstream>
#include <functional>

#include "bench/ChildProcess.h"
#include "bench/DemoOrganisation.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/ForgetPwdLogic.h"
#include "signin/RegisterLogic.h"
#include "testbed/Testbed.h"
#include "tests/support/BuildTree.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/RecordingAccountViews.h"
#include "tests/support/RecordingLoginView.h"
#include "tests/support/RunOutput.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

using nlohmann::json;
using test::eventually;
using test::onMainQueue;
using namespace zelqa::test;
using namespace std::chrono_literals;

// Given to the testbed as the code it sends and typed back by the test, so the two always match;
// the wrong-code step types "000000" instead.
constexpr const char* kSentCode = "135790";

// Runs the windows' logic over recording views: a page asks through the session, the answer comes
// back as a notification, and the fixture passes it to the page on the main queue. Tests therefore
// touch pages and views inside onMainQueue, and wait for results with onMainEventually.
class AccountWindowsOnTestbed : public ::testing::Test {
protected:
    AccountWindowsOnTestbed()
        : saved(Timing::current()),
          resEnv("ZELQA_RESOURCES", sharedControllerPki().c_str()),
          homeEnv("XDG_DATA_HOME", home.path().c_str()) {
        isolateUserDefaults();
        // Starts from the saved intervals so that the ones not named here keep their values. With
        // a 10ms countdown tick, a 3-step countdown takes about 30ms instead of seconds.
        Timing t = saved;
        t.knockTick = 100ms;
        t.codeCountdownTick = 10ms;
        t.registerCloseDelay = 10ms;
        Timing::setCurrent(t);
    }
    ~AccountWindowsOnTestbed() override {
        // The order matters. The observers go first so that no new answer is queued, the pages are
        // then dropped on the queue they live on, and drainMain runs the closures already posted,
        // which capture this fixture and find null pages. Only after that do the controller and
        // session stop and the intervals return.
        NotificationCenter::defaultCenter().removeObserver(this);
        onMainQueue([&] {
            multiAuth.reset();
            reset.reset();
            registration.reset();
        });
        test::drainMain();
        stopControllerTestbed(bed, session);
        Timing::setCurrent(saved);
    }

    // With a testbed gateway on each of `gateways`, for the scenario's gateways in turn.
    void start(const json& resetOptions, const std::function<void(json&)>& adjust = {},
               const std::vector<std::string>& gateways = {}) {
        json scenario = testsupport::scenarioWithAccounts(resetOptions);
        scenario["users"][0]["password"] = "pw";
        // Gateways are emptied by default, so a test that passes no gateway addresses needs none.
        // `adjust` runs after these defaults and may override them or replace the whole scenario.
        scenario["gateways"] = json::array();
        if (adjust) adjust(scenario);
        address = ownLoopback(71);
        auto started = startControllerTestbed(sysInfo, std::move(scenario), address, gateways);
        bed = std::move(started.bed);
        session = std::move(started.session);
        // The answers reach the pages on the main queue, as the widgets deliver them.
        auto deliver = [this](NoteName name, auto handler) {
            // The handler is posted with its own copy of the answer, so it doesn't depend on the
            // notification's object outliving the call.
            NotificationCenter::defaultCenter().addObserver(this, name, [this, handler](const json& object) {
                MainQueue::shared().post([this, handler, object] { handler(*this, object); });
            });
        };
        deliver(note::requestcode, [](AccountWindowsOnTestbed& t, const json& o) {
            // An answer can arrive while no page is open, before the test creates one or after the
            // destructor drops it; it is then ignored.
            if (t.multiAuth) t.multiAuth->requestCodeResponse(o);
        });
        deliver(note::checkcode, [](AccountWindowsOnTestbed& t, const json& o) {
            if (t.multiAuth) t.multiAuth->checkCodeResponse(o);
        });
        deliver(note::resetpwd, [](AccountWindowsOnTestbed& t, const json& o) {
            if (t.reset) t.reset->resetpwdResponse(o);
        });
    }
    // The registration window's logic over `registerView`, each submit on a session of its own
    // apart from `session`; main queue only.
    void openRegistration(std::function<void(const GatewayConfigModel&)> registered = {}) {
        RegisterEnvironment e;
        // Each submit gets its session from this factory, which is given the signed-in session to
        // keep apart from, so a registration doesn't run over the signed-in link.
        e.openSession = registrationSessionsApartFrom(session);
        e.defaults = &defaults;
        registration = std::make_unique<RegisterLogic>(registerView, e, std::move(registered));
        registration->viewDidLoad();
    }
    // Valid only after start(), which sets `address`. The title shows up in the registration
    // window's organisation line, and the password is left unset for tests that need a remembered
    // one to fill in.
    GatewayConfigModel controllerProfile() const {
        GatewayConfigModel p;
        p.gwTitle = "测试";
        p.gwHost = address;
        p.gwPort = "55860";
        p.gwAccount = "alice";
        return p;
    }
    // Shared by the code page and the reset page, so both work on the same session and the same
    // defaults; the stored profile one of them clears is the one the test reads back.
    PasswordResetEnvironment resetEnvironment() {
        PasswordResetEnvironment e;
        e.flow = signInFlowOf(session);
        e.defaults = &defaults;
        return e;
    }
    // The multi-factor configuration as the sign-in page receives it.
    json multiauthConfig() {
        // Listening starts before the request goes out, so a fast answer can't be missed.
        NotificationRecorder answers({note::multiauthconfig});
        session->forgetPwdRequest("multiauthconfig", json{{"username", "alice"}});
        auto post = answers.waitFor(note::multiauthconfig);
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value. A timeout is recorded as a failure and null json is returned.
        EXPECT_TRUE(post);
        return post ? post->object : json();
    }
    template <typename Pred>
    bool onMainEventually(Pred pred) {
        // Polls from the test thread but evaluates the condition on the main queue, where the
        // views are written, so a check doesn't read a view in the middle of an update.
        return eventually([&] {
            bool ok = false;
            onMainQueue([&] { ok = pred(); });
            return ok;
        });
    }
    // Knocks directly at the testbed instead of through `session`, so checking a password leaves
    // the session's state alone. The password is encrypted with the deployment's key. Callers turn
    // an empty result into null json, whose "comment" is not "ok", so no answer counts as not
    // accepted.
    std::optional<json> knockAs(const std::string& user, const std::string& password) {
        return testsupport::knock(bed->deployment(), address, 55860,
                                  json{{"command", "verifyV2"},
                                       {"content",
                                        {{"username", user},
                                         {"password", *crypt3DES(bed->deployment().des, true, password)},
                                         {"entityid", testsupport::kTestEntity}}}});
    }

    // Initialised before the constructor body changes the intervals, so it holds the values the
    // destructor puts back.
    Timing saved;
    test::TempDir home{"zelqa-home"};
    // Declared after `home`, whose path feeds homeEnv: members are initialised in declaration
    // order and destroyed in reverse, so the directory exists for as long as the variable names
    // it.
    ScopedEnv resEnv, homeEnv;
    test::TempDir dir{"zelqa-account-windows"};
    // Kept in a file of the test's own directory. The pages receive it through their environments,
    // and the tests read the outcome from it.
    UserDefaults defaults{dir.path() / "defaults.json"};
    SystemInfoTransfer sysInfo;
    std::string address;
    std::unique_ptr<testbed::Testbed> bed;
    std::shared_ptr<TunnelServerNIOSession> session;
    test::RecordingMultiAuthView view;
    test::RecordingForgetPwdView resetView;
    test::RecordingRegisterView registerView;
    // The three pages are declared after the views they are built over, so they would also be
    // destroyed before them.
    std::unique_ptr<MultiAuthLogic> multiAuth;
    std::unique_ptr<ForgetPwdLogic> reset;
    std::unique_ptr<RegisterLogic> registration;
};

TEST_F(AccountWindowsOnTestbed, ResetBySentCode) {
    // The timeout of 3 is what the button counts down: 3s, 2s, 1s.
    start(json{{"nextcmd", "sms"}, {"name", "短信"}, {"timeout", 3}, {"code", kSentCode}});
    // The profile remembers the old password; "currentIndex" names another one.
    GatewayConfigModel mine = controllerProfile(), other = controllerProfile();
    // Encrypted without naming a key, as stored in a profile, unlike knockAs, which passes the
    // deployment's key for the controller.
    mine.gwPassword = *crypt3DES(true, "pw");
    mine.isRememberPwd = true;
    // Shares host, port, account and password with `mine`; only the title tells them apart.
    // Clearing by account or address would wrongly hit this one too.
    other.gwTitle = "其他";
    other.gwPassword = mine.gwPassword;
    other.isRememberPwd = true;
    // Slot 0 is a default-constructed placeholder, so `mine` is at 1 and `other` at 2.
    defaults.set("gatewayList", json::array({encodeGatewayConfigModel({}), encodeGatewayConfigModel(mine),
                                             encodeGatewayConfigModel(other)}));
    // The index points at `other` while currentModel holds `mine`. A reset that trusted the index
    // would forget the wrong password.
    defaults.set("currentIndex", 2);
    defaults.set("currentModel", encodeGatewayConfigModel(mine));

    const json config = multiauthConfig();
    onMainQueue([&] {
        multiAuth = std::make_unique<MultiAuthLogic>(
            view, resetEnvironment(),
            MultiAuthLogic::prepareOpening("alice", mine, config.value("nextcmd", ""), config["content"]));
        multiAuth->viewDidLoad();
        EXPECT_TRUE(view.sendsCode);
        EXPECT_EQ(view.method, "短信");
        multiAuth->sendCaptcha();
        EXPECT_EQ(view.progress, std::optional<std::string>("正在发送验证码..."));
    });
    // The countdown shows and comes back.
    ASSERT_TRUE(onMainEventually([&] {
        // The view keeps every title it was given, so even 10ms steps aren't lost between polls.
        // The list must match exactly: a skipped, repeated or extra step fails.
        return view.buttonTitles == std::vector<std::string>{"发送验证码", "3s", "2s", "1s", "发送验证码"};
    }));
    onMainQueue([&] {
        EXPECT_FALSE(view.progress);
        EXPECT_TRUE(view.buttonEnabled);
        view.code = "000000";
        multiAuth->nextStep();
    });
    ASSERT_TRUE(onMainEventually([&] { return !view.messages.empty(); }));
    onMainQueue([&] {
        EXPECT_EQ(view.messages, std::vector<std::string>{"验证码错误"});
        EXPECT_FALSE(view.resetPage);
        view.code = kSentCode;
        multiAuth->nextStep();
    });
    ASSERT_TRUE(onMainEventually([&] { return view.resetPage; }));

    onMainQueue([&] {
        // Inside a lambda ASSERT leaves only the lambda. Without a token the reset page isn't
        // created, and the wait for its closing then ends the test.
        ASSERT_TRUE(view.token);
        // The token obtained with the accepted code authorises the reset, and the callback tells
        // the code page of the success, which is why its windowClosed() below yields 1.
        reset = std::make_unique<ForgetPwdLogic>(resetView, resetEnvironment(), multiAuth->profile(),
                                                 view.token, [this] { multiAuth->resetSucceeded(); });
        reset->viewDidLoad();
        resetView.newPassword = resetView.confirmPassword = "N3wpass";
        reset->ensure();
    });
    ASSERT_TRUE(onMainEventually([&] { return resetView.closed == 1; }));
    onMainQueue([&] { EXPECT_EQ(multiAuth->windowClosed(), std::optional<int>(1)); });

    GatewayProfileStore store(defaults);
    const auto list = store.readList().profiles;
    ASSERT_EQ(list.size(), 3u);
    // The entry the window was opened for loses both the password and the remember flag; the
    // neighbour must come back equal in every compared field.
    EXPECT_TRUE(list[1].gwPassword.empty());
    EXPECT_FALSE(list[1].isRememberPwd);
    EXPECT_EQ(list[2], other);
    EXPECT_FALSE(store.readCurrent().profile->isRememberPwd);
    EXPECT_NE(knockAs("alice", "pw").value_or(json())["comment"], "ok");  // signs no one in
    EXPECT_EQ(knockAs("alice", "N3wpass").value_or(json())["comment"], "ok");
}

TEST_F(AccountWindowsOnTestbed, RegistrationRefusesATakenNameThenStoresTheNewProfile) {
    start(json{{"nextcmd", "sms"}});
    // Collects what the window's callback hands over, to compare with what was stored.
    std::vector<GatewayConfigModel> handed;
    onMainQueue([&] { openRegistration([&](const GatewayConfigModel& p) { handed.push_back(p); }); });
    // No profile selected: no address to knock, and the window says so.
    onMainQueue([&] {
        EXPECT_EQ(registerView.organisation, "请先添加网关配置");
        registerView.userName = "newbie";
        registerView.password = registerView.ensurePassword = "abc123";
        registration->registSubmit();
        EXPECT_EQ(registerView.alerts, std::vector<std::string>{"请先添加网关配置"});
        EXPECT_FALSE(registration->pending());
    });

    const GatewayConfigModel current = controllerProfile();
    // Stored while the window is already open: the next submit has to pick up the profile then, as
    // the changed organisation line below shows.
    defaults.set("currentModel", encodeGatewayConfigModel(current));
    onMainQueue([&] {
        // Emptied so that the check for no alerts covers this submit alone and not the
        // missing-profile alert before it.
        registerView.alerts.clear();
        registerView.userName = "alice";
        registration->registSubmit();
    });
    ASSERT_TRUE(onMainEventually([&] { return !registerView.failures.empty(); }));
    onMainQueue([&] {
        EXPECT_EQ(registerView.organisation, "注册到：测试（" + address + "）");
        EXPECT_TRUE(registerView.alerts.empty());
        EXPECT_EQ(registerView.failures, (std::vector<FailureText>{{"服务器拒绝了注册", "用户名已存在"}}));
        EXPECT_EQ(registerView.focus, std::optional<RegisterField>(RegisterField::userName));
        EXPECT_TRUE(registerView.toasts.empty());
        registerView.userName = "newbie";
        registration->registSubmit();
    });
    ASSERT_TRUE(onMainEventually([&] { return registerView.closed == 1; }));
    onMainQueue([&] {
        EXPECT_EQ(registerView.toasts, std::vector<std::string>{"注册成功"});
        ASSERT_EQ(handed.size(), 1u);
        // The new profile takes title and account from the registered name and host and port from
        // the profile registered through. No password is kept in it.
        EXPECT_EQ(handed[0].gwTitle, "newbie");
        EXPECT_EQ(handed[0].gwAccount, "newbie");
        EXPECT_EQ(handed[0].gwHost, address);
        EXPECT_EQ(handed[0].gwPort, "55860");
        EXPECT_TRUE(handed[0].gwPassword.empty());
    });
    // Stored after the placeholder and made the current profile.
    GatewayProfileStore store(defaults);
    const auto list = store.readList().profiles;
    // The test stored no list, so the placeholder in slot 0 comes from the registration itself and
    // the new profile lands at index 1.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], handed.at(0));
    EXPECT_EQ(defaults.integerForKey("currentIndex", 0), 1);
    EXPECT_EQ(store.readCurrent().profile, handed.at(0));
    EXPECT_EQ(knockAs("newbie", "abc123").value_or(json())["comment"], "ok");
}

// Registering while signed in works on its own knock and link: the refusal is said once, in the
// registration window, nothing of it reaches the windows of the signed-in session, and that
// session keeps its link, its keys and its account, so a later reconnection is accepted.
TEST_F(AccountWindowsOnTestbed, RegistrationWhileSignedInLeavesTheSessionAlone) {
    start(json{{"nextcmd", "sms"}}, [](json& s) { s["signin"]["nextcmd"] = json::array({"onlineV2"}); });
    session->knockController();
    // Waits for the refresh key as well as the link, since the key is compared below and the
    // reconnection at the end depends on it.
    ASSERT_TRUE(
        eventually([&] { return session->linkReady() && session->accountState().refreshkey(); }, 20s));
    const auto refreshkey = session->accountState().refreshkey();
    const std::string user = session->signInState().username(), password = session->signInState().password();
    defaults.set("currentModel", encodeGatewayConfigModel(controllerProfile()));

    // Created after the sign-in has finished, so its notices aren't counted, and before the window
    // opens, so anything the registration posts is.
    NotificationRecorder processCentre(
        {note::systemHint, note::registerAccount, note::errorRes, note::ctlDisConnected});
    onMainQueue([&] {
        openRegistration();
        registerView.userName = "alice";
        registerView.password = registerView.ensurePassword = "abc123";
        registration->registSubmit();
    });
    ASSERT_TRUE(onMainEventually([&] { return !registerView.failures.empty(); }));
    onMainQueue([&] {
        registerView.userName = "newbie2";
        registration->registSubmit();
    });
    ASSERT_TRUE(onMainEventually([&] { return registerView.closed == 1; }));
    // Runs whatever is still queued, so a late second message would be recorded before the counts
    // are checked.
    test::drainMain();
    onMainQueue([&] {
        EXPECT_EQ(registerView.failures, (std::vector<FailureText>{{"服务器拒绝了注册", "用户名已存在"}}))
            << "said once, in the window";
        EXPECT_EQ(registerView.toasts, std::vector<std::string>{"注册成功"});
    });
    EXPECT_TRUE(processCentre.posts().empty()) << "the signed-in windows heard of the registration";
    EXPECT_TRUE(session->linkReady());
    EXPECT_TRUE(session->ctlChannelActive());
    EXPECT_EQ(session->accountState().refreshkey(), refreshkey);
    EXPECT_EQ(session->signInState().username(), user);
    EXPECT_EQ(session->signInState().password(), password);

    // The connection switch off and on: the reconnection by refresh key is accepted.
    session->closeCtlSession();
    // The old link must be seen down first; otherwise the wait after knockReconnect() could be met
    // by the link that was being closed.
    ASSERT_TRUE(eventually([&] { return !session->linkReady(); }));
    session->knockReconnect();
    EXPECT_TRUE(eventually([&] { return session->linkReady(); }, 20s)) << "the reconnection was refused";
    // The controller's own record is searched too: a knock refused for its key and then followed
    // by a successful one would still bring the link up.
    for (const auto& e : bed->transcript().entries())
        EXPECT_EQ(e.dump().find("unknown refresh key"), std::string::npos) << e.dump();
}

// The demo's organisation takes registrations: a new user registers in the window, which names the
// organisation, a taken name is refused as a registration, and the new account then signs in
// through the organisation's whole sign-in (trusted device, one-time code, access policy) with
// the scripted sign-in the window's --sign-in shares.
TEST_F(AccountWindowsOnTestbed, TheDemosOrganisationRegistersANewUserWhoThenSignsIn) {
    const std::filesystem::path runner = test::buildFolder() / "run" / "zelqa-run";
    ASSERT_TRUE(std::filesystem::exists(runner)) << runner;
    start(json::object(),
          [](json& s) {
              // Replaces the whole scenario, including the password and empty gateway list set by
              // start(). The gateways are cut to one to match the single address passed below.
              s = run::demoOrganisation(testsupport::loadScenario("e2e.json"));
              s["gateways"] = json::array({s["gateways"][0]});  // one testbed gateway here
          },
          {ownLoopback(72)});
    GatewayConfigModel organisation = run::demoProfile();
    organisation.gwHost = address;
    organisation.gwPort = "55860";
    defaults.set("currentModel", encodeGatewayConfigModel(organisation));

    onMainQueue([&] {
        openRegistration();
        EXPECT_EQ(registerView.organisation, "注册到：演示组织（" + address + "）");
        registerView.userName = "alice";
        // The password stays in the view for the second submit, so it becomes bob's, the one the
        // runner signs in with below.
        registerView.password = registerView.ensurePassword = "bob2026";
        registration->registSubmit();
    });
    ASSERT_TRUE(onMainEventually([&] { return !registerView.failures.empty(); }));
    onMainQueue([&] {
        EXPECT_EQ(registerView.failures, (std::vector<FailureText>{{"服务器拒绝了注册", "用户名已存在"}}));
        registerView.userName = "bob";
        registration->registSubmit();
    });
    // Also stops waiting on a second failure, so an unexpected refusal is reported with its text
    // instead of as a timeout.
    ASSERT_TRUE(
        onMainEventually([&] { return registerView.closed == 1 || registerView.failures.size() > 1; }));
    onMainQueue([&] {
        EXPECT_EQ(registerView.failures.size(), 1u)
            << registerView.failures.back().reason << " / " << registerView.failures.back().details;
        EXPECT_EQ(registerView.toasts, std::vector<std::string>{"注册成功"});
    });

    test::TempDir runDir{"zelqa-demo-bob"};
    // Each call rewrites bob.json. The temporary stream is closed at the end of its statement, so
    // the file is complete before the runner starts. Port 0 lets the system choose a free port for
    // the proxy.
    auto signInAsBob = [&](run::ChildProcess& bob, const std::string& password) {
        const std::filesystem::path settings = runDir.path() / "bob.json";
        std::ofstream(settings) << json{
            {"mode", "socks5"},
            {"socks5", "127.0.0.1:0"},
            {"controller", address + ":55860"},
            {"resources", sharedControllerPki().string()},
            {"username", "bob"},
            {"password", password},
            {"otp", testbed::kDefaultOneTimeCode},
            {"signinTimeoutSeconds",
             30}}.dump();
        bob.start(runner.string(), {settings.string()}, {true, false});
    };
    {
        run::ChildProcess bob;
        signInAsBob(bob, "bob2026");
        test::RunOutput said;
        EXPECT_TRUE(bob.readUntil("signed in as", said.lines, 60s)) << said.all();
        EXPECT_TRUE(said.contains("signed in as bob")) << said.all();
        EXPECT_TRUE(said.contains("binding this device as trusted")) << said.all();
        EXPECT_TRUE(said.contains("code accepted")) << said.all();
        ::kill(bob.pid(), SIGTERM);
        // Asked to end by SIGTERM after a successful sign-in, the runner must exit with 0. The
        // enclosing block ends this child before the next one starts.
        EXPECT_EQ(bob.stop(15s), 0) << said.all();
    }
    // With registration open a mistyped password still reads as one.
    run::ChildProcess mistyped;
    signInAsBob(mistyped, "bob2027");
    test::RunOutput said;
    // No signal is sent here: the runner has to give up by itself after the refusal, print
    // "stopped" and exit with 1.
    EXPECT_TRUE(mistyped.readUntil("stopped", said.lines, 60s)) << said.all();
    EXPECT_TRUE(said.contains("sign-in failed: 用户名或密码错误")) << said.all();
    EXPECT_EQ(mistyped.stop(15s), 1) << said.all();
}

}  // namespace
}  // namespace zelqa
