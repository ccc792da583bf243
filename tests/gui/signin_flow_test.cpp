// The password sign-in through the sign-in page's widgets against the testbed's controller:
// typing account and password and pressing Return runs the version-2 chain (its code step
// answered here, its process question answered by the page with what really runs) through the
// four progress steps to the signed-in content, with the profile stored; a refused password, an
// "offline" verdict, and the page's own checks.
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/FailureText.h"
#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/widgets/CaptchaView.h"
#include "signin/widgets/DevicebindViewController.h"
#include "signin/widgets/LoginPage.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/SignedInPage.h"
#include "tests/support/gui/SigninShellLaunch.h"
#include "ui/AccessPolicyViewController.h"
#include "ui/AlertPresenter.h"
#include "ui/KProgressHUD.h"
#include "ui/Observe.h"
#include "ui/OtpQrCodePopover.h"
#include "ui/SecondFactorPanel.h"
#include "ui/SystemHintViewController.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOtp = "246810";

// A program that runs under a name longer than the kernel's 15-byte command name.
class ProbeProcess {
public:
    ProbeProcess() : name("zelqa-policy-probe-" + std::to_string(::getpid())) {
        const fs::path program = dir / name;
        fs::copy_file("/bin/sleep", program);
        std::string arg0 = name, seconds = "60";
        char* argv[] = {arg0.data(), seconds.data(), nullptr};
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid = 0;
    }
    ~ProbeProcess() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    TempDir dir{"zelqa-probe"};
    std::string name;
    pid_t pid = 0;
};

class SigninFlowTest : public ::testing::Test {
protected:
    SigninFlowTest()
        : pki(sharedControllerPki()),
          home("zelqa-home"),
          resEnv("ZELQA_RESOURCES", pki.c_str()),
          homeEnv("XDG_DATA_HOME", home.path().c_str()),
          timing([](Timing& t) {
              t.knockTick = 200ms;
              t.connectTimeout = 3000ms;
              // The start-up questions are another test's.
              t.signinFeatureCheck = t.signinCaptchaCheck = t.signinMultiauthCheck = std::chrono::hours(1);
          }) {
        isolateUserDefaults();
        AlertPresenter::clearPresented();
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        defaults.set("isFirstLoad", "isFirstLoad");
        defaults.set("isReusePort", 1);
    }
    ~SigninFlowTest() override {
        NotificationCenter::defaultCenter().removeObserver(this);
        shell.reset();
        // The session posts its state to the GUI thread's queue as it closes, into this test's
        // shared state: run those posts before the state goes.
        if (session) {
            session->closeCtlSession();
            waitUntil([&] { return session.use_count() == 1; }, 5s);
        }
        settle(200ms);
        stopControllerTestbed(bed, session);
        settle(200ms);
        AlertPresenter::answerWith(std::nullopt);
        AlertPresenter::clearPresented();
    }

    // The testbed's controller with the version-2 chain `nextcmd`, `answers` over its own, and
    // the `pushes` it sends once the user is online.
    void startTestbed(const json& nextcmd, const json& answers = json::object(),
                      const json& pushes = json::array(), const std::function<void(json&)>& adjust = {}) {
        json scenario = testsupport::loadScenario("signin-v2.json");
        scenario["users"][0]["password"] = "pw";
        scenario["users"][0]["otp"] = kOtp;
        scenario["signin"]["nextcmd"] = nextcmd;
        scenario["pushes"] = pushes;
        scenario["gateways"] = json::array();
        for (const auto& [command, answer] : answers.items()) scenario["answers"][command] = answer;
        if (adjust) adjust(scenario);
        address = ownLoopback(62);
        auto t = startControllerTestbed(sysInfo, std::move(scenario), address);
        bed = std::move(t.bed);
        session = std::move(t.session);
        sysInfo.netMode = NetMode::Socks5;
        // The code step: answered as the second-factor panel would.
        NotificationCenter::defaultCenter().addObserver(this, note::showChallenge, [this](const json&) {
            MainQueue::shared().post([s = session] { s->otpRequest(kOtp); });
        });
    }

    // The controller's profile stored as the current one, and the window with the sign-in page.
    LoginPage* launch() {
        shell = launchSigninShell(defaults, sysInfo, session, address);
        return qobject_cast<LoginPage*>(shell->window()->centralWidget());
    }

    static QLineEdit* field(QWidget* page, const char* name) { return page->findChild<QLineEdit*>(name); }
    static void typeInto(QLineEdit* f, const QString& text) {
        f->setFocus();
        f->clear();
        QTest::keyClicks(f, text);
    }
    static bool hudUp() {
        const KProgressHUD* hud = KProgressHUD::existing();
        return hud && hud->displaying();
    }
    // The sign-in knocks the controller received.
    int signInKnocks() const {
        int n = 0;
        for (const auto& e : bed->transcript().entries())
            if (e.value("dir", "") == "recv" && e.value("link", "") == "knock" &&
                e.value("command", json()) == "verifyV2")
                ++n;
        return n;
    }
    std::vector<std::string> linkRequests() const {
        std::vector<std::string> out;
        for (const auto& e : bed->transcript().entries())
            if (e.value("dir", "") == "recv" && e.value("link", "") == "tls" && e.contains("body") &&
                e["body"].is_object())
                out.push_back(e["body"].dump());
        return out;
    }

    fs::path pki;
    TempDir home;
    ScopedEnv resEnv, homeEnv;
    ScopedTiming timing;
    TempDir dir{"zelqa-signin-flow"};
    UserDefaults defaults{dir / "zelqa" / "defaults.json"};
    SystemInfoTransfer sysInfo;
    std::string address;
    std::unique_ptr<testbed::Testbed> bed;
    std::shared_ptr<TunnelServerNIOSession> session;
    std::unique_ptr<AppDelegate> shell;
};

}  // namespace

TEST_F(SigninFlowTest, TypingAndReturnSignInThroughEveryStepToTheSignedInContent) {
    ProbeProcess probe;
    ASSERT_GT(probe.pid, 0);
    startTestbed({"otp", "accesspolicyV2", "access", "onlineV2"},
                 {{"accesspolicyV2",
                   {{"result", 100}, {"content", {{"process", {probe.name, "no-such-program-here"}}}}}}});
    QPointer<LoginPage> page = launch();
    ASSERT_TRUE(page);
    // The steps as the page shows them after each progress report (observed after the page, so
    // the page has redrawn them by then).
    std::vector<std::array<bool, 4>> seen;
    QObject watcher;
    observe(&watcher, note::authProcess, [&](const json&) {
        if (page)
            seen.push_back({page->stepDone(1), page->stepDone(2), page->stepDone(3), page->stepDone(4)});
    });

    typeInto(field(page, "accountTF"), "alice");
    typeInto(field(page, "passwordTF"), "pw");
    QTest::mouseClick(page->findChild<QPushButton*>("rememberPwdButton"), Qt::LeftButton);
    QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil(hudUp, 2s)) << "the overlay shows while signing in";
    EXPECT_EQ(KProgressHUD::existing()->parentView(), page.data());
    // A second Return while signing in changes nothing: one knock only.
    QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);

    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }, 20s)) << "the page is replaced";
    EXPECT_EQ(signInKnocks(), 1);
    QWidget* content = shell->window()->centralWidget();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->objectName(), "SDPRootViewController");
    auto* who = content->findChild<QLabel*>("signedInUser");
    ASSERT_TRUE(who);
    EXPECT_TRUE(who->text().contains("alice"));
    // The overlay went (or went with the page it covered, when the swap came before its fade
    // had finished).
    EXPECT_TRUE(waitUntil([] { return !hudUp() || !KProgressHUD::existing()->overlay(); }, 2s));
    EXPECT_TRUE(AlertPresenter::presented().empty());

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (std::array<bool, 4>{true, true, true, true})) << "all four steps ticked";
    bool spaFirst = false;
    for (const auto& s : seen)
        if (s == std::array<bool, 4>{true, true, false, false}) spaFirst = true;
    EXPECT_TRUE(spaFirst) << "the first two steps tick together before the others";

    EXPECT_TRUE(sysInfo.isLogin);
    EXPECT_EQ(sysInfo.loginUserName.get().value_or(""), "alice");
    const auto stored = GatewayProfileStore(defaults).readList().profiles;
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].gwHost, address);
    EXPECT_EQ(stored[1].gwAccount, "alice");
    EXPECT_TRUE(stored[1].isRememberPwd);
    EXPECT_EQ(crypt3DES(false, stored[1].gwPassword), "pw") << "remembered, enciphered";

    // The process question was answered with the long-named program that runs, and only it.
    bool answered = false;
    for (const auto& body : linkRequests()) {
        if (body.find(probe.name) != std::string::npos) {
            answered = true;
            EXPECT_EQ(body.find("no-such-program-here"), std::string::npos);
        }
    }
    EXPECT_TRUE(answered) << "no request carried the running process";
}

TEST_F(SigninFlowTest, WithoutRememberThePasswordIsNotStored) {
    startTestbed({"onlineV2"});
    QPointer<LoginPage> page = launch();
    ASSERT_TRUE(page);
    typeInto(field(page, "accountTF"), "alice");
    typeInto(field(page, "passwordTF"), "pw");
    QTest::mouseClick(page->findChild<QPushButton*>("loginButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }, 20s));
    const auto stored = GatewayProfileStore(defaults).readList().profiles;
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_FALSE(stored[1].isRememberPwd);
    EXPECT_EQ(stored[1].gwPassword, "");
    EXPECT_EQ(stored[1].gwAccount, "") << "the account of the profile stays as it was";
}

TEST_F(SigninFlowTest, ARefusedPasswordShowsTheControllersComment) {
    startTestbed({"onlineV2"});
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    typeInto(field(page, "accountTF"), "alice");
    typeInto(field(page, "passwordTF"), "wrong");
    QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
    SystemHintViewController* hint = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            hint = page->findChild<SystemHintViewController*>();
            return hint != nullptr;
        },
        15s))
        << "no hint";
    EXPECT_EQ(hint->hintLabel()->text(), "用户名或密码错误") << "the controller's own comment";
    EXPECT_TRUE(waitUntil([] { return !hudUp(); }, 2s));
    EXPECT_FALSE(sysInfo.isLogin);
    EXPECT_EQ(shell->window()->centralWidget(), page) << "still on sign-in";
    // The knock that carried the password was answered: the refusal is of the identity.
    EXPECT_TRUE(waitUntil([&] { return page->stepFailed(3); }, 2s)) << "身份认证 is marked";
    EXPECT_FALSE(page->stepFailed(1)) << "单包授权 is not";
    EXPECT_TRUE(page->stepDone(1));
    EXPECT_TRUE(page->stepDone(2));
    EXPECT_FALSE(page->stepDone(3));
}

namespace {

// Where the controller's "offline" verdict comes from: its answer to the access check during the
// sign-in, or a disposal it pushes once the user is online.
enum class VerdictSource { accessAnswer, disposalPush };

class OfflineVerdictTest : public SigninFlowTest, public ::testing::WithParamInterface<VerdictSource> {};

}  // namespace

TEST_P(OfflineVerdictTest, ShowsTheSheetOnceAndEndsTheSession) {
    const json verdict = {{"action", "offline"},
                          {"prompttitle", "设备不合规，详情 https://help.example.com/a。"},
                          {"nonconformity", {"未安装杀毒软件", "防火墙未开启"}},
                          {"solution", "处理后重新登录"},
                          {"policyname", "终端安全策略"}};
    if (GetParam() == VerdictSource::accessAnswer) {
        startTestbed({"access", "onlineV2"}, {{"access", {{"result", 100}, {"content", verdict}}}});
    } else {
        // The push may come before or after the sign-in completes: the page stays to take it.
        Timing t = Timing::current();
        t.signinSwapDelay = std::chrono::hours(1);
        Timing::setCurrent(t);
        startTestbed(
            {"onlineV2"}, json::object(),
            json::array({{{"after", 0}, {"body", {{"command", "disposal"}, {"content", verdict}}}}}));
    }
    NotificationRecorder closed({note::ctlDisConnected});
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    typeInto(field(page, "accountTF"), "alice");
    typeInto(field(page, "passwordTF"), "pw");
    QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
    AccessPolicyViewController* sheet = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            sheet = page->findChild<AccessPolicyViewController*>();
            return sheet != nullptr;
        },
        15s));
    EXPECT_TRUE(closed.waitFor(note::ctlDisConnected, 5s));
    settle(300ms);
    EXPECT_EQ(page->findChildren<AccessPolicyViewController*>().size(), 1u);
    EXPECT_EQ(sheet->windowTitle(), "终端安全策略");
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->prompttitleLabel()->text().contains("href=\"https://help.example.com/a\""));
    EXPECT_EQ(sheet->nonconformityLabel()->text(), "未安装杀毒软件\n防火墙未开启\n");
    EXPECT_TRUE(session->signInState().alarmShow());
    EXPECT_TRUE(sysInfo.manuallyDisconnect);
    EXPECT_FALSE(session->linkReady());
    EXPECT_FALSE(hudUp());
    sheet->close();
    EXPECT_TRUE(waitUntil([&] { return !session->signInState().alarmShow(); }));

    // A sheet that goes with its page (the window returns to a new sign-in page) still reports
    // that it closed, once.
    int closings = 0;
    page->showAccessPolicy(AccessPolicyNotice{}, [&] { ++closings; });
    sysInfo.isLogin = true;
    shell->showLogin();
    EXPECT_TRUE(waitUntil([&] { return closings > 0; }));
    settle(50ms);
    EXPECT_EQ(closings, 1);
}

INSTANTIATE_TEST_SUITE_P(Sources, OfflineVerdictTest,
                         ::testing::Values(VerdictSource::accessAnswer, VerdictSource::disposalPush),
                         [](const auto& source) {
                             return source.param == VerdictSource::accessAnswer ? "AccessAnswer"
                                                                                : "DisposalPush";
                         });

namespace {

// The controller asks, during sign-in, whether this computer is to be trusted.
class TrustedDeviceTest : public SigninFlowTest {
protected:
    DevicebindViewController* signInToThePrompt() {
        startTestbed({"devicebind", "onlineV2"});
        page = launch();
        if (!page) return nullptr;
        typeInto(field(page, "accountTF"), "alice");
        typeInto(field(page, "passwordTF"), "pw");
        QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
        DevicebindViewController* prompt = nullptr;
        waitUntil(
            [&] {
                prompt = page ? page->findChild<DevicebindViewController*>() : nullptr;
                return prompt && prompt->isVisible();
            },
            15s);
        return prompt;
    }
    int devicebindRequests() const {
        int n = 0;
        for (const auto& body : linkRequests())
            if (body.find("\"command\":\"devicebind\"") != std::string::npos) ++n;
        return n;
    }
    QPointer<LoginPage> page;
};

}  // namespace

TEST_F(TrustedDeviceTest, TrustingTheDeviceLetsTheSignInGoOn) {
    DevicebindViewController* prompt = signInToThePrompt();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->windowTitle(), "信任设备");
    EXPECT_TRUE(prompt->isModal());
    EXPECT_TRUE(session->signInState().alarmShow());
    settle(300ms);
    EXPECT_FALSE(hudUp()) << "the \"正在登录...\" spinner turns under the prompt";
    // A second question while the prompt is open opens nothing.
    NotificationCenter::defaultCenter().post(note::devicebind);
    settle(100ms);
    EXPECT_EQ(page->findChildren<DevicebindViewController*>().size(), 1u);

    QTest::mouseClick(prompt->bindButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }, 20s)) << "signed in: the page is replaced";
    EXPECT_EQ(devicebindRequests(), 1);
    EXPECT_FALSE(session->signInState().alarmShow());
    EXPECT_TRUE(sysInfo.isLogin);
}

TEST_F(TrustedDeviceTest, NotTrustingItEndsTheAttemptOnTheSignInPage) {
    DevicebindViewController* prompt = signInToThePrompt();
    ASSERT_TRUE(prompt);
    NotificationRecorder told({note::notBind});
    QTest::mouseClick(prompt->notBindButton(), Qt::LeftButton);
    EXPECT_TRUE(told.waitFor(note::notBind));
    EXPECT_TRUE(waitUntil([&] { return page->findChild<DevicebindViewController*>() == nullptr; }));
    EXPECT_FALSE(session->signInState().alarmShow());
    EXPECT_TRUE(waitUntil([] { return !hudUp(); }, 2s)) << "the overlay goes with the attempt";
    EXPECT_TRUE(waitUntil([&] {
        return !page->stepDone(1) && !page->stepDone(2) && !page->stepDone(3) && !page->stepDone(4);
    })) << "the steps start again";
    settle(300ms);
    EXPECT_EQ(devicebindRequests(), 0);
    EXPECT_FALSE(sysInfo.isLogin);
    EXPECT_EQ(shell->window()->centralWidget(), page.data());
    // The page says why nothing happened, and keeps saying it.
    EXPECT_TRUE(waitUntil([&] {
        auto* hint = failureHintOf(page);
        return hint && hint->hintLabel()->text() == QString::fromUtf8(LoginPageLogic::kNotTrusted);
    }));

    // Closing the prompt with its close button (or Escape) ends the attempt the same way, and
    // the next question opens the prompt again.
    NotificationCenter::defaultCenter().post(note::devicebind);
    ASSERT_TRUE(
        waitUntil([&] { return (prompt = page->findChild<DevicebindViewController*>()) != nullptr; }));
    KProgressHUD::showHud("正在登录...", page);
    prompt->close();
    EXPECT_TRUE(waitUntil([&] { return !session->signInState().alarmShow(); }));
    EXPECT_TRUE(waitUntil([] { return !hudUp(); }, 2s));
    EXPECT_EQ(told.count(note::notBind), 1) << "only the button says not to trust";
}

TEST_F(SigninFlowTest, ThePagesOwnChecksAnswerBeforeAnythingIsSent) {
    startTestbed({"onlineV2"});
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    // No profile: the popover below the profile chip, nothing else.
    page->logic().selectProfile(GatewayConfigModel{});
    QTest::mouseClick(page->findChild<QPushButton*>("loginButton"), Qt::LeftButton);
    QWidget* popover = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        popover = QApplication::activePopupWidget();
        return popover != nullptr;
    }));
    EXPECT_EQ(popover->objectName(), "PopoverViewController");
    auto* setting = page->findChild<QPushButton*>("profileNameButton");
    const QPoint below = setting->mapToGlobal(QPoint(setting->width() / 2, setting->height()));
    EXPECT_GE(popover->y(), below.y());
    EXPECT_LE(std::abs(popover->x() + popover->width() / 2 - below.x()), 2) << "centred on the button";
    // Its words name the control it points at, as that control reads.
    const QString chip = setting->text().section(QLatin1Char(' '), 0, 0);
    ASSERT_TRUE(popover->findChild<QLabel*>());
    EXPECT_TRUE(popover->findChild<QLabel*>()->text().contains("“" + chip + "”"))
        << popover->findChild<QLabel*>()->text().toStdString();
    popover->close();
    EXPECT_TRUE(AlertPresenter::presented().empty());

    GatewayConfigModel p;
    p.gwHost = address;
    p.gwPort = "55860";
    page->logic().selectProfile(p);
    field(page, "accountTF")->clear();
    field(page, "passwordTF")->clear();
    QTest::mouseClick(page->findChild<QPushButton*>("loginButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return AlertPresenter::presented().size() == 1; }));
    EXPECT_EQ(AlertPresenter::presented()[0].text, "请输入账号");
    EXPECT_EQ(AlertPresenter::presented()[0].buttons, QStringList{"知道了"});
    EXPECT_TRUE(field(page, "accountTF")->hasFocus());
    EXPECT_FALSE(hudUp());
    settle(100ms);
    EXPECT_TRUE(linkRequests().empty()) << "nothing reached the controller";

    // Hovering the connection test highlights the sign-in button, leaving it ends that.
    auto* login = page->findChild<QPushButton*>("loginButton");
    auto* test = page->findChild<QPushButton*>("connectTestButton");
    for (const QEvent::Type type : {QEvent::Enter, QEvent::Leave}) {
        QEvent event(type);
        QApplication::sendEvent(test, &event);
        EXPECT_EQ(login->property("highlight").toBool(), type == QEvent::Enter);
    }
}

namespace {

// The controller asks for a code during sign-in; the code panel takes it as a user types it.
class CodePanelTest : public SigninFlowTest, public ::testing::WithParamInterface<const char*> {
protected:
    SecondFactorPanel* signInToThePanel(const std::string& factor) {
        startTestbed({factor, "onlineV2"});
        NotificationCenter::defaultCenter().removeObserver(this, note::showChallenge);  // the user answers
        page = launch();
        if (!page) return nullptr;
        typeInto(field(page, "accountTF"), "alice");
        typeInto(field(page, "passwordTF"), "pw");
        QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
        return shownPanel();
    }
    // The code panel once it shows on the page (null when it does not).
    SecondFactorPanel* shownPanel() {
        SecondFactorPanel* panel = nullptr;
        waitUntil(
            [&] {
                panel = page ? page->findChild<SecondFactorPanel*>() : nullptr;
                return panel && panel->isVisible();
            },
            15s);
        return panel;
    }
    QString hintText() const {
        const auto hints = page->findChildren<SystemHintViewController*>();
        return hints.isEmpty() ? QString() : hints.back()->hintLabel()->text();
    }
    QPointer<LoginPage> page;
};

}  // namespace

TEST_P(CodePanelTest, AWrongCodeKeepsThePanelAndTheRightOneSignsIn) {
    const std::string factor = GetParam();
    QPointer<SecondFactorPanel> panel = signInToThePanel(factor);
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->objectName(), "MultiFactorAuthViewController");
    EXPECT_EQ(panel->findChild<QLabel*>("titleLabel")->text(), factor == "sms" ? "短信认证" : "二次认证");
    EXPECT_EQ(panel->findChild<QLineEdit*>("userNameTF")->text(), "alice");
    EXPECT_EQ(panel->findChild<QWidget*>("bindTokenView")->isVisibleTo(panel), factor == "otp");
    auto* code = panel->findChild<QLineEdit*>("verifyCodeTF");
    ASSERT_TRUE(code);
    EXPECT_TRUE(waitUntil([&] { return code->hasFocus(); }, 2s));

    // The page behind takes neither clicks nor keys: no window opens, no second knock, the focus
    // stays.
    QWidget* test = page->findChild<QPushButton*>("connectTestButton");
    const QPoint below = test->mapTo(shell->window(), QPoint(test->width() / 2, test->height() - 2));
    ASSERT_FALSE(panel->panel()->geometry().contains(panel->mapFrom(shell->window(), below)));
    clickAt(shell->window(), below);
    QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
    QTest::keyClick(code, Qt::Key_Tab);
    settle(200ms);
    ASSERT_TRUE(panel);
    EXPECT_EQ(topLevel("ConnectTestViewController"), nullptr);
    EXPECT_EQ(signInKnocks(), 1);
    EXPECT_TRUE(waitUntil([&] { return code->hasFocus(); }, 2s));

    // Empty, then wrong: the panel stays with the hint.
    QTest::keyClick(code, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return hintText() == "请输入验证码"; }, 5s)) << hintText().toStdString();
    typeInto(code, "000000");
    QTest::keyClick(code, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return hintText() == "验证码错误"; }, 10s)) << hintText().toStdString();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());

    typeInto(code, kOtp);
    QTest::mouseClick(panel->findChild<QPushButton*>("ensureButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }, 20s)) << "signed in: the page is replaced";
    EXPECT_TRUE(sysInfo.isLogin);
}

INSTANTIATE_TEST_SUITE_P(Factors, CodePanelTest, ::testing::Values("otp", "sms", "email", "challengeV2"),
                         [](const auto& factor) { return std::string(factor.param); });

TEST_F(CodePanelTest, CancelReturnsToTheSignInPageAndALateAnswerSignsNobodyIn) {
    QPointer<SecondFactorPanel> panel = signInToThePanel("otp");
    ASSERT_TRUE(panel);
    NotificationRecorder told({note::autoOffline});
    QTest::mouseClick(panel->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    EXPECT_TRUE(told.waitFor(note::autoOffline));
    EXPECT_TRUE(waitUntil([&] { return panel.isNull(); }, 2s)) << "the panel goes";
    EXPECT_TRUE(waitUntil([] { return !hudUp(); }, 2s)) << "nothing stays over the page";
    EXPECT_TRUE(waitUntil([&] { return !session->ctlChannelActive(); }, 5s)) << "the session is closed";
    EXPECT_TRUE(waitUntil([&] { return !page->stepDone(1) && !page->stepDone(3); }, 2s));
    EXPECT_EQ(session->signInState().authProcess(), CertificationProess::none);

    // The report of a sign-in that was under way when the user cancelled comes late.
    NotificationCenter::defaultCenter().post(note::isConnected);
    settle(Timing::current().signinSwapDelay + 500ms);
    EXPECT_EQ(shell->window()->centralWidget(), page.data()) << "still on sign-in";
    EXPECT_FALSE(sysInfo.isLogin);

    // The next attempt signs in as usual.
    NotificationCenter::defaultCenter().addObserver(this, note::showChallenge, [this](const json&) {
        MainQueue::shared().post([s = session] { s->otpRequest(kOtp); });
    });
    QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return page.isNull(); }, 20s)) << "signed in on the next attempt";
}

// A web (CAS) sign-in knocks with the provider's code and no account: the panel shows the account
// the controller's answer named and the binding it gave, whatever the account field holds.
TEST_F(CodePanelTest, AWebSignInShowsTheAccountAndBindingTheControllerGave) {
    startTestbed({"otp", "onlineV2"}, json::object(), json::array(), [](json& s) {
        s["users"][0]["status"] = "1";
        s["signin"]["web"] = json::array({{{"type", "cas"},
                                           {"loginurl", "https://127.0.0.1:9/cas"},
                                           {"code", "ST-1"},
                                           {"username", "alice"}}});
    });
    NotificationCenter::defaultCenter().removeObserver(this, note::showChallenge);
    page = launch();
    ASSERT_TRUE(page);
    field(page, "accountTF")->clear();
    NotificationCenter::defaultCenter().post(note::caslogin, json{{"code", "ST-1"}});
    QPointer<SecondFactorPanel> panel = shownPanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->findChild<QLineEdit*>("userNameTF")->text(), "alice");
    auto* bind = panel->findChild<QPushButton*>("bindTokenButton");
    EXPECT_EQ(bind->text(), "已绑定");
    EXPECT_FALSE(bind->isEnabled());
    typeInto(panel->findChild<QLineEdit*>("verifyCodeTF"), kOtp);
    QTest::keyClick(panel->findChild<QLineEdit*>("verifyCodeTF"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }, 20s)) << "signed in";
    EXPECT_EQ(sysInfo.loginUserName.get().value_or(""), "alice");
}

namespace {

// The user's token binding as the scenario has it: "0" not bound, "1" bound.
class BindingStateTest : public CodePanelTest {};

}  // namespace

// The first sign-in from this computer trusts it on the way, the next one is not asked: both
// panels show the user's binding as the controller gave it.
TEST_P(BindingStateTest, EverySignInShowsTheSameBinding) {
    const std::string status = GetParam();
    startTestbed({"devicebind", "otp", "onlineV2"}, json::object(), json::array(),
                 [&](json& s) { s["users"][0]["status"] = status; });
    NotificationCenter::defaultCenter().removeObserver(this, note::showChallenge);
    page = launch();
    ASSERT_TRUE(page);
    typeInto(field(page, "accountTF"), "alice");
    typeInto(field(page, "passwordTF"), "pw");
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "trusting the device" : "trusted already");
        QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
        if (first) {
            DevicebindViewController* prompt = nullptr;
            ASSERT_TRUE(waitUntil(
                [&] {
                    prompt = page->findChild<DevicebindViewController*>();
                    return prompt && prompt->isVisible();
                },
                15s));
            QTest::mouseClick(prompt->findChild<QPushButton*>("bindButton"), Qt::LeftButton);
        }
        QPointer<SecondFactorPanel> panel = shownPanel();
        ASSERT_TRUE(panel);
        auto* bind = panel->findChild<QPushButton*>("bindTokenButton");
        EXPECT_EQ(bind->text(), status == "1" ? "已绑定" : "绑定令牌");
        EXPECT_EQ(bind->isEnabled(), status != "1");
        QTest::mouseClick(panel->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return panel.isNull(); }, 2s));
        ASSERT_TRUE(waitUntil([&] { return !session->ctlChannelActive() && !hudUp(); }, 5s));
    }
}

INSTANTIATE_TEST_SUITE_P(Binding, BindingStateTest, ::testing::Values("0", "1"), [](const auto& status) {
    return std::string(status.param == std::string("1") ? "Bound" : "Unbound");
});

namespace {

// Where a sign-in fails while the steps shown are none: set back when the trusted-device prompt
// closed, in a typed sign-in, a web one and a QR code's, or none reached yet, when a captcha or a
// password is refused (after 不信任 too).
class FailedStepTest : public CodePanelTest {
protected:
    // The chain with the trusted-device question and a code, a CAS login and a QR code that signs
    // alice in through it (the QR polls shortened), `adjust` over the scenario; the page launched
    // with alice's account and password typed in.
    void launchOnEveryRoad(const std::function<void(json&)>& adjust) {
        Timing t = Timing::current();
        t.qrKnockDelay = 30ms;
        t.qrShowDelay = 10ms;
        t.qrPollInterval = 150ms;
        Timing::setCurrent(t);
        startTestbed(json::array({"devicebind", "otp", "onlineV2"}), json::object(), json::array(),
                     [&](json& s) {
                         s["signin"]["web"] = json::array({{{"type", "cas"},
                                                            {"loginurl", "https://127.0.0.1:9/cas"},
                                                            {"code", "ST-1"},
                                                            {"username", "alice"}}});
                         s["signin"]["qrcode"] = {{"states", {0, 2}}, {"username", "alice"}, {"chain", true}};
                         adjust(s);
                     });
        NotificationCenter::defaultCenter().removeObserver(this, note::showChallenge);  // the user answers
        page = launch();
        if (!page) return;
        typeInto(field(page, "accountTF"), "alice");
        typeInto(field(page, "passwordTF"), "pw");
    }
    // The step marked as failed, 0 when none is.
    int failedAt() const {
        for (int step = 1; step <= 4; ++step)
            if (page->stepFailed(step)) return step;
        return 0;
    }
    // Why the page does not show `said` as a failure of 身份认证: empty once it says it with step
    // 3 marked, the two steps of the knock ticked and nothing else marked.
    std::string notMarkedAtIdentity(const QString& said) {
        if (!waitUntil([&] { return page && hintText() == said && failedAt() != 0; }, 15s))
            return "\"" + hintText().toStdString() + "\" is said, step " + std::to_string(failedAt()) +
                   " is marked";
        std::string faults;
        if (failedAt() != 3) faults += "step " + std::to_string(failedAt()) + " is marked; ";
        for (const int step : {1, 2})
            if (!page->stepDone(step)) faults += "step " + std::to_string(step) + " is not ticked; ";
        if (page->stepDone(3)) faults += "step 3 is ticked; ";
        return faults;
    }
    // A new attempt by Return in `from` once the last one's overlay has gone: its failure goes at
    // once.
    void tryAgain(const char* from) {
        ASSERT_TRUE(waitUntil([] { return !hudUp(); }, 5s));
        QTest::keyClick(field(page, from), Qt::Key_Return);
        EXPECT_EQ(failedAt(), 0) << "the next attempt starts with no step marked";
    }
    // Answers the trusted-device prompt with `button`.
    bool answerThePrompt(const char* button) {
        DevicebindViewController* prompt = nullptr;
        if (!waitUntil(
                [&] {
                    prompt = page ? page->findChild<DevicebindViewController*>() : nullptr;
                    return prompt && prompt->isVisible();
                },
                15s))
            return false;
        QTest::mouseClick(prompt->findChild<QPushButton*>(button), Qt::LeftButton);
        return waitUntil([&] { return page->findChild<DevicebindViewController*>() == nullptr; });
    }
    // 信任 on the prompt, then a wrong code typed into the code panel and sent by Return.
    bool trustAndSendAWrongCode(bool asked = true) {
        if (asked && !answerThePrompt("bindButton")) return false;
        QPointer<SecondFactorPanel> panel = shownPanel();
        if (!panel) return false;
        auto* code = panel->findChild<QLineEdit*>("verifyCodeTF");
        typeInto(code, "111111");
        QTest::keyClick(code, Qt::Key_Return);
        return true;
    }
    bool cancelThePanel() {
        QPointer<SecondFactorPanel> panel = shownPanel();
        if (!panel) return false;
        QTest::mouseClick(panel->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
        return waitUntil([&] { return panel.isNull() && !hudUp(); }, 5s);
    }
};

}  // namespace

// A failure is marked where it happened: a code the controller refused is a failure of 身份认证
// whatever the steps shown were set back to when the trusted-device prompt closed, as it is on a
// device trusted already; so is a refused captcha or password, before any step is reached.
TEST_P(FailedStepTest, IsMarkedWhereItHappened) {
    const std::string road = GetParam();
    launchOnEveryRoad([&](json& s) {
        if (road == "captcha") {
            s["knocks"].erase("captcha");
            s["signin"]["captcha"] = {{"texts", {"c7Kp", "Q9xR", "m4Tz"}}};
        }
    });
    ASSERT_TRUE(page);
    const QString wrongCode = "验证码错误";

    if (road == "typed") {
        tryAgain("passwordTF");
        ASSERT_TRUE(trustAndSendAWrongCode());
        EXPECT_EQ(notMarkedAtIdentity(wrongCode), "") << "after 信任";
        // Trusted now: the next sign-in is not asked, and the steps shown are never set back.
        ASSERT_TRUE(cancelThePanel());
        tryAgain("passwordTF");
        ASSERT_TRUE(trustAndSendAWrongCode(false));
        EXPECT_EQ(notMarkedAtIdentity(wrongCode), "") << "on a device trusted already";
        EXPECT_EQ(page->findChild<DevicebindViewController*>(), nullptr);
    } else if (road == "web") {
        NotificationCenter::defaultCenter().post(note::caslogin, json{{"code", "ST-1"}});
        ASSERT_TRUE(trustAndSendAWrongCode());
        EXPECT_EQ(notMarkedAtIdentity(wrongCode), "");
    } else if (road == "qr") {
        QTest::mouseClick(page->findChild<QPushButton*>("qrScanButton"), Qt::LeftButton);
        ASSERT_TRUE(trustAndSendAWrongCode());
        EXPECT_EQ(notMarkedAtIdentity(wrongCode), "");
    } else if (road == "captcha") {
        // Asked for a captcha, then a wrong one, then the right one and a wrong code after 信任.
        tryAgain("passwordTF");
        EXPECT_EQ(notMarkedAtIdentity("请输入验证码"), "") << "no captcha";
        auto* captcha = page->findChild<CaptchaView*>("captchaView");
        ASSERT_TRUE(waitUntil([&] { return captcha->isVisible(); }, 5s));
        typeInto(field(page, "codeTF"), "nope");
        tryAgain("codeTF");
        EXPECT_EQ(notMarkedAtIdentity(wrongCode), "") << "a wrong captcha";
        typeInto(field(page, "codeTF"), captcha->changeString());
        tryAgain("codeTF");
        ASSERT_TRUE(trustAndSendAWrongCode());
        EXPECT_EQ(notMarkedAtIdentity(wrongCode), "") << "a wrong code after 信任";
    } else if (road == "notTrusting") {
        // 不信任 ends the attempt; a wrong password then, and a wrong code after 信任 next time.
        tryAgain("passwordTF");
        ASSERT_TRUE(answerThePrompt("notBindButton"));
        ASSERT_TRUE(waitUntil([&] { return hintText() == QString::fromUtf8(LoginPageLogic::kNotTrusted); }));
        typeInto(field(page, "passwordTF"), "wrong");
        tryAgain("passwordTF");
        EXPECT_EQ(notMarkedAtIdentity("用户名或密码错误"), "") << "a wrong password after 不信任";
        typeInto(field(page, "passwordTF"), "pw");
        tryAgain("passwordTF");
        ASSERT_TRUE(trustAndSendAWrongCode());
        EXPECT_EQ(notMarkedAtIdentity(wrongCode), "") << "a wrong code after 信任";
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, FailedStepTest,
                         ::testing::Values("typed", "web", "qr", "captcha", "notTrusting"),
                         [](const auto& road) { return std::string(road.param); });

namespace {

// A new attempt after one that reached the code panel and was cancelled, where the organisation
// takes registrations (its knock lets a password that signs no one in through to the link).
class AfterCancelTest : public FailedStepTest {};

}  // namespace

// Whatever the cancelled attempt got to (信任 then 取消, or a wrong code then 取消), the next one
// starts as a fresh window's does: a wrong password is said at once as a failure of 身份认证, and
// the web and QR roads reach the code panel again.
TEST_P(AfterCancelTest, TheNextAttemptStartsAfresh) {
    const std::string road = GetParam();
    launchOnEveryRoad([](json& s) { s["signin"]["register"] = true; });
    ASSERT_TRUE(page);
    tryAgain("passwordTF");
    if (road == "wrongCode") {
        ASSERT_TRUE(trustAndSendAWrongCode());
        ASSERT_EQ(notMarkedAtIdentity("验证码错误"), "");
    } else {
        ASSERT_TRUE(answerThePrompt("bindButton"));
        ASSERT_TRUE(shownPanel());
    }
    ASSERT_TRUE(cancelThePanel());

    if (road == "trusted" || road == "wrongCode") {
        typeInto(field(page, "passwordTF"), "Wrong123");
        tryAgain("passwordTF");
        EXPECT_EQ(notMarkedAtIdentity("用户名或密码错误"), "");
        return;
    }
    if (road == "web")
        NotificationCenter::defaultCenter().post(note::caslogin, json{{"code", "ST-1"}});
    else
        QTest::mouseClick(page->findChild<QPushButton*>("qrScanButton"), Qt::LeftButton);
    ASSERT_TRUE(trustAndSendAWrongCode(false)) << "the device is trusted already";
    EXPECT_EQ(notMarkedAtIdentity("验证码错误"), "");
}

INSTANTIATE_TEST_SUITE_P(Roads, AfterCancelTest, ::testing::Values("trusted", "wrongCode", "web", "qr"),
                         [](const auto& road) { return std::string(road.param); });

namespace {

// A controller that stays silent half-way through a sign-in: it takes the sign-in's request and
// never answers it, its link kept up ("answer"), or it takes the TLS connection and never answers
// the handshake, as a hung controller or a balancer whose back end is gone does ("handshake").
class SilentControllerTest : public CodePanelTest {};

}  // namespace

// The wait ends within its bound with the failure said where the attempt stopped, and the page
// takes the next attempt.
TEST_P(SilentControllerTest, EndsTheSignInWithAWord) {
    const std::string silent = GetParam();
    Timing t = Timing::current();
    t.signinAnswer = 1500ms;
    t.connectTimeout = 1500ms;
    Timing::setCurrent(t);
    startTestbed(json::array({"onlineV2"}), silent == "answer" ? json{{"onlineV2", nullptr}} : json::object(),
                 json::array(), [&](json& s) {
                     if (silent == "handshake") s["controller"] = {{"answerHandshake", false}};
                 });
    NotificationCenter::defaultCenter().removeObserver(this, note::showChallenge);
    page = launch();
    ASSERT_TRUE(page);
    typeInto(field(page, "accountTF"), "alice");
    typeInto(field(page, "passwordTF"), "pw");
    const QString said = QString::fromStdString(plainFailure("连接超时").reason);
    // The strip's details line names the wait that ran out.
    const QString which = silent == "answer" ? "连接超时（控制器没有应答“onlineV2”请求）"
                                             : "连接超时（控制器的 TLS 握手没有完成）";
    auto events = [&](const char* event) {
        int n = 0;
        for (const auto& e : bed->transcript().entries()) n += e.value("event", "") == event;
        return n;
    };
    for (const int attempt : {1, 2}) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
        EXPECT_FALSE(page->stepFailed(3)) << "the attempt starts with no step marked";
        ASSERT_TRUE(waitUntil([&] { return signInKnocks() == attempt; }, 5s)) << "the page took the attempt";
        // Marked where it stopped, the identity step, with the word in the failure strip.
        ASSERT_TRUE(waitUntil([&] { return page && page->stepFailed(3) && hintText() == said; }, 15s))
            << hintText().toStdString();
        EXPECT_TRUE(page->stepDone(1) && page->stepDone(2));
        auto* strip = failureHintOf(page);
        ASSERT_TRUE(strip && strip->detailsLabel());
        EXPECT_EQ(strip->detailsLabel()->text(), which);
        EXPECT_TRUE(waitUntil([] { return !hudUp(); }, 2s)) << "nothing stays over the page";
        EXPECT_TRUE(waitUntil([&] { return !session->ctlChannelActive(); }, 5s)) << "the link is closed";
        if (silent == "answer") {
            int onlines = 0;
            for (const std::string& r : linkRequests())
                onlines += json::parse(r).value("command", "") == "onlineV2";
            EXPECT_EQ(onlines, attempt) << "the request the controller left unanswered";
        } else {
            EXPECT_EQ(events("handshake left unanswered"), attempt);
            EXPECT_TRUE(waitUntil([&] { return events("connection closed unanswered") == attempt; }, 5s))
                << "the client gave the connection up";
            EXPECT_TRUE(linkRequests().empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, SilentControllerTest, ::testing::Values("answer", "handshake"),
                         [](const auto& silent) { return std::string(silent.param); });

// Why `popover` is not a popover of `button` drawn inside `panel`: empty when it lies inside the
// panel's body below the button, its arrow at the button's middle, covering none of the panel's
// fields and buttons, with nothing dark around its rounded box.
static std::string notPopoverInside(SecondFactorPanel* panel, QWidget* popover, QWidget* button) {
    QWidget* body = panel->panel();
    if (popover->parentWidget() != body) return "it is not drawn inside the panel";
    std::string faults;
    const QRect box = popover->geometry();
    if (!body->rect().contains(box)) faults += "it reaches out of the panel; ";
    const QRect anchor(button->mapTo(body, QPoint(0, 0)), button->size());
    if (anchor.center().x() < box.left() + 10 || anchor.center().x() > box.right() - 10)
        faults += "it is not under the button; ";
    if (box.top() <= anchor.bottom() || box.top() > anchor.bottom() + 12)
        faults += "it is not below the button; ";
    for (const char* name : {"userNameTF", "verifyCodeTF", "downloadOtpButton", "bindTokenButton",
                             "cancelButton", "ensureButton", "removeButton"}) {
        auto* w = body->findChild<QWidget*>(name);
        if (w && QRect(w->mapTo(body, QPoint(0, 0)), w->size()).intersects(box))
            faults += std::string("it covers ") + name + "; ";
    }
    const QImage look = body->grab().toImage();
    for (const QPoint corner : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()})
        if (qGray(look.pixel(corner)) < 200) faults += "its edge is dark; ";
    return faults;
}

// Escape, then a click elsewhere in the panel, close `panel`'s open popover; the panel is back to
// its own size with its buttons where they were.
static std::string notClosedByEscapeAndClick(SecondFactorPanel* panel, QWidget* opener) {
    std::string faults;
    auto* confirm = panel->findChild<QPushButton*>("ensureButton");
    auto* code = panel->findChild<QLineEdit*>("verifyCodeTF");
    if (panel->popover()) QTest::keyClick(code, Qt::Key_Escape);
    if (!waitUntil([&] { return !panel->popover() || !panel->popover()->isVisible(); }, 2s))
        return "the open popover stays";
    const QPoint confirmAt = confirm->mapTo(panel->panel(), QPoint(0, 0));
    auto openIt = [&] {
        QTest::mouseClick(opener, Qt::LeftButton);
        return waitUntil([&] { return panel->popover() && panel->popover()->isVisible(); }, 2s);
    };
    // A click lays the panel out again once it is over (its release handled), Escape at once.
    auto closedAgain = [&] {
        return waitUntil(
            [&] {
                return (!panel->popover() || !panel->popover()->isVisible()) &&
                       panel->panel()->height() == SecondFactorPanel::kPanelHeight;
            },
            2s);
    };
    for (const bool byEscape : {true, false}) {
        if (!openIt()) return faults + "it does not open; ";
        if (confirm->mapTo(panel->panel(), QPoint(0, 0)) == confirmAt)
            faults += "the panel made no room for it; ";
        if (byEscape)
            QTest::keyClick(code, Qt::Key_Escape);
        else
            QTest::mouseClick(panel->findChild<QLineEdit*>("userNameTF"), Qt::LeftButton);
        if (!closedAgain()) faults += byEscape ? "Escape leaves it open; " : "a click away leaves it open; ";
        if (confirm->mapTo(panel->panel(), QPoint(0, 0)) != confirmAt)
            faults += "the buttons are not back in place; ";
    }
    return faults;
}

TEST_F(CodePanelTest, TheBindButtonShowsTheSharedKeyAsAQrCode) {
    QPointer<SecondFactorPanel> panel = signInToThePanel("otp");
    ASSERT_TRUE(panel);
    QTest::mouseClick(panel->findChild<QPushButton*>("bindTokenButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return panel->popover() && panel->popover()->isVisible(); }, 2s));
    EXPECT_EQ(notPopoverInside(panel, panel->popover(), panel->findChild<QPushButton*>("bindTokenButton")),
              "");
    EXPECT_TRUE(panel->popover()->hintVisible());
    EXPECT_EQ(panel->popover()->hintText(), "打开VemOTP扫码绑定");
    const QImage qr = panel->popover()->qrImage();
    ASSERT_FALSE(qr.isNull());
    EXPECT_EQ(qr.size(), QSize(200, 200));
    const fs::path png = dir.path() / "sharedkey.png";
    ASSERT_TRUE(qr.save(QString::fromStdString(png.string())));
    const std::string key = testsupport::loadScenario("signin-v2.json")["users"][0]["sharedkey"];
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", QString::fromStdString(png.string())});
    ASSERT_TRUE(zbar.waitForFinished(10000));
    EXPECT_EQ(zbar.readAllStandardOutput().toStdString(), key + "\n");

    // The download button's popover shows the picture alone.
    QTest::mouseClick(panel->findChild<QPushButton*>("downloadOtpButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return panel->popover() && panel->popover()->isVisible(); }, 2s));
    EXPECT_EQ(notPopoverInside(panel, panel->popover(), panel->findChild<QPushButton*>("downloadOtpButton")),
              "");
    EXPECT_FALSE(panel->popover()->hintVisible());
    EXPECT_TRUE(panel->popover()->qrImage().isNull());

    // Each closes by Escape and by a click elsewhere, and the code still goes in.
    for (const char* opener : {"downloadOtpButton", "bindTokenButton"}) {
        SCOPED_TRACE(opener);
        EXPECT_EQ(notClosedByEscapeAndClick(panel, panel->findChild<QPushButton*>(opener)), "");
    }
    ASSERT_TRUE(panel);
    auto* code = panel->findChild<QLineEdit*>("verifyCodeTF");
    typeInto(code, kOtp);
    QTest::keyClick(code, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }, 20s)) << "signed in";
}

// With the first command set the key is not in the sign-in answers: the bind button asks the
// controller for it, and the QR follows the answer. The code then goes out as "challenge".
TEST_F(CodePanelTest, TheFirstCommandSetAsksForTheSharedKeyAndSignsInWithChallenge) {
    startTestbed({"onlineV2"}, json::object(), json::array(), [](json& s) {
        s["signin"]["version"] = 1;
        s["signin"]["v1path"] = "challenge";
        s["answers"]["accesspolicy"] = {{"result", 100}, {"content", json::object()}};
    });
    NotificationCenter::defaultCenter().removeObserver(this, note::showChallenge);
    page = launch();
    ASSERT_TRUE(page);
    typeInto(field(page, "accountTF"), "alice");
    typeInto(field(page, "passwordTF"), "pw");
    QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
    QPointer<SecondFactorPanel> panel;
    ASSERT_TRUE(waitUntil([&] { return (panel = page->findChild<SecondFactorPanel*>()) != nullptr; }, 20s));
    EXPECT_FALSE(session->signInState().verifyNew());
    QTest::mouseClick(panel->findChild<QPushButton*>("bindTokenButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return panel->popover() && !panel->popover()->qrImage().isNull(); }, 10s))
        << "the key's answer draws the code";
    const fs::path png = dir.path() / "v1key.png";
    ASSERT_TRUE(panel->popover()->qrImage().save(QString::fromStdString(png.string())));
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", QString::fromStdString(png.string())});
    ASSERT_TRUE(zbar.waitForFinished(10000));
    const std::string key = testsupport::loadScenario("signin-v2.json")["users"][0]["sharedkey"];
    EXPECT_EQ(zbar.readAllStandardOutput().toStdString(), key + "\n");
    panel->popover()->close();

    auto* code = panel->findChild<QLineEdit*>("verifyCodeTF");
    typeInto(code, kOtp);
    QTest::keyClick(code, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }, 20s)) << "signed in";
    bool challenged = false;
    for (const auto& body : linkRequests())
        if (body.find("\"command\":\"challenge\"") != std::string::npos) challenged = true;
    EXPECT_TRUE(challenged);
}

// The controller wants a captcha: the first Return shows it with the code field, a wrong answer
// brings the controller's text and a new captcha, the right one signs in by Return in the captcha
// field.
TEST_F(SigninFlowTest, ACaptchaIsShownAskedForAndTyped) {
    startTestbed({"onlineV2"}, json::object(), json::array(), [](json& s) {
        s["knocks"].erase("captcha");
        s["signin"]["captcha"] = {{"texts", {"c7Kp", "Q9xR", "m4Tz", "W2hd", "p8Ls", "Z5ve"}}};
    });
    QPointer<LoginPage> page = launch();
    ASSERT_TRUE(page);
    auto* captcha = page->findChild<CaptchaView*>("captchaView");
    ASSERT_TRUE(captcha);
    EXPECT_FALSE(captcha->isVisible());
    EXPECT_FALSE(field(page, "codeTF")->isVisible());
    QWidget* login = page->findChild<QPushButton*>("loginButton");
    const int loginY = login->y();
    // The captcha the controller handed out last. Leaving the account field may ask for one of
    // its own (when the window has the focus by then), so the test follows the testbed's answers
    // rather than counting on which request got which text.
    auto lastIssued = [&] {
        QString text;
        for (const auto& e : bed->transcript().entries())
            if (e.value("dir", "") == "send" && e.value("link", "") == "knock" && e.contains("reply") &&
                e["reply"].contains("content") && e["reply"]["content"].is_object() &&
                e["reply"]["content"].value("captcha", "") != "")
                text = QString::fromStdString(e["reply"]["content"]["captcha"].get<std::string>());
        return text;
    };
    auto showsLastIssued = [&] { return !lastIssued().isEmpty() && captcha->changeString() == lastIssued(); };

    typeInto(field(page, "accountTF"), "alice");
    typeInto(field(page, "passwordTF"), "pw");
    QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return captcha->isVisible() && showsLastIssued(); }, 15s))
        << "shown: " << captcha->isVisible() << " \"" << captcha->changeString().toStdString()
        << "\", handed out last: \"" << lastIssued().toStdString() << "\"";
    EXPECT_TRUE(field(page, "codeTF")->isVisible());
    EXPECT_GT(login->y(), loginY) << "the controls below move down";
    EXPECT_TRUE(waitUntil([] { return !hudUp(); }, 2s));

    const QString first = captcha->changeString();
    typeInto(field(page, "codeTF"), "nope");
    QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return captcha->changeString() != first && showsLastIssued(); }, 15s));
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto hints = page->findChildren<SystemHintViewController*>();
            return !hints.isEmpty() && hints.back()->hintLabel()->text() == "验证码错误";
        },
        5s));

    // A click on the picture asks for a new one.
    auto captchaKnocks = [&] {
        int n = 0;
        for (const auto& e : bed->transcript().entries())
            if (e.value("dir", "") == "recv" && e.value("link", "") == "knock" &&
                e.value("command", json()) == "captcha")
                ++n;
        return n;
    };
    const int before = captchaKnocks();
    const QString second = captcha->changeString();
    QTest::mouseClick(captcha, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return captchaKnocks() == before + 1; }, 5s));
    EXPECT_TRUE(waitUntil([&] { return captcha->changeString() != second && showsLastIssued(); }, 5s));
    // The captcha is typed last: Return in its own field signs in.
    typeInto(field(page, "codeTF"), captcha->changeString());
    QTest::keyClick(field(page, "codeTF"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }, 20s)) << "signed in from the captcha field";
}
