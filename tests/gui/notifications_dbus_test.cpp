// Desktop notifications over the session bus (this program runs on a private bus of its own):
// "granted" only when a notification server answers, every notification titled "提示" with the
// actions "显示" and "关闭", each replacing the one before.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <thread>

#include "app/WindowHooks.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/gui/FakeNotificationServer.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/ToastWindowController.h"
#include "ui/VemNotification.h"

using namespace zelqa;
using namespace zelqa::test;

// Runs first (declaration order): no server on the bus yet.
TEST(VemNotification, NoServerMeansNotGranted) {
    VemNotification& n = VemNotification::shared();
    EXPECT_TRUE(n.grant()) << "granted until a check says otherwise";
    // The spy is attached before the check starts, so a result that is signalled straight away is
    // still counted.
    QSignalSpy checked(&n, &VemNotification::grantChecked);
    n.checkNotiGranted();
    ASSERT_TRUE(waitUntil([&] { return checked.count() == 1; }));
    EXPECT_FALSE(n.grant());
}

// The notification object is shared by the whole process and was left not granted by the test
// above. A fresh check with a server now on the bus has to turn it back. Each notice is awaited
// before the next is sent, which fixes the order of received().
TEST(VemNotification, TheServerReceivesEachNoticeReplacingTheLast) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.registered()) << "no session bus: run under dbus-run-session";
    VemNotification& n = VemNotification::shared();
    QSignalSpy checked(&n, &VemNotification::grantChecked);
    n.checkNotiGranted();
    ASSERT_TRUE(waitUntil([&] { return checked.count() == 1; }));
    EXPECT_TRUE(n.grant());

    QSignalSpy shown(&n, &VemNotification::notificationShown);
    // The GUI thread sits in join() without running its event loop, so showNotification must
    // return without waiting for that thread, or the test would hang here.
    std::thread([&] { n.showNotification("系统版本过低"); }).join();  // from a network thread
    ASSERT_TRUE(waitUntil([&] { return shown.count() == 1; }));
    n.showNotification("请开启防火墙");
    ASSERT_TRUE(waitUntil([&] { return shown.count() == 2; }));
    // The server reads markup: a controller's text shows as written, never as a link.
    n.showNotification("<a href=\"http://x\">点此</a> & 更新");
    ASSERT_TRUE(waitUntil([&] { return shown.count() == 3; }));
    EXPECT_EQ(server.received().back().body, "&lt;a href=&quot;http://x&quot;&gt;点此&lt;/a&gt; &amp; 更新");

    const auto got = server.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].summary, "提示");
    EXPECT_EQ(got[0].body, "系统版本过低");
    EXPECT_EQ(got[0].appName, "Zelqa");
    // The list is flat, each action's key followed by its label, so two actions make four strings.
    EXPECT_EQ(got[0].actions, (QStringList{"SHOW_ACTION", "显示", "CLOSE_ACTION", "关闭"}));
    // In the notification protocol 0 means "replaces nothing". This holds only while no earlier
    // test in the process has had a notice delivered.
    EXPECT_EQ(got[0].replacesId, 0u);
    EXPECT_EQ(got[1].body, "请开启防火墙");
    EXPECT_EQ(got[1].replacesId, got[0].id) << "the second takes the place of the first";
    // Three notices were shown, yet the last id equals the second's, because a notice that
    // replaces another keeps its id.
    EXPECT_EQ(n.lastId(), got[1].id);
}

TEST(VemNotification, ABaselineNoticeBecomesADesktopNotificationWhenGranted) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.registered());
    VemNotification& n = VemNotification::shared();
    QSignalSpy checked(&n, &VemNotification::grantChecked);
    n.checkNotiGranted();
    ASSERT_TRUE(waitUntil([&] { return checked.count() == 1 && n.grant(); }));
    SystemInfoTransfer info;
    auto session = TunnelServerNIOSession::create(info);
    QObject window;
    installWindowHooks(info, *session, n, &window);
    // The condition asks for an "os" equal to "x##y", a value chosen not to match, so the rule
    // fails and its disposalinfo text becomes the notice.
    const nlohmann::json chd =
        nlohmann::json::array({{{"data", {{"fieldName", "os"}, {"value", "x##y"}, {"operator", "eq"}}}}});
    // policycondition is a string holding JSON, hence the dump(), and not a nested object.
    const nlohmann::json rule{{"policycondition", nlohmann::json{{"chd", chd}, {"operate", "and"}}.dump()},
                              {"disposaltype", 4},
                              {"disposalinfo", "请开启屏幕保护"}};
    // The response is handled on the session's own event loop. The rule is copied into the task,
    // while the session is captured by reference and must outlive it; the wait below comes before
    // the release.
    session->postToEventLoop([&session, rule] {
        session->handleSecbaselineResponse({{"result", 100},
                                            {"command", "secbaseline"},
                                            {"content", {{"baseline", nlohmann::json::array({rule})}}}});
    });
    ASSERT_TRUE(waitUntil([&] { return !server.received().empty(); }));
    EXPECT_EQ(server.received().back().body, "请开启屏幕保护");
    EXPECT_EQ(server.received().back().summary, "提示");
    EXPECT_EQ(currentToast(), nullptr) << "a notification instead of a toast";
    releaseSession(session);
}
