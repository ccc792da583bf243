// The forgotten-password and registration windows typed as a user would, against the testbed's
// controller: a code sent with its countdown (which goes on while another window comes and goes),
// a wrong code's text, the reset that makes the page forget the remembered password and lets the
// new one sign in; each of the reset's knocks left unanswered once, which the window says and
// then takes the next try; the token mode without a send button; a registration refused for a taken name,
// then done, its profile selected on the page, and the new account signing in.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/FailureText.h"
#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/LoginPageSession.h"
#include "signin/widgets/ForgetPwdWindow.h"
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/RegisterViewController.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/SignedInPage.h"
#include "ui/AlertPresenter.h"
#include "ui/KProgressHUD.h"
#include "ui/SystemHintViewController.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The scenarios hand this to the testbed as the "code" it accepts, and the tests type it back; the
// wrong try uses "000000", so the two must stay different.
constexpr const char* kSentCode = "135790";

// A test first calls startTestbed(), which fills address, bed and session, then launch(), which
// hands that session to the page. The two can't be swapped, and profile() too belongs after
// startTestbed(), since it copies the address into the profile's host.
class AccountWindowsTest : public ::testing::Test {
protected:
    // The initialisers run in the order the members are declared, not in the order written here:
    // home has to exist before homeEnv takes its path. Keep the declarations below in step when
    // adding one.
    AccountWindowsTest()
        : pki(sharedControllerPki()),
          home("zelqa-home"),
          resEnv("ZELQA_RESOURCES", pki.c_str()),
          homeEnv("XDG_DATA_HOME", home.path().c_str()),
          timing([](Timing& t) {
              t.knockTick = 200ms;
              t.connectTimeout = 3000ms;
              // An hour puts these two checks beyond the length of a test, so they don't come due
              // in the middle of a scenario.
              t.signinFeatureCheck = t.signinCaptchaCheck = std::chrono::hours(1);
              t.signinMultiauthCheck = 50ms;  // the forgotten-password button follows its answer
              t.codeCountdownTick = 150ms;    // the send-code countdown, shortened
              t.registerCloseDelay = 100ms;
          }) {
        isolateUserDefaults();
        AlertPresenter::clearPresented();
        // With an answer preset, an alert is answered without a box to press, while its text still
        // lands in the presented list that alertTexts() reads. A test that wants the real box sets
        // nullopt for a while.
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        defaults.set("isFirstLoad", "isFirstLoad");
        defaults.set("isReusePort", 1);
    }
    ~AccountWindowsTest() override {
        // The shell goes first because its windows were built on the session and on a pointer to
        // defaults. Only then can the reference count below fall to the fixture's own share.
        shell.reset();
        if (session) {
            session->closeCtlSession();
            // A count of 1 means that nobody but the fixture holds the session any more. The
            // result isn't checked: after 5 s the teardown goes on regardless. The guard above
            // covers a test that ended before a session was made.
            waitUntil([&] { return session.use_count() == 1; }, 5s);
        }
        settle(200ms);
        stopControllerTestbed(bed, session);
        settle(200ms);
        // The preset answer and the recorded alerts are shared by the whole process, not held by
        // the fixture, so they are put back for the next test.
        AlertPresenter::answerWith(std::nullopt);
        AlertPresenter::clearPresented();
    }

    // `answers`: the controller link's answers over the scenario's own.
    void startTestbed(const json& reset, const json& answers = json::object(),
                      const std::function<void(json&)>& adjust = {}) {
        // Later steps win over earlier ones: the account and sign-in settings come first, then the
        // `answers` entries, and `adjust` last, so a test's callback sees the complete scenario
        // and can change any part of it.
        json scenario = testsupport::scenarioWithAccounts(reset);
        // The same password that the first test stores as remembered; change both together.
        scenario["users"][0]["password"] = "pw";
        scenario["users"][0]["otp"] = "246810";
        scenario["signin"]["nextcmd"] = json::array({"onlineV2"});
        scenario["gateways"] = json::array();
        for (const auto& [command, answer] : answers.items()) scenario["answers"][command] = answer;
        if (adjust) adjust(scenario);
        address = ownLoopback(63);
        auto t = startControllerTestbed(sysInfo, std::move(scenario), address);
        bed = std::move(t.bed);
        session = std::move(t.session);
        sysInfo.netMode = NetMode::Socks5;
    }

    GatewayConfigModel profile() const {
        GatewayConfigModel p;
        p.gwTitle = "测试";
        p.gwHost = address;
        p.gwPort = "55860";
        p.gwAccount = "alice";
        return p;
    }
    // `current` stored as the current profile (none: no profile), the window with the sign-in page.
    LoginPage* launch(const std::optional<GatewayConfigModel>& current) {
        if (current) {
            // An empty profile is stored ahead of the given one, so the list has two entries and
            // the given one sits at index 1, which is what currentIndex names. The first test
            // relies on this when it reads stored[1].
            defaults.set("gatewayList",
                         json::array({encodeGatewayConfigModel({}), encodeGatewayConfigModel(*current)}));
            defaults.set("currentIndex", 1);
            defaults.set("currentModel", encodeGatewayConfigModel(*current));
        }
        AppOptions o;
        // Does nothing, so that a quit asked for by the shell doesn't end the test process.
        o.quit = [] {};
        auto environment = loginPageEnvironmentOn(defaults, sysInfo, session);
        environment.deviceFacts = testDeviceFacts;
        o.makeLogin = LoginPage::maker(std::move(environment));
        // Called when the signed-in content is made, so the user name is read at that moment and
        // not at launch. signIn() later looks for that name in the page's label.
        o.makeMain = [this](ContentHost&) -> QWidget* {
            return signedInPage(sysInfo.loginUserName.get().value_or(""));
        };
        // The registration window gets the same defaults as the page, by pointer. That is how a
        // profile it stores can be read back from the fixture's defaults.
        o.makeRegister = RegisterViewController::maker(
            RegisterEnvironment{registrationSessionsApartFrom(session), &defaults, {}});
        shell = std::make_unique<AppDelegate>(std::move(o));
        shell->applicationDidFinishLaunching();
        settle(50ms);
        // The cast gives null when the window shows something other than the sign-in page, so each
        // test asserts the result before using it.
        return qobject_cast<LoginPage*>(shell->window()->centralWidget());
    }

    static QLineEdit* field(QWidget* w, const char* name) { return w->findChild<QLineEdit*>(name); }
    static QPushButton* button(QWidget* w, const char* name) { return w->findChild<QPushButton*>(name); }
    // The old text is cleared first, so typing replaces it. Real key events are sent because
    // setText() would bypass a field's validator and its textEdited signal. The assertion leaves
    // only this helper: the calling test carries on after it.
    static void typeInto(QLineEdit* f, const QString& text) {
        ASSERT_TRUE(f);
        f->setFocus();
        f->clear();
        QTest::keyClicks(f, text);
    }
    // The texts of the alerts shown so far.
    static QStringList alertTexts() {
        // The list grows through the whole test, so contains() also finds an alert from an earlier
        // step. Where the same text is expected again, count its occurrences instead.
        QStringList out;
        for (const auto& a : AlertPresenter::presented()) out << a.text;
        return out;
    }
    static QString hintOn(QWidget* w) {
        // Without a hint on the widget the result is an empty string, so a wait for a given text
        // simply goes on until the hint appears.
        auto* hint = w->findChild<SystemHintViewController*>();
        return hint ? hint->hintLabel()->text() : QString();
    }
    // Signs in from the page with `account` and `password`; true when the signed-in content shows.
    bool signIn(QPointer<LoginPage> page, const QString& account, const QString& password) {
        // The page is destroyed when the signed-in content replaces it, and the QPointer turning
        // null is taken as the sign of success. If the page is still there after 20 s, the result
        // is false. The name in the new content is then compared, so a sign-in under another
        // account fails too.
        typeInto(field(page, "accountTF"), account);
        typeInto(field(page, "passwordTF"), password);
        QTest::keyClick(field(page, "passwordTF"), Qt::Key_Return);
        if (!waitUntil([&] { return page.isNull(); }, 20s)) return false;
        auto* who = shell->window()->centralWidget()->findChild<QLabel*>("signedInUser");
        return who && who->text().contains(account);
    }

    // Order matters from here on: members are built from top to bottom and destroyed in reverse.
    // dir must precede defaults, whose file lies in it, and defaults must precede shell, whose
    // windows use it.
    std::filesystem::path pki;
    TempDir home;
    ScopedEnv resEnv, homeEnv;
    ScopedTiming timing;
    TempDir dir{"zelqa-account-gui"};
    UserDefaults defaults{dir / "zelqa" / "defaults.json"};
    SystemInfoTransfer sysInfo;
    std::string address;
    std::unique_ptr<testbed::Testbed> bed;
    std::shared_ptr<TunnelServerNIOSession> session;
    std::unique_ptr<AppDelegate> shell;
};

TEST_F(AccountWindowsTest, ForgottenPasswordBySentCodeThenSignInWithTheNewOne) {
    // "timeout" is where the button's countdown starts, here "3s", and "name" is the text expected
    // in methodLabel.
    startTestbed({{"nextcmd", "sms"}, {"name", "短信"}, {"timeout", 3}, {"code", kSentCode}});
    GatewayConfigModel remembered = profile();
    // A profile keeps its password encrypted, while the page must show the plain "pw"; the check
    // on passwordTF below therefore covers the decryption as well.
    remembered.gwPassword = *crypt3DES(true, "pw");
    remembered.isRememberPwd = true;
    QPointer<LoginPage> page = launch(remembered);
    ASSERT_TRUE(page);
    // The value is empty until the controller's multi-factor configuration arrives, and the reset
    // button depends on it. Clicking sooner would race with that answer.
    ASSERT_TRUE(waitUntil([&] { return !page->logic().multiauthNextcmd().empty(); }, 10s))
        << "the multi-factor configuration offers the reset";
    EXPECT_TRUE(button(page, "forgetPwdButton")->isVisible());
    EXPECT_EQ(field(page, "passwordTF")->text(), "pw") << "remembered";

    QTest::mouseClick(button(page, "forgetPwdButton"), Qt::LeftButton);
    // The window is a child of the page and is deleted once the reset is done. A QPointer turns
    // null at that point, which the test waits for further down; a plain pointer would dangle.
    QPointer<MultiAuthViewController> window = page->findChild<MultiAuthViewController*>();
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }, 2s));
    EXPECT_EQ(window->windowTitle(), "忘记密码");
    EXPECT_EQ(notDialogStyled(window, button(window, "NextStepButton")), "");
    EXPECT_EQ(field(window, "accountTF")->text(), "alice");
    EXPECT_EQ(window->findChild<QLabel*>("methodLabel")->text(), "短信");
    QPushButton* send = button(window, "sendCaptchaButton");
    ASSERT_TRUE(send->isVisible());

    // Send: the countdown shows and comes back; another window's closing does not stop it.
    QTest::mouseClick(send, Qt::LeftButton);
    // At 150 ms a tick, counting from 3 takes about 450 ms in all, so each label is up only
    // briefly and has to be caught by polling.
    ASSERT_TRUE(waitUntil([&] { return send->text() == "3s"; }, 5s));
    EXPECT_FALSE(send->isEnabled());
    {
        // Open for about 20 ms, well under one 150 ms tick, so that it both opens and closes while
        // the countdown is still running.
        QDialog other(page);
        other.open();
        settle(20ms);
        other.close();
    }
    ASSERT_TRUE(waitUntil([&] { return send->text() == "1s"; }, 5s)) << "counting on";
    ASSERT_TRUE(waitUntil([&] { return send->text() == "发送验证码" && send->isEnabled(); }, 5s));

    // A wrong code shows the controller's text; the right one opens the reset page.
    typeInto(field(window, "captchaTF"), "000000");
    // Submitted with Return here and with the button below, so both ways of sending the code are
    // covered.
    QTest::keyClick(field(window, "captchaTF"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([] { return alertTexts().contains("验证码错误"); }, 5s));
    typeInto(field(window, "captchaTF"), kSentCode);
    QTest::mouseClick(button(window, "NextStepButton"), Qt::LeftButton);
    // resetPage() is null until the code has been accepted, so it is tested before its visibility
    // is asked.
    ASSERT_TRUE(waitUntil([&] { return window->resetPage() && window->resetPage()->isVisible(); }, 5s));
    QWidget* reset = window->resetPage();
    EXPECT_TRUE(reset->findChild<QLabel*>("userTitleLabel")->text().contains("alice"));
    // (once the verification's progress overlay has gone)
    EXPECT_TRUE(
        waitUntil([&] { return notDialogStyled(window, button(reset, "ensureButton")).isEmpty(); }, 3s))
        << notDialogStyled(window, button(reset, "ensureButton")).toStdString();

    // Different passwords are refused; the shown field counts (the switch shows the plain one).
    typeInto(field(reset, "NewPwdTF"), "N3wpass");
    typeInto(field(reset, "ConfigPwdTF"), "N3wpasz");
    // The real alert opens inside this small window, off the field it speaks of.
    AlertPresenter::answerWith(std::nullopt);
    // The same mismatch is submitted twice: now for the placement of the real box, and again
    // below, with the preset answer back, for the text of the alert.
    QTest::mouseClick(button(reset, "ensureButton"), Qt::LeftButton);
    QDialog* box = openAlertOver(window.data());
    ASSERT_TRUE(box);
    EXPECT_EQ(misplaced(box, field(reset, "ConfigPwdTF")), "");
    pressInAlert(box, Qt::Key_Escape);
    // The box has to be gone before the second submit, otherwise it would still lie over the
    // window.
    EXPECT_TRUE(waitUntil([&] { return window->findChild<QDialog*>("alert") == nullptr; }));
    AlertPresenter::answerWith(AlertAnswer::confirmed);
    QTest::mouseClick(button(reset, "ensureButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return alertTexts().contains("两次输入的密码不一致"); }, 2s));
    QTest::mouseClick(button(reset, "showConfigPwdButton"), Qt::LeftButton);
    ASSERT_TRUE(field(reset, "showConfigPwdTF")->isVisible());
    // The correction is typed into the plain field alone. The hidden one was last given "N3wpasz",
    // so the reset going through shows which of the two is read.
    typeInto(field(reset, "showConfigPwdTF"), "N3wpass");
    QTest::keyClick(field(reset, "showConfigPwdTF"), Qt::Key_Return);

    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }, 5s)) << "the window closes after the reset";
    ASSERT_TRUE(waitUntil([&] { return hintOn(page) == "重置密码成功"; }, 5s));
    EXPECT_EQ(field(page, "passwordTF")->text(), "") << "the remembered password is gone from the page";
    // Read through a new store over the same defaults, so this sees what was saved and not what
    // the page holds. The two entries are the empty profile and alice's.
    const auto stored = GatewayProfileStore(defaults).readList().profiles;
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].gwPassword, "") << "and from the store";
    EXPECT_FALSE(stored[1].isRememberPwd);

    // Shows that the password changed on the controller too, not just that the page forgot the old
    // one.
    EXPECT_TRUE(signIn(page, "alice", "N3wpass"));
}

// The controller leaves each of the reset's knocks unanswered once (a datagram lost on the way, a
// controller down for a moment): the step's overlay goes, the window says the server did not
// answer, and the next try goes through, up to the reset.
TEST_F(AccountWindowsTest, EachResetKnockLeftUnansweredEndsWithAWordAndTheNextTryWorks) {
    // A countdown from 1 has "1s" as its only label, which keeps the repeated send short.
    startTestbed({{"nextcmd", "sms"}, {"name", "短信"}, {"timeout", 1}, {"code", kSentCode}}, json::object(),
                 [](json& scenario) {
                     // The number is how many knocks of that command go unanswered: with 1, the
                     // first try is lost and the second gets its answer.
                     scenario["knocksUnanswered"] = {{"requestcode", 1}, {"checkcode", 1}, {"resetpwd", 1}};
                 });
    QPointer<LoginPage> page = launch(profile());
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitUntil([&] { return !page->logic().multiauthNextcmd().empty(); }, 10s));
    QTest::mouseClick(button(page, "forgetPwdButton"), Qt::LeftButton);
    QPointer<MultiAuthViewController> window = page->findChild<MultiAuthViewController*>();
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }, 2s));

    // The expected text comes from the same function that words failures, so a change of wording
    // there doesn't break this test.
    const QString noAnswer = QString::fromStdString(plainFailure("连接超时").reason);
    // All three steps end in the same text, so only a rising count, 1, 2, 3, shows that a step
    // brought its own alert.
    const auto saidTimes = [&] { return alertTexts().count(noAnswer); };
    const auto overlayShown = [] {
        // There may be no overlay object at all yet, so its existence is checked before its state.
        return KProgressHUD::existing() && KProgressHUD::existing()->displaying();
    };
    const auto leftUnanswered = [&](const char* command) {
        // Finds the testbed's own record of having dropped this command, which tells the intended
        // silence from a timeout with some other cause.
        for (const auto& e : bed->transcript().entries())
            if (e.value("event", "") == "knock left unanswered" && e.value("command", "") == command)
                return true;
        return false;
    };

    // 发送验证码: no answer, then a code.
    QPushButton* send = button(window, "sendCaptchaButton");
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return saidTimes() == 1; }, 10s)) << alertTexts().join("|").toStdString();
    EXPECT_TRUE(leftUnanswered("requestcode"));
    EXPECT_TRUE(waitUntil([&] { return !overlayShown(); }, 2s)) << "the overlay stays";
    // No code went out, so the button is ready at once instead of counting down.
    EXPECT_TRUE(send->isEnabled());
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return send->text() == "1s"; }, 10s)) << "the code went out on the next try";
    ASSERT_TRUE(waitUntil([&] { return send->text() == "发送验证码" && send->isEnabled(); }, 5s));
    EXPECT_TRUE(waitUntil([&] { return !overlayShown(); }, 3s)) << "the answer's overlay stays";

    // 下一步: no answer, then the reset page.
    typeInto(field(window, "captchaTF"), kSentCode);
    QTest::mouseClick(button(window, "NextStepButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return saidTimes() == 2; }, 10s)) << alertTexts().join("|").toStdString();
    EXPECT_TRUE(leftUnanswered("checkcode"));
    EXPECT_TRUE(waitUntil([&] { return !overlayShown(); }, 2s)) << "the overlay stays";
    EXPECT_FALSE(window->resetPage());
    // The code is not typed again: the failed try must have left it in the field for this second
    // click.
    QTest::mouseClick(button(window, "NextStepButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window->resetPage() && window->resetPage()->isVisible(); }, 10s));

    // 确定: no answer, then the reset.
    QWidget* reset = window->resetPage();
    typeInto(field(reset, "NewPwdTF"), "N3wpass");
    typeInto(field(reset, "ConfigPwdTF"), "N3wpass");
    QTest::mouseClick(button(reset, "ensureButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return saidTimes() == 3; }, 10s)) << alertTexts().join("|").toStdString();
    EXPECT_TRUE(leftUnanswered("resetpwd"));
    // The window stays open after the lost knock with both passwords still in it, and the next
    // click submits them as they are.
    EXPECT_FALSE(window.isNull());
    QTest::mouseClick(button(reset, "ensureButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }, 10s)) << "the window closes after the reset";
    ASSERT_TRUE(waitUntil([&] { return hintOn(page) == "重置密码成功"; }, 5s));
    // Still three after the successful tries, so none of them added an alert of its own.
    EXPECT_EQ(saidTimes(), 3) << "one word per unanswered knock";
    EXPECT_TRUE(signIn(page, "alice", "N3wpass"));
}

TEST_F(AccountWindowsTest, TokenModeHasNoSendButton) {
    startTestbed({{"nextcmd", "otp"}, {"name", "令牌"}});
    QPointer<LoginPage> page = launch(profile());
    ASSERT_TRUE(page);
    // Waits for "otp" itself, since this value decides that the window opens in token mode.
    ASSERT_TRUE(waitUntil([&] { return page->logic().multiauthNextcmd() == "otp"; }, 10s));
    QTest::mouseClick(button(page, "forgetPwdButton"), Qt::LeftButton);
    QPointer<MultiAuthViewController> window = page->findChild<MultiAuthViewController*>();
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }, 2s));
    // The button exists in this mode as well and is merely hidden, which is why it can be looked
    // up and asked.
    EXPECT_FALSE(button(window, "sendCaptchaButton")->isVisible());
    EXPECT_EQ(field(window, "captchaTF")->placeholderText(), "请输入令牌");
    // Clicked with the field still empty: the alert repeats the placeholder's words.
    QTest::mouseClick(button(window, "NextStepButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return alertTexts().contains("请输入令牌"); }, 2s));
    // Closing the window without a reset asks for the configuration again.
    const auto before = bed->transcript().entries().size();
    // The page already asked for the configuration once at launch, so only transcript entries
    // added after the size was noted count as the new request.
    window->close();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto entries = bed->transcript().entries();
            // The default is a json value, not a string, because value() with a string default
            // throws on an entry whose "command" is of another type.
            for (std::size_t i = before; i < entries.size(); ++i)
                if (entries[i].value("command", json()) == "multiauthconfig") return true;
            return false;
        },
        5s));
}

TEST_F(AccountWindowsTest, RegistrationThenSignInAsTheNewUser) {
    startTestbed({{"nextcmd", "sms"}});
    QPointer<LoginPage> page = launch(profile());
    ASSERT_TRUE(page);
    ASSERT_TRUE(shell->registerMenuAction());
    shell->registerMenuAction()->trigger();
    QPointer<QDialog> window = shell->registerWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }, 2s));
    EXPECT_EQ(window->windowTitle(), "注册");
    EXPECT_EQ(window->findChild<QLabel*>("organisationLabel")->text(),
              QString::fromStdString("注册到：测试（" + address + "）"));
    EXPECT_EQ(notDialogStyled(window, button(window, "registSubmitButton")), "");
    // What the page's last attempt said stays until a registration is sent.
    const auto pageFailure = [&] {
        auto* hint = failureHintOf(page);
        return hint ? hint->hintLabel()->text() : QString();
    };
    // Puts a known failure on the page directly, without the controller. It must survive the
    // form's own refusal and vanish once a registration is really sent.
    page->logic().notTrusted();
    ASSERT_TRUE(
        waitUntil([&] { return pageFailure() == QString::fromUtf8(LoginPageLogic::kNotTrusted); }, 2s));

    // Return in the first two fields goes on to the next field and submits nothing.
    typeInto(field(window, "userNameTF"), "new_user");
    QTest::keyClick(field(window, "userNameTF"), Qt::Key_Return);
    QTest::keyClick(field(window, "passwordTF"), Qt::Key_Return);
    // Gives a wrongly submitted form time to raise its alert; checking at once would pass too
    // early.
    QTest::qWait(300);
    EXPECT_TRUE(alertTexts().isEmpty())
        << "a Return before the last field submitted the form: " << alertTexts().join(" | ").toStdString();

    // The page's checks, then the controller's refusal of a taken name.
    typeInto(field(window, "userNameTF"), "new_user");
    typeInto(field(window, "passwordTF"), "abc123");
    typeInto(field(window, "ensurePasswordTF"), "abc123");
    QTest::mouseClick(button(window, "registSubmitButton"), Qt::LeftButton);
    // The underscore in "new_user" is what the form refuses, as a name takes letters and digits
    // only.
    ASSERT_TRUE(
        waitUntil([] { return alertTexts().contains("请重新输入2-20位字母或数字组合的用户名"); }, 2s));
    EXPECT_EQ(pageFailure(), QString::fromUtf8(LoginPageLogic::kNotTrusted)) << "nothing was sent";
    typeInto(field(window, "userNameTF"), "alice");
    // Only the name was replaced; both passwords are still in their fields from the refused try.
    QTest::keyClick(field(window, "ensurePasswordTF"), Qt::Key_Return);
    // Said as the registration's refusal, the controller's words under it.
    ASSERT_TRUE(waitUntil([] { return alertTexts().contains("服务器拒绝了注册"); }, 10s));
    // back() is the latest alert. Its text is the window's own wording, while the controller's
    // reason is kept apart in the details.
    EXPECT_EQ(AlertPresenter::presented().back().details, "用户名已存在");
    EXPECT_TRUE(window);
    EXPECT_TRUE(waitUntil([&] { return pageFailure().isEmpty(); }, 2s))
        << "the sent registration is a new attempt";

    typeInto(field(window, "userNameTF"), "newbie");
    QTest::mouseClick(button(window, "registSubmitButton"), Qt::LeftButton);
    // The window closes 100 ms after success, so polling may miss the hint altogether; a window
    // already gone is accepted too.
    ASSERT_TRUE(waitUntil([&] { return !window || hintOn(window) == "注册成功"; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }, 5s)) << "the window closes";
    ASSERT_TRUE(waitUntil([&] { return field(page, "accountTF")->text() == "newbie"; }, 5s))
        << "the new profile is selected";
    ASSERT_TRUE(page->logic().gwModel());
    // The new profile takes the account's name as its title, unlike the old one, titled 测试.
    EXPECT_EQ(page->logic().gwModel()->gwTitle, "newbie");
    EXPECT_EQ(GatewayProfileStore(defaults).readCurrent().profile->gwAccount, "newbie");

    EXPECT_TRUE(signIn(page, "newbie", "abc123"));
}

// The registration window opened from the menu, with `name` and `password` typed and submitted.
static QPointer<QDialog> submitRegistration(AppDelegate& shell, const QString& name,
                                            const QString& password) {
    // Returns null if the window isn't visible within 2 s. It doesn't wait for the outcome: the
    // returned pointer turns null by itself when a successful registration closes the window, and
    // stays set after a refusal.
    shell.registerMenuAction()->trigger();
    QPointer<QDialog> window = shell.registerWindow();
    if (!window || !waitUntil([&] { return window->isVisible(); }, 2s)) return nullptr;
    for (const auto& [fieldName, text] : {std::pair{"userNameTF", name}, std::pair{"passwordTF", password},
                                          std::pair{"ensurePasswordTF", password}}) {
        auto* f = window->findChild<QLineEdit*>(fieldName);
        f->setFocus();
        f->clear();
        QTest::keyClicks(f, text);
    }
    QTest::mouseClick(window->findChild<QPushButton*>("registSubmitButton"), Qt::LeftButton);
    return window;
}

// A name registered already, sent again with its own password (which the knock signs in): still a
// registration, refused as a taken name.
TEST_F(AccountWindowsTest, ATakenNameWithItsOwnPasswordIsRefusedAsTaken) {
    startTestbed({{"nextcmd", "sms"}});
    QPointer<LoginPage> page = launch(profile());
    ASSERT_TRUE(page);
    QPointer<QDialog> window = submitRegistration(*shell, "bob", "abc123");
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }, 10s)) << "the first registration is done";

    // The first window has been destroyed by now, so the menu opens a fresh one with nothing left
    // over from the first submit.
    window = submitRegistration(*shell, "bob", "abc123");
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitUntil([] { return alertTexts().contains("服务器拒绝了注册"); }, 10s))
        << alertTexts().join(" | ").toStdString();
    EXPECT_EQ(AlertPresenter::presented().back().details, "用户名已存在");
    EXPECT_TRUE(window) << "the window stays for another name";
    int registers = 0;
    // Counts the "register" requests that the testbed received over TLS. The body is checked to be
    // an object first, because value() throws on anything else.
    for (const auto& e : bed->transcript().entries())
        if (e.value("dir", "") == "recv" && e.value("link", "") == "tls" && e.contains("body") &&
            e["body"].is_object() && e["body"].value("command", "") == "register")
            ++registers;
    EXPECT_EQ(registers, 2) << "each submit asks \"register\"";
}

namespace {

// A controller that takes the "register" request and never answers it ("answer"), or takes the
// TLS connection and never answers its handshake ("handshake").
class SilentRegistrationTest : public AccountWindowsTest,
                               public ::testing::WithParamInterface<const char*> {};

}  // namespace

// The window's alert says so within the bound, naming the wait, and the window takes the next
// submit.
TEST_P(SilentRegistrationTest, EndsWithAnAlert) {
    const std::string silent = GetParam();
    // Starts from the fixture's already shortened times and changes just these two, so the other
    // short times stay in force. It comes before the testbed and the page are started.
    Timing t = Timing::current();
    t.signinAnswer = 1500ms;
    t.connectTimeout = 1500ms;
    Timing::setCurrent(t);
    // A null answer makes the testbed stay silent after taking the request; in the other case the
    // connection gets no further than the handshake.
    startTestbed({{"nextcmd", "sms"}}, silent == "answer" ? json{{"register", nullptr}} : json::object(),
                 [&](json& s) {
                     if (silent == "handshake") s["controller"] = {{"answerHandshake", false}};
                 });
    QPointer<LoginPage> page = launch(profile());
    ASSERT_TRUE(page);
    const QString said =
        QString::fromStdString(registrationFailure("连接超时", RegistrationStop::failed).reason);
    QPointer<QDialog> window = submitRegistration(*shell, "newbie", "abc123");
    ASSERT_TRUE(window);
    // Counted rather than searched for, because the second submit below must bring the very same
    // text again.
    ASSERT_TRUE(waitUntil([&] { return alertTexts().count(said) == 1; }, 15s))
        << alertTexts().join(" | ").toStdString();
    // The details line names the wait that ran out.
    EXPECT_EQ(AlertPresenter::presented().back().details, silent == "answer"
                                                              ? "连接超时（控制器没有应答“register”请求）"
                                                              : "连接超时（控制器的 TLS 握手没有完成）");
    // The fields still hold the first try's entries, so a click alone submits again.
    QTest::mouseClick(window->findChild<QPushButton*>("registSubmitButton"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return alertTexts().count(said) == 2; }, 15s)) << "the next submit is taken";
    EXPECT_TRUE(window);
}

// The generator makes the parameter the test's suffix, "answer" or "handshake". GoogleTest allows
// only letters, digits and underscores there, so a new value must keep to them.
INSTANTIATE_TEST_SUITE_P(Waits, SilentRegistrationTest, ::testing::Values("answer", "handshake"),
                         [](const auto& silent) { return std::string(silent.param); });

TEST_F(AccountWindowsTest, RegistrationWithoutAProfileSaysSo) {
    startTestbed({{"nextcmd", "sms"}});
    // Nothing is stored as the profile list or current profile, so the window has no controller to
    // register with.
    QPointer<LoginPage> page = launch(std::nullopt);
    ASSERT_TRUE(page);
    shell->registerMenuAction()->trigger();
    QPointer<QDialog> window = shell->registerWindow();
    ASSERT_TRUE(window);
    typeInto(field(window, "userNameTF"), "newbie");
    typeInto(field(window, "passwordTF"), "abc123");
    typeInto(field(window, "ensurePasswordTF"), "abc123");
    QTest::keyClick(field(window, "ensurePasswordTF"), Qt::Key_Return);
    EXPECT_EQ(window->findChild<QLabel*>("organisationLabel")->text(), "请先添加网关配置");
    ASSERT_TRUE(waitUntil([] { return alertTexts().contains("请先添加网关配置"); }, 2s));
    // Leaves time for a knock sent by mistake to reach the transcript; without it the loop below
    // could pass too early.
    settle(300ms);
    for (const auto& e : bed->transcript().entries())
        EXPECT_NE(e.value("link", ""), "knock") << "nothing was sent";
}

}  // namespace
