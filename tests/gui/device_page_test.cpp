// The device page in the main window against the testbed: the rows match the answer with
// "（本机）" on this device's row, which follows the connection; unbind and bind send the flipped
// flag and the reloaded list shows it; a bind that needs a second factor opens the window's panel
// and completes with the code; the terminal panel takes an online terminal offline; a refusal
// shows the controller's text; and the panel's blocker goes with the content at sign-out.
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "dataplane/DataPlane.h"
#include "dataplane/Socks5ProxyManager.h"
#include "dataplane/SocksPACProxy.h"
#include "home/widgets/RootPage.h"
#include "pages/DevicePageSession.h"
#include "pages/widgets/SDPDeviceViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/AlertPresenter.h"
#include "ui/ContentHost.h"
#include "ui/SecondFactorPanel.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The entity ids of the two listed devices. The layout test also gives the first one as this
// computer's own id.
constexpr const char* kOffice = "0A0B0C0D-0000-4000-8000-000000000001";
constexpr const char* kPhone = "0A0B0C0D-0000-4000-8000-000000000002";

// Starts from the shared sign-in scenario and replaces what these tests depend on. The file is
// looked for under ZELQA_SOURCE_DIR, or under the working directory when that is unset; if it is
// missing, the parse throws.
json deviceScenario(bool bindCode, const json& answers = json::object()) {
    const char* source = std::getenv("ZELQA_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/testbed/scenarios/signin-v2.json");
    json s = json::parse(in);
    s["users"] = json::array({{{"username", "alice"}, {"password", "pw"}, {"userid", "u1"}}});
    s["signin"]["nextcmd"] = json::array({"onlineV2"});
    // The device page is the second entry, with menuid 2. openDevicePage relies on both: it builds
    // the page for that id and clicks the second menu button.
    s["answers"]["menu"] = {
        {"result", 100},
        {"content",
         {{"menus", json::array({{{"menunamezh", "首页"}, {"menuid", 1}, {"sortname", 1}},
                                 {{"menunamezh", "设备管理"}, {"menuid", 2}, {"sortname", 2}}})}}}};
    // Merged after the menu, so an answer given by the caller wins over the one set above under
    // the same key.
    for (auto it = answers.begin(); it != answers.end(); ++it) s["answers"][it.key()] = it.value();
    // Only two devices are listed, yet the tests wait for three rows: the third is the testbed
    // client itself, this device. With bindCode true, a bind asks for a second factor before it
    // takes effect.
    s["devices"] = {{"list", json::array({{{"name", "office-pc"},
                                           {"entityid", kOffice},
                                           {"bind", false},
                                           {"online", "off"},
                                           {"platform", "windows"},
                                           {"osverion", "Windows10"}},
                                          {{"name", "phone"},
                                           {"entityid", kPhone},
                                           {"bind", true},
                                           {"online", "on"},
                                           {"platform", "android"},
                                           {"osverion", "Android14"},
                                           {"ip", "10.0.0.7"},
                                           {"mac", "aa:bb:cc:dd:ee:07"},
                                           {"logintime", "2026-12-15 08:00:00"}}})},
                    {"bindCode", bindCode}};
    // Scheduled pushes from the shared file could interrupt a test halfway, so they are dropped.
    s.erase("pushes");
    return s;
}

// The window's content as the application swaps it: the main content goes, a sign-in stand-in
// takes its place.
class WindowHost : public ContentHost {
public:
    void showLogin() override {
        ++logins;
        // Taking the widget out first keeps it from being replaced in place, and deleteLater keeps
        // it alive until control is back in the loop, since the request may come from code running
        // inside the old content.
        if (QWidget* old = window.takeCentralWidget()) old->deleteLater();
        auto* login = new QPushButton("登录");
        login->setObjectName("loginPage");
        QObject::connect(login, &QPushButton::clicked, [this] { ++loginClicks; });
        window.setCentralWidget(login);
        login->show();
    }
    void showMain() override {}
    QMainWindow window;
    int logins = 0;
    int loginClicks = 0;
};

class DevicePageTest : public ::testing::Test {
protected:
    // Alerts answer themselves with confirmed unless a test says otherwise, and the record is
    // emptied so that back() refers to this test's questions.
    void SetUp() override {
        isolateUserDefaults();
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        AlertPresenter::clearPresented();
    }
    // The order matters: the page goes first because it uses the session and the data plane, then
    // the data plane that was installed on the session, then the session and its testbed. The two
    // guards cover a test that failed before signing in.
    void TearDown() override {
        delete host.window.takeCentralWidget();
        settle();
        if (plane) plane->uninstall();
        if (t.session) stopControllerTestbed(t.bed, t.session);
        settle(100ms);
        AlertPresenter::answerWith(std::nullopt);
    }

    // Brings up a testbed on the caller's own loopback number and signs in for real. Each test
    // passes a different number (71, 72, 73), which keeps their addresses apart.
    void signIn(const json& s, int loopback) {
        info.netMode = NetMode::Socks5;
        t = startControllerTestbed(info, s, ownLoopback(loopback));
        t.session->signInState().setVerifyNew(true);
        plane = DataPlane::install(*t.session);
        // Port 0 lets the system choose a free port, so the proxies do not collide with another
        // test or a running client.
        Socks5ProxyManager::shared().listenPort = 0;
        SocksPACProxy::shared().setPortForTesting(0);
        t.session->knockController();
        // Waits for everything the page needs: the link, a menu list that exists and has entries,
        // and at least one proxy entry. The menus are checked for null before they are looked
        // into, as they arrive some time after the link.
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto menus = info.menus.get();
                return t.session->linkReady() && menus && !menus->empty() &&
                       !t.session->gatewayState().socksList().empty();
            },
            20s))
            << "not signed in";
        // Set by the test itself, since no sign-in window runs here. isConnect also decides the
        // state shown on this device's row.
        info.isConnect = true;
        info.isLogin = true;
        info.loginUserName.set("alice");
    }
    // The main window with the device page shown.
    SDPDeviceViewController* openDevicePage() {
        RootPageEnvironment e;
        e.defaults = &defaults;
        e.connection.sysInfo = &info;
        e.session = t.session;
        e.connection.macAddress = [] { return std::string("02:00:00:00:00:01"); };
        // Copied into the callbacks, so they hold a share of the data plane for as long as the
        // page has them, whatever happens to the fixture's own pointer.
        auto p = plane;
        e.connection.startSocksProxies = [p] { return p->startSocksProxies(false); };
        e.connection.stopSocksProxies = [p] { p->stopSocksProxies(); };
        e.makePage = [this](const Menu& entry, QWidget* parent) -> QWidget* {
            // Other entries get no page from here; only the device entry is built, and the given
            // parent owns it.
            if (entry.menuId != 2) return nullptr;
            return new SDPDeviceViewController(deviceEnvironmentOn(info, t.session), parent);
        };
        page = new RootPage(host, std::move(e));
        host.window.setCentralWidget(page);
        host.window.resize(RootPage::kWidth, RootPage::kHeight);
        host.window.show();
        settle();
        auto* devices = page->findChild<SDPDeviceViewController*>();
        EXPECT_TRUE(devices);
        // ASSERT cannot be used in a function that returns a value, so a missing page is reported
        // by the EXPECT above and handed back as null for the caller to assert on.
        if (!devices) return nullptr;
        QTest::mouseClick(page->menuButtons().at(1), Qt::LeftButton);
        EXPECT_TRUE(waitUntil([&] { return devices->rows().size() == 3; }, 10s)) << "no list";
        return devices;
    }
    // Looks the row up by name at each call, so a test that asks again after a reload gets the
    // current widget and not one from before it.
    QWidget* row(SDPDeviceViewController* devices, int index) {
        return devices->findChild<QWidget*>(QStringLiteral("deviceRow%1").arg(index));
    }
    // Null when either the row or the button is missing.
    QPushButton* button(SDPDeviceViewController* devices, int index, const char* name) {
        QWidget* r = row(devices, index);
        return r ? r->findChild<QPushButton*>(name) : nullptr;
    }
    // The bind flags the controller received, in order.
    std::vector<bool> sentBinds() {
        // Reads the testbed's transcript, so it shows what really arrived and not what the page
        // meant to send. The type and key checks come before each access because value() throws on
        // something that is not an object. True stands for a bind, false for an unbind.
        std::vector<bool> flags;
        for (const auto& e : t.bed->transcript().entries())
            if (e.value("dir", "") == "recv" && e.contains("body") && e["body"].is_object() &&
                e["body"].value("command", "") == "devicebind" && e["body"].contains("content") &&
                e["body"]["content"].contains("bind"))
                flags.push_back(e["body"]["content"]["bind"].get<bool>());
        return flags;
    }

    // The directory comes first because the defaults file and XDG_DATA_HOME below are taken from
    // it.
    TempDir tmp{"zelqa-devices"};
    UserDefaults defaults{tmp / "defaults.json"};
    ScopedEnv resources{"ZELQA_RESOURCES", sharedControllerPki().c_str()};
    ScopedEnv library{"XDG_DATA_HOME", tmp.path().c_str()};
    // Short intervals keep the tests quick: the knock repeats every 200ms and the return to
    // sign-in takes 10ms.
    ScopedTiming timing{[](Timing& intervals) {
        intervals.knockTick = 200ms;
        intervals.connectTimeout = 3000ms;
        intervals.backToLoginDelay = 10ms;
    }};
    // Declared before the testbed and the host, so it is destroyed after them; the session and the
    // page both work on it by reference.
    SystemInfoTransfer info;
    ControllerTestbed t;
    std::shared_ptr<DataPlane> plane;
    WindowHost host;
    // The window owns the page, and a sign-out deletes it; the guarded pointer lets a test see
    // that happen.
    QPointer<RootPage> page;
};

TEST_F(DevicePageTest, RowsBindUnbindOfflineAndThisDevicesState) {
    signIn(deviceScenario(false), 71);
    SDPDeviceViewController* devices = openDevicePage();
    ASSERT_TRUE(devices);
    // Joins each row into one string of name, state image and button title. The button names the
    // action on offer, so office-pc, unbound and offline, reads "信号下线|绑定".
    auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& r : devices->rows()) out.push_back(r.title + "|" + r.stateImage + "|" + r.bindTitle);
        return out;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"    office-pc|信号下线|绑定", "    phone|信号上线|解绑",
                                                  "    testbed-client（本机）|信号上线|解绑"}));
    // The tooltip carries the name without the four spaces that indent it in the row.
    EXPECT_EQ(button(devices, 2, "nameButton")->toolTip(), "testbed-client（本机）");
    EXPECT_FALSE(devices->findChild<QLabel*>("emptyLabel")->isVisible());
    // The table fills the page's width, its operate column at the right as in the design.
    ASSERT_GT(devices->width(), 900);
    EXPECT_TRUE(waitUntil([&] { return row(devices, 0)->width() >= devices->width() - 20; }))
        << row(devices, 0)->width() << " of " << devices->width();
    QPushButton* bind = button(devices, 0, "bindButton");
    // The button has to start in the last quarter of the page: on a page 1000 wide, beyond 750.
    EXPECT_GT(bind->mapTo(devices, QPoint(0, 0)).x(), devices->width() * 3 / 4);
    EXPECT_EQ(devices->findChild<QLabel*>("operateLabel")->x(), bind->mapTo(devices, QPoint(0, 0)).x())
        << "the head stands over its column";

    // This device's row follows the connection, whatever the controller said.
    info.isConnect = false;
    // The flag is changed first and the notification posted after it, because the row takes up the
    // new state on the refresh.
    NotificationCenter::defaultCenter().post(note::refreshDeviceList);
    EXPECT_TRUE(waitUntil([&] { return devices->rows()[2].stateImage == "信号下线"; }));
    info.isConnect = true;
    NotificationCenter::defaultCenter().post(note::refreshDeviceList);
    EXPECT_TRUE(waitUntil([&] { return devices->rows()[2].stateImage == "信号上线"; }));

    // The unbind question opens inside the window, off the row's button it speaks of, and Return
    // answers 取消 there: nothing goes out.
    AlertPresenter::answerWith(std::nullopt);
    QPushButton* unbind = button(devices, 1, "bindButton");
    // With no answer preset, a real box opens. The click returns while it is still open, which is
    // what lets the test find it and press a key in it.
    QTest::mouseClick(unbind, Qt::LeftButton);
    QDialog* box = openAlertOver(devices->window());
    ASSERT_TRUE(box);
    // An empty string means the box is placed as it should be; otherwise the text describes what
    // is wrong.
    EXPECT_EQ(misplaced(box, unbind), "");
    pressInAlert(box, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return devices->window()->findChild<QDialog*>("alert") == nullptr; }));
    // An absent request can only be shown by waiting: this gives a wrongly sent one time to reach
    // the testbed.
    settle(200ms);
    EXPECT_TRUE(sentBinds().empty()) << "Return does not unbind";
    AlertPresenter::answerWith(AlertAnswer::confirmed);

    // Unbind the phone, then bind the office computer: each sends the flipped flag.
    QTest::mouseClick(button(devices, 1, "bindButton"), Qt::LeftButton);
    // The title changes only when the reloaded list has come back, so this wait covers the
    // request, the answer and the reload.
    EXPECT_TRUE(waitUntil([&] { return devices->rows()[1].bindTitle == "绑定"; }, 10s));
    ASSERT_FALSE(AlertPresenter::presented().empty());
    EXPECT_EQ(AlertPresenter::presented().back().text, "是否解绑设备“phone”？");
    EXPECT_EQ(AlertPresenter::presented().back().defaultButton, 1) << "Return answers 取消 to an unbind";
    QTest::mouseClick(button(devices, 0, "bindButton"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return devices->rows()[0].bindTitle == "解绑"; }, 10s));
    EXPECT_EQ(AlertPresenter::presented().back().text, "是否绑定设备“office-pc”？");
    EXPECT_EQ(AlertPresenter::presented().back().defaultButton, 0) << "Return answers 确定 to a bind";
    // The phone was bound, so its flag went out as false; the office computer was not, so its flag
    // was true.
    EXPECT_EQ(sentBinds(), (std::vector<bool>{false, true}));

    // Cancelled: nothing goes out.
    AlertPresenter::answerWith(AlertAnswer::cancelled);
    QTest::mouseClick(button(devices, 0, "bindButton"), Qt::LeftButton);
    settle(300ms);
    EXPECT_EQ(sentBinds().size(), 2u);
    AlertPresenter::answerWith(AlertAnswer::confirmed);

    // The phone's terminal panel: its facts, and it goes offline.
    QTest::mouseClick(button(devices, 1, "nameButton"), Qt::LeftButton);
    // Guarded because the panel deletes itself, both after taking the terminal offline and on its
    // close button.
    QPointer<OnlineTerminalManageVC> panel = devices->terminalPanel();
    ASSERT_TRUE(panel);
    settle();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->geometry(), page->rect()) << "the panel covers the window's content";
    EXPECT_EQ(panel->findChild<QLabel*>("macAddressLabel")->text(), "aa:bb:cc:dd:ee:07");
    EXPECT_EQ(panel->findChild<QLabel*>("ipAddressLabel")->text(), "10.0.0.7");
    EXPECT_EQ(panel->findChild<QLabel*>("accessTimeLabel")->text(), "2026-12-15 08:00:00");
    auto* offline = panel->findChild<QPushButton*>("offlineButton");
    EXPECT_EQ(offline->text(), "下线");
    // While it is open, what lies under the page's rows is the panel.
    QPushButton* bind0 = button(devices, 0, "bindButton");
    // Kept in window coordinates, so the same point can be tested again once the panel is gone.
    const QPoint under = bind0->mapTo(&host.window, bind0->rect().center());
    QWidget* hit = host.window.childAt(under);
    // childAt gives the deepest widget at the point, which may be the panel or something inside
    // it.
    EXPECT_TRUE(hit == panel || panel->isAncestorOf(hit));
    QTest::mouseClick(offline, Qt::LeftButton);
    EXPECT_EQ(AlertPresenter::presented().back().text, "是否下线设备“phone”？");
    EXPECT_TRUE(waitUntil([&] { return panel.isNull(); }));
    // The panel closing is not proof enough; the reloaded list must show the phone offline as
    // well.
    EXPECT_TRUE(waitUntil([&] { return devices->rows()[1].stateImage == "信号下线"; }, 10s));

    // A new panel for every click; the close button removes it.
    QTest::mouseClick(button(devices, 2, "nameButton"), Qt::LeftButton);
    panel = devices->terminalPanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->findChild<QPushButton*>("offlineButton")->text(), "下线");
    QTest::mouseClick(panel->findChild<QPushButton*>("removeButton"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return panel.isNull(); }));
    // The row's button is reachable again at the point the panel covered, so nothing invisible was
    // left over it.
    EXPECT_EQ(host.window.childAt(under), button(devices, 0, "bindButton"));
}

TEST_F(DevicePageTest, ABindThatNeedsASecondFactorCompletesThroughThePanel) {
    signIn(deviceScenario(true), 72);
    SDPDeviceViewController* devices = openDevicePage();
    ASSERT_TRUE(devices);
    QTest::mouseClick(button(devices, 0, "bindButton"), Qt::LeftButton);
    QPointer<SecondFactorPanel> factor;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Searched anew at each poll, since the panel is created only after the controller has
            // asked for the code.
            const auto all = page->findChildren<SecondFactorPanel*>();
            factor = all.isEmpty() ? nullptr : all.back();
            return factor && factor->isVisible();
        },
        10s))
        << "no second-factor panel";
    EXPECT_EQ(devices->rows()[0].bindTitle, "绑定") << "nothing changes before the code";
    auto* code = factor->findChild<QLineEdit*>("verifyCodeTF");
    ASSERT_TRUE(code);
    code->setText("123456");
    QTest::keyClick(code, Qt::Key_Return);
    // The panel closes itself once the code is accepted; the list follows with the flipped title.
    EXPECT_TRUE(waitUntil([&] { return factor.isNull(); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return devices->rows()[0].bindTitle == "解绑"; }, 10s));
    // The flag was received exactly once, so completing the second factor did not repeat the bind
    // request with it.
    EXPECT_EQ(sentBinds(), std::vector<bool>{true});
}

TEST_F(DevicePageTest, ARefusalShowsItsTextAndThePanelsBlockerGoesWithTheSignOut) {
    // The added answer refuses every devicebind with result 300 and a comment, and that comment is
    // the text the user must see.
    signIn(deviceScenario(false, {{"devicebind", {{"result", 300}, {"comment", "设备绑定失败"}}}}), 73);
    SDPDeviceViewController* devices = openDevicePage();
    ASSERT_TRUE(devices);
    QTest::mouseClick(button(devices, 1, "bindButton"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil(
        [&] {
            // Looks through all labels of the window, as the test does not depend on where the
            // hint is placed. Visibility counts because a hidden label can still hold the text.
            for (QLabel* l : host.window.findChildren<QLabel*>())
                if (l->text() == "设备绑定失败" && l->isVisible()) return true;
            return false;
        },
        10s))
        << "the controller's refusal is not shown";
    // The phone stays bound: a refused request leaves the row as it was.
    EXPECT_EQ(devices->rows()[1].bindTitle, "解绑");

    // Disconnected when the question is answered: said so, nothing sent.
    info.isConnect = false;
    QTest::mouseClick(button(devices, 0, "bindButton"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil(
        [&] {
            for (QLabel* l : host.window.findChildren<QLabel*>())
                if (l->text() == "您已断开连接" && l->isVisible()) return true;
            return false;
        },
        10s));
    info.isConnect = true;

    QTest::mouseClick(button(devices, 0, "nameButton"), Qt::LeftButton);
    QPointer<OnlineTerminalManageVC> panel = devices->terminalPanel();
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->findChild<QPushButton*>("offlineButton")->isEnabled()) << "an offline terminal";
    const QPoint middle(host.window.width() / 2, host.window.height() / 2);
    // The controller signs the user off while the panel is open.
    NotificationCenter::defaultCenter().post(note::autoOffline);
    ASSERT_TRUE(waitUntil([&] { return host.logins == 1 && page.isNull(); }, 10s));
    EXPECT_TRUE(panel.isNull()) << "the panel outlived the content";
    settle();
    // The hit test is what detects a leftover cover. QTest sends its click straight to the widget
    // it is given, so the click alone would succeed even beneath one.
    QWidget* hit = host.window.childAt(middle);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->objectName(), "loginPage");
    // The point is in window coordinates and has to be mapped into the button's own before it is
    // clicked.
    QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(&host.window, middle));
    EXPECT_EQ(host.loginClicks, 1);
}

}  // namespace

// The table fills the page it is given, its columns keep their share of the width, and a list
// longer than the page shows its scroll bar; this computer's row is named as such in the question.
TEST(DevicePageLayout, TheTableFillsThePageAndALongListShowsItScrolls) {
    isolateUserDefaults();
    AlertPresenter::answerWith(AlertAnswer::cancelled);
    AlertPresenter::clearPresented();
    SystemInfoTransfer info;
    std::vector<DeviceModel> devices;
    // Thirty rows are more than the page can show, which is what brings out the scroll bar. Row 0
    // gets the id that thisDevice returns below, so it is taken for this computer.
    for (int i = 0; i < 30; ++i) {
        DeviceModel d;
        // Appended, not "x" + std::to_string(i): GCC 12's optimiser draws a false -Wrestrict there.
        std::string name = "终端-";
        name += std::to_string(i);
        std::string entity = "E";
        entity += std::to_string(i);
        d.name = name;
        d.entityid = i == 0 ? std::string(kOffice) : entity;
        d.bind = true;
        d.platform = "linux";
        d.osverion = "Debian 12";
        devices.push_back(d);
    }
    // The list is filled in directly and refreshData turns it into rows, so this test needs
    // neither a session nor a testbed.
    info.deviceList.set(devices);
    DeviceEnvironment env;
    env.sysInfo = &info;
    env.thisDevice = [] { return std::string(kOffice); };
    const QRect frame = RootPage::pageFrame();
    SDPDeviceViewController page(env);
    page.resize(frame.size());
    page.show();
    page.model().refreshData();

    auto* table = page.findChild<QScrollArea*>("tableScrollView");
    ASSERT_TRUE(table);
    settle();
    // A margin of up to about 12 pixels is allowed. QRect::right() is x + width - 1, so for a
    // frame 1000 wide it must be at least 988.
    EXPECT_GE(table->geometry().right(), frame.width() - 12) << "the table stops short of the page's right";
    EXPECT_GE(table->geometry().bottom(), frame.height() - 12) << "the table stops short of the page's foot";
    EXPECT_TRUE(waitUntil([&] { return table->verticalScrollBar()->isVisible(); }))
        << "a long list does not show that it scrolls";
    QWidget* first = page.findChild<QWidget*>("deviceRow0");
    ASSERT_TRUE(first);
    auto* bind = first->findChild<QPushButton*>("bindButton");
    auto* heading = page.findChild<QLabel*>("operateLabel");
    // Compared with the viewport and not the table, because a visible scroll bar may take part of
    // the table's width. Polled, since the layout settles only after the bar has appeared.
    EXPECT_TRUE(waitUntil([&] {
        return first->width() == table->viewport()->width() &&
               bind->mapTo(&page, QPoint(0, 0)).x() == heading->x();
    })) << "the rows fill the table and the buttons stand under their heading: "
        << first->width() << " " << table->viewport()->width() << " " << bind->mapTo(&page, QPoint(0, 0)).x()
        << " " << heading->x();
    EXPECT_GT(bind->x(), 640) << "the columns keep their share of the wider table";

    // Row 0 is this computer: the question says so.
    QTest::mouseClick(bind, Qt::LeftButton);
    // The preset answer is cancelled, so the question is recorded and nothing is sent; its wording
    // is all that counts here.
    ASSERT_FALSE(AlertPresenter::presented().empty());
    EXPECT_EQ(AlertPresenter::presented().back().text, "是否解绑本机“终端-0”？");
    // The preset answer and the record are shared by the whole process, so they are cleared for
    // the tests that follow.
    AlertPresenter::answerWith(std::nullopt);
    AlertPresenter::clearPresented();
}
