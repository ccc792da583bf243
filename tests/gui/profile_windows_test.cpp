// The gateway profile picker and editor behind the sign-in page's profile chip, and the
// connection test window against real peers: a loopback listener, a closed port, the testbed's
// knock port, and (in throwaway namespaces) an address that never answers.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <algorithm>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/GatewayProfileStore.h"
#include "core/Socket.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/LoginPageSession.h"
#include "signin/widgets/ConnectTestViewController.h"
#include "signin/widgets/GatewayManagerViewController.h"
#include "signin/widgets/LoginPage.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/NetNs.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/AlertPresenter.h"
#include "ui/EmptyState.h"
#include "ui/KProgressHUD.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

QStringList alertTexts() {
    QStringList texts;
    for (const auto& a : AlertPresenter::presented()) texts << a.text;
    return texts;
}

class ProfileWindowsTest : public ::testing::Test {
protected:
    ProfileWindowsTest() : session(TunnelServerNIOSession::create(sysInfo)) {
        // The testbed's deployment from the start: the knock code's keys are read once per process.
        Deployment::setCurrent(Deployment::load(sharedControllerPki() / "deployment.json"));
        AlertPresenter::clearPresented();
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        defaults.set("isFirstLoad", "isFirstLoad");
        defaults.set("isReusePort", 1);
    }
    ~ProfileWindowsTest() override {
        shell.reset();
        settle();
        AlertPresenter::answerWith(std::nullopt);
        AlertPresenter::clearPresented();
        release(session);
    }

    // Lets go of `s` once nothing else holds it (windows deleted later, knocks under way), with
    // the GUI event loop running meanwhile, so its threads are joined here.
    static void release(std::shared_ptr<TunnelServerNIOSession>& s) {
        if (!s) return;
        EXPECT_TRUE(waitUntil([&] { return s.use_count() == 1; }, 10s))
            << "the session is still held " << s.use_count() - 1 << " more time(s)";
        s.reset();
    }

    LoginPage* launch() {
        AppOptions o;
        o.quit = [] {};
        auto environment = loginPageEnvironmentOn(defaults, sysInfo, session);
        environment.deviceFacts = [] { return TextDictionary{{"entityid", "E-1"}, {"uuid", "E-1"}}; };
        o.makeLogin = LoginPage::maker(std::move(environment));
        shell = std::make_unique<AppDelegate>(std::move(o));
        sysInfo.isLogin = true;
        shell->applicationDidFinishLaunching();
        auto* page = qobject_cast<LoginPage*>(shell->window()->centralWidget());
        EXPECT_TRUE(waitUntil([&] { return !sysInfo.isLogin; })) << "the page never appeared";
        return page;
    }

    static void clickRow(GatewayManagerViewController* picker, int row) {
        auto* list = picker->findChild<QListWidget*>("gwListView");
        ASSERT_TRUE(list->isVisible());
        const QRect r = list->visualItemRect(list->item(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    }
    static QString titleLabel(GatewayManagerViewController* picker) {
        return picker->findChild<QLabel*>("gatewayTitleLabel")->property("fullText").toString();
    }
    static void type(QWidget* editor, const char* field, const QString& text) {
        auto* f = editor->findChild<QLineEdit*>(field);
        ASSERT_TRUE(f) << field;
        f->clear();
        f->insert(text);  // as typed (QTest types ASCII keys only)
    }

    TempDir dir{"zelqa-profile-windows"};
    UserDefaults defaults{dir / "zelqa" / "defaults.json"};
    SystemInfoTransfer sysInfo;
    ScopedTiming timing{[](Timing& t) {
        // The sign-in page's own questions to the controller stay away; the picker's are counted.
        t.signinFeatureCheck = t.signinCaptchaCheck = t.signinMultiauthCheck = std::chrono::hours(1);
        t.knockTick = 100ms;
    }};
    std::shared_ptr<TunnelServerNIOSession> session;
    std::unique_ptr<AppDelegate> shell;
};

TEST_F(ProfileWindowsTest, AddChooseEditAndDeleteAProfileFromTheSignInPage) {
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    // The page's questions to the controller are the sign-in tests'; here only that they are asked.
    session->setLinkReady(true);
    NotificationRecorder asked({note::checkFeatureconfig, note::checkCaptcha, note::checkMultiauthconfig});
    QTest::mouseClick(page->findChild<QPushButton*>("profileNameButton"), Qt::LeftButton);
    auto* picker = page->findChild<GatewayManagerViewController*>();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(waitUntil([&] { return picker->isVisible(); }));
    EXPECT_EQ(titleLabel(picker), "");

    // From no profile: row 0 opens the editor; save; the new profile is the current one.
    QTest::mouseClick(picker->findChild<QPushButton*>("gwTitleButton"), Qt::LeftButton);
    clickRow(picker, 0);
    ASSERT_TRUE(waitUntil([&] { return picker->editor() && picker->editor()->isVisible(); }));
    GatewaySettingViewController* editor = picker->editor();
    EXPECT_EQ(editor->windowTitle(), "添加网关");
    // Both windows open inside the sign-in card they belong to, each titled, with its close control.
    const QWidget* cardView = page->findChild<QLabel*>("loginWhiteBackground");
    ASSERT_TRUE(cardView);
    const QRect card(cardView->mapToGlobal(QPoint(0, 0)), cardView->size());
    // The editor covers the card whole: no strip of the card (nor its corner mark) shows beside it.
    EXPECT_EQ(QRect(editor->pos(), editor->size()), card);
    for (QDialog* w : {static_cast<QDialog*>(picker), static_cast<QDialog*>(editor)}) {
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_TRUE(card.contains(QRect(w->pos(), w->size())));
        EXPECT_EQ(w->findChild<QLabel*>("dialogTitle")->text(), w->windowTitle());
        EXPECT_TRUE(w->findChild<QPushButton*>("dialogClose")->isVisible());
        // The one dialog style: white, the default button (确定, 保存) at the bottom right.
        EXPECT_EQ(notDialogStyled(w, w->findChild<QPushButton*>(w == picker ? "ensureButton" : "saveButton")),
                  "");
    }
    EXPECT_EQ(editor->findChild<QLineEdit*>("gwPortTF")->text(), "55840");
    type(editor, "gwTitleTF", QStringLiteral("总部"));
    type(editor, "gwHostTF", QStringLiteral("127.0.0.1"));
    type(editor, "gwAccountTF", QStringLiteral("alice"));
    QTest::mouseClick(editor->findChild<QPushButton*>("saveButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !picker->editor(); })) << "the editor stays after saving";
    EXPECT_EQ(titleLabel(picker), "总部");

    // Choose it and close: the sign-in page shows it, "currentIndex" points at it and the page
    // asks the controller about it again.
    QTest::mouseClick(picker->findChild<QPushButton*>("gwTitleButton"), Qt::LeftButton);
    clickRow(picker, 1);
    QTest::mouseClick(picker->findChild<QPushButton*>("ensureButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !picker->isVisible(); }));
    EXPECT_EQ(defaults.integerForKey("currentIndex"), 1);
    EXPECT_EQ(page->findChild<QLineEdit*>("accountTF")->text(), "alice");
    ASSERT_TRUE(page->logic().gwModel());
    EXPECT_EQ(page->logic().gwModel()->gwHost, "127.0.0.1");
    EXPECT_EQ(GatewayProfileStore(defaults).readCurrent().profile, page->logic().gwModel());
    ASSERT_TRUE(asked.waitFor(note::checkMultiauthconfig));
    EXPECT_EQ(asked.names(),
              (std::vector<std::string>{"checkFeatureconfig", "checkCaptcha", "checkMultiauthconfig"}));

    // Edit it through the edit button.
    QTest::mouseClick(page->findChild<QPushButton*>("profileNameButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return picker->isVisible(); }));
    QTest::mouseClick(picker->findChild<QPushButton*>("gwEditButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return picker->editor() != nullptr; }));
    editor = picker->editor();
    EXPECT_EQ(editor->windowTitle(), "修改网关");
    EXPECT_EQ(editor->findChild<QLineEdit*>("gwTitleTF")->text(), "总部");
    type(editor, "gwAccountTF", QStringLiteral("bob"));
    QTest::keyClick(editor->findChild<QLineEdit*>("gwAccountTF"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !picker->editor(); }));
    const auto list = GatewayProfileStore(defaults).readList().profiles;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].gwAccount, "bob");

    // Delete it with the confirmation: only the placeholder is left, and ensure says so.
    QTest::mouseClick(picker->findChild<QPushButton*>("gwTitleButton"), Qt::LeftButton);
    auto* del = picker->findChild<QListWidget*>("gwListView")->findChild<QPushButton*>("delButton");
    ASSERT_TRUE(del);
    QTest::mouseClick(del, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return picker->findChild<QListWidget*>("gwListView")->count() == 1; }));
    EXPECT_TRUE(alertTexts().contains("是否删除网关“总部”？"));
    EXPECT_EQ(titleLabel(picker), "");
    QTest::mouseClick(picker->findChild<QPushButton*>("ensureButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return alertTexts().contains("请先添加网关配置"); }));
    EXPECT_TRUE(picker->isVisible());
    picker->close();
    ASSERT_TRUE(waitUntil([&] { return !picker->isVisible(); }));
    EXPECT_FALSE(page->logic().gwModel()) << "the placeholder is no profile";
    EXPECT_FALSE(defaults.hasKey("currentModel"));
}

// Return in a field of the editor answers once: one alert for what is missing, one profile saved.
TEST_F(ProfileWindowsTest, ReturnInTheEditorComplainsOnceAndSavesOnce) {
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    QTest::mouseClick(page->findChild<QPushButton*>("profileNameButton"), Qt::LeftButton);
    auto* picker = page->findChild<GatewayManagerViewController*>();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(waitUntil([&] { return picker->isVisible(); }));
    QTest::mouseClick(picker->findChild<QPushButton*>("gwTitleButton"), Qt::LeftButton);
    clickRow(picker, 0);
    ASSERT_TRUE(waitUntil([&] { return picker->editor() && picker->editor()->isVisible(); }));
    GatewaySettingViewController* editor = picker->editor();
    AlertPresenter::clearPresented();
    QTest::keyClick(editor->findChild<QLineEdit*>("gwTitleTF"), Qt::Key_Return);
    settle(100ms);
    EXPECT_EQ(alertTexts(), QStringList{"请输入标题"});

    type(editor, "gwTitleTF", QStringLiteral("总部"));
    type(editor, "gwHostTF", QStringLiteral("127.0.0.1"));
    QTest::keyClick(editor->findChild<QLineEdit*>("gwHostTF"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !picker->editor(); })) << "the editor stays after saving";
    settle(100ms);
    const auto saved = GatewayProfileStore(defaults).readList().profiles;
    EXPECT_EQ(std::count_if(saved.begin(), saved.end(), [](const auto& p) { return p.gwTitle == "总部"; }),
              1);
    EXPECT_EQ(alertTexts(), QStringList{"请输入标题"});
    picker->close();
}

// The window's log after each test: the newest line first, with its time.
class ConnectTestWindow : public ProfileWindowsTest {
protected:
    ConnectTestViewController* openWindow(std::shared_ptr<TunnelServerNIOSession> s,
                                          std::optional<GatewayConfigModel> profile, std::string password) {
        window = new ConnectTestViewController(nullptr,
                                               ConnectTestEnvironment{connectionTestsOf(std::move(s)), {}},
                                               std::move(profile), "alice", std::move(password));
        window->open();
        return window;
    }
    // Runs one test and returns the line it added.
    QString runTest(const char* button, const QString& address, const QString& port) {
        window->findChild<QLineEdit*>("IPAddressTF")->setText(address);
        window->findChild<QLineEdit*>("PortAddressTF")->setText(port);
        const int before = lines();
        QTest::mouseClick(window->findChild<QPushButton*>(button), Qt::LeftButton);
        EXPECT_TRUE(waitUntil([&] { return lines() == before + 1; }, 15s)) << "no result";
        EXPECT_TRUE(waitUntil([] {
            return !KProgressHUD::existing() || !KProgressHUD::existing()->displaying();
        })) << "the overlay stays";
        // The newest result: its lines up to the next result's mark.
        QStringList newest;
        for (const QString& line : entries()) {
            if (!newest.isEmpty() && marked(line)) break;
            newest.push_back(line);
        }
        return newest.join('\n');
    }
    // The result view's lines: for each result, newest first, its mark and words, a failure's
    // details, then its time.
    QStringList entries() const {
        return window->findChild<QTextEdit*>("resultTextView")->toPlainText().split('\n', Qt::SkipEmptyParts);
    }
    static bool marked(const QString& line) {
        return line.startsWith(QChar(0x2714)) || line.startsWith(QChar(0x2716));
    }
    int lines() const {
        const QStringList all = entries();
        return static_cast<int>(std::count_if(all.begin(), all.end(), marked));
    }

    QPointer<ConnectTestViewController> window;
};

TEST_F(ConnectTestWindow, LoopbackListenerClosedPortAndTheTestbedKnockPort) {
    const std::string address = ownLoopback(72);
    json scenario;
    scenario["users"] = json::array({{{"username", "alice"}, {"password", "pw"}, {"userid", "u1"}}});
    ControllerTestbed bed = startControllerTestbed(sysInfo, scenario, address);
    TCPServer listener("127.0.0.1", 0);
    listener.listen();
    std::int32_t closed = 0;
    {
        TCPServer gone("127.0.0.1", 0);
        gone.listen();
        closed = gone.port();
    }
    GatewayConfigModel profile;
    profile.gwTitle = "testbed";
    profile.gwHost = address;
    profile.gwPort = "55860";  // the testbed knocks and serves TLS on one port
    const std::string password = *crypt3DES(true, "pw");
    openWindow(bed.session, profile, password);
    EXPECT_EQ(window->findChild<QLineEdit*>("IPAddressTF")->text(), QString::fromStdString(address));
    QWidget* results = window->findChild<QTextEdit*>("resultTextView")->viewport();
    ASSERT_TRUE(emptyStateOf(results)) << "before any test the view says how to start one";
    EXPECT_EQ(emptyStateOf(results)->text(), QString::fromUtf8(ConnectTestLogic::kNoResults));

    struct Case {
        const char* name;
        const char* button;
        QString address;
        QString port;
        QString text;
        QString details;  // the failure's cause, under the text
    };
    const Case cases[] = {
        {"TCP, listener", "tcpButton", "127.0.0.1", QString::number(listener.port()), "连接成功", {}},
        {"TCP, closed port", "tcpButton", "127.0.0.1", QString::number(closed),
         "连接失败，SDP采用单包授权技术，先认证，后连接！",
         "服务器拒绝了连接，请确认网关的地址和端口，或稍后重试（Connection refused）"},
        {"knock, testbed",
         "spaButton",
         QString::fromStdString(address),
         "55860",
         "SPA 发送成功，动态防火墙开启！",
         {}},
    };
    // A mark that says whether the test got through, the words, a failure's details, and the
    // time below.
    const QRegularExpression stamped(QStringLiteral(
        "^([\u2714\u2716]) ([^\n]*)\n(?:([^\n]*)\n)?\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString line = runTest(c.button, c.address, c.port);
        const auto m = stamped.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        EXPECT_EQ(m.captured(2), c.text);
        EXPECT_EQ(m.captured(3), c.details);
        EXPECT_EQ(m.captured(1), c.text.contains("成功") ? "\u2714" : "\u2716");
    }
    EXPECT_TRUE(entries().at(entries().size() - 2).endsWith("连接成功"))
        << "the first result is the last one";
    EXPECT_EQ(emptyStateOf(results), nullptr);

    // The knock test with a wrong password gives the controller's comment; no answer at all is said too.
    window->close();
    settle();
    openWindow(bed.session, profile, *crypt3DES(true, "wrong"));
    EXPECT_TRUE(runTest("spaButton", QString::fromStdString(address), "55860")
                    .section('\n', 0, 0)
                    .endsWith("用户名或密码错误"));
    bed.bed->stop();
    EXPECT_TRUE(runTest("spaButton", QString::fromStdString(address), "55860")
                    .section('\n', 0, 0)
                    .endsWith("未收到敲门回复"));
    window->close();
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    stopControllerTestbed(bed.bed, bed.session);
}

TEST_F(ConnectTestWindow, TheSignInPageOpensItOnlyWithAccountAndPassword) {
    LoginPage* page = launch();
    ASSERT_TRUE(page);
    auto* button = page->findChild<QPushButton*>("connectTestButton");
    QTest::mouseClick(button, Qt::LeftButton);
    page->findChild<QLineEdit*>("accountTF")->setText("alice");
    QTest::mouseClick(button, Qt::LeftButton);
    settle(100ms);
    EXPECT_EQ(alertTexts(), (QStringList{"用户名不能为空", "密码不能为空"}));
    EXPECT_FALSE(page->findChild<ConnectTestViewController*>());
    // The real alert opens inside the window, below the field it speaks of, never over it.
    AlertPresenter::answerWith(std::nullopt);
    auto* account = page->findChild<QLineEdit*>("accountTF");
    account->clear();
    QTest::mouseClick(button, Qt::LeftButton);
    QDialog* box = openAlertOver(page->window());
    ASSERT_TRUE(box);
    EXPECT_EQ(misplaced(box, account), "");
    const int fieldBottom = account->mapToGlobal(QPoint(0, account->height())).y();
    EXPECT_GT(box->y(), fieldBottom) << "below it";
    EXPECT_LT(box->y(), fieldBottom + 20) << "right below it";
    pressInAlert(box, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return page->window()->findChild<QDialog*>("alert") == nullptr; }));
    AlertPresenter::answerWith(AlertAnswer::confirmed);
    account->setText("alice");
    page->findChild<QLineEdit*>("passwordTF")->setText("pw");
    QTest::mouseClick(button, Qt::LeftButton);
    auto* test = page->findChild<ConnectTestViewController*>();
    ASSERT_TRUE(test);
    EXPECT_TRUE(waitUntil([&] { return test->isVisible(); }));
    EXPECT_EQ(test->windowTitle(), "连接测试");
    EXPECT_EQ(notDialogStyled(test, nullptr), "");
    EXPECT_EQ(test->logic().kport(), "55840") << "no profile: the default knock port";
    // A port the session would refuse is refused here, with no overlay.
    test->findChild<QLineEdit*>("IPAddressTF")->setText("127.0.0.1");
    test->findChild<QLineEdit*>("PortAddressTF")->setText(" 80");
    QTest::mouseClick(test->findChild<QPushButton*>("tcpButton"), Qt::LeftButton);
    settle(100ms);
    EXPECT_EQ(alertTexts().back(), "端口须为1～65535之间的数字");
    EXPECT_TRUE(!KProgressHUD::existing() || !KProgressHUD::existing()->displaying());
}

// A TCP test to an address that never answers (a veth neighbour with no host behind it): the click
// returns before the session has any result, and the window goes on handling events until the
// failure arrives.
TEST_F(ConnectTestWindow, StaysResponsiveWhileATcpTestWaits) {
    if (auto why = NetNs::unavailableReason()) GTEST_SKIP() << *why;
    NetNs here("ctA");
    NetNs there("ctB");
    NetNs::vethPair(here, "zqc0", there, "zqd0");
    here.ip({"addr", "add", "10.77.3.1/24", "dev", "zqc0"});
    there.ip({"addr", "add", "10.77.3.2/24", "dev", "zqd0"});
    here.ip({"link", "set", "zqc0", "up"});
    there.ip({"link", "set", "zqd0", "up"});
    here.ip({"neigh", "add", "10.77.3.9", "lladdr", "02:00:00:00:00:09", "dev", "zqc0", "nud", "permanent"});
    // The session's threads start inside the namespace, so its sockets live there.
    SystemInfoTransfer nsInfo;
    auto nsSession = here.run([&] { return TunnelServerNIOSession::create(nsInfo); });
    openWindow(nsSession, std::nullopt, "");
    window->findChild<QLineEdit*>("IPAddressTF")->setText("10.77.3.9");
    window->findChild<QLineEdit*>("PortAddressTF")->setText("55860");

    NotificationRecorder results({note::testCon});
    QTest::mouseClick(window->findChild<QPushButton*>("tcpButton"), Qt::LeftButton);
    EXPECT_EQ(results.count(note::testCon), 0u) << "the click waited for the connect";
    ASSERT_TRUE(KProgressHUD::existing() && KProgressHUD::existing()->displaying());
    // The event loop goes on: the overlay's spinner steps and the window takes a key press.
    KActivityIndicator* spinner = KProgressHUD::existing()->indicator();
    const int start = spinner->position();
    EXPECT_TRUE(
        waitUntil([&] { return spinner->position() != start || results.count(note::testCon) > 0; }, 10s));
    auto* address = window->findChild<QLineEdit*>("IPAddressTF");
    QTest::keyClick(address, Qt::Key_End);
    EXPECT_EQ(results.count(note::testCon), 0u) << "the spinner moved only after the result";

    ASSERT_TRUE(waitUntil([&] { return lines() == 1; }, 15s));
    EXPECT_TRUE(entries().at(0).endsWith("连接失败，SDP采用单包授权技术，先认证，后连接！"));
    window->close();
    settle();
    release(nsSession);
}

}  // namespace
