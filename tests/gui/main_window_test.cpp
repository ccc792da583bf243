// The main window against the testbed, signed in through the controller session: the menu follows
// the controller's list (pages paired by menu id), switching pages and the search bar; in socks5
// mode the connect switch closes and reopens the link with the SOCKS5 server following it; the
// controller's "offline" push lands on the sign-in page with nothing left running.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/BuildVersion.h"
#include "core/SystemInfoTransfer.h"
#include "dataplane/DataPlane.h"
#include "dataplane/Socks5ProxyManager.h"
#include "dataplane/SocksPACProxy.h"
#include "home/widgets/RootPage.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/SignedInMainWindow.h"
#include "ui/AlertPresenter.h"
#include "ui/ContentHost.h"
#include "ui/FrameGeometry.h"
#include "ui/KProgressHUD.h"
#include "ui/SecondFactorPanel.h"
#include "ui/SystemHintViewController.h"
#include "ui/WaterWindowController.h"
#include "ui/WindowTools.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string windowSourceFolder() {
    const char* s = std::getenv("ZELQA_SOURCE_DIR");
    return s ? s : ".";
}

// The testbed's sign-in scenario with a password user, the given menu and pushes.
json windowScenario(const json& menus, const json& pushes = json::array()) {
    std::ifstream in(windowSourceFolder() + "/testbed/scenarios/signin-v2.json");
    json s = json::parse(in);
    s["users"] = json::array({{{"username", "alice"},
                               {"password", "pw"},
                               {"userid", "u1"},
                               {"profile", {{"nickname", "Alice"}}}}});
    s["signin"]["nextcmd"] = json::array({"onlineV2"});
    s["answers"]["menu"] = {{"result", 100}, {"content", {{"menus", menus}}}};
    s["pushes"] = pushes;
    return s;
}

bool windowListening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class WindowRecordingHost : public ContentHost {
public:
    void showLogin() override {
        ++logins;
        if (page) page->deleteLater();
    }
    void showMain() override {}
    int logins = 0;
    QPointer<QWidget> page;
};

// A signed-in session against a testbed controller, its data plane, and the main window over it.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        isolateUserDefaults();
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        AlertPresenter::clearPresented();
    }
    void TearDown() override {
        delete host.page.data();
        settle();
        if (plane) plane->uninstall();
        if (t.session) stopControllerTestbed(t.bed, t.session);
        // What the session queued for the GUI thread reads this fixture's shared state: it runs now.
        settle(100ms);
        AlertPresenter::answerWith(std::nullopt);
    }

    void signIn(const json& s, NetMode mode, int loopback) {
        ASSERT_TRUE(signInWithDataPlane(info, s, mode, ownLoopback(loopback), signedIn)) << "not signed in";
    }

    RootPage* openMainWindow(std::function<QWidget*(const Menu&, QWidget*)> makePage = {}) {
        RootPageEnvironment e = mainPageEnvironment(defaults, info, signedIn);
        e.makePage = std::move(makePage);
        auto* page = new RootPage(host, std::move(e));
        host.page = page;
        page->show();
        settle();
        return page;
    }

    template <typename T>
    T* child(QWidget* page, const char* name) {
        auto* w = page->findChild<T*>(name);
        EXPECT_TRUE(w) << name;
        return w;
    }

    TempDir tmp{"zelqa-main"};
    UserDefaults defaults{tmp / "defaults.json"};
    ScopedEnv resources{"ZELQA_RESOURCES", sharedControllerPki().c_str()};
    ScopedEnv library{"XDG_DATA_HOME", tmp.path().c_str()};
    ScopedTiming timing{[](Timing& intervals) {
        intervals.knockTick = 200ms;
        intervals.connectTimeout = 3000ms;
        intervals.connectionClockTick = 50ms;
    }};
    SystemInfoTransfer info;
    SignedInSession signedIn;
    ControllerTestbed& t = signedIn.t;
    std::shared_ptr<DataPlane>& plane = signedIn.plane;
    WindowRecordingHost host;
};

TEST_F(MainWindowTest, TheMenuFollowsTheControllerAndPagesArePairedByMenuId) {
    // An entry without a page (id 5) between the pages: every later button still shows its own.
    const json menus = json::array({{{"menunamezh", "首页"}, {"menuid", 1}, {"sortname", 1}},
                                    {{"menunamezh", "设备管理"}, {"menuid", 2}, {"sortname", 4}},
                                    {{"menunamezh", "帮助"}, {"menuid", 5}, {"sortname", 2}},
                                    {{"menunamezh", "设置"}, {"menuid", 4}, {"sortname", 3}}});
    signIn(windowScenario(menus), NetMode::Socks5, 81);
    QWidget* homePage = nullptr;
    RootPage* page = openMainWindow([&](const Menu& entry, QWidget* parent) -> QWidget* {
        if (entry.menuId != 1) return nullptr;  // the others show their placeholder
        homePage = new QLabel("home", parent);
        homePage->setObjectName("plugged home");
        return homePage;
    });

    std::vector<QString> titles;
    for (QPushButton* b : page->menuButtons())
        titles.push_back(b->findChild<QPushButton*>("menuTitle")->text());
    EXPECT_EQ(titles, (std::vector<QString>{"首页", "帮助", "设置", "设备管理"}));
    // The header names the product as the sign-in page and the window menu do.
    EXPECT_EQ(child<QLabel>(page, "logoTitle")->text(), "Zelqa");
    // The build's version, as About and the system information show it.
    EXPECT_EQ(child<QLabel>(page, "currentVersionLabel")->text(), QString(kBuildVersion) + ".0033");
    EXPECT_EQ(page->currentPage(), homePage);
    for (QPushButton* b : page->menuButtons()) EXPECT_FALSE(b->isChecked());
    auto* search = child<QLineEdit>(page, "searchField");
    EXPECT_TRUE(search->isVisible());

    struct Step {
        int button;
        QWidget* shows;
        bool searchVisible;
    };
    const Step steps[] = {
        {2, page->pageFor(4), false},  // 设置
        {1, page->pageFor(4), false},  // 帮助: no page, the shown one stays
        {3, page->pageFor(2), false},  // 设备管理
        {0, homePage, true},           // 首页
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(titles[s.button].toStdString());
        QTest::mouseClick(page->menuButtons()[s.button], Qt::LeftButton);
        settle();
        EXPECT_EQ(page->currentPage(), s.shows);
        EXPECT_TRUE(s.shows->isVisible());
        EXPECT_EQ(page->coverImageView()->geometry(), page->menuButtons()[s.button]->geometry());
        for (int i = 0; i < 4; ++i) EXPECT_EQ(page->menuButtons()[i]->isChecked(), i == s.button);
        EXPECT_EQ(search->isVisible(), s.searchVisible);
    }
    EXPECT_EQ(page->pageFor(5), nullptr);
    EXPECT_EQ(page->pageFor(4)->findChild<QLabel*>("unavailableTitle")->text(), "设置");
    // A menu entry without a page of this version says so, and what to do, never "under construction".
    EXPECT_TRUE(page->pageFor(4)
                    ->findChild<QLabel*>("unavailableHint")
                    ->text()
                    .startsWith("当前版本的 Zelqa 没有这个页面。"));

    // The search bar: an empty field sends nothing, a text is sent, the clear button cancels.
    NotificationRecorder searches({note::search});
    QTest::mouseClick(child<QPushButton>(page, "searchButton"), Qt::LeftButton);
    settle();
    EXPECT_EQ(searches.count(note::search), 0u);
    QTest::keyClicks(search, "Wiki");
    QTest::mouseClick(child<QPushButton>(page, "searchButton"), Qt::LeftButton);
    QTest::keyClick(search, Qt::Key_Return);
    for (QAction* a : search->findChildren<QAction*>())
        if (a->objectName() == QLatin1String("_q_qlineeditclearaction")) a->trigger();
    settle();
    const auto posts = searches.posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].object, (json{{"search", "Wiki"}, {"cancel", false}}));
    EXPECT_EQ(posts[1].object, (json{{"search", "Wiki"}, {"cancel", false}}));
    EXPECT_EQ(posts[2].object, (json{{"search", ""}, {"cancel", true}}));
    EXPECT_TRUE(search->text().isEmpty());
}

TEST_F(MainWindowTest, TheConnectSwitchClosesAndReopensTheLinkWithItsSocks5Server) {
    signIn(windowScenario(json::array({{{"menunamezh", "首页"}, {"menuid", 1}, {"sortname", 1}}})),
           NetMode::Socks5, 82);
    RootPage* page = openMainWindow();
    auto* state = child<QPushButton>(page, "connectStateButton");
    auto* clock = child<QLabel>(page, "conTimeLabel");
    EXPECT_EQ(state->text().trimmed(), "已连接");
    ASSERT_TRUE(waitUntil([&] {
        return Socks5ProxyManager::shared().listenPort.load() != 0 &&
               windowListening(Socks5ProxyManager::shared().listenPort.load());
    }));
    const std::uint16_t socks = Socks5ProxyManager::shared().listenPort.load();
    EXPECT_TRUE(clock->property("plainText").toString().startsWith("连接时间"));

    // The question opens inside the window below the switch it speaks of; Return answers 取消.
    AlertPresenter::answerWith(std::nullopt);
    auto* connectSwitch = child<QPushButton>(page, "connectButton");
    QTest::mouseClick(connectSwitch, Qt::LeftButton);
    QDialog* box = openAlertOver(page->window());
    ASSERT_TRUE(box);
    EXPECT_EQ(misplaced(box, connectSwitch), "");
    const int switchBottom = connectSwitch->mapToGlobal(QPoint(0, connectSwitch->height())).y();
    EXPECT_GT(box->y(), switchBottom) << "below it";
    EXPECT_LT(box->y(), switchBottom + 20) << "right below it";
    pressInAlert(box, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return page->window()->findChild<QDialog*>("alert") == nullptr; }));
    settle(200ms);
    EXPECT_EQ(state->text().trimmed(), "已连接") << "Return does not disconnect";
    AlertPresenter::answerWith(AlertAnswer::confirmed);

    // Connected: the switch asks, "确定" closes the link; the SOCKS5 server goes with it.
    QTest::mouseClick(child<QPushButton>(page, "connectButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return state->text().trimmed() == "已断开"; }, 10s));
    ASSERT_EQ(AlertPresenter::presented().size(), 1u);
    EXPECT_EQ(AlertPresenter::presented()[0].text, "是否断开连接");
    EXPECT_FALSE(t.session->linkReady());
    EXPECT_TRUE(info.manuallyDisconnect);
    EXPECT_FALSE(page->connection().clockRunning());
    EXPECT_TRUE(waitUntil([&] { return !windowListening(socks); }));
    EXPECT_EQ(child<QPushButton>(page, "connectButton")->property("imageName").toString(), "switch_off");

    // Disconnected: the switch knocks again under the progress overlay, which goes once linked.
    QTest::mouseClick(child<QPushButton>(page, "connectButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return KProgressHUD::existing() && KProgressHUD::existing()->displaying(); }));
    ASSERT_TRUE(waitUntil([&] { return state->text().trimmed() == "已连接"; }, 20s));
    EXPECT_EQ(AlertPresenter::presented().size(), 1u) << "no question on the way up";
    EXPECT_TRUE(waitUntil([] { return !KProgressHUD::existing()->displaying(); }));
    EXPECT_TRUE(page->connection().clockRunning());
    EXPECT_FALSE(info.manuallyDisconnect);
    EXPECT_TRUE(waitUntil([&] {
        const auto port = Socks5ProxyManager::shared().listenPort.load();
        return port != 0 && windowListening(port);
    }));
}

// The failure strip says what is true now, where it can be read: a lost link is said below the
// page area, where every control stays visible and takes its clicks (the switch's visible top
// half too), a failed try names the wait that ran out, and the switch's next try takes the strip
// away: the link that comes up leaves none behind.
TEST_F(MainWindowTest, TheStripCoversNoControlAndGoesWithTheTryThatBringsTheLinkBack) {
    signIn(windowScenario(json::array({{{"menunamezh", "首页"}, {"menuid", 1}, {"sortname", 1}}})),
           NetMode::Socks5, 85);
    RootPage* page = openMainWindow();
    auto* state = child<QPushButton>(page, "connectStateButton");
    auto* connectSwitch = child<QPushButton>(page, "connectButton");
    ASSERT_EQ(state->text().trimmed(), "已连接");

    // The link drops by no choice of the user's: the strip says so.
    t.session->closeCtlSession();
    ASSERT_TRUE(waitUntil([&] { return state->text().trimmed() == "已断开"; }, 10s));
    SystemHintViewController* strip = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (strip = failureHintOf(page)) != nullptr; }));
    EXPECT_EQ(strip->hintLabel()->text(), "与服务器的连接已断开，请重新连接");

    // The controller's stalled handshake on a try: the strip's first line as for any time-out, the
    // wait on its details line.
    NotificationCenter::defaultCenter().post(note::systemHint,
                                             json{{"msg", "连接超时"}, {"result", 0}, {"wait", "tls"}});
    ASSERT_TRUE(waitUntil([&] {
        return (strip = failureHintOf(page)) && strip->detailsLabel() &&
               strip->hintLabel()->text() == "服务器没有响应，请确认网关的地址和端口，并检查网络";
    }));
    EXPECT_EQ(strip->detailsLabel()->text(), "连接超时（控制器的 TLS 握手没有完成）");
    EXPECT_EQ(cutText(strip), "");

    // What a look or a click finds at the switch's centre and upper half and at the state word is
    // that control; no control of the window lies under the strip.
    const struct {
        QWidget* control;
        QPoint at;
    } spots[] = {
        {connectSwitch, connectSwitch->rect().center()},
        {connectSwitch, QPoint(connectSwitch->width() / 2, connectSwitch->height() / 4)},
        {state, state->rect().center()},
    };
    for (const auto& spot : spots) {
        SCOPED_TRACE(spot.control->objectName().toStdString());
        EXPECT_EQ(page->childAt(spot.control->mapTo(page, spot.at)), spot.control);
        EXPECT_EQ(QApplication::widgetAt(spot.control->mapToGlobal(spot.at)), spot.control);
    }
    for (QWidget* control : page->findChildren<QWidget*>()) {
        if (!control->isVisibleTo(page) || strip->isAncestorOf(control)) continue;
        if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QLineEdit*>(control) &&
            !qobject_cast<QLabel*>(control))
            continue;
        const QRect shown(control->mapTo(page, QPoint(0, 0)), control->size());
        EXPECT_FALSE(shown.intersects(strip->geometry())) << control->objectName().toStdString();
    }

    // A click on the switch's visible top half is the user's next try: the strip goes at once,
    // and the link that comes up leaves none.
    clickAt(page->window(), connectSwitch->mapTo(page->window(), spots[1].at));
    EXPECT_TRUE(waitUntil([&] { return failureHintOf(page) == nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return state->text().trimmed() == "已连接"; }, 20s));
    settle(500ms);
    EXPECT_EQ(failureHintOf(page), nullptr);
}

TEST_F(MainWindowTest, AnOfflinePushLandsOnSignInWithNothingLeftRunning) {
    const json offline = json::array(
        {{{"after", 2.0},
          {"body", {{"command", "offline"}, {"content", {{"message", "您的账号已在别处登录"}}}}}}});
    signIn(windowScenario(json::array({{{"menunamezh", "首页"}, {"menuid", 1}, {"sortname", 1}}}), offline),
           NetMode::Socks5, 83);
    RootPage* page = openMainWindow();
    QPointer<RootPage> alive(page);
    ASSERT_TRUE(waitUntil([&] {
        const auto port = Socks5ProxyManager::shared().listenPort.load();
        return port != 0 && windowListening(port);
    }));
    const std::uint16_t socks = Socks5ProxyManager::shared().listenPort.load();
    const auto pac = SocksPACProxy::shared().listeningPort();
    ASSERT_TRUE(waitUntil([&] { return host.logins == 1; }, 20s)) << "no return to sign-in";
    EXPECT_TRUE(waitUntil([&] { return alive.isNull(); })) << "the main window is gone";
    EXPECT_FALSE(t.session->linkReady());
    EXPECT_FALSE(info.isConnect);
    EXPECT_EQ(t.session->signInState().curBehaviorType(), BehaviorType::BehaviorConnect);
    EXPECT_TRUE(t.session->accountState().serviceList().empty());
    EXPECT_TRUE(waitUntil([&] { return !windowListening(socks); }));
    EXPECT_FALSE(SocksPACProxy::shared().listeningPort());
    if (pac) {
        EXPECT_FALSE(windowListening(*pac));
    }
    settle(300ms);
    EXPECT_EQ(host.logins, 1);
}

// The window's close button: on the main page it puts the window away minimised and the session
// goes on; back on the sign-in page it is a way out again.
// A main page over a session that never links: what the page does on its own.
class OfflineMainPage : public ::testing::Test {
protected:
    void SetUp() override {
        isolateUserDefaults();
        info.netMode = NetMode::Tunnat;
        info.menus.set(std::vector<Menu>{{1, "首页", "Home", 1}});
    }
    RootPage* makePage(ContentHost& host) {
        RootPageEnvironment e;
        e.defaults = &defaults;
        e.connection.sysInfo = &info;
        e.session = session;
        e.connection.sessionCall = [](SessionCall) {};  // nothing leaves the test
        return new RootPage(host, std::move(e));
    }
    TempDir tmp{"zelqa-offline-main"};
    UserDefaults defaults{tmp / "defaults.json"};
    SystemInfoTransfer info;
    std::shared_ptr<TunnelServerNIOSession> session = TunnelServerNIOSession::create(info);
};

TEST_F(OfflineMainPage, TheControllersNamesShowAsTyped) {
    info.menus.set(std::vector<Menu>{{1, "首页", "Home", 1}, {4, "<b>x</b>", "x", 2}});
    // The panel names the account as it was typed at sign-in.
    info.loginUserName.set(std::string("<img src=\"/etc/zelqa.png\">\u202Eme"));
    WindowRecordingHost host;
    RootPage* page = makePage(host);
    page->resize(RootPage::kWidth, RootPage::kHeight);
    page->show();
    settle();
    auto* menuTitle = page->pageFor(4)->findChild<QLabel*>("unavailableTitle");
    ASSERT_TRUE(menuTitle);
    EXPECT_EQ(menuTitle->text(), "<b>x</b>");
    EXPECT_TRUE(showsLiterally(menuTitle));

    auto* head = page->findChild<QPushButton*>("headIconView");
    ASSERT_TRUE(head);
    QTest::mouseClick(head, Qt::LeftButton);
    settle();
    ASSERT_TRUE(page->personalPanelOpen());
    auto* name = page->findChild<QLabel*>("userNameLabel");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), "<img src=\"/etc/zelqa.png\">me");
    EXPECT_TRUE(showsLiterally(name));
    delete page;
}

TEST_F(OfflineMainPage, SortValuesFarOutsideTheColumnKeepTheMenuInOrder) {
    // Sorted as the controller's answer is; a sanitizer build would stop at any overflow.
    const std::int64_t big = std::int64_t{1} << 40, large = std::int64_t{1} << 31;
    info.menus.set(std::vector<Menu>{{1, "a", "a", -big},
                                     {2, "b", "b", -large},
                                     {3, "c", "c", 1},
                                     {4, "d", "d", large},
                                     {5, "e", "e", big}});
    WindowRecordingHost host;
    RootPage* page = makePage(host);
    page->resize(RootPage::kWidth, RootPage::kHeight);
    page->show();
    settle();
    const auto buttons = page->menuButtons();
    ASSERT_EQ(buttons.size(), 5u);
    std::vector<QString> titles;
    for (QPushButton* b : buttons) titles.push_back(b->findChild<QPushButton*>("menuTitle")->text());
    EXPECT_EQ(titles, (std::vector<QString>{"a", "b", "c", "d", "e"}));
    for (std::size_t i = 1; i < buttons.size(); ++i) EXPECT_LE(buttons[i - 1]->y(), buttons[i]->y()) << i;
    // An ordinary place is where the design puts it.
    EXPECT_EQ(buttons[2]->geometry(), fromDesignFrame(QRect(5, 555 - 72, 90, 72), RootPage::kHeight));
    delete page;
}

TEST_F(OfflineMainPage, ClosingTheWindowOnlyMinimisesItWhileSignedIn) {
    int stops = 0;
    AppOptions o;
    o.quit = [] {};
    o.stopSession = [&stops] { ++stops; };
    o.makeMain = [this](ContentHost& host) -> QWidget* { return makePage(host); };
    AppDelegate shell(std::move(o));
    shell.applicationDidFinishLaunching();
    shell.showMain();
    settle();
    ASSERT_TRUE(qobject_cast<RootPage*>(shell.window()->centralWidget()));
    shell.window()->close();
    settle();
    EXPECT_FALSE(shell.quitting()) << "the session goes on";
    EXPECT_TRUE(shell.window()->isVisible());
    EXPECT_TRUE(shell.window()->isMinimized());

    shell.window()->showNormal();
    shell.showLogin();
    settle();
    shell.window()->close();
    EXPECT_TRUE(waitUntil([&] { return shell.stopFinished(); }));
    EXPECT_TRUE(shell.quitting()) << "on the sign-in page closing is a way out";
    EXPECT_EQ(stops, 1);
}

// The controller's watermark: a view over the page area or a window of its own, both
// click-through; switched off, and on the way back to sign-in, nothing of it stays.
TEST_F(OfflineMainPage, TheWatermarkFollowsTheSettingsAndGoesWithTheSignOut) {
    info.waterText.set("alice 2026-12-14");
    WindowRecordingHost host;
    RootPage* page = makePage(host);
    host.page = page;
    page->show();
    settle();
    QPointer<RootPage> alive(page);

    auto switchTo = [&](std::optional<Watermark> w) {
        info.watermark.set(w);
        NotificationCenter::defaultCenter().post(note::waterViewManager);
        settle();
    };
    Watermark on;
    on.switch_ = true;
    on.color = "rgba(200, 16, 16, 1)";
    on.size = 14;
    struct Step {
        const char* name;
        std::optional<Watermark> settings;
        bool view;
        bool window;
    };
    Watermark windowed = on;
    windowed.softtype = 1;
    Watermark off = on;
    off.switch_ = false;
    const Step steps[] = {
        {"a view over the page", on, true, false},
        {"the view again", on, true, false},
        {"switched off", off, false, false},
        {"a window of its own", windowed, false, true},
        {"no settings", std::nullopt, false, false},
        {"the view, then the window", on, true, false},
        {"both", windowed, true, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        switchTo(s.settings);
        EXPECT_EQ(page->waterView() != nullptr, s.view);
        // One view at most: a new one replaces the old, which is deleted, never left stacked.
        EXPECT_EQ(page->findChildren<WatermarkView*>().size(), s.view ? 1u : 0u);
        EXPECT_EQ(WaterWindowController::current() != nullptr, s.window);
        if (s.view) {
            EXPECT_TRUE(page->waterView()->isVisible());
            EXPECT_TRUE(page->waterView()->testAttribute(Qt::WA_TransparentForMouseEvents));
            EXPECT_EQ(page->waterView()->geometry(), RootPage::pageFrame());
            EXPECT_EQ(static_cast<WatermarkView*>(page->waterView())->look().fontSize, 14);
        }
        if (s.window) {
            WaterWindowController* w = WaterWindowController::current();
            EXPECT_TRUE(w->isVisible());
            EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowTransparentForInput));
            EXPECT_EQ(w->panelView()->look().text, "alice 2026-12-14");
            EXPECT_EQ(w->panelView()->look().colour, colorFromHex("rgba(200, 16, 16, 1)"));
        }
    }
    // The controller signs the user off: back on the sign-in page, no watermark anywhere.
    page->connection().autoOffline();
    ASSERT_TRUE(waitUntil([&] { return host.logins == 1; }));
    EXPECT_EQ(WaterWindowController::current(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return alive.isNull(); }));
    settle();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "WaterWindowController") {
            EXPECT_FALSE(w->isVisible()) << "closed, not only forgotten";
        }
}

}  // namespace

// A code the controller asks for after sign-in opens the main window's own panel: the code goes
// out and the right one closes it; a device change is confirmed with "devicebindcheck"; cancel asks
// first and then signs out, or, for a device change, only closes the panel.
TEST_F(MainWindowTest, ACodeAskedForAfterSignInOpensTheWindowsOwnPanel) {
    const json push = json::array(
        {{{"after", 3.0}, {"body", {{"command", "pushmessage"}, {"content", {{"nextcmd", "otp"}}}}}}});
    signIn(windowScenario(json::array({{{"menunamezh", "首页"}, {"menuid", 1}, {"sortname", 1}}}), push),
           NetMode::Socks5, 84);
    info.isLogin = true;  // as the sign-in page leaves it
    info.loginUserName.set("alice");
    RootPage* page = openMainWindow();
    auto openPanel = [&] {
        SecondFactorPanel* panel = nullptr;
        waitUntil(
            [&] {
                const auto all = page->findChildren<SecondFactorPanel*>();
                panel = all.isEmpty() ? nullptr : all.back();
                return panel && panel->isVisible();
            },
            20s);
        return panel;
    };
    QPointer<SecondFactorPanel> panel = openPanel();
    ASSERT_TRUE(panel) << "no panel for the pushed code";
    EXPECT_EQ(panel->objectName(), "RootMultiFactorAuthViewController");
    EXPECT_EQ(panel->findChild<QLineEdit*>("userNameTF")->text(), "alice");
    auto* code = panel->findChild<QLineEdit*>("verifyCodeTF");
    code->setText("000000");
    QTest::keyClick(code, Qt::Key_Return);
    settle(500ms);
    EXPECT_TRUE(panel) << "a wrong code keeps the panel";
    code->setText("123456");
    QTest::keyClick(code, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return panel.isNull(); }, 10s)) << "the right code closes it";

    // Two questions in a row: only the second panel remains. Cancel asks first.
    NotificationCenter::defaultCenter().post(note::showChallenge);
    NotificationCenter::defaultCenter().post(note::showChallenge);
    panel = openPanel();
    ASSERT_TRUE(panel);
    settle(100ms);
    EXPECT_EQ(page->findChildren<SecondFactorPanel*>().size(), 1u);
    AlertPresenter::clearPresented();
    AlertPresenter::answerWith(AlertAnswer::cancelled);
    QTest::mouseClick(panel->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return !AlertPresenter::presented().empty(); }));
    EXPECT_EQ(AlertPresenter::presented()[0].text, "取消将退出到登录页面");
    settle(100ms);
    EXPECT_TRUE(panel) << "\"取消\" keeps the panel";
    EXPECT_TRUE(t.session->linkReady());

    // A device change waiting for its code: confirmed with "devicebindcheck"; cancel only closes.
    info.alertType = MultiAuthAlertType::DeviceUnbind;
    NotificationCenter::defaultCenter().post(note::showChallenge);
    ASSERT_TRUE(waitUntil([&] { return panel.isNull(); }));
    panel = openPanel();
    ASSERT_TRUE(panel);
    code = panel->findChild<QLineEdit*>("verifyCodeTF");
    code->setText("123456");
    QTest::keyClick(code, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return panel.isNull(); }, 10s)) << "the device change is confirmed";
    bool checked = false;
    for (const auto& e : t.bed->transcript().entries())
        if (e.value("dir", "") == "recv" && e.contains("body") && e["body"].is_object() &&
            e["body"].value("command", "") == "devicebindcheck")
            checked = true;
    EXPECT_TRUE(checked);
    EXPECT_EQ(info.alertType.load(), MultiAuthAlertType::none) << "the confirmed change is over";
    info.alertType = MultiAuthAlertType::DeviceUnbind;
    NotificationCenter::defaultCenter().post(note::showChallenge);
    panel = openPanel();
    ASSERT_TRUE(panel);
    AlertPresenter::clearPresented();
    QTest::mouseClick(panel->findChild<QPushButton*>("removeButton"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return panel.isNull(); }));
    EXPECT_TRUE(AlertPresenter::presented().empty());
    EXPECT_TRUE(t.session->linkReady()) << "still signed in";

    // The device change is over: the next code goes by its own command, and cancel asks again.
    EXPECT_EQ(info.alertType.load(), MultiAuthAlertType::none);
    NotificationCenter::defaultCenter().post(note::showChallenge);
    panel = openPanel();
    ASSERT_TRUE(panel);
    AlertPresenter::answerWith(AlertAnswer::confirmed);
    QTest::mouseClick(panel->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return host.logins == 1; }, 10s)) << "no return to sign-in";
    EXPECT_TRUE(waitUntil([&] { return !t.session->linkReady(); }, 10s));
}
