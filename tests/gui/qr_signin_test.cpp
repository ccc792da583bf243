// The sign-in page's QR-code tab against the testbed's controller: the code on the tab reads back
// (zbarimg) as the token the controller handed out; scanned and authorised show their looks and
// end on the main page; a code nobody authorises expires into the refresh look, and a click on
// it brings a new token polled by one timer; a refusal shows the refresh look and its text;
// leaving the tab stops the polls.
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/QrLoginTab.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/SignedInPage.h"
#include "tests/support/gui/SigninShellLaunch.h"
#include "ui/AlertPresenter.h"
#include "ui/KProgressHUD.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kBudget = 6;  // 4 polls, then the refresh look

std::string qrDecode(const QImage& image) {
    TempDir dir("zelqa-qr-tab");
    const QString file = QString::fromStdString((dir.path() / "qr.png").string());
    if (!image.save(file)) return "(not saved)";
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", file});
    if (!zbar.waitForFinished(10000)) return "(zbarimg did not finish)";
    return zbar.readAllStandardOutput().trimmed().toStdString();
}

// Counts the times `cover` shows, and the times `right` held at that moment.
struct ShownLook : QObject {
    ShownLook(QWidget* cover, std::function<bool()> check) : check_(std::move(check)) {
        cover->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            ++shown;
            if (check_()) ++right;
        }
        return false;
    }
    int shown = 0;
    int right = 0;
    std::function<bool()> check_;
};

class QrSigninTest : public ::testing::Test {
protected:
    QrSigninTest()
        : pki(sharedControllerPki()),
          home("zelqa-home"),
          resEnv("ZELQA_RESOURCES", pki.c_str()),
          homeEnv("XDG_DATA_HOME", home.path().c_str()),
          timing([](Timing& t) {
              t.knockTick = 200ms;
              t.connectTimeout = 3000ms;
              t.signinFeatureCheck = t.signinCaptchaCheck = t.signinMultiauthCheck = std::chrono::hours(1);
              t.qrKnockDelay = 30ms;
              t.qrShowDelay = 10ms;
              t.qrFetchCheck = 5000ms;
              t.qrPollInterval = 150ms;
              t.qrPollBudget = kBudget;
          }) {
        isolateUserDefaults();
        AlertPresenter::clearPresented();
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        defaults.set("isFirstLoad", "isFirstLoad");
        defaults.set("isReusePort", 1);
    }
    ~QrSigninTest() override {
        shell.reset();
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

    // The testbed's controller, whose QR codes go through `states`, one per poll.
    void startTestbed(const json& states) {
        json scenario = testsupport::loadScenario("signin-v2.json");
        scenario["signin"]["nextcmd"] = json::array({"onlineV2"});
        scenario["signin"]["qrcode"] = {{"states", states}, {"username", "alice"}};
        scenario["pushes"] = json::array();
        scenario["gateways"] = json::array();
        address = ownLoopback(63);
        auto t = startControllerTestbed(sysInfo, std::move(scenario), address);
        bed = std::move(t.bed);
        session = std::move(t.session);
        sysInfo.netMode = NetMode::Socks5;
    }

    LoginPage* launch() {
        shell = launchSigninShell(defaults, sysInfo, session, address);
        return qobject_cast<LoginPage*>(shell->window()->centralWidget());
    }

    // The authorisation polls the controller received.
    int polls() const {
        int n = 0;
        for (const auto& e : bed->transcript().entries())
            if (e.value("dir", "") == "recv" && e.value("command", json()) == "authorityresultV2") ++n;
        return n;
    }
    // The token the session holds from the controller's last "qrcode" answer.
    std::string heldToken() const { return session->accountState().token().value_or(""); }
    // Whether the controller knows `token` as one it handed out (it refuses others with 352).
    // The knock is a poll of its own: only for sequences that never end.
    bool controllerKnows(const std::string& token) const {
        const auto reply = testsupport::knock(
            bed->deployment(), bed->controllerEndpoint().address, bed->controllerEndpoint().port,
            json{{"command", "authorityresultV2"}, {"content", {{"token", token}}}});
        return reply && reply->value("result", 0) == 110;
    }
    static bool showsCode(QrLoginTab* tab) {
        auto* image = tab->findChild<QLabel*>("qrCodeImageView");
        return image && image->property("imageName").toString() == QLatin1String("token");
    }
    static bool hudSays(const QString& text) {
        const KProgressHUD* hud = KProgressHUD::existing();
        return hud && hud->displaying() && hud->label() && hud->label()->text() == text;
    }
    // Clicks the corner and waits for the tab's code.
    QrLoginTab* openTab(LoginPage* page) {
        QTest::mouseClick(page->findChild<QPushButton*>("qrScanButton"), Qt::LeftButton);
        QrLoginTab* tab = page->qrTab();
        EXPECT_TRUE(tab->isVisible());
        EXPECT_FALSE(page->findChild<QLineEdit*>("accountTF")->isVisible());
        EXPECT_TRUE(waitUntil([&] { return showsCode(tab); }, 8s)) << "the code came";
        return tab;
    }

    std::filesystem::path pki;
    TempDir home;
    ScopedEnv resEnv, homeEnv;
    ScopedTiming timing;
    TempDir dir{"zelqa-qr-signin"};
    UserDefaults defaults{dir / "zelqa" / "defaults.json"};
    SystemInfoTransfer sysInfo;
    std::string address;
    std::unique_ptr<testbed::Testbed> bed;
    std::shared_ptr<TunnelServerNIOSession> session;
    std::unique_ptr<AppDelegate> shell;
};

}  // namespace

TEST_F(QrSigninTest, TheCodeIsTheTokenAndScannedThenAuthorisedEndOnTheMainPage) {
    startTestbed(json::array({0, 1, 1, 2}));
    QPointer<LoginPage> page = launch();
    ASSERT_TRUE(page);
    QPointer<QrLoginTab> tab = openTab(page);
    ASSERT_FALSE(heldToken().empty());
    EXPECT_EQ(qrDecode(tab->codeImage()), heldToken());

    // The scanned look is read the moment its cover shows, inside the answer's handling, so a
    // sign-in that completes right after it cannot take the page away before it is looked at.
    ShownLook scanned(tab->findChild<QPushButton*>("getNewQrCodeButton"), [&] {
        return tab->cover() == QrCover::scanned &&
               tab->findChild<QLabel*>("QrCodeButtonSuccess")->isVisible() &&
               !tab->findChild<QLabel*>("QrCodeButtonfaillabel")->isVisible() &&
               !tab->findChild<QLabel*>("QrCodeButtonfail")->isVisible();
    });
    bool authorising = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            authorising = authorising || hudSays(QStringLiteral("授权登录中"));
            return page.isNull();
        },
        20s))
        << "the page is replaced";
    EXPECT_TRUE(authorising) << "the authorising overlay showed";
    EXPECT_EQ(scanned.shown, 1) << "the cover showed once, before the sign-in";
    EXPECT_EQ(scanned.right, 1) << "and it showed the scanned look";
    QWidget* content = shell->window()->centralWidget();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->objectName(), "SDPRootViewController");
    EXPECT_TRUE(sysInfo.isLogin);
    EXPECT_EQ(sysInfo.loginUserName.get(), "alice") << "the user who scanned, not the empty account field";
    EXPECT_EQ(polls(), 4) << "one per state";
}

TEST_F(QrSigninTest, ASpentBudgetShowsRefreshAndRefreshBringsANewTokenPolledByOneTimer) {
    startTestbed(json::array({0}));  // never authorised
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    QrLoginTab* tab = openTab(page);
    ASSERT_TRUE(waitUntil([&] { return tab->cover() == QrCover::refresh; }, 10s)) << "the code expired";
    auto* cover = tab->findChild<QPushButton*>("getNewQrCodeButton");
    EXPECT_TRUE(cover->isVisible());
    EXPECT_TRUE(tab->findChild<QLabel*>("QrCodeButtonfaillabel")->isVisible());
    const std::string first = qrDecode(tab->codeImage());
    EXPECT_EQ(first, heldToken());
    settle(500ms);
    EXPECT_EQ(polls(), kBudget / 2 + 1) << "the budget's polls and no more";

    QTest::mouseClick(cover, Qt::LeftButton);
    EXPECT_FALSE(cover->isVisible());
    ASSERT_TRUE(waitUntil([&] { return heldToken() != first && showsCode(tab); }, 8s));
    const std::string second = qrDecode(tab->codeImage());
    EXPECT_NE(second, first);
    EXPECT_EQ(second, heldToken());
    ASSERT_TRUE(waitUntil([&] { return tab->cover() == QrCover::refresh; }, 10s));
    settle(500ms);
    // One timer: the new code gets the budget's polls and polling ends with it.
    EXPECT_EQ(polls(), 2 * (kBudget / 2 + 1));
    EXPECT_FALSE(tab->logic().polling());
    // Both codes read back as tokens the controller handed out.
    EXPECT_TRUE(controllerKnows(first));
    EXPECT_TRUE(controllerKnows(second));
    EXPECT_FALSE(controllerKnows("qr-not-handed-out"));
}

TEST_F(QrSigninTest, ARefusalShowsTheRefreshLookWithItsText) {
    startTestbed(json::array({0, 3}));
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    QrLoginTab* tab = openTab(page);
    ASSERT_TRUE(waitUntil([&] { return tab->cover() == QrCover::refresh; }, 8s));
    auto* label = tab->findChild<QLabel*>("QrCodeButtonfaillabel");
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("刷新二维码"));
    EXPECT_TRUE(tab->findChild<QLabel*>("QrCodeButtonfail")->isVisible());
    EXPECT_FALSE(tab->findChild<QLabel*>("QrCodeButtonSuccess")->isVisible());
    settle(500ms);
    EXPECT_EQ(polls(), 2) << "polling ended with the refusal";
    EXPECT_FALSE(sysInfo.isLogin);
}

TEST_F(QrSigninTest, LeavingTheTabStopsThePolls) {
    startTestbed(json::array({0}));
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    QrLoginTab* tab = openTab(page);
    ASSERT_TRUE(waitUntil([&] { return polls() >= 1; }, 8s));
    QTest::mouseClick(page->findChild<QPushButton*>("qrScanButton"), Qt::LeftButton);
    EXPECT_FALSE(tab->isVisible());
    EXPECT_TRUE(page->findChild<QLineEdit*>("accountTF")->isVisible());
    EXPECT_TRUE(page->findChild<QPushButton*>("loginButton")->isVisible());
    EXPECT_FALSE(page->findChild<QLineEdit*>("codeTF")->isVisible()) << "no captcha is held";
    EXPECT_EQ(page->findChild<QLabel*>("loginType")->text(), QStringLiteral("账号登录"))
        << "the password tab has one title, before and after a visit to the QR tab";
    settle(300ms);  // a poll already sent may still be answered
    const int sent = polls();
    settle(1000ms);
    EXPECT_EQ(polls(), sent) << "no poll after leaving";
    EXPECT_FALSE(tab->logic().polling());
}
