// The sign-in page's widget in the shell's window: what a fresh start and a stored profile show,
// the remember check box forwarding to the page's logic, and the access-policy sheet's layout.
#include <QFrame>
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
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/WebSignInEntry.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDeployment.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/AccessPolicyViewController.h"
#include "ui/AlertPresenter.h"

// Failures name the texts rather than their bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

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
        AlertPresenter::answerWith(AlertPresenter::kFirstButton);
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
        auto environment = LoginPageEnvironment::on(defaults, sysInfo, session);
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
// background, clear of the controls above them, the label image on the button.
TEST_F(LoginPageTest, TheWebEntryStaysInsideTheFormClearOfItsControls) {
    defaults.set("isFirstLoad", "isFirstLoad");
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    const WebLoginProvider& cas = webLoginProviders()[2];
    ASSERT_EQ(cas.type, "cas");
    session->showCasLogin = true;
    page->webEntry().logic().offerChanged(cas);
    auto* background = page->findChild<QLabel*>("loginWhiteBackground");
    ASSERT_TRUE(background);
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
        for (QWidget* w : parts) {
            EXPECT_TRUE(background->geometry().adjusted(4, 4, -4, -4).contains(w->geometry()))
                << w->objectName().toStdString();
            for (QWidget* other : parts)
                if (other != w)
                    EXPECT_FALSE(w->geometry().intersects(other->geometry()))
                        << w->objectName().toStdString() << " " << other->objectName().toStdString();
        }
    }
}

// The access-policy sheet at its fixed size: the parts follow one another down the sheet without
// overlapping, the solution comes straight after the items' panel (no empty band between them),
// and a short prompt takes only the room its text needs.
TEST(AccessPolicySheet, ThePartsFollowOneAnotherDownTheSheet) {
    for (const bool detail : {true, false}) {
        SCOPED_TRACE(detail ? "with the detail part" : "without");
        AccessPolicyNotice notice;
        notice.prompttitle = "您的设备不符合安全策略。";
        notice.nonconformity = {nlohmann::json("未安装杀毒软件"), nlohmann::json("防火墙未开启")};
        notice.solution = "安装杀毒软件后重新登录。";
        notice.showDetail = detail;
        AccessPolicyViewController sheet(notice);
        sheet.show();
        settle();
        EXPECT_EQ(sheet.size(),
                  QSize(AccessPolicyViewController::kWidth, AccessPolicyViewController::kHeight));
        const auto inSheet = [&](const QWidget* w) {
            return QRect(w->mapTo(&sheet, QPoint(0, 0)), w->size());
        };
        const QRect prompt = inSheet(sheet.hintScrollView());
        const QRect solution = inSheet(sheet.solutionLabel());
        const auto* heading = sheet.findChild<QLabel*>("solutionHeading");
        ASSERT_TRUE(heading);
        EXPECT_TRUE(heading->isVisible() && sheet.solutionLabel()->isVisible());
        EXPECT_TRUE(sheet.rect().contains(prompt) && sheet.rect().contains(solution));
        // The solution's text is wholly shown, at the sheet's foot.
        EXPECT_GE(solution.height(), sheet.solutionLabel()->heightForWidth(solution.width()));
        EXPECT_GT(solution.top(), sheet.height() - 80);
        const QWidget* filler = detail ? static_cast<QWidget*>(sheet.findChild<QFrame*>("itemsPanel"))
                                       : static_cast<QWidget*>(sheet.findChild<QFrame*>("promptPanel"));
        ASSERT_TRUE(filler);
        const QRect fill = inSheet(filler);
        EXPECT_LT(fill.bottom(), inSheet(heading).top());
        EXPECT_LE(inSheet(heading).top() - fill.bottom(), 24) << "no band above the solution";
        EXPECT_EQ(sheet.contentScrollView()->isVisible(), detail);
        if (detail) {
            const QRect items = inSheet(sheet.contentScrollView());
            EXPECT_LT(prompt.bottom(), items.top());
            // A one-line prompt keeps one line's room above the items, not the 110 it may take.
            EXPECT_LT(prompt.height(), 60);
            EXPECT_EQ(sheet.nonconformityLabel()->text(), "未安装杀毒软件\n防火墙未开启\n");
        } else {
            EXPECT_TRUE(sheet.nonconformityLabel()->text().isEmpty());
            EXPECT_GT(prompt.height(), 300) << "the prompt has the column to itself";
        }
    }
}
