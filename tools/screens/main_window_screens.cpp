// The main window after sign-in in each connection state: disconnected, connecting, connected with
// its clock, the watermark over the page area, the disconnect question, the network-loss hint, the
// session-expired alert, the desktop's proxy left as it was, another page chosen, and the personal
// panel.
#include <QDialog>
#include <QPainter>
#include <QPushButton>

#include <atomic>
#include <tuple>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "home/RootConnection.h"
#include "home/widgets/RootPage.h"
#include "home/widgets/SDPHomeViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "tools/screens/MainShell.h"
#include "tools/screens/Sheet.h"
#include "ui/AlertPresenter.h"
#include "ui/Look.h"

namespace zelqa::screens {

QPixmap withBox(QWidget* page, QWidget* window, int boxResult) {
    auto* box = qobject_cast<QDialog*>(openAlert(window));
    if (!box) return page->grab();
    QPixmap shot = withDialog(page, box, false);
    box->done(boxResult);
    return shot;
}

void shootMainWindow(Sheet& sheet) {
    MainShell rig({{1, "首页", "Home", 1},
                   {2, "设备管理", "Devices", 2},
                   {3, "软件商店", "Store", 3},
                   {4, "设置", "Settings", 4}},
                  "zhangsan");
    SystemInfoTransfer& sysInfo = rig.sysInfo;
    const auto session = rig.session;
    sysInfo.netMode = NetMode::Tunnat;
    ObtainContent user;
    user.nickname = "张三";
    sysInfo.obtainContent.set(user);
    auto boot = std::make_shared<std::atomic<std::int64_t>>(0);
    fillSampleResources(*session, 12, 3);

    RootPage* page = rig.showMain(rig.withHome(), [boot](RootPageEnvironment& e) {
        e.connection.boottime = [boot] { return std::chrono::nanoseconds(boot->load()); };
    });
    if (!page) return;
    sheet.save(page, "main-disconnected", "主窗口：已断开");

    // A try of the switch that the controller left at its TLS handshake: the strip lies below the
    // page area, clear of the state, the clock and the switch, and names the wait that ran out.
    NotificationCenter::defaultCenter().post(
        note::systemHint, nlohmann::json{{"msg", "连接超时"}, {"result", 0}, {"wait", "tls"}});
    Sheet::settle(300);
    sheet.save(page, "main-failure-strip", "主窗口：重新连接超时（提示条在页面区域下方，不遮挡任何控件）");
    page->clearFailure();
    Sheet::settle(100);

    // A resource clicked while disconnected: the home page's failure is the window's, in its place
    // for it, off the page's group buttons.
    if (auto* homePage = page->findChild<SDPHomeViewController*>()) {
        homePage->model().commonButtonAction();
        homePage->model().itemImageSelectAction(0);
        Sheet::settle(300);
        sheet.save(page, "home-not-connected", "首页：未连接时点击资源（提示条在页面区域下方）");
        page->clearFailure();
        Sheet::settle(100);
    }

    page->connection().connectButtonAction();
    Sheet::settle(400);
    sheet.save(page, "main-connecting", "主窗口：连接中...");

    page->connection().ctlConnectedState();
    *boot += std::int64_t{3725} * 1'000'000'000;
    Sheet::settle(1300);
    sheet.save(page, "main-connected", "主窗口：已连接，连接时间计时");

    // The home page fills the page area: its tiles reflow to the wider width.
    if (auto* homePage = page->findChild<SDPHomeViewController*>()) {
        homePage->model().allButtonAction();
        sheet.save(page, "main-home-all", "主窗口：首页全部应用（铺满页面区域）");
        homePage->model().commonButtonAction();
    }

    // The controller switches the watermark on (a view over the page area), then off again.
    Watermark water;
    water.switch_ = true;
    water.color = "rgba(120, 120, 120, 0.25)";
    water.size = 14;
    sysInfo.waterText.set("张三 5678 2026-12-14");
    sysInfo.watermark.set(water);
    NotificationCenter::defaultCenter().post(note::waterViewManager);
    Sheet::settle(200);
    sheet.save(page, "main-watermark", "主窗口：水印");
    water.switch_ = false;
    sysInfo.watermark.set(water);
    NotificationCenter::defaultCenter().post(note::waterViewManager);
    Sheet::settle(100);

    session->setLinkReady(true);
    page->connection().connectButtonAction();
    Sheet::settle(200);
    sheet.save(withBox(page, rig.shell->window()), "main-disconnect-question", "主窗口：是否断开连接");

    page->connection().reachabilityChanged(false);
    Sheet::settle(1200);
    sheet.save(page, "main-network-down", "主窗口：当前网络不可用（保留到网络恢复或关闭）");
    page->connection().reachabilityChanged(true);
    Sheet::settle(100);

    // The desktop's proxy is not pointed at the script: the session goes on, the desktop's proxy
    // setting is left as it was, and the window says why: another program holds the script's port,
    // the user's setting could not be saved first (a full disk), or the desktop did not take the
    // script's address (its settings store keeps no change).
    using Left = SocksProxiesStart::DesktopLeft;
    for (const auto& [left, name, caption] :
         {std::tuple{Left::scriptPortTaken, "main-desktop-proxy-left",
                     "主窗口：代理脚本端口被占用，系统代理保持不变"},
          std::tuple{Left::settingNotKept, "main-desktop-proxy-not-kept",
                     "主窗口：无法保存系统代理的原设置，系统代理保持不变"},
          std::tuple{Left::addressNotTaken, "main-desktop-proxy-not-taken",
                     "主窗口：桌面没有保存代理脚本地址，系统代理保持不变"}}) {
        page->showFailureToast(desktopProxyFailure(
            SocksProxiesStart{1081, left, 8090, "/home/alice/.config/zelqa/desktop-proxy.json"}));
        Sheet::settle(300);
        sheet.save(page, name, caption);
        page->clearFailure();
        Sheet::settle(100);
    }

    // Eight hours after the connection: the limit closes the link (its "ctlDisConnected" is played
    // here, nothing leaves this run) and the alert follows.
    *boot = std::int64_t{28800} * 1'000'000'000;
    Sheet::settle(1200);
    page->connection().ctlDisConnectedState();
    // The alert follows the limit after a moment.
    for (int waited = 0; waited < 4000 && !openAlert(rig.shell->window()); waited += 100) Sheet::settle(100);
    sheet.save(withBox(page, rig.shell->window()), "main-session-expired", "主窗口：会话时长已超过8小时");

    page->menuAction(3);
    Sheet::settle(200);
    // This window has no settings page of its own here (the account screens draw it): the entry
    // shows what a menu entry this version has no page for looks like.
    sheet.save(page, "main-unavailable-page", "主窗口：此版本没有的菜单页（说明与建议，搜索栏隐藏）");

    page->menuAction(0);
    if (auto* head = page->findChild<QPushButton*>("headIconView")) head->click();
    Sheet::settle(200);
    sheet.save(page, "main-personal-panel", "主窗口：个人信息面板");
    rig.shell->showLogin();
    Sheet::settle(100);
}

}  // namespace zelqa::screens
