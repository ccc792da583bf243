// The account pages in the main window against the testbed: the personal panel shows the
// account's data and its sign-out lands on sign-in with the capture stopped and nothing of the
// account left for the next one; an account on its initial password gets the overlay, which
// nothing behind it can be reached past, until a successful change ends it for good or 取消 signs
// out; the change-password page shows the controller's refusal under the current password; the
// toast preference of the settings page survives a restart.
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

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "dataplane/DataPlane.h"
#include "dataplane/Socks5ProxyManager.h"
#include "dataplane/SocksPACProxy.h"
#include "home/widgets/RootPage.h"
#include "pages/widgets/InitialPwdSettingsViewController.h"
#include "pages/widgets/PersonalInfoViewController.h"
#include "pages/widgets/SDPSettingsViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/AlertPresenter.h"
#include "ui/ContentHost.h"
#include "ui/SecondFactorPanel.h"
#include "ui/SystemHintViewController.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Tells whether something accepts TCP connections on a loopback port by opening one and dropping
// it at once; a connect that fails for whatever reason counts as not listening. It is polled from
// waitUntil, both to see the local proxy come up and to see it gone after a sign-out.
bool accountListening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Builds the testbed scenario from the signin-v2 file and overrides what these tests depend on:
// the users, the command that follows sign-in, the menu answer and the pushes. Whatever else the
// file sets stays as it is, so a change there also reaches these tests.
json accountScenario(bool initialPassword, const std::string& alicePassword, bool settingsMenu = true) {
    const char* source = std::getenv("ZELQA_SOURCE_DIR");
    // Without ZELQA_SOURCE_DIR the path is taken from the working directory, so the test then has
    // to run from the source root.
    std::ifstream in(std::string(source ? source : ".") + "/testbed/scenarios/signin-v2.json");
    json s = json::parse(in);
    // The list is replaced, not extended, so alice and bob are the only accounts. Bob has neither
    // a profile nor the initialPassword flag: the sign-out test needs an account with blanks,
    // where a value left over from alice would show.
    s["users"] = json::array({{{"username", "alice"},
                               {"password", alicePassword},
                               {"userid", "u1"},
                               {"initialPassword", initialPassword},
                               {"profile",
                                {{"nickname", "Alice"},
                                 {"org", "Testbed"},
                                 {"dept", "研发部"},
                                 {"phonenumber", "13812345678"},
                                 {"email", "alice@example.invalid"},
                                 {"expiretime", "2027-01-01"},
                                 {"pwdexpire", "2026-06-30"}}}},
                              {{"username", "bob"}, {"password", "pw-bob"}, {"userid", "u2"}}});
    s["signin"]["nextcmd"] = json::array({"onlineV2"});
    json menus = json::array({{{"menunamezh", "首页"}, {"menuid", 1}, {"sortname", 1}}});
    // Id 4 is what makePage in openMainWindow and the pageFor(4) calls go by. The entry comes
    // second in the menu, hence position 1 in menuButtons()[1] and menuAction(1); id and position
    // are not interchangeable.
    if (settingsMenu) menus.push_back({{"menunamezh", "设置"}, {"menuid", 4}, {"sortname", 2}});
    s["answers"]["menu"] = {{"result", 100}, {"content", {{"menus", menus}}}};
    s.erase("pushes");
    return s;
}

// Stands in for the application's outer window: it counts the returns to sign-in and disposes of
// the main window when one happens. It opens no sign-in page itself, so a test reads `logins` to
// learn that the way back was taken.
class AccountRecordingHost : public ContentHost {
public:
    void showLogin() override {
        ++logins;
        // Deletion is deferred to the event loop, so code of the page that is still on the stack
        // can finish. The window therefore outlives this call for a moment, and tests wait for a
        // QPointer to turn null instead of checking it right after `logins` changes.
        if (page) page->deleteLater();
    }
    void showMain() override {}
    int logins = 0;
    // Does not own the window. It turns null whichever way the window is destroyed, which makes
    // the delete in TearDown harmless after a sign-out has already removed it.
    QPointer<QWidget> page;
};

class AccountPagesTest : public ::testing::Test {
protected:
    // AlertPresenter's answer and its list of presented questions are static and shared by the
    // tests of this process. Starting from an empty list lets a test count just its own questions,
    // and the confirmed answer keeps a question from waiting for a user.
    void SetUp() override {
        isolateUserDefaults();
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        AlertPresenter::clearPresented();
    }
    // The order matters: the window goes first because its environment holds the session and
    // closures over the data plane, then the plane that was installed on the session, then the
    // testbed with the session. The null checks cover a test that ended before start() got that
    // far.
    void TearDown() override {
        delete host.page.data();
        settle();
        if (plane) plane->uninstall();
        if (t.session) stopControllerTestbed(t.bed, t.session);
        settle(100ms);
        AlertPresenter::answerWith(std::nullopt);
    }

    // Brings up the testbed, the session and the data plane but signs nobody in. It has to run
    // before signIn, openMainWindow and accountEnvironment, as all three use t.session, and the
    // window's proxy closures also need `plane`.
    void start(bool initialPassword, const std::string& alicePassword = "pw", bool settingsMenu = true) {
        info.netMode = NetMode::Socks5;
        t = startControllerTestbed(info, accountScenario(initialPassword, alicePassword, settingsMenu),
                                   ownLoopback(97));
        t.session->signInState().setVerifyNew(true);
        plane = DataPlane::install(*t.session);
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The port
        // really bound is read back from listenPort, which is why the first test waits for it to
        // leave 0.
        Socks5ProxyManager::shared().listenPort = 0;
        SocksPACProxy::shared().setPortForTesting(0);
    }
    // Signs in as the sign-in page would, and waits for the menu and the rules.
    void signIn(const std::string& user, const std::string& password) {
        t.session->signInState().setUsername(user);
        // The sign-in state takes the password encrypted with the deployment's key, not in clear.
        // The `true` selects encryption; the change-password test passes `false` to the same
        // function to read a stored password back.
        t.session->signInState().setPassword(*crypt3DES(t.bed->deployment().des, true, password));
        info.loginUserName.set(user);
        // A sign-out raises this flag and it stays up. A second signIn in the same test, as with
        // bob after alice, has to start with it lowered.
        info.manuallyDisconnect = false;
        t.session->knockController();
        // The link alone is not enough: the menus and the SOCKS rules must have arrived too before
        // a test opens the window. After 20 seconds the assertion fails and returns from signIn
        // only, before isConnect is set; the test body itself carries on.
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto menus = info.menus.get();
                return t.session->linkReady() && menus && !menus->empty() &&
                       !t.session->gatewayState().socksList().empty();
            },
            20s))
            << "not signed in as " << user;
        info.isConnect = true;
    }
    // Opens a RootPage wired to this fixture's session, defaults and data plane, and records it in
    // `host`. The caller gets a plain pointer it does not own: showLogin, an explicit delete in a
    // test or TearDown ends the window, and the pointer dangles from then on.
    RootPage* openMainWindow() {
        RootPageEnvironment e;
        e.defaults = &defaults;
        e.connection.sysInfo = &info;
        e.session = t.session;
        e.connection.macAddress = [] { return std::string("02:00:00:00:00:01"); };
        // The closures capture this copy of the shared pointer by value, so the data plane lives
        // at least as long as the window's environment that may still call it.
        auto p = plane;
        e.connection.startSocksProxies = [p] { return p->startSocksProxies(false); };
        e.connection.stopSocksProxies = [p] { p->stopSocksProxies(); };
        // Only menu id 4 gets a page from here, the real settings page; for other entries the
        // factory returns null. The closure captures the fixture itself, so the window must not
        // outlive it, which the delete in TearDown ensures.
        e.makePage = [this](const Menu& entry, QWidget* parent) -> QWidget* {
            if (entry.menuId != 4) return nullptr;
            return new SDPSettingsViewController(accountEnvironment(), parent);
        };
        auto* page = new RootPage(host, std::move(e));
        host.page = page;
        page->resize(RootPage::kWidth, RootPage::kHeight);
        page->show();
        settle();
        return page;
    }
    // Looks a widget up by object name at any depth below `parent`. A missing one is recorded as a
    // failure with its name, but the function still returns null and does not stop the test.
    template <typename T>
    T* child(QWidget* parent, const char* name) {
        auto* w = parent->findChild<T*>(name);
        EXPECT_TRUE(w) << name;
        return w;
    }
    // Searches afresh on each call, so it gives null both before the overlay appears and after it
    // has gone. A test that must notice the moment it is destroyed keeps the result in a QPointer.
    InitialPwdSettingsViewController* overlay(RootPage* page) {
        return page->findChild<InitialPwdSettingsViewController*>();
    }
    // The address and the device code are fixed, so what the pages show does not depend on the
    // machine running the test. It serves both the settings page made by the window and the
    // overlay that one test constructs by hand.
    AccountEnvironment accountEnvironment() {
        AccountEnvironment a;
        a.sysInfo = &info;
        a.account = accountSessionOf(t.session);
        a.defaults = &defaults;
        a.localAddresses = [] { return LocalAddresses{{"192.0.2.10"}, {}}; };
        a.deviceCode = [] { return std::string("0A1B2C3D-0000-0000-0000-000000000001"); };
        return a;
    }
    // The controller asks for a code: the second-factor panel over `page`, once it is up.
    QPointer<SecondFactorPanel> askForACode(RootPage* page) {
        // The notification is posted locally, so no scenario has to provoke a real challenge. The
        // panel is polled for, and a null or hidden one after the wait is a failure here; callers
        // still assert on the result before using it. The settle afterwards gives the focus time
        // to arrive, as they check it next.
        NotificationCenter::defaultCenter().post(note::showChallenge);
        QPointer<SecondFactorPanel> panel;
        EXPECT_TRUE(waitUntil([&] {
            panel = page->findChild<SecondFactorPanel*>();
            return panel && panel->isVisible();
        }));
        settle(200ms);
        return panel;
    }

    // Members are destroyed in reverse order, and several rely on it: the directory outlives the
    // defaults file and the environment variable that point into it, and `info` outlives the
    // testbed's session that was created with it.
    TempDir tmp{"zelqa-account-pages"};
    UserDefaults defaults{tmp / "defaults.json"};
    ScopedEnv resources{"ZELQA_RESOURCES", sharedControllerPki().c_str()};
    ScopedEnv library{"XDG_DATA_HOME", tmp.path().c_str()};
    // Shorter intervals keep the knocking and the connection attempts within the tests' own waits.
    // They are in place before start() creates the session, since members are constructed before
    // the test body runs.
    ScopedTiming timing{[](Timing& intervals) {
        intervals.knockTick = 200ms;
        intervals.connectTimeout = 3000ms;
    }};
    SystemInfoTransfer info;
    ControllerTestbed t;
    std::shared_ptr<DataPlane> plane;
    AccountRecordingHost host;
};

// Runs one session through two accounts: alice declines the sign-out once, then confirms it, and
// bob signs in on the same session and SystemInfoTransfer. Reusing both is the point, because
// anything the sign-out failed to clear would turn up in bob's panel.
TEST_F(AccountPagesTest, ThePanelShowsTheAccountAndSignOutLeavesNothingForTheNextOne) {
    start(false);
    signIn("alice", "pw");
    RootPage* page = openMainWindow();
    EXPECT_FALSE(overlay(page)) << "not on an initial password";
    // start() set listenPort to 0, so a value other than 0 means a port was assigned; the connect
    // then proves that it is served.
    ASSERT_TRUE(waitUntil([] {
        const auto port = Socks5ProxyManager::shared().listenPort.load();
        return port != 0 && accountListening(port);
    }));
    // Kept now because the check after the sign-out has to probe this same port, whatever
    // listenPort holds by then.
    const std::uint16_t socks = Socks5ProxyManager::shared().listenPort.load();

    QTest::mouseClick(child<QPushButton>(page, "headIconView"), Qt::LeftButton);
    settle();
    auto* panel = page->findChild<PersonalInfoViewController*>();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    // The expected texts follow from alice's profile in accountScenario. The phone number is
    // masked: of 13812345678 the first three and last four digits stay and the middle four become
    // stars, giving 138****5678.
    const std::pair<const char*, const char*> shown[] = {
        {"userNameLabel", "alice"},  // a password sign-in shows the account typed
        {"orgLabel", "Testbed"},
        {"phoneLabel", "138****5678"},
        {"emailLabel", "alice@example.invalid"},
        {"departmentLabel", "研发部"},
        {"accountValidityLabel", "账号有效期：2027-01-01"},
        {"passwordValidityLabel", "密码有效期：2026-06-30"},
        {"operateSystemLabel", "操作系统：linux"},
    };
    for (auto [name, text] : shown)
        EXPECT_EQ(child<QLabel>(panel, name)->text(), QString::fromUtf8(text)) << name;
    // Only the prefix is compared, as the time of the sign-in differs from run to run.
    EXPECT_TRUE(child<QLabel>(panel, "lastLoginLabel")->text().startsWith("上次登录："));

    // Declined: the question opens inside the window below the button it speaks of, and Return
    // answers 取消 there (signing out is not undone by a key); the panel closes, nothing else changes.
    AlertPresenter::answerWith(std::nullopt);
    auto* logOut = child<QPushButton>(panel, "logOutButton");
    QTest::mouseClick(logOut, Qt::LeftButton);
    QDialog* box = openAlertOver(page->window());
    ASSERT_TRUE(box);
    EXPECT_EQ(misplaced(box, logOut), "");
    // The button's bottom edge is converted to global coordinates to be comparable with the box's
    // y. The two checks leave a gap of 1 to 19 pixels: with the bottom at 300, the box may start
    // at 301 up to 319.
    const int buttonBottom = logOut->mapToGlobal(QPoint(0, logOut->height())).y();
    EXPECT_GT(box->y(), buttonBottom) << "below it";
    EXPECT_LT(box->y(), buttonBottom + 20) << "right below it";
    pressInAlert(box, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !page->personalPanelOpen(); }));
    EXPECT_TRUE(t.session->linkReady());

    // Confirmed: back on sign-in with the capture stopped and the account forgotten.
    AlertPresenter::answerWith(AlertAnswer::confirmed);
    QTest::mouseClick(child<QPushButton>(page, "headIconView"), Qt::LeftButton);
    settle();
    panel = page->findChild<PersonalInfoViewController*>();
    ASSERT_TRUE(panel);
    // The sign-out deletes the window, after which `page` may no longer be touched; this pointer
    // can still be asked whether the window is gone.
    QPointer<RootPage> alive(page);
    QTest::mouseClick(child<QPushButton>(panel, "logOutButton"), Qt::LeftButton);
    // The raised flag shows that the sign-out has begun, so the click that follows lands while it
    // is under way and not before it.
    ASSERT_TRUE(waitUntil([&] { return info.manuallyDisconnect.load(); }));
    // A press outside the panel closes it while the sign-out is on its way: the way back holds.
    clickAt(page, QPoint(300, 400));
    EXPECT_FALSE(page->personalPanelOpen());
    ASSERT_TRUE(waitUntil([&] { return host.logins == 1; }, 10s)) << "no return to sign-in";
    // The question was asked twice, yet one entry is expected: the first time, with no preset
    // answer, it opened as a real box, and only the one answered automatically counts here.
    ASSERT_EQ(AlertPresenter::presented().size(), 1u);
    EXPECT_EQ(AlertPresenter::presented()[0].text, "是否退出登录");
    EXPECT_TRUE(waitUntil([&] { return alive.isNull(); }));
    EXPECT_TRUE(waitUntil([&] { return !t.session->linkReady() && !accountListening(socks); }, 10s));
    EXPECT_TRUE(info.manuallyDisconnect);
    EXPECT_EQ(t.session->signInState().curBehaviorType(), BehaviorType::BehaviorConnect);
    // Gives late work a chance to run before the state is checked, so data written back after the
    // sign-out would be caught and not just missed.
    settle(200ms);
    EXPECT_TRUE(t.session->accountState().serviceList().empty());
    EXPECT_TRUE(t.session->accountState().resgroupsList().empty());
    EXPECT_FALSE(t.session->accountState().refreshkey());
    EXPECT_EQ(t.session->signInState().accesskey().value_or(""), "");
    EXPECT_FALSE(info.obtainContent.get());
    // No menu list and an empty one both pass; what matters is that none of alice's entries
    // remain.
    EXPECT_TRUE(info.menus.get().value_or(std::vector<Menu>{}).empty());

    // The next account sees its own data only.
    signIn("bob", "pw-bob");
    // `page` and `panel` still point into alice's deleted window, so both are assigned anew before
    // use.
    page = openMainWindow();
    QTest::mouseClick(child<QPushButton>(page, "headIconView"), Qt::LeftButton);
    settle();
    panel = page->findChild<PersonalInfoViewController*>();
    ASSERT_TRUE(panel);
    EXPECT_EQ(child<QLabel>(panel, "userNameLabel")->text(), "bob");
    for (const char* name : {"phoneLabel", "emailLabel", "orgLabel", "departmentLabel"})
        EXPECT_EQ(child<QLabel>(panel, name)->text(), "") << name;
    EXPECT_EQ(child<QLabel>(panel, "accountValidityLabel")->text(), "账号有效期：\u2014")
        << "a dash, not alice's date";
    // The facts bob has no value for leave no empty rows: the dates move up into their place.
    EXPECT_FALSE(child<QLabel>(panel, "emailLabel")->isVisible());
    EXPECT_EQ(child<QLabel>(panel, "accountValidityLabel")->y(), child<QLabel>(panel, "phoneLabel")->y());
}

// Follows an account on its initial password from the blocked window through a refused change to
// an accepted one. The state turns on pwdstate, "1" before the change and "0" after it.
TEST_F(AccountPagesTest, TheInitialPasswordOverlayHoldsEverythingBehindUntilTheChangeSucceeds) {
    start(true);
    signIn("alice", "pw");
    ASSERT_EQ(t.session->accountState().pwdstate(), "1");
    RootPage* page = openMainWindow();
    ASSERT_TRUE(waitUntil([&] { return overlay(page) != nullptr; }));
    // A QPointer because a successful change destroys the overlay; its turning null is the sign of
    // success awaited further down.
    QPointer<InitialPwdSettingsViewController> o = overlay(page);
    EXPECT_TRUE(o->isVisible());
    // Hiding, showing and activating the window are further occasions on which an overlay could be
    // created; the count must still be one.
    page->hide();
    page->show();
    QApplication::setActiveWindow(page);
    settle();
    EXPECT_EQ(page->findChildren<InitialPwdSettingsViewController*>().size(), 1u) << "one overlay at most";
    EXPECT_EQ(o->geometry(), page->rect());

    // Presses and keys meant for the window behind go nowhere; the focus stays on the overlay.
    NotificationRecorder searches({note::search});
    // QTest delivers the click to the named button directly, even though the overlay covers it.
    // Lying on top is therefore not enough to pass: the event has to be stopped before the button
    // handles it.
    QTest::mouseClick(child<QPushButton>(page, "headIconView"), Qt::LeftButton);
    clickAt(page->window(), page->menuButtons()[1]->mapTo(page->window(), QPoint(20, 20)));
    settle();
    EXPECT_FALSE(page->personalPanelOpen());
    EXPECT_EQ(page->currentIndex(), 0);
    auto* search = child<QLineEdit>(page, "searchField");
    search->setFocus();
    QTest::keyClicks(search, "Wiki");
    QTest::keyClick(search, Qt::Key_Return);
    settle();
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_EQ(searches.count(note::search), 0u);
    EXPECT_FALSE(search->hasFocus());
    QLineEdit* confirmField = o->field(PasswordField::confirmPwd);
    // Starting in the last field sends the very first tabs past the end of the overlay's fields,
    // the place where the focus would otherwise move on to the window behind.
    confirmField->setFocus();
    for (int i = 0; i < 7; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(o->isAncestorOf(QApplication::focusWidget())) << "tab " << i;
    }

    // A wrong current password: refused, the overlay stays.
    NotificationRecorder answers({note::modifyInitialpwd});
    QTest::keyClicks(o->field(PasswordField::oldPwd), "wrong");
    // A single character is enough here and the request still reaches the controller, unlike on
    // the settings page, which turns down passwords under six characters itself.
    QTest::keyClicks(o->field(PasswordField::newPwd), "n");
    QTest::keyClicks(confirmField, "n");
    QTest::keyClick(confirmField, Qt::Key_Return);  // Return in the last field confirms
    ASSERT_TRUE(answers.waitFor(note::modifyInitialpwd, 10s));
    settle(100ms);
    EXPECT_TRUE(o);
    EXPECT_EQ(answers.posts()[0].object["msg"], "原密码错误");

    // Only the current password is replaced. The other two fields must still hold "n" from the
    // refused attempt, so this also shows that a refusal does not empty them.
    o->field(PasswordField::oldPwd)->setText("pw");
    QTest::mouseClick(child<QPushButton>(o, "confirmAlertButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return o.isNull(); }, 10s)) << "the overlay stays after the change";
    EXPECT_EQ(t.session->accountState().pwdstate(), "0");
    // The window is usable again.
    QTest::mouseClick(child<QPushButton>(page, "headIconView"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(page->personalPanelOpen());
    // Another main window of this sign-in shows no overlay.
    delete host.page.data();
    settle();
    page = openMainWindow();
    settle(100ms);
    EXPECT_FALSE(overlay(page));
}

// Both ways of giving up, cancelButton and removeButton, ask first. The test declines after the
// one and confirms after the other, so each outcome is seen on the same overlay.
TEST_F(AccountPagesTest, GivingUpTheInitialPasswordSignsOut) {
    start(true);
    signIn("alice", "pw");
    RootPage* page = openMainWindow();
    ASSERT_TRUE(waitUntil([&] { return overlay(page) != nullptr; }));
    QPointer<RootPage> alive(page);
    AlertPresenter::answerWith(AlertAnswer::cancelled);
    QTest::mouseClick(child<QPushButton>(overlay(page), "cancelButton"), Qt::LeftButton);
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives a
    // sign-out started by mistake time to show before the checks.
    settle(300ms);
    EXPECT_TRUE(overlay(page)) << "declined: the overlay stays";
    EXPECT_EQ(host.logins, 0);
    AlertPresenter::answerWith(AlertAnswer::confirmed);
    QTest::mouseClick(child<QPushButton>(overlay(page), "removeButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host.logins == 1; }, 10s));
    EXPECT_EQ(AlertPresenter::presented().back().text, "若取消修改初始密码，则将退出到登录页");
    EXPECT_TRUE(waitUntil([&] { return alive.isNull() && !t.session->linkReady(); }, 10s));
    EXPECT_FALSE(t.session->accountState().refreshkey());
    EXPECT_FALSE(t.session->accountState().pwdstate());
    // The guard is the overlay's own: it went with the window's content.
    for (QWidget* w : QApplication::allWidgets())
        EXPECT_FALSE(qobject_cast<InitialPwdSettingsViewController*>(w));
}

// Takes the settings page's password form through its local checks, the controller's refusal and a
// success, then looks at what the profile store remembers. The final sign-in shows that the
// controller really took the new password.
TEST_F(AccountPagesTest, TheChangePasswordPageShowsTheRefusalAndTheSuccess) {
    // The usual "pw" would not do: this page also applies its six-character minimum to the current
    // password, as the attempt with "Passw" shows.
    start(false, "Passw0rd!");
    // Alice signed in with 记住密码 on; Bob's profile of the same controller remembers his own.
    GatewayConfigModel alice;
    alice.gwTitle = "测试";
    alice.gwHost = "127.0.0.1";
    alice.gwPort = "55860";
    alice.gwAccount = "alice";
    alice.gwPassword = *crypt3DES(t.bed->deployment().des, true, "Passw0rd!");
    alice.isRememberPwd = true;
    // Bob's profile copies alice's title, host and port and differs only in account and password.
    // An update that matched profiles by controller alone would overwrite his password.
    GatewayConfigModel bob = alice;
    bob.gwAccount = "bob";
    bob.gwPassword = *crypt3DES(t.bed->deployment().des, true, "pw-bob");
    GatewayProfileStore store(defaults);
    // The order is used again at the end: a blank profile at 0, bob at 1 and alice at 2. With bob
    // ahead of alice, an update that stops at the first profile of this controller would hit the
    // wrong one.
    ASSERT_TRUE(store.writeList({GatewayConfigModel{}, bob, alice}));
    store.writeCurrent(alice);
    signIn("alice", "Passw0rd!");
    RootPage* page = openMainWindow();
    // The panel's 修改密码 opens the settings page on its password page, also when the settings
    // page is on screen already on 系统信息.
    auto* settings = qobject_cast<SDPSettingsViewController*>(page->pageFor(4));
    ASSERT_TRUE(settings);
    page->menuAction(1);
    ASSERT_EQ(page->currentPage(), settings);
    QTest::mouseClick(child<QPushButton>(settings, "systemInfoButton"), Qt::LeftButton);
    ASSERT_NE(settings->currentVC(), settings->alertPwdPage());
    QTest::mouseClick(child<QPushButton>(page, "headIconView"), Qt::LeftButton);
    settle();
    QTest::mouseClick(child<QPushButton>(page->findChild<PersonalInfoViewController*>(), "alterPwdButton"),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !page->personalPanelOpen(); }));
    settle();
    EXPECT_EQ(page->currentPage(), settings);
    EXPECT_EQ(settings->currentVC(), settings->alertPwdPage());
    // Once the password page is showing, no entry under this key may remain in the defaults.
    EXPECT_FALSE(defaults.hasKey("alterPwdAction"));

    AlertPwdViewController* pwd = settings->alertPwdPage();
    auto* hint = child<QLabel>(pwd, "hintLabel");
    QTest::mouseClick(child<QPushButton>(pwd, "confirmAlertButton"), Qt::LeftButton);
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), "请输入原密码");

    NotificationRecorder answers({note::modifypwd});
    QTest::keyClicks(pwd->field(PasswordField::oldPwd), "wrongpw");
    QTest::keyClicks(pwd->field(PasswordField::newPwd), "newpass1");
    QTest::keyClicks(pwd->field(PasswordField::confirmPwd), "newpass1");
    QTest::keyClick(pwd->field(PasswordField::confirmPwd), Qt::Key_Return);
    // Being visible is not enough, since the same label has already shown 请输入原密码; the text has to
    // match as well.
    ASSERT_TRUE(waitUntil([&] { return hint->isVisible() && hint->text() == "原密码错误"; }, 10s));
    // This property marks the hint as a refusal and is checked apart from the text.
    EXPECT_TRUE(hint->property("refusal").toBool());
    // The red icon empties the current password.
    QTest::mouseClick(child<QPushButton>(pwd, "hintImgView"), Qt::LeftButton);
    EXPECT_TRUE(pwd->field(PasswordField::oldPwd)->text().isEmpty());
    // The password is typed in two parts: these five characters fall one short of the minimum of
    // six, and "0rd!" later completes the nine of "Passw0rd!". The new password stays in its
    // fields in between.
    QTest::keyClicks(pwd->field(PasswordField::oldPwd), "Passw");
    EXPECT_FALSE(hint->isVisible()) << "an edit hides the hint";
    // Too short for this page: five characters.
    QTest::mouseClick(child<QPushButton>(pwd, "confirmAlertButton"), Qt::LeftButton);
    EXPECT_EQ(hint->text(), "输入密码不足6位数");
    // The single answer is the earlier refusal. A count of 2 would mean that the short password
    // had been sent to the controller.
    EXPECT_EQ(answers.count(note::modifypwd), 1u) << "nothing sent";

    // The right one: the fields are emptied and the green bar says so.
    QTest::keyClicks(pwd->field(PasswordField::oldPwd), "0rd!");
    QTest::mouseClick(child<QPushButton>(pwd, "confirmAlertButton"), Qt::LeftButton);
    ASSERT_TRUE(answers.waitFor(note::modifypwd, 10s, 1));
    ASSERT_TRUE(waitUntil([&] { return pwd->field(PasswordField::newPwd)->text().isEmpty(); }));
    EXPECT_TRUE(pwd->field(PasswordField::oldPwd)->text().isEmpty());
    // The bar is made on the main queue after the answer.
    EXPECT_TRUE(waitUntil([&] {
        bool green = false;
        for (auto* bar : page->findChildren<SystemHintViewController*>())
            green = green || bar->hintLabel()->text() == "密码修改成功";
        return green;
    }));
    // 记住密码 was on: the store remembers the new password for Alice, and Bob's stays his.
    const auto remembered = [&](const GatewayConfigModel& p) {
        return crypt3DES(t.bed->deployment().des, false, p.gwPassword).value_or("(unreadable)");
    };
    ASSERT_TRUE(store.readCurrent().profile);
    EXPECT_EQ(remembered(*store.readCurrent().profile), "newpass1");
    const auto list = store.readList().profiles;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(remembered(list[2]), "newpass1");
    EXPECT_EQ(list[1], bob);

    // The next sign-in takes the new password.
    delete host.page.data();
    t.session->closeCtlSession();
    // signIn waits for linkReady, and the old link would satisfy that at once. Only after it is
    // down does the next sign-in prove that "newpass1" is accepted.
    ASSERT_TRUE(waitUntil([&] { return !t.session->linkReady(); }));
    signIn("alice", "newpass1");
}

// Here the scenario has no menu entry with id 4, so the panel's button must bring up a settings
// page that the window did not have before. The page is then left through the menu and asked for
// again, to show that it is kept and reused.
TEST_F(AccountPagesTest, ChangingThePasswordFromThePanelWorksWithoutASettingsMenu) {
    start(false, "Passw0rd!", false);
    signIn("alice", "Passw0rd!");
    RootPage* page = openMainWindow();
    ASSERT_FALSE(page->pageFor(4)) << "the organisation's menu has no 设置";
    QWidget* home = page->currentPage();
    QTest::mouseClick(child<QPushButton>(page, "headIconView"), Qt::LeftButton);
    settle();
    QTest::mouseClick(child<QPushButton>(page->findChild<PersonalInfoViewController*>(), "alterPwdButton"),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->pageFor(4) != nullptr; })) << "no settings page was opened";
    auto* settings = qobject_cast<SDPSettingsViewController*>(page->pageFor(4));
    ASSERT_TRUE(settings);
    EXPECT_EQ(page->currentPage(), settings);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_FALSE(home->isVisible());
    EXPECT_EQ(settings->currentVC(), settings->alertPwdPage());
    EXPECT_FALSE(page->personalPanelOpen());
    // The menu takes the user back; the settings page is the same one the next time.
    page->menuAction(0);
    EXPECT_EQ(page->currentPage(), home);
    EXPECT_FALSE(settings->isVisible());
    QTest::mouseClick(child<QPushButton>(page, "headIconView"), Qt::LeftButton);
    settle();
    QTest::mouseClick(child<QPushButton>(page->findChild<PersonalInfoViewController*>(), "alterPwdButton"),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->currentPage() == settings; }));
    // The search covers the whole window, hidden pages included, so a second settings page left
    // behind a visible one would be counted.
    EXPECT_EQ(page->findChildren<SDPSettingsViewController*>().size(), 1u);
}

// The controller asks for a code while the initial-password overlay is up: the newest overlay
// takes the keys, the other waits under it and takes them again once the newest has gone.
TEST_F(AccountPagesTest, TheNewestOverlayTakesTheInputAndTheOtherWaits) {
    start(true);
    signIn("alice", "pw");
    RootPage* page = openMainWindow();
    ASSERT_TRUE(waitUntil([&] { return overlay(page) != nullptr; }));
    QPointer<InitialPwdSettingsViewController> o = overlay(page);
    settle();
    QPointer<SecondFactorPanel> panel = askForACode(page);
    ASSERT_TRUE(panel);
    auto* code = child<QLineEdit>(panel, "verifyCodeTF");
    EXPECT_EQ(QApplication::focusWidget(), code);
    // The keys go to whichever widget has the focus, not to `code` by name, because this is where
    // a user's typing would end up.
    QTest::keyClicks(QApplication::focusWidget(), "123456");
    settle(100ms);
    EXPECT_EQ(code->text(), "123456") << "the keys reach the newest overlay";
    EXPECT_TRUE(o->field(PasswordField::oldPwd)->text().isEmpty());
    // Clicks on the waiting overlay go nowhere while the newest is up.
    QTest::mouseClick(o->field(PasswordField::newPwd), Qt::LeftButton);
    settle(100ms);
    EXPECT_EQ(QApplication::focusWidget(), code);

    panel->close();
    // Closing also destroys the panel, but not necessarily at once. The focus can be expected back
    // on the waiting overlay only after that.
    ASSERT_TRUE(waitUntil([&] { return panel.isNull(); }));
    settle(100ms);
    ASSERT_TRUE(o);
    EXPECT_EQ(QApplication::focusWidget(), o->field(PasswordField::oldPwd));
    QTest::keyClicks(QApplication::focusWidget(), "pw");
    EXPECT_EQ(o->field(PasswordField::oldPwd)->text(), "pw") << "the waiting overlay takes the keys again";
}

// The other order: a code asked for first, then the initial-password overlay over it. The panel
// waits under the overlay and takes the keys again once the overlay is gone.
TEST_F(AccountPagesTest, AnOverlayOverTheSecondFactorPanelTakesTheInputUntilItGoes) {
    // With an ordinary password the window raises no overlay of its own, so the one constructed
    // below is the only one and its place after the panel is certain.
    start(false);
    signIn("alice", "pw");
    RootPage* page = openMainWindow();
    QPointer<SecondFactorPanel> panel = askForACode(page);
    ASSERT_TRUE(panel);
    auto* code = child<QLineEdit>(panel, "verifyCodeTF");
    // Built directly with the window as parent, after the panel is up, which makes it the newest.
    // The callback does nothing, as this test neither changes the password nor gives up.
    QPointer<InitialPwdSettingsViewController> o = new InitialPwdSettingsViewController(
        accountEnvironment(), [] {}, page);
    settle(200ms);
    EXPECT_EQ(QApplication::focusWidget(), o->field(PasswordField::oldPwd));
    QTest::keyClicks(QApplication::focusWidget(), "pw");
    settle(100ms);
    EXPECT_EQ(o->field(PasswordField::oldPwd)->text(), "pw") << "the keys reach the newest overlay";
    EXPECT_TRUE(code->text().isEmpty());
    // Clicks on the waiting panel go nowhere while the overlay is up.
    QTest::mouseClick(code, Qt::LeftButton);
    settle(100ms);
    EXPECT_EQ(QApplication::focusWidget(), o->field(PasswordField::oldPwd));

    // The overlay is destroyed outright, without a successful change or a cancel, so its mere
    // disappearance has to be enough to return the input to the panel.
    delete o.data();
    settle(100ms);
    ASSERT_TRUE(panel);
    EXPECT_EQ(QApplication::focusWidget(), code);
    QTest::keyClicks(QApplication::focusWidget(), "123456");
    EXPECT_EQ(code->text(), "123456") << "the waiting panel takes the keys again";
}

// ---- Without a controller

TEST(SettingsPageAlone, TheToastPreferenceSurvivesARestart) {
    TempDir tmp("zelqa-settings");
    const auto file = tmp / "defaults.json";
    SystemInfoTransfer info;
    auto session = TunnelServerNIOSession::create(info);
    // Opens a settings page on the given defaults and turns to its system information. The page
    // has no parent, so the caller owns it, and it must be destroyed before the defaults it refers
    // to.
    auto open = [&](UserDefaults& defaults) {
        AccountEnvironment a;
        a.sysInfo = &info;
        a.account = accountSessionOf(session);
        a.defaults = &defaults;
        a.localAddresses = [] { return LocalAddresses{{"192.0.2.10"}, {"2001:db8::10"}}; };
        a.deviceCode = [] { return std::string("0A1B2C3D-0000-0000-0000-000000000001"); };
        a.appVersion = [] { return std::string("1.2"); };
        auto* page = new SDPSettingsViewController(a);
        page->resize(1010, 510);
        page->show();
        QTest::mouseClick(page->findChild<QPushButton*>("systemInfoButton"), Qt::LeftButton);
        settle();
        return page;
    };
    {
        // The block is the first run. Inside it the page is declared after the defaults and thus
        // destroyed before them, and at its end nothing of the store is left in memory.
        UserDefaults defaults(file);
        defaults.set("isShowToast", true);
        std::unique_ptr<SDPSettingsViewController> page(open(defaults));
        // The system information is filled in with a delay, so the labels can be read only after
        // this.
        ASSERT_TRUE(waitUntil([&] { return page->systemInfoPage()->filled(); }));
        EXPECT_EQ(page->findChild<QLabel*>("ipaddrLabel")->text(), "192.0.2.10");
        EXPECT_EQ(page->findChild<QLabel*>("deviceNameLabel")->text(), "Zelqa 1.2.0033");
        QPushButton* toggle = page->systemInfoPage()->toastSwitch();
        EXPECT_TRUE(toggle->isChecked());
        QTest::mouseClick(toggle, Qt::LeftButton);
        EXPECT_FALSE(info.isShowToast);
        EXPECT_EQ(defaults.object("isShowToast"), false);
    }
    UserDefaults restarted(file);
    // A fresh object stands for the new process: its flag has to come from the file through
    // loadToastPreference, not from the `info` changed above.
    SystemInfoTransfer next;
    next.loadToastPreference(restarted);
    EXPECT_FALSE(next.isShowToast);
    std::unique_ptr<SDPSettingsViewController> page(open(restarted));
    EXPECT_FALSE(page->systemInfoPage()->toastSwitch()->isChecked());
    EXPECT_EQ(page->systemInfoPage()->toastSwitch()->property("imageName").toString(), "switch_off");
    QTest::mouseClick(page->systemInfoPage()->toastSwitch(), Qt::LeftButton);
    // A new UserDefaults reads the file again, which shows that the click was written to disk and
    // not just held by `restarted`.
    EXPECT_TRUE(UserDefaults(file).boolForKey("isShowToast"));
    // The page's environment holds an account session made from this session, so the page goes
    // first and the session is released after it.
    page.reset();
    releaseSession(session);
}

}  // namespace
