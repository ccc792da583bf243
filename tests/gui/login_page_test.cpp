// The sign-in page's widget in the shell's window: what a fresh start and a stored profile show,
// the remember check box forwarding to the page's logic, and the access-policy sheet's layout.
#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/LoginPageSession.h"
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/QrLoginTab.h"
#include "signin/widgets/WebSignInEntry.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDeployment.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/AccessPolicyViewController.h"
#include "ui/AlertPresenter.h"
#include "ui/Look.h"
#include "ui/SystemHintViewController.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace std::chrono_literals;

namespace {

class LoginPageTest : public ::testing::Test {
protected:
    LoginPageTest() : savedTiming(Timing::current()), session(TunnelServerNIOSession::create(sysInfo)) {
        Deployment::setCurrent(TestDeployment::generate().deployment);  // the password's cipher key
        Timing t = savedTiming;
        // The questions to the controller are another test's; here they stay away.
        t.signinFeatureCheck = t.signinCaptchaCheck = t.signinMultiauthCheck = std::chrono::hours(1);
        Timing::setCurrent(t);
        AlertPresenter::clearPresented();
        AlertPresenter::answerWith(AlertAnswer::confirmed);
    }
    ~LoginPageTest() override {
        shell.reset();
        settle();
        AlertPresenter::answerWith(std::nullopt);
        AlertPresenter::clearPresented();
        Timing::setCurrent(savedTiming);
    }

    // The shell's window with the sign-in page, its writes kept in this test; returns the page
    // once it has appeared.
    LoginPage* launch() {
        AppOptions o;
        o.quit = [] {};
        auto environment = loginPageEnvironmentOn(defaults, sysInfo, session);
        environment.deviceFacts = [] { return TextDictionary{{"entityid", "E-1"}, {"uuid", "E-1"}}; };
        o.makeLogin = LoginPage::maker(std::move(environment));
        shell = std::make_unique<AppDelegate>(std::move(o));
        sysInfo.isLogin = true;
        shell->applicationDidFinishLaunching();
        return shownPage();
    }
    // The page now in the window once it has appeared: the page marks the user signed out then,
    // so sysInfo.isLogin is set before the page is made.
    LoginPage* shownPage() {
        auto* page = qobject_cast<LoginPage*>(shell->window()->centralWidget());
        if (!page) return nullptr;
        EXPECT_TRUE(waitUntil([&] { return !sysInfo.isLogin; })) << "the page never appeared";
        return page;
    }
    static QLineEdit* field(QWidget* page, const char* name) { return page->findChild<QLineEdit*>(name); }

    Timing savedTiming;
    TempDir dir{"zelqa-login-page"};
    UserDefaults defaults{dir / "zelqa" / "defaults.json"};
    SystemInfoTransfer sysInfo;
    std::shared_ptr<TunnelServerNIOSession> session;
    std::unique_ptr<AppDelegate> shell;
};

GatewayConfigModel storedProfile(bool remember) {
    GatewayConfigModel p;
    p.gwTitle = "总部";
    p.gwHost = "ctl.example.test";
    p.gwPort = "55840";
    p.gwAccount = "alice";
    p.isRememberPwd = remember;
    p.gwPassword = *crypt3DES(true, "s3cret-密码");
    return p;
}

}  // namespace

TEST_F(LoginPageTest, AFreshStartShowsThePlaceholdersAndThePrivacyNoticeOnce) {
    QPointer<LoginPage> page = launch();
    ASSERT_TRUE(page) << "the window's first content is the sign-in page";
    EXPECT_EQ(page->objectName(), "SDPLoginViewController");
    EXPECT_EQ(page->size(), QSize(1140, 663));

    struct Expect {
        const char* name;
        const char* placeholder;
        bool visible;
    };
    for (const Expect& e : {Expect{"accountTF", "请输入账号", true}, Expect{"passwordTF", "请输入密码", true},
                            Expect{"codeTF", "请输入验证码", false}}) {
        SCOPED_TRACE(e.name);
        QLineEdit* f = field(page, e.name);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->placeholderText(), QString::fromUtf8(e.placeholder));
        EXPECT_EQ(f->palette().color(QPalette::PlaceholderText), QColor(Qt::white));
        EXPECT_EQ(f->isVisible(), e.visible);
        EXPECT_TRUE(f->text().isEmpty());
    }
    EXPECT_EQ(field(page, "passwordTF")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(page->rememberImage(), "remember_off");
    EXPECT_FALSE(page->findChild<QPushButton*>("rememberPwdButton")->isChecked());

    ASSERT_TRUE(waitUntil([] { return !AlertPresenter::presented().empty(); })) << "no privacy notice";
    settle(100ms);
    auto alerts = AlertPresenter::presented();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "提示");
    EXPECT_EQ(alerts[0].text, QString::fromUtf8(LoginPageLogic::kPrivacyNotice));
    EXPECT_EQ(alerts[0].buttons, QStringList{"知道了"});

    // Back on sign-in later (a sign-out): a new page, and no second notice.
    sysInfo.isLogin = true;
    shell->showLogin();
    ASSERT_TRUE(shownPage());
    EXPECT_TRUE(waitUntil([&] { return page.isNull(); }));
    settle(100ms);
    EXPECT_EQ(AlertPresenter::presented().size(), 1u);
}

// A failure of the sign-in page is said on the page, whatever window is in front of it: a sign-in
// that fails while the first start's notice is up (a scripted sign-in starts at once) leaves its
// strip on the page, whole, naming the wait that ran out, and it is there to read once the notice
// is closed with 知道了.
TEST_F(LoginPageTest, AFailureDuringTheFirstStartsNoticeIsReadOnThePageAfterIt) {
    AlertPresenter::answerWith(std::nullopt);  // the notice opens as it does for a user
    QPointer<LoginPage> page = launch();
    ASSERT_TRUE(page);
    QPointer<QDialog> notice = openAlertOver(shell->window());
    ASSERT_TRUE(notice) << "no privacy notice";
    notice->activateWindow();
    waitUntil([&] { return QApplication::activeWindow() == notice; });

    NotificationCenter::defaultCenter().post(
        note::systemHint, nlohmann::json{{"msg", "连接超时"}, {"result", 0}, {"wait", "tls"}});
    SystemHintViewController* strip = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (strip = failureHintOf(page)) != nullptr; }))
        << "the failure is not on the sign-in page";
    EXPECT_TRUE(notice->findChildren<SystemHintViewController*>().empty()) << "nor inside the notice";
    EXPECT_EQ(strip->hintLabel()->text(), "服务器没有响应，请确认网关的地址和端口，并检查网络");
    ASSERT_TRUE(strip->detailsLabel());
    EXPECT_EQ(strip->detailsLabel()->text(), "连接超时（控制器的 TLS 握手没有完成）");
    EXPECT_EQ(cutText(strip), "");

    // 知道了 closes the notice; the strip stays on the page.
    QPushButton* understood = nullptr;
    for (auto* button : notice->findChildren<QPushButton*>())
        if (button->text() == "知道了") understood = button;
    ASSERT_TRUE(understood);
    QTest::mouseClick(understood, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return notice.isNull() || !notice->isVisible(); }));
    settle(300ms);
    EXPECT_EQ(failureHintOf(page), strip);
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(strip->hintLabel()->text(), "服务器没有响应，请确认网关的地址和端口，并检查网络");
}

TEST_F(LoginPageTest, AStoredProfileFillsTheAccountAndTheRememberedPassword) {
    struct Case {
        const char* name;
        bool remember;
        const char* password;
        const char* image;
    };
    defaults.set("isFirstLoad", "isFirstLoad");
    defaults.set("isReusePort", 1);
    launch();
    for (const Case& c : {Case{"remembered", true, "s3cret-密码", "remember_on"},
                          Case{"not remembered", false, "", "remember_off"}}) {
        SCOPED_TRACE(c.name);
        defaults.set("currentModel", encodeGatewayConfigModel(storedProfile(c.remember)));
        sysInfo.isLogin = true;
        shell->showLogin();
        LoginPage* page = shownPage();
        ASSERT_TRUE(page);
        EXPECT_EQ(field(page, "accountTF")->text(), "alice");
        EXPECT_EQ(field(page, "passwordTF")->text(), QString::fromUtf8(c.password));
        EXPECT_EQ(page->rememberImage(), c.image);
        EXPECT_EQ(page->findChild<QPushButton*>("rememberPwdButton")->isChecked(), c.remember);
    }
    settle(100ms);
    EXPECT_TRUE(AlertPresenter::presented().empty()) << "the notice is for the first start only";
}

TEST_F(LoginPageTest, TheRememberCheckBoxReachesTheProfile) {
    defaults.set("isFirstLoad", "isFirstLoad");
    defaults.set("currentModel", encodeGatewayConfigModel(storedProfile(false)));
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    auto* box = page->findChild<QPushButton*>("rememberPwdButton");
    for (bool on : {true, false}) {
        QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_EQ(page->rememberImage(), on ? "remember_on" : "remember_off");
        ASSERT_TRUE(page->logic().gwModel());
        EXPECT_EQ(page->logic().gwModel()->isRememberPwd, on);
    }
}

// The web sign-in entry under the form, with and without the captcha row (which moves the sign-in
// button and the connection test down): the caption and the button stay inside the form's
// background, clear of the controls above them, the label image on the button; the step strip
// under the form stays clear of the grown background.
TEST_F(LoginPageTest, TheWebEntryStaysInsideTheFormClearOfItsControls) {
    defaults.set("isFirstLoad", "isFirstLoad");
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    const WebLoginProvider& cas = webLoginProviders()[2];
    ASSERT_EQ(cas.type, "cas");
    auto* background = page->findChild<QLabel*>("loginWhiteBackground");
    ASSERT_TRUE(background);
    const QRect plainCard = background->geometry();
    const QRect plainStrip = page->findChild<QWidget*>("progressSteps")->geometry();
    session->signInState().setWebLoginOffered("cas", true);
    page->webEntry().logic().offerChanged(cas);
    for (const std::optional<std::string>& captcha :
         {std::optional<std::string>(), std::optional<std::string>("x7Kp")}) {
        SCOPED_TRACE(captcha ? "with the captcha row" : "without the captcha row");
        page->showCaptcha(captcha);
        settle();
        std::vector<QWidget*> parts;
        for (const char* name : {"codeTF", "rememberPwdButton", "forgetPwdButton", "loginButton",
                                 "connectTestButton", "otherLoginType", "wechatLoginButton"}) {
            auto* w = page->findChild<QWidget*>(name);
            ASSERT_TRUE(w) << name;
            if (w->isVisible()) parts.push_back(w);
        }
        auto* label = page->findChild<QLabel*>("qiyeweixin");
        auto* button = page->findChild<QPushButton*>("wechatLoginButton");
        ASSERT_TRUE(label && button && button->isVisible() && label->isVisible());
        EXPECT_TRUE(button->geometry().contains(label->geometry()));
        // The background keeps room under the button, and the step strip stands clear of the
        // background and of the page's lower edge.
        const QRect card = background->geometry();
        EXPECT_GE(card.bottom() - button->geometry().bottom(), 12);
        auto* strip = page->findChild<QWidget*>("progressSteps");
        ASSERT_TRUE(strip);
        EXPECT_GE(strip->y() - card.bottom(), 16) << "the strip hugs the form";
        EXPECT_GE(page->height() - strip->geometry().bottom(), 16) << "the strip hugs the page's edge";
        for (QWidget* w : parts) {
            EXPECT_TRUE(card.adjusted(4, 4, -4, -4).contains(w->geometry())) << w->objectName().toStdString();
            for (QWidget* other : parts) {
                if (other == w) continue;
                EXPECT_FALSE(w->geometry().intersects(other->geometry()))
                    << w->objectName().toStdString() << " " << other->objectName().toStdString();
            }
        }
    }
    // Without the offer the background and the strip are back where they were.
    page->webEntry().showWebEntry(nullptr);
    EXPECT_EQ(background->geometry(), plainCard);
    EXPECT_EQ(page->findChild<QWidget*>("progressSteps")->geometry(), plainStrip);
}

// The page's lasting failure hint speaks of the last attempt only: a code a web window captured,
// the QR tab asking for a code and a registration sent from its window each start a new attempt,
// and the hint goes.
TEST_F(LoginPageTest, ANewAttemptByAnyRoadTakesTheLastFailureHintAway) {
    defaults.set("isFirstLoad", "isFirstLoad");
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    const struct {
        const char* road;
        std::function<void()> take;
    } roads[] = {
        {"a web window captured a code",
         [] {
             NotificationCenter::defaultCenter().post(note::caslogin, nlohmann::json{{"code", "ST-1"}});
         }},
        {"the QR tab", [page] { page->qrScan(); }},
        {"a registration sent", [] { NotificationCenter::defaultCenter().post(note::registrationStarted); }},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        page->logic().notTrusted();
        ASSERT_TRUE(waitUntil([&] { return failureHintOf(page) != nullptr; }));
        settle();
        ASSERT_TRUE(failureHintOf(page)) << "the hint stays until something takes it away";
        r.take();
        EXPECT_TRUE(waitUntil([&] { return failureHintOf(page) == nullptr; }));
        if (page->qrTab()->isVisible()) page->qrScan();  // back to the password form
        settle();
    }
}

// The access-policy sheet in the one dialog style: titled with the policy's name, the parts follow
// one another down the sheet without overlapping, each text takes the room it needs (nothing stands
// empty, with or without the detail part), and "知道了" closes it.
TEST(AccessPolicySheet, ThePartsFollowOneAnotherDownTheSheet) {
    for (const bool detail : {true, false}) {
        for (const bool items : {true, false}) {
            if (!detail && !items) continue;
            SCOPED_TRACE(std::string(detail ? "with the detail part" : "without") +
                         (items ? "" : ", no items"));
            AccessPolicyNotice notice;
            notice.policyname = "终端安全策略";
            notice.prompttitle = "您的设备不符合安全策略。";
            if (items)
                notice.nonconformity = {nlohmann::json("未安装杀毒软件"), nlohmann::json("防火墙未开启")};
            notice.solution = "安装杀毒软件后重新登录。";
            notice.showDetail = detail;
            QPointer<AccessPolicyViewController> sheet = new AccessPolicyViewController(notice);
            sheet->show();
            settle();
            EXPECT_EQ(sheet->width(), AccessPolicyViewController::kWidth);
            EXPECT_EQ(sheet->windowTitle(), "终端安全策略");
            EXPECT_EQ(sheet->findChild<QLabel*>("dialogTitle")->text(), "终端安全策略") << "the title inside";
            const auto inSheet = [&](const QWidget* w) {
                return QRect(w->mapTo(sheet.data(), QPoint(0, 0)), w->size());
            };
            const QRect prompt = inSheet(sheet->hintScrollView());
            const QRect solution = inSheet(sheet->solutionLabel());
            const auto* heading = sheet->findChild<QLabel*>("solutionHeading");
            auto* done = sheet->findChild<QPushButton*>("closeButton");
            ASSERT_TRUE(heading && done);
            EXPECT_TRUE(heading->isVisible() && sheet->solutionLabel()->isVisible());
            EXPECT_TRUE(sheet->rect().contains(prompt) && sheet->rect().contains(solution));
            EXPECT_GE(solution.height(), sheet->solutionLabel()->heightForWidth(solution.width()));
            EXPECT_GE(prompt.height(), sheet->prompttitleLabel()->heightForWidth(prompt.width()))
                << "the prompt is wholly shown";
            EXPECT_LT(prompt.height(), 60) << "a one-line prompt takes one line's room";
            // The prompt lies on the dialog's white: past the end of its one line there is no band.
            const QImage shown = sheet->grab().toImage();
            EXPECT_EQ(shown.pixelColor(prompt.right() - 2, prompt.center().y()), look::surface);
            EXPECT_LT(prompt.bottom(), inSheet(heading).top());
            EXPECT_LT(solution.bottom(), inSheet(done).top()) << "the button below the texts";
            EXPECT_LT(sheet->height(), 420) << "no empty band: the sheet is as high as its texts";
            EXPECT_EQ(sheet->contentScrollView()->isVisible(), detail && items);
            const auto* none = sheet->findChild<QLabel*>("noItemsLabel");
            ASSERT_TRUE(none);
            EXPECT_EQ(none->isVisible(), detail && !items) << "a detail part without items says so";
            if (detail && items) {
                const QRect list = inSheet(sheet->contentScrollView());
                EXPECT_LT(prompt.bottom(), list.top());
                EXPECT_LT(list.bottom(), inSheet(heading).top());
                EXPECT_EQ(sheet->nonconformityLabel()->text(), "未安装杀毒软件\n防火墙未开启\n");
            } else {
                EXPECT_TRUE(sheet->nonconformityLabel()->text().isEmpty());
            }
            QTest::mouseClick(done, Qt::LeftButton);
            EXPECT_TRUE(waitUntil([&] { return sheet.isNull(); })) << "知道了 closes it";
        }
    }
}

TEST_F(LoginPageTest, ThePageNamesTheChosenProfileAndOpensThePickerFromThere) {
    defaults.set("isFirstLoad", "isFirstLoad");
    defaults.set("isReusePort", 1);
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    auto* chip = page->findChild<QPushButton*>("profileNameButton");
    ASSERT_TRUE(chip);
    EXPECT_TRUE(chip->isVisible());
    EXPECT_EQ(page->profileName(), "");
    EXPECT_EQ(chip->text(), "选择网关 ▾") << "without a profile the page asks for one";

    defaults.set("currentModel", encodeGatewayConfigModel(storedProfile(false)));
    sysInfo.isLogin = true;
    shell->showLogin();
    page = shownPage();
    ASSERT_TRUE(page);
    chip = page->findChild<QPushButton*>("profileNameButton");
    EXPECT_EQ(page->profileName(), "总部");
    EXPECT_TRUE(chip->text().contains("总部"));
    const auto* titleLabel = page->findChild<QLabel*>("loginType");
    QRect title = titleLabel->geometry();
    title.setWidth(titleLabel->fontMetrics().horizontalAdvance(titleLabel->text()));
    EXPECT_LT(std::abs(chip->geometry().center().y() - title.center().y()), 6) << "on the title's line";
    EXPECT_FALSE(chip->geometry().intersects(title));
    EXPECT_EQ(page->findChild<QPushButton*>("settingButton"), nullptr) << "one control opens the picker";

    // A click opens the picker.
    QTest::mouseClick(chip, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] {
        auto* picker = page->findChild<QDialog*>("GatewayManagerViewController");
        return picker && picker->isVisible();
    }));
}

TEST_F(LoginPageTest, TheFieldWithTheKeyboardFocusIsFramed) {
    defaults.set("isFirstLoad", "isFirstLoad");
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    page->window()->activateWindow();
    const auto frame = [&](const char* name) {
        return page->findChild<QLabel*>(name)->property("imageName").toString();
    };
    field(page, "accountTF")->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(waitUntil([&] { return frame("nameK") == "输入框焦点"; }));
    EXPECT_EQ(frame("passwordK"), "输入框");
    field(page, "passwordTF")->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(waitUntil([&] { return frame("passwordK") == "输入框焦点"; }));
    EXPECT_EQ(frame("nameK"), "输入框");
}
