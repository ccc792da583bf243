// What the controller asks of the main window once signed in, against the testbed with the main
// page up and the sign-in page gone: an "offline" disposal lands on a new sign-in page once with
// the verdict there, "pass" shows nothing, "alarm" opens one sheet, the process question feeds the
// terminal report only when something changed, a refused application or favourite shows the
// controller's text, "autoopen" opens web addresses only, and the gateway-centre sheet follows the
// rows while it is open: a gateway that refused its knock turns "已连接" once a later knock is
// accepted.
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/FailureText.h"
#include "core/SystemInfoTransfer.h"
#include "dataplane/DataPlane.h"
#include "dataplane/SocksPACProxy.h"
#include "home/widgets/GwCenterViewController.h"
#include "home/widgets/RootPage.h"
#include "home/widgets/RootPageActions.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "signin/LoginPageSession.h"
#include "signin/widgets/LoginPage.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/SignedInMainWindow.h"
#include "ui/AccessPolicyViewController.h"
#include "ui/AlertPresenter.h"
#include "ui/SystemHintViewController.h"
#include "ui/WindowTools.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string actionsSourceFolder() {
    const char* s = std::getenv("ZELQA_SOURCE_DIR");
    return s ? s : ".";
}

json actionsScenario(const json& pushes = json::array()) {
    std::ifstream in(actionsSourceFolder() + "/testbed/scenarios/signin-v2.json");
    json s = json::parse(in);
    s["users"] = json::array({{{"username", "alice"}, {"password", "pw"}, {"userid", "u1"}}});
    s["signin"]["nextcmd"] = json::array({"onlineV2"});
    s["answers"]["menu"] = {
        {"result", 100},
        {"content", {{"menus", json::array({{{"menunamezh", "首页"}, {"menuid", 1}, {"sortname", 1}}})}}}};
    s["pushes"] = pushes;
    s["gateways"] = json::array();
    return s;
}

json disposal(double after, const std::string& action, const std::string& prompt) {
    return {{"after", after},
            {"body", {{"command", "disposal"}, {"content", {{"action", action}, {"prompttitle", prompt}}}}}};
}

// A program of ours under a name longer than the kernel keeps for a command (15 bytes).
class WatchedProcess {
public:
    explicit WatchedProcess(const fs::path& folder) : path_(folder / "zelqa-policy-watched-process") {
        fs::copy_file("/bin/sleep", path_, fs::copy_options::overwrite_existing);
        fs::permissions(path_, fs::perms::owner_all);
        const std::string exe = path_.string();
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("300"), nullptr};
        if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~WatchedProcess() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string name() const { return path_.filename().string(); }
    bool running() const { return pid_ > 0; }

private:
    fs::path path_;
    pid_t pid_ = -1;
};

class MainWindowActions : public ::testing::Test {
protected:
    void SetUp() override {
        isolateUserDefaults();
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        setUrlOpenerForTests([this](const QUrl& url) {
            opened.push_back(url.toString());
            return true;
        });
    }
    void TearDown() override {
        shell.reset();
        settle();
        if (plane) plane->uninstall();
        if (t.session) stopControllerTestbed(t.bed, t.session);
        settle(100ms);
        setUrlOpenerForTests(nullptr);
        AlertPresenter::answerWith(std::nullopt);
    }

    void signIn(const json& s, int loopback) {
        ASSERT_TRUE(signInWithDataPlane(info, s, NetMode::Socks5, ownLoopback(loopback), signedIn))
            << "not signed in";
    }

    // The window with the main page (the sign-in that led to it is the test's own).
    RootPage* openMainWindow() {
        AppOptions o;
        o.quit = [] {};
        o.makeLogin = [this](ContentHost& host) -> QWidget* {
            ++loginPages;
            // The page stores the device's facts as it loads: the same device as the sign-in's.
            auto environment = loginPageEnvironmentOn(defaults, info, t.session);
            environment.deviceFacts = testDeviceFacts;
            return LoginPage::maker(std::move(environment))(host);
        };
        o.makeMain = [this](ContentHost& host) -> QWidget* {
            return new RootPage(host, mainPageEnvironment(defaults, info, signedIn));
        };
        shell = std::make_unique<AppDelegate>(std::move(o));
        shell->applicationDidFinishLaunching();
        settle();
        loginPages = 0;
        shell->showMain();
        settle();
        return qobject_cast<RootPage*>(shell->window()->centralWidget());
    }

    std::vector<AccessPolicyViewController*> sheets() {
        std::vector<AccessPolicyViewController*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* s = qobject_cast<AccessPolicyViewController*>(w); s && s->isVisible()) out.push_back(s);
        return out;
    }

    int terminfoReports() {
        int n = 0;
        for (const auto& e : t.bed->transcript().entries())
            if (isLinkRequest(e, "terminfo")) ++n;
        return n;
    }

    TempDir tmp{"zelqa-actions"};
    UserDefaults defaults{tmp / "defaults.json"};
    ScopedEnv resources{"ZELQA_RESOURCES", sharedControllerPki().c_str()};
    ScopedEnv library{"XDG_DATA_HOME", tmp.path().c_str()};
    ScopedTiming timing{[](Timing& intervals) {
        intervals.knockTick = 200ms;
        intervals.connectTimeout = 3000ms;
        intervals.policyWindowDelay = 100ms;
        intervals.terminalReport = 700ms;
        intervals.gatewayStatusCheck = 500ms;
        intervals.gatewayStatusRefresh = 100ms;
    }};
    SystemInfoTransfer info;
    SignedInSession signedIn;
    ControllerTestbed& t = signedIn.t;
    std::shared_ptr<DataPlane>& plane = signedIn.plane;
    std::unique_ptr<AppDelegate> shell;
    int loginPages = 0;
    std::vector<QString> opened;
};

TEST_F(MainWindowActions, AnOfflineDisposalLandsOnSignInOnceWithTheVerdictShownThere) {
    signIn(actionsScenario(json::array({disposal(1.5, "offline", "终端不符合安全策略")})), 91);
    QPointer<RootPage> page = openMainWindow();
    ASSERT_TRUE(page);
    NotificationRecorder ended({note::sessionEnded});

    ASSERT_TRUE(waitUntil([&] { return qobject_cast<LoginPage*>(shell->window()->centralWidget()); }, 15s));
    EXPECT_TRUE(waitUntil([&] { return page.isNull(); })) << "the main page is gone";
    ASSERT_TRUE(waitUntil([&] { return sheets().size() == 1; }));
    EXPECT_EQ(sheets()[0]->notice().prompttitle, "终端不符合安全策略");
    EXPECT_FALSE(t.session->linkReady());
    EXPECT_FALSE(info.isConnect);
    EXPECT_TRUE(waitUntil([&] { return !SocksPACProxy::shared().listeningPort(); }));
    EXPECT_GE(ended.count(note::sessionEnded), 1u) << "the web sign-in's cookies outlive the verdict";
    // Nothing signs out again, however long the sign-in page stays.
    settle(1500ms);
    EXPECT_EQ(loginPages, 1);
    EXPECT_EQ(sheets().size(), 1u);
}

TEST_F(MainWindowActions, APassShowsNothingAnAlarmOpensOneSheetAndASecondVerdictOpensNothing) {
    // A passing verdict comes first, from the controller and as the notification itself: had
    // either opened a sheet, the alarm's would find it up and open nothing. The controller sends
    // its three verdicts once the main page is up, one after the other.
    const auto once = [](json push) {
        push.erase("after");
        push["on"] = "signal";
        return push;
    };
    signIn(actionsScenario(
               json::array({once(disposal(0, "pass", "通过")), once(disposal(0, "alarm", "请安装杀毒软件")),
                            once(disposal(0, "alarm", "第二次"))})),
           92);
    RootPage* page = openMainWindow();
    ASSERT_TRUE(page);
    NotificationRecorder verdicts({note::accesspolicy});
    NotificationCenter::defaultCenter().post(
        note::accesspolicy, json{{"comment", "pass"}, {"content", {{"prompttitle", "通过"}}}});
    t.bed->sendSignalledPushes();
    ASSERT_TRUE(waitUntil([&] { return sheets().size() == 1; }, 10s));
    EXPECT_EQ(sheets()[0]->notice().prompttitle, "请安装杀毒软件");
    EXPECT_TRUE(t.session->signInState().alarmShow());
    // The second alarm is here once its notice is posted; a window for it would open within the delay.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& verdict : verdicts.posts())
                if (verdict.object.value("content", json::object()).value("prompttitle", "") == "第二次")
                    return true;
            return false;
        },
        10s))
        << "the second alarm did not come";
    settle(Timing::current().policyWindowDelay + 500ms);
    ASSERT_EQ(sheets().size(), 1u) << "the second verdict came while the sheet was up";
    EXPECT_EQ(sheets()[0]->notice().prompttitle, "请安装杀毒软件");
    EXPECT_EQ(qobject_cast<RootPage*>(shell->window()->centralWidget()), page) << "still signed in";
    sheets()[0]->close();
    settle();
    EXPECT_FALSE(t.session->signInState().alarmShow());
}

TEST_F(MainWindowActions, TheProcessCheckReportsOnlyWhatChanged) {
    WatchedProcess watched(tmp.path());
    ASSERT_TRUE(watched.running());
    json s = actionsScenario();
    s["answers"]["accesspolicyV2"] = {{"result", 100},
                                      {"content", {{"process", {watched.name(), "no-such-program"}}}}};
    signIn(s, 93);
    ASSERT_TRUE(openMainWindow());
    // The controller's policy check once signed in: the process question is the main page's.
    auto session = t.session;
    session->dispatchAsync([session] { session->accesspolicyV2Request(); });
    ASSERT_TRUE(waitUntil([&] { return terminfoReports() == 1; }, 2 * 700ms + 3s));
    EXPECT_EQ(session->postureState().processLocal(), std::vector<std::string>{watched.name()});
    // Three report intervals with nothing changed: no report.
    settle(3 * 700ms);
    EXPECT_EQ(terminfoReports(), 1);
    // The process ends: reported at a later interval (as long as a loaded machine needs).
    watched.stop();
    ASSERT_TRUE(waitUntil([&] { return terminfoReports() == 2; }, 10s));
    EXPECT_EQ(session->postureState().lastProcessLocal(), std::vector<std::string>{});
}

TEST_F(MainWindowActions, ARefusedApplicationOrFavouriteShowsTheControllersText) {
    json s = actionsScenario();
    s["resources"] = {{"visible", json::array({{{"resid", "v1"}, {"name", "Wiki"}, {"status", "0"}}})},
                      {"services", json::array({{{"resid", "s1"}, {"name", "Git"}}})}};
    signIn(s, 94);
    RootPage* page = openMainWindow();
    ASSERT_TRUE(page);
    auto session = t.session;
    auto hintShown = [&](const QString& text) {
        return waitUntil(
            [&] {
                for (auto* hint : page->findChildren<SystemHintViewController*>())
                    if (hint->hintLabel()->text() == text) return true;
                return false;
            },
            10s);
    };
    // An application already pending, then a favourite of a resource the controller does not know.
    session->dispatchAsync([session] { session->applyresMethod({"v1"}, "1"); });
    EXPECT_TRUE(hintShown("申请中，请勿重复申请"));
    session->dispatchAsync([session] { session->addCommonResV2Method({"gone"}); });
    EXPECT_TRUE(hintShown("资源不存在"));
}

TEST_F(MainWindowActions, AutoopenOpensWebAddressesOnlyOnce) {
    signIn(actionsScenario(), 95);
    ASSERT_TRUE(openMainWindow());
    auto& center = NotificationCenter::defaultCenter();
    center.post(note::autoopen, json{{"type", "url"}, {"value", "https://intra.example/start"}});
    center.post(note::autoopen, json{{"type", "url"}, {"value", "file:///etc/passwd"}});
    settle(200ms);
    EXPECT_EQ(opened, std::vector<QString>{"https://intra.example/start"});
}

// The sheet's rows as "name|state|state image".
std::vector<std::string> sheetRows(GwCenterViewController* sheet) {
    std::vector<std::string> out;
    for (auto* row : sheet->rowViews())
        out.push_back(row->cell()->centerNameLabel()->text().toStdString() + "|" +
                      row->cell()->centerStatusLabel()->text().toStdString() + "|" +
                      row->cell()->statusImgView()->property("imageName").toString().toStdString());
    return out;
}

TEST_F(MainWindowActions, AGatewayThatComesBackTurnsItsRowConnectedWhileTheSheetIsOpen) {
    // Two gateways; the second refuses its knocks for two seconds after the first one.
    json s = actionsScenario();
    auto entry = [](const char* name) {
        return json{
            {"gwname", name}, {"routes", {{"inet", {"10.8.0.0/24"}}}}, {"dnses", {{"inet", json::array()}}}};
    };
    s["answers"]["network"] = {{"result", 100}, {"content", {entry("北京中心"), entry("上海中心")}}};
    const json gateway = {
        {"remain", 600}, {"vaddr", {{"inet", "10.8.0.2/24"}}}, {"vgate", {{"inet", "10.8.0.1"}}}};
    json refusing = gateway;
    refusing["refuseKnockFor"] = {{"seconds", 2.0}, {"comment", "网关维护中"}};
    s["gateways"] = {gateway, refusing};
    // No helper runs in a test: its launch is noted, and the tunnel comes up when the test says so.
    std::atomic<bool> launched{false};
    auto noteLaunch = [&](TunnelServerNIOSession& session) {
        session.setTunnelLauncher([&](const NetworkSetting&) { launched = true; });
    };
    ASSERT_TRUE(signInWithDataPlane(info, s, NetMode::Tunnat, ownLoopback(96), signedIn,
                                    {ownLoopback(196), ownLoopback(197)}, noteLaunch));
    RootPage* page = openMainWindow();
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitUntil([&] { return launched.load(); }, 15s)) << "the start-up did not end";

    auto* button = page->findChild<QPushButton*>("gwCenterButton");
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    QPointer<GwCenterViewController> sheet = page->actions().gwCenterSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheetRows(sheet), (std::vector<std::string>{"北京中心|已连接|center_status_1",
                                                          "上海中心|连接失败|center_status_2"}));
    EXPECT_EQ(sheet->rowViews()[1]->cell()->centerResultLabel()->text(), "网关维护中");

    // The tunnel up, as the helper's launcher reports it: the gateways that are down are knocked
    // again until the second one accepts.
    t.session->setTunnelConnected(true);
    t.session->notifyTunnelState();
    ASSERT_TRUE(
        waitUntil([&] { return sheet && sheetRows(sheet)[1] == "上海中心|已连接|center_status_1"; }, 20s));
    EXPECT_EQ(sheet->rowViews()[1]->cell()->centerResultLabel()->text(), "连接成功");
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(page->actions().gwCenterSheet(), sheet.data());
    EXPECT_TRUE(waitUntil([&] { return button->property("imageName").toString() == "connect_1"; }));

    // The second gateway saw refused knocks, then an accepted one; every knock it saw was read
    // as a well-formed record of this device.
    std::vector<std::string> answers;
    for (const auto& e : t.bed->transcript().entries()) {
        if (e.value("peer", "") != "gateway1" || e.value("link", "") != "knock") continue;
        if (e.value("dir", "") == "recv") {
            EXPECT_TRUE(e.value("accepted", false)) << e.dump();
            EXPECT_EQ(e.value("entityid", ""), testsupport::kTestEntity);
        } else {
            answers.push_back(std::to_string(e["reply"].value("result", 0)));
        }
    }
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers.front(), "403");
    EXPECT_EQ(answers.back(), "100");
}

// The gateway-centre sheet and button without a controller: rows from the session as the data
// plane leaves them.
class GatewayCentre : public ::testing::Test {
protected:
    void SetUp() override {
        isolateUserDefaults();
        info.menus.set(std::vector<Menu>{{1, "首页", "Home", 1}});
        info.netMode = NetMode::Tunnat;
    }
    RootPage* makePage() {
        RootPageEnvironment e;
        e.defaults = &defaults;
        e.connection.sysInfo = &info;
        e.session = session;
        e.connection.sessionCall = [](SessionCall) {};
        auto* page = new RootPage(host, std::move(e));
        page->show();
        settle();
        return page;
    }
    struct Host : ContentHost {
        void showLogin() override {}
        void showMain() override {}
    } host;
    TempDir tmp{"zelqa-gwcenter"};
    UserDefaults defaults{tmp / "defaults.json"};
    SystemInfoTransfer info;
    std::shared_ptr<TunnelServerNIOSession> session = TunnelServerNIOSession::create(info);
};

TEST_F(GatewayCentre, TheSheetsRowsFollowTheGatewaysWhileItIsOpen) {
    std::unique_ptr<RootPage> page(makePage());
    session->gatewayState().setGwCenterList({GwCenterModel{"北京中心", "127.0.0.1", "1", 2, "网关拒绝"},
                                             GwCenterModel{"上海中心", "127.0.0.2", "1", 0, ""}});
    QTest::mouseClick(page->findChild<QPushButton*>("gwCenterButton"), Qt::LeftButton);
    settle();
    GwCenterViewController* sheet = page->actions().gwCenterSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    auto rowTexts = [&] { return sheetRows(sheet); };
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"北京中心|连接失败|center_status_2",
                                                    "上海中心|连接中|center_status_0"}));
    // The gateway's own word for the failure, in plain words; the word itself on hover.
    const QLabel* result = sheet->rowViews()[0]->cell()->centerResultLabel();
    EXPECT_EQ(result->text().toStdString(), plainFailure("网关拒绝").reason);
    EXPECT_TRUE(result->toolTip().contains("网关拒绝"));
    EXPECT_EQ(sheet->rowViews()[1]->cell()->centerResultLabel()->text(), "");

    // The gateway comes back: its row changes, the sheet stays.
    session->gatewayState().updateGwCenterList([](std::vector<GwCenterModel>& rows) {
        rows[0].gwStatus = 1;
        rows[0].gwResult = "";
        rows[1].gwStatus = 3;
    });
    NotificationCenter::defaultCenter().post(note::updateGwCenterStatus, json{{"status", 1}});
    ASSERT_TRUE(waitUntil([&] { return rowTexts()[0] == "北京中心|已连接|center_status_1"; }));
    EXPECT_EQ(rowTexts()[1], "上海中心|连接中|center_status_3");
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(page->findChild<QPushButton*>("gwCenterButton")->property("imageName").toString(), "connect_1");

    // Empty list: the empty state.
    session->gatewayState().setGwCenterList({});
    NotificationCenter::defaultCenter().post(note::updateGwCenterStatus, json{{"status", 0}});
    ASSERT_TRUE(waitUntil([&] { return sheet->rowViews().empty(); }));
    EXPECT_TRUE(sheet->findChild<QLabel*>("emptyLabel")->isVisible());
    sheet->findChild<QPushButton*>("closeButton")->click();
    settle();
    EXPECT_EQ(page->actions().gwCenterSheet(), nullptr);
    // Opened again, its × at the top right closes it too.
    QTest::mouseClick(page->findChild<QPushButton*>("gwCenterButton"), Qt::LeftButton);
    settle();
    ASSERT_TRUE(page->actions().gwCenterSheet());
    auto* mark = page->actions().gwCenterSheet()->findChild<QPushButton*>("dialogClose");
    ASSERT_TRUE(mark);
    QTest::mouseClick(mark, Qt::LeftButton);
    settle();
    EXPECT_EQ(page->actions().gwCenterSheet(), nullptr);
}

}  // namespace
