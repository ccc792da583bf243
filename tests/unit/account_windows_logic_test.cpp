// The forgotten-password and registration windows' decisions against recording views: the
// registration's name and password rules, the verification page's answers and countdown, the reset
// page's checks, and the profile store forgetting a reset password by the profile's identity.
#include <gtest/gtest.h>

#include <memory>

#include "core/Cipher.h"
#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/ForgetPwdLogic.h"
#include "signin/RegisterLogic.h"
#include "signin/RegistrationSession.h"
#include "tests/support/RecordingAccountViews.h"
#include "tests/support/RecordingLoginView.h"
#include "tests/support/RecordingSignInFlow.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDeployment.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

using nlohmann::json;
using test::onMainQueue;
using namespace std::chrono_literals;

TEST(RegisterChecks, NameAndPasswordRules) {
    const std::string ok = "abc123";
    struct Case {
        std::string name, password, ensure;
        std::optional<RegisterRefusal> expected;
    };
    const RegisterRefusal badName{RegisterLogic::kBadName, RegisterField::userName};
    const RegisterRefusal badPassword{RegisterLogic::kBadPassword, RegisterField::password};
    const RegisterRefusal differ{RegisterLogic::kDiffer, RegisterField::ensurePassword};
    const Case cases[] = {
        {"ab", ok, ok, std::nullopt},                      // shortest name
        {std::string(20, 'z'), ok, ok, std::nullopt},      // longest name
        {"User42", "abcdef", "abcdef", std::nullopt},      // shortest password
        {"User42", "A1b2C3d4", "A1b2C3d4", std::nullopt},  // longest password
        {"a", ok, ok, badName},
        {std::string(21, 'z'), ok, ok, badName},
        {"new_user", ok, ok, badName},
        {"café1", ok, ok, badName},
        {"é", ok, ok, badName},
        {"two words", ok, ok, badName},
        {"User42", "abcde", "abcde", badPassword},
        {"User42", "abcdefghi", "abcdefghi", badPassword},
        {"User42", "abc_12", "abc_12", badPassword},
        {"User42", "pässwd", "pässwd", badPassword},
        {"User42", ok, "abc124", differ},
        {"User42", ok, "ABC123", differ},  // case counts
        {"User42", ok, "abc1234", differ},
        {"", "", "", RegisterRefusal{RegisterLogic::kNeedName, RegisterField::userName}},
        {"User42", "", ok, RegisterRefusal{RegisterLogic::kNeedPassword, RegisterField::password}},
        {"User42", ok, "", RegisterRefusal{RegisterLogic::kNeedEnsure, RegisterField::password}},
        {"a", "x", "y", badName},  // the name is checked before the password
    };
    for (const auto& c : cases)
        EXPECT_EQ(RegisterLogic::check(c.name, c.password, c.ensure), c.expected)
            << "[" << c.name << "] [" << c.password << "] [" << c.ensure << "]";
}

class AccountWindows : public ::testing::Test {
protected:
    AccountWindows() : saved(Timing::current()) {
        Deployment::setCurrent(deployment.deployment);
        Timing t = saved;
        t.codeCountdownTick = 5ms;
        Timing::setCurrent(t);
    }
    ~AccountWindows() override {
        onMainQueue([&] {
            multiAuth.reset();
            reset.reset();
        });
        Timing::setCurrent(saved);
    }

    PasswordResetEnvironment environment() {
        PasswordResetEnvironment e;
        e.flow = flow;
        e.defaults = &defaults;
        // Into the recorder: nothing leaves.
        e.inBackground = [this](std::function<void()> work) {
            ++knocks;
            work();
        };
        return e;
    }
    static GatewayConfigModel profile(const std::string& title, const std::string& host) {
        GatewayConfigModel p;
        p.gwTitle = title;
        p.gwHost = host;
        p.gwPort = "55840";
        p.gwAccount = "alice";
        return p;
    }
    void openMultiAuth(const std::string& nextcmd, const json& content) {
        onMainQueue([&] {
            auto opening =
                MultiAuthLogic::prepareOpening("alice", profile("总部", "10.0.0.1"), nextcmd, content);
            multiAuth = std::make_unique<MultiAuthLogic>(view, environment(), opening);
            multiAuth->viewDidLoad();
        });
    }
    // The send button's titles once the countdown is over.
    std::vector<std::string> countedTitles() {
        bool over = test::eventually([&] {
            bool done = false;
            onMainQueue([&] { done = !multiAuth->counting(); });
            return done;
        });
        EXPECT_TRUE(over);
        std::vector<std::string> titles;
        onMainQueue([&] { titles = view.buttonTitles; });
        return titles;
    }

    Timing saved;
    test::TestDeployment deployment = test::TestDeployment::generate();
    test::TempDir dir{"zelqa-account-windows"};
    UserDefaults defaults{dir.path() / "defaults.json"};
    SystemInfoTransfer sysInfo;
    std::shared_ptr<test::RecordingSignInFlow> flow = std::make_shared<test::RecordingSignInFlow>();
    test::RecordingMultiAuthView view;
    test::RecordingForgetPwdView resetView;
    std::unique_ptr<MultiAuthLogic> multiAuth;
    std::unique_ptr<ForgetPwdLogic> reset;
    int knocks = 0;
};

TEST_F(AccountWindows, OpeningNeedsAnAccountAndAProfile) {
    EXPECT_EQ(MultiAuthLogic::prepareOpening("", profile("总部", "10.0.0.1"), "sms", {}).alert, "请输入账号");
    EXPECT_TRUE(MultiAuthLogic::prepareOpening("bob", std::nullopt, "sms", {}).needsProfile);
    EXPECT_TRUE(MultiAuthLogic::prepareOpening("bob", GatewayConfigModel{}, "sms", {}).needsProfile);
    auto o =
        MultiAuthLogic::prepareOpening("bob", profile("总部", "10.0.0.1"), "sms", json{{"name", "短信"}});
    EXPECT_TRUE(o.alert.empty());
    EXPECT_FALSE(o.needsProfile);
    EXPECT_EQ(o.profile.gwAccount, "bob");
    EXPECT_EQ(o.content["name"], "短信");
}

TEST_F(AccountWindows, EachRequestGoesToTheWindowsProfileWithItsCommandAndContent) {
    openMultiAuth("sms", json{{"multiauth", "m"}});
    onMainQueue([&] {
        multiAuth->sendCaptcha();
        view.code = "123456";
        multiAuth->nextStep();
        reset = std::make_unique<ForgetPwdLogic>(resetView, environment(), profile("分部", "10.0.0.2"),
                                                 std::string("tok"), [] {});
        reset->viewDidLoad();
        resetView.newPassword = resetView.confirmPassword = "Secret1";
        reset->ensure();
    });
    // Each request is aimed at its window's profile first, whatever the session knocked last.
    EXPECT_EQ(flow->calls(), (std::vector<std::string>{"aim 10.0.0.1:55840 alice", "forgotten requestcode",
                                                       "aim 10.0.0.1:55840 alice", "forgotten checkcode",
                                                       "aim 10.0.0.2:55840 alice", "forgotten resetpwd"}));
    const auto contents = flow->forgottenPasswordContents();
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[0], (json{{"username", "alice"}, {"multiauth", "m"}}));
    EXPECT_EQ(contents[1], (json{{"username", "alice"}, {"multiauth", "m"}, {"code", "123456"}}));
    EXPECT_EQ(contents[2].value("token", ""), "tok");
    EXPECT_EQ(crypt3DES(false, contents[2].value("newpwd", "")), "Secret1")
        << "the new password goes enciphered";
}

TEST_F(AccountWindows, TokenModeHasNoSendButton) {
    openMultiAuth("otp", json{{"multiauth", "m"}, {"name", "令牌"}});
    onMainQueue([&] {
        EXPECT_FALSE(view.sendsCode);
        EXPECT_EQ(view.placeholder, "请输入令牌");
        EXPECT_EQ(view.method, "令牌");
        EXPECT_EQ(view.account, "alice");
        multiAuth->sendCaptcha();  // there is no such button: nothing is sent
        multiAuth->nextStep();
        EXPECT_EQ(view.alerts, std::vector<std::string>{"请输入令牌"});
        EXPECT_EQ(knocks, 0);
        view.code = "123456";
        multiAuth->nextStep();
        EXPECT_EQ(knocks, 1);
        EXPECT_EQ(view.progress, std::optional<std::string>("正在验证..."));
    });
}

TEST_F(AccountWindows, AnswersOfTheVerificationPage) {
    openMultiAuth("sms", json{{"multiauth", "m"}, {"timeout", 2}});
    struct Case {
        const char* name;
        json object;
        std::vector<std::string> messages;
        bool counting;
    };
    const Case requestCases[] = {
        {"100 is a refusal", {{"result", 100}, {"comment", "太频繁"}}, {"太频繁"}, false},
        {"no comment", {{"result", 101}}, {"发送验证码失败"}, false},
        {"result not a number", {{"result", "110"}}, {"发送验证码失败"}, false},
        {"no object", nullptr, {"发送验证码失败"}, false},
        {"sent", {{"result", 110}, {"comment", "已发送"}}, {}, true},
    };
    for (const auto& c : requestCases) {
        onMainQueue([&] {
            view.messages.clear();
            view.sent.clear();
            view.progress = "正在发送验证码...";
            multiAuth->requestCodeResponse(c.object);
            EXPECT_EQ(view.messages, c.messages) << c.name;
            EXPECT_EQ(multiAuth->counting(), c.counting) << c.name;
            EXPECT_FALSE(view.progress) << c.name;
            // Only a code that went out is said to have gone.
            EXPECT_EQ(view.sent.size(), c.counting ? 1u : 0u) << c.name;
        });
    }
    const Case checkCases[] = {
        {"refused", {{"result", 101}, {"comment", "验证码错误"}}, {"验证码错误"}, false},
        {"refused without comment", {{"result", 100}}, {"校验验证码失败"}, false},
        {"110 without content", {{"result", 110}}, {"校验验证码失败"}, false},
        {"no result", {{"content", json::object()}}, {"校验验证码失败"}, false},
    };
    for (const auto& c : checkCases) {
        onMainQueue([&] {
            view.messages.clear();
            multiAuth->checkCodeResponse(c.object);
            EXPECT_EQ(view.messages, c.messages) << c.name;
            EXPECT_FALSE(view.resetPage) << c.name;
        });
    }
    // Success without a token still opens the reset page (the controller then refuses the reset).
    onMainQueue([&] {
        multiAuth->checkCodeResponse(json{{"result", 110}, {"content", json::object()}});
        EXPECT_TRUE(view.resetPage);
        EXPECT_FALSE(view.token);
        EXPECT_FALSE(multiAuth->counting());  // a done check stops the countdown
    });
}

// Once a code went out the window says so and where to look: the controller's words, or the
// client's own, followed by the method unless the words name it.
TEST_F(AccountWindows, ASentCodeSaysWhereItWent) {
    const struct {
        const char* comment;
        const char* method;
        const char* notice;
    } cases[] = {
        {"验证码已发送", "短信", "验证码已发送，请查看短信"},
        {"", "短信", "验证码已发送，请查看短信"},
        {"验证码已通过短信发送至 138****0000", "短信", "验证码已通过短信发送至 138****0000"},
        {"", "", "验证码已发送"},
        {"已发送至 a***@example.com", "邮件", "已发送至 a***@example.com，请查看邮件"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MultiAuthLogic::sentNotice(c.comment, c.method), c.notice) << c.comment << "|" << c.method;
    openMultiAuth("sms", json{{"multiauth", "m"}, {"name", "短信"}});
    onMainQueue([&] {
        multiAuth->requestCodeResponse(json{{"result", 110}, {"comment", "验证码已发送"}});
        EXPECT_EQ(view.sent, std::vector<std::string>{"验证码已发送，请查看短信"});
        EXPECT_EQ(view.method, "短信");
    });
}

TEST_F(AccountWindows, CountdownRunsFromTheTimeoutAndStopsWithItsWindow) {
    openMultiAuth("sms", json{{"multiauth", "m"}, {"timeout", 3}});
    onMainQueue([&] { multiAuth->requestCodeResponse(json{{"result", 110}}); });
    EXPECT_EQ(countedTitles(), (std::vector<std::string>{"发送验证码", "3s", "2s", "1s", "发送验证码"}));
    onMainQueue([&] {
        EXPECT_TRUE(view.buttonEnabled);
        // Without a timeout it counts from 60; its own window's close ends it at once, and the
        // window reports once.
        multiAuth.reset();
        view = {};
    });
    openMultiAuth("sms", json{{"multiauth", "m"}});
    onMainQueue([&] {
        multiAuth->requestCodeResponse(json{{"result", 110}});
        EXPECT_EQ(view.buttonTitles.back(), "60s");
        EXPECT_FALSE(view.buttonEnabled);
        EXPECT_EQ(multiAuth->windowClosed(), std::optional<int>(0));
        EXPECT_EQ(multiAuth->windowClosed(), std::nullopt);
    });
    std::this_thread::sleep_for(50ms);  // ten ticks' time: none may come
    onMainQueue([&] { EXPECT_EQ(view.buttonTitles.back(), "60s"); });
}

// A registration's session apart, recorded: what the registration asks of it, in order.
class RecordingRegistrationSession : public RegistrationSession {
public:
    RecordingRegistrationSession(std::vector<std::string>& log, int number) : log_(log), number_(number) {}
    void registerAccount(const SignInRequest& request) override {
        requests.push_back(request);
        log_.push_back("register" + std::to_string(number_));
    }
    std::string failure() const override { return "连接服务器失败: Connection refused"; }
    void close() override { log_.push_back("close" + std::to_string(number_)); }

    std::vector<SignInRequest> requests;

private:
    std::vector<std::string>& log_;
    int number_;
};

// A registration's logic on `defaults` whose sessions are recorded into `log`; `centre` becomes
// the registration's own centre once a submit opens a session. Made on the main queue's thread.
std::unique_ptr<RegisterLogic> recordedRegistration(RegisterView& view, UserDefaults& defaults,
                                                    std::vector<std::string>& log,
                                                    std::shared_ptr<NotificationCenter>& centre,
                                                    std::function<void()> started = {}) {
    RegisterEnvironment e;
    e.defaults = &defaults;
    e.openSession = [&log, &centre](std::shared_ptr<NotificationCenter> notices) {
        centre = std::move(notices);
        return std::make_shared<RecordingRegistrationSession>(log, 1);
    };
    return std::make_unique<RegisterLogic>(
        view, e, [](const GatewayConfigModel&) {}, std::move(started));
}

// Each submit works on a session of its own, opened on the registration's own centre: the session
// of an earlier submit is closed before the next opens, a failure it reports there ends the attempt
// with its reason, and the window's end closes the last one.
TEST_F(AccountWindows, EachRegistrationWorksOnASessionApartThatItCloses) {
    defaults.set("currentModel", encodeGatewayConfigModel(profile("总部", "10.0.0.1")));
    std::vector<std::string> log;
    std::vector<std::shared_ptr<RecordingRegistrationSession>> opened;
    std::vector<std::shared_ptr<NotificationCenter>> centres;
    test::RecordingRegisterView registerView;
    std::unique_ptr<RegisterLogic> registration;
    onMainQueue([&] {
        RegisterEnvironment e;
        e.defaults = &defaults;
        e.openSession = [&](std::shared_ptr<NotificationCenter> notices) {
            auto session =
                std::make_shared<RecordingRegistrationSession>(log, static_cast<int>(opened.size()) + 1);
            log.push_back("open" + std::to_string(opened.size() + 1));
            opened.push_back(session);
            centres.push_back(std::move(notices));
            return session;
        };
        registration = std::make_unique<RegisterLogic>(registerView, e, [](const GatewayConfigModel&) {});
        registerView.userName = "newbie1";
        registerView.password = registerView.ensurePassword = "abc123";
        registration->registSubmit();
    });
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(opened[0]->requests.size(), 1u);
    EXPECT_EQ(opened[0]->requests[0].host, "10.0.0.1");
    EXPECT_EQ(opened[0]->requests[0].port, "55840");
    EXPECT_EQ(opened[0]->requests[0].user, "newbie1");
    EXPECT_EQ(crypt3DES(false, opened[0]->requests[0].sealedPassword), "abc123");

    // A failure said on the process's centre is not this registration's; on its own it is.
    onMainQueue([&] { NotificationCenter::defaultCenter().post(note::errorRes); });
    test::drainMain();
    onMainQueue([&] { EXPECT_TRUE(registerView.failures.empty()); });
    onMainQueue([&] { centres[0]->post(note::errorRes); });
    test::drainMain();
    onMainQueue([&] {
        EXPECT_EQ(registerView.failures,
                  (std::vector<FailureText>{{"服务器拒绝了连接，请确认网关的地址和端口，或稍后重试",
                                             "连接服务器失败: Connection refused"}}));
        EXPECT_FALSE(registration->pending());
        // Submitted again, then once more while that one is under way.
        registration->registSubmit();
        registration->registSubmit();
    });
    EXPECT_EQ(log, (std::vector<std::string>{"open1", "register1", "close1", "open2", "register2", "close2",
                                             "open3", "register3"}));
    onMainQueue([&] { registration.reset(); });
    EXPECT_EQ(log.back(), "close3");
    EXPECT_EQ(log.size(), 9u);
}

// How a registration that did not go through reads depends on where it stopped, whatever its words:
// an answer of the controller (a knock or "register" request it turned down, a "registerAccount"
// that is not done) is the registration's refusal with the controller's words under it; a failure
// on the way (the client's own texts, a link that could not be opened) says what happened. Only a
// submit that sends a registration starts an attempt.
TEST_F(AccountWindows, ARegistrationsRefusalIsToldFromAFailureByWhereItStopped) {
    defaults.set("currentModel", encodeGatewayConfigModel(profile("总部", "10.0.0.1")));
    struct Case {
        const char* name;
        NoteName said;
        json object;
        FailureText expected;
    };
    const Case cases[] = {
        {"the name turned down",
         note::systemHint,
         json{{"msg", "用户名已存在"}, {"result", 0}, {"refused", true}},
         {"服务器拒绝了注册", "用户名已存在"}},
        {"turned down in English",
         note::systemHint,
         json{{"msg", "registration is off"}, {"refused", true}},
         {"服务器拒绝了注册", "registration is off"}},
        {"turned down without words", note::systemHint, json{{"refused", true}}, {"服务器拒绝了注册", ""}},
        {"an answer that is not done",
         note::registerAccount,
         json{{"result", 403}, {"msg", "closed"}},
         {"服务器拒绝了注册", "closed"}},
        {"the network went away",
         note::systemHint,
         json{{"msg", "网络不可用"}, {"result", 0}},
         {"网络不可用", ""}},
        {"no answer to the knock",
         note::systemHint,
         json{{"msg", "连接超时"}, {"result", 0}},
         {"服务器没有响应，请确认网关的地址和端口，并检查网络", "连接超时"}},
        // A wait that ran out on the way is named beside 连接超时.
        {"the knock went unanswered",
         note::systemHint,
         json{{"msg", "连接超时"}, {"result", 0}, {"wait", "knock"}},
         {"服务器没有响应，请确认网关的地址和端口，并检查网络", "连接超时（未收到敲门回复）"}},
        {"the controller's TLS handshake stalled",
         note::systemHint,
         json{{"msg", "连接超时"}, {"result", 0}, {"wait", "tls"}},
         {"服务器没有响应，请确认网关的地址和端口，并检查网络", "连接超时（控制器的 TLS 握手没有完成）"}},
        {"the registration's request was left unanswered",
         note::systemHint,
         json{{"msg", "连接超时"}, {"result", 0}, {"wait", "answer"}, {"request", "register"}},
         {"服务器没有响应，请确认网关的地址和端口，并检查网络", "连接超时（控制器没有应答“register”请求）"}},
        {"no connection",
         note::systemHint,
         json{{"msg", "连接失败"}, {"result", 0}, {"refused", false}},
         {"无法连接服务器，请确认网关的地址和端口，并检查网络", "连接失败"}},
        {"the link could not be opened",
         note::errorRes,
         nullptr,
         {"服务器拒绝了连接，请确认网关的地址和端口，或稍后重试", "连接服务器失败: Connection refused"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        std::shared_ptr<NotificationCenter> centre;
        test::RecordingRegisterView registerView;
        std::unique_ptr<RegisterLogic> registration;
        int started = 0;
        onMainQueue([&] {
            registration = recordedRegistration(registerView, defaults, log, centre, [&] { ++started; });
            // A submit the rules stop sends nothing and starts no attempt.
            registerView.userName = "n";
            registerView.password = registerView.ensurePassword = "abc123";
            registration->registSubmit();
            EXPECT_EQ(started, 0);
            registerView.userName = "newbie1";
            registration->registSubmit();
            EXPECT_EQ(started, 1);
        });
        ASSERT_TRUE(centre);
        onMainQueue([&] { centre->post(c.said, c.object); });
        test::drainMain();
        onMainQueue([&] {
            EXPECT_EQ(registerView.failures, std::vector<FailureText>{c.expected});
            EXPECT_FALSE(registration->pending());
            registration.reset();
        });
    }
}

// The window names where the account is made: the profile's title with its address, so that a
// profile titled after the user a registration stored still names the organisation.
TEST_F(AccountWindows, TheRegistrationWindowNamesTheOrganisationByTitleAndAddress) {
    const struct {
        GatewayConfigModel current;
        std::string line;
    } cases[] = {
        {profile("总部", "10.0.0.1"), "注册到：总部（10.0.0.1）"},
        {profile("", "ctl.example.test"), "注册到：ctl.example.test"},
        {profile("10.0.0.1", "10.0.0.1"), "注册到：10.0.0.1"},
    };
    for (const auto& c : cases) {
        defaults.set("currentModel", encodeGatewayConfigModel(c.current));
        test::RecordingRegisterView registerView;
        onMainQueue([&] {
            RegisterLogic registration(registerView, RegisterEnvironment{{}, &defaults, {}}, {});
            registration.viewDidLoad();
        });
        EXPECT_EQ(registerView.organisation, c.line);
    }

    // Registered at 总部: the new current profile is titled after its user, and the next window
    // still says where the next account goes.
    defaults.set("currentModel", encodeGatewayConfigModel(profile("总部", "10.0.0.1")));
    std::shared_ptr<NotificationCenter> centre;
    std::vector<std::string> log;
    test::RecordingRegisterView first;
    std::unique_ptr<RegisterLogic> registration;
    onMainQueue([&] {
        registration = recordedRegistration(first, defaults, log, centre);
        first.userName = "bob";
        first.password = first.ensurePassword = "abc123";
        registration->registSubmit();
    });
    ASSERT_TRUE(centre);
    onMainQueue([&] { centre->post(note::registerAccount, json{{"result", 100}, {"msg", "注册成功"}}); });
    test::drainMain();
    onMainQueue([&] {
        EXPECT_EQ(first.toasts, std::vector<std::string>{"注册成功"});
        registration.reset();
    });
    const std::optional<GatewayConfigModel> stored = GatewayProfileStore(defaults).readCurrent().profile;
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->gwTitle, "bob");
    test::RecordingRegisterView next;
    onMainQueue([&] {
        RegisterLogic again(next, RegisterEnvironment{{}, &defaults, {}}, {});
        again.viewDidLoad();
    });
    EXPECT_EQ(next.organisation, "注册到：bob（10.0.0.1）");
}

TEST_F(AccountWindows, ResetPageChecksAndAnswers) {
    bool succeeded = false;
    onMainQueue([&] {
        reset = std::make_unique<ForgetPwdLogic>(resetView, environment(), profile("总部", "10.0.0.1"),
                                                 std::string("tok"), [&] { succeeded = true; });
        reset->viewDidLoad();
        EXPECT_EQ(resetView.account, "alice");
        struct Case {
            std::string fresh, confirm, alert;
            ResetField focus;
        };
        const Case cases[] = {{"", "x", "请输入新密码", ResetField::newPassword},
                              {"x", "", "请确认新密码", ResetField::confirmPassword},
                              {"Secret1", "secret1", "两次输入的密码不一致", ResetField::confirmPassword}};
        for (const auto& c : cases) {
            resetView.newPassword = c.fresh;
            resetView.confirmPassword = c.confirm;
            reset->ensure();
            EXPECT_EQ(resetView.alerts.back(), c.alert);
            EXPECT_EQ(resetView.focus, c.focus);
        }
        EXPECT_EQ(knocks, 0);
        resetView.newPassword = resetView.confirmPassword = "Secret1";
        reset->ensure();
        EXPECT_EQ(knocks, 1);

        reset->resetpwdResponse(json{{"comment", "x"}});  // no result: ignored
        reset->resetpwdResponse(json{{"result", 101}});
        reset->resetpwdResponse(json{{"result", 100}, {"comment", "凭证过期"}});
        EXPECT_EQ(resetView.messages, (std::vector<std::string>{"重置密码失败", "凭证过期"}));
        EXPECT_FALSE(succeeded);
        EXPECT_EQ(resetView.closed, 0);
        reset->resetpwdResponse(json{{"result", 110}});
        EXPECT_TRUE(succeeded);
        EXPECT_EQ(resetView.closed, 1);
    });
}

// The reset forgets the password of the profile that is the gateway of the window, wherever it
// stands in the list and whatever "currentIndex" says.
TEST_F(AccountWindows, ResetForgetsThePasswordOfThatProfileOnly) {
    GatewayConfigModel placeholder, mine = profile("总部", "10.0.0.1"), other = profile("分部", "10.0.0.2");
    mine.gwPassword = other.gwPassword = "sealed";
    mine.isRememberPwd = other.isRememberPwd = true;
    defaults.set("gatewayList",
                 json::array({encodeGatewayConfigModel(placeholder), encodeGatewayConfigModel(mine),
                              encodeGatewayConfigModel(other)}));
    defaults.set("currentIndex", 2);  // stale: names the other profile
    defaults.set("currentModel", encodeGatewayConfigModel(mine));

    GatewayProfileStore store(defaults);
    EXPECT_TRUE(store.forgetPassword(mine));
    const auto list = store.readList().profiles;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[1].gwPassword.empty());
    EXPECT_FALSE(list[1].isRememberPwd);
    EXPECT_EQ(list[1].gwAccount, "alice");
    EXPECT_EQ(list[2], other);
    EXPECT_EQ(list[0], placeholder);
    EXPECT_TRUE(store.readCurrent().profile->gwPassword.empty());
    EXPECT_EQ(defaults.integerForKey("currentIndex", 0), 2);
    EXPECT_FALSE(store.forgetPassword(mine));  // nothing left to forget

    // An unreadable list is dropped; the current copy still forgets.
    defaults.set("gatewayList", json("garbage"));
    defaults.set("currentModel", encodeGatewayConfigModel(other));
    EXPECT_TRUE(store.forgetPassword(other));
    EXPECT_FALSE(defaults.hasKey("gatewayList"));
    EXPECT_FALSE(store.readCurrent().profile->isRememberPwd);
}

}  // namespace
}  // namespace zelqa
