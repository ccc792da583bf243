// The network layers' user-facing hooks as the application connects them: against the testbed,
// the controller's "offline" push shows its message before the window goes back to sign-in; a
// violated baseline rule shows its notice (a toast while notifications are not granted); the
// "dismissHud" notification takes the progress overlay away.
#include <QLabel>

#include <gtest/gtest.h>

#include <thread>

#include "app/WindowHooks.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "platform/NotificationCenter.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/KProgressHUD.h"
#include "ui/Observe.h"
#include "ui/ToastWindowController.h"
#include "ui/VemNotification.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

QString toastText() {
    auto* t = currentToast();
    return t && t->isVisible() ? t->titleTextField()->text() : QString();
}

json baselineRule(int disposaltype, const std::string& info) {
    const json chd = json::array({{{"data", {{"fieldName", "os"}, {"value", "x##y"}, {"operator", "eq"}}}}});
    return json{{"policycondition", json{{"chd", chd}, {"operate", "and"}}.dump()},
                {"disposaltype", disposaltype},
                {"disposalinfo", info}};
}

}  // namespace

TEST(WindowHooks, OfflinePushShowsItsMessageBeforeTheSignOut) {
    isolateUserDefaults();
    TempDir home("zelqa-home");
    ScopedEnv resEnv("ZELQA_RESOURCES", sharedControllerPki().c_str());
    ScopedEnv homeEnv("XDG_DATA_HOME", home.path().c_str());
    ScopedTiming timing([](Timing& t) {
        t.knockTick = 200ms;
        t.connectTimeout = 3000ms;
    });
    SystemInfoTransfer info;
    json scenario;
    scenario["users"] = json::array({{{"username", "alice"}, {"password", "pw"}, {"userid", "u1"}}});
    scenario["pushes"] = json::array(
        {{{"after", 0.3},
          {"body", {{"command", "offline"}, {"content", {{"message", "您的账号已在别处登录"}}}}}}});
    auto t = startControllerTestbed(info, scenario, ownLoopback(73));
    t.session->signInState().setVerifyNew(true);
    QObject window;
    installWindowHooks(info, *t.session, VemNotification::shared(), &window);
    // The window's own observer of the sign-out, as the main window has: what is on screen when
    // it runs is what the user saw before being returned to sign-in.
    QString shownAtSignOut;
    bool signedOut = false;
    observe(&window, note::autoOffline, [&](const json&) {
        shownAtSignOut = toastText();
        signedOut = true;
    });
    t.session->knockController();
    ASSERT_TRUE(waitUntil([&] { return signedOut; }, 20s)) << "no \"offline\" push arrived";
    EXPECT_EQ(shownAtSignOut, "您的账号已在别处登录");
    EXPECT_EQ(toastText(), "您的账号已在别处登录");
    EXPECT_FALSE(info.isConnect);
    closeToast();
    stopControllerTestbed(t.bed, t.session);
}

TEST(WindowHooks, AViolatedBaselineRuleShowsItsNotice) {
    isolateUserDefaults();
    // A session bus nobody listens on: no notification server answers.
    TempDir noBus("zelqa-nobus");
    const std::string busAddress = "unix:path=" + (noBus.path() / "bus").string();
    ScopedEnv busEnv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str());
    SystemInfoTransfer info;
    auto session = TunnelServerNIOSession::create(info);
    QObject window;
    VemNotification& notifications = VemNotification::shared();
    installWindowHooks(info, *session, notifications, &window);
    // Not granted, so a toast.
    notifications.checkNotiGranted();
    ASSERT_TRUE(waitUntil([&] { return !notifications.grant(); }));
    for (int disposal : {4, 1}) {
        const std::string notice = disposal == 4 ? "请及时更新系统补丁" : "检测到违规软件，已断开连接";
        session->postToEventLoop([&session, disposal, notice] {
            session->handleSecbaselineResponse(
                json{{"result", 100},
                     {"command", "secbaseline"},
                     {"content", {{"baseline", json::array({baselineRule(disposal, notice)})}}}});
        });
        ASSERT_TRUE(waitUntil([&] { return toastText() == QString::fromStdString(notice); })) << disposal;
    }
    closeToast();
    releaseSession(session);
}

TEST(WindowHooks, DismissHudFromTheNetworkLayers) {
    QWidget page;
    page.resize(400, 300);
    page.show();
    SystemInfoTransfer info;
    auto session = TunnelServerNIOSession::create(info);
    QObject app;
    installWindowHooks(info, *session, VemNotification::shared(), &app);
    KProgressHUD::showHud("正在登录...", &page);
    ASSERT_TRUE(waitUntil([] { return KProgressHUD::existing() && KProgressHUD::existing()->displaying(); }));
    std::thread([] { NotificationCenter::defaultCenter().post(note::dismissHud); }).join();
    EXPECT_TRUE(waitUntil([] { return !KProgressHUD::existing()->displaying(); }));
    releaseSession(session);
}
