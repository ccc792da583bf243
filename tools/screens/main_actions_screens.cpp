// What the controller brings over the main window: the gateway-centre sheet with rows in every
// state and empty, the gateway-centre button's images, a policy verdict's sheet, and the watermark
// window in both of its forms (translucent where a compositing manager runs, shaped to its glyphs
// where none does).
#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QPushButton>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "home/widgets/GwCenterViewController.h"
#include "home/widgets/RootPage.h"
#include "home/widgets/RootPageActions.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"
#include "tools/screens/MainShell.h"
#include "tools/screens/Sheet.h"
#include "ui/AccessPolicyViewController.h"
#include "ui/Look.h"
#include "ui/WaterWindowController.h"
#include "ui/WindowTools.h"

namespace zelqa::screens {

namespace {

// Plays the controller's messages to a live main window and saves what they bring up. Gateway rows
// are first written to the session and then announced by a notification, while a policy verdict
// travels whole inside its notification. The button images and both watermark forms are not taken
// from the live window: they are painted into pixmaps here. Timing is shared by the whole run, so
// it is shortened for these pictures and put back on both ways out.
QPixmap buttonImages() {
    QPixmap strip(3 * 160, 110);
    strip.fill(look::page);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    const char* captions[] = {"连接中", "已连接", "连接失败"};
    for (int i = 0; i < 3; ++i) {
        // i picks both the image and its caption: connect_0 is connecting, connect_1 connected,
        // connect_2 failed. The offset of 56 centres a 48 wide image in its 160 wide cell, (160 -
        // 48) / 2.
        p.drawPixmap(i * 160 + 56, 16, gwCenterImage(QStringLiteral("connect_%1").arg(i), QSize(48, 48)));
        p.setFont(designFont(13));
        p.setPen(look::text);
        p.drawText(QRect(i * 160, 72, 160, 24), Qt::AlignCenter, QObject::tr(captions[i]));
    }
    return strip;
}

}  // namespace

void shootMainWindowActions(Sheet& sheet) {
    MainShell rig({{1, "首页", "Home", 1}, {4, "设置", "Settings", 2}}, "zhangsan");
    SystemInfoTransfer& sysInfo = rig.sysInfo;
    const auto session = rig.session;
    sysInfo.netMode = NetMode::Tunnat;
    sysInfo.isConnect = true;
    session->setLinkReady(true);
    fillSampleResources(*session, 8, 2);
    // Kept whole, so that every value and not just the changed one can be given back at the end.
    const Timing saved = Timing::current();
    Timing quick = saved;
    // Has to stay well below the 300 ms settled after the verdict is posted, or the sheet would
    // not be up when it is looked for.
    quick.policyWindowDelay = std::chrono::milliseconds(10);
    Timing::setCurrent(quick);

    // The offThread given here drops its work without running it, so nothing the actions would
    // start that way can alter the pictures.
    RootPage* page = rig.showMain(
        rig.withHome(), [](RootPageEnvironment& e) { e.actions.offThread = [](std::function<void()>) {}; });
    if (!page) {
        Timing::setCurrent(saved);
        return;
    }

    // The gateway-centre sheet: one row per state, then empty.
    session->gatewayState().setGwCenterList(
        {GwCenterModel{"北京数据中心", "10.0.0.1", "443", 1, ""},
         GwCenterModel{"上海数据中心", "10.0.0.2", "443", 2, "网关拒绝：维护中"},
         GwCenterModel{"广州数据中心", "10.0.0.3", "443", 0, ""},
         GwCenterModel{"", "10.0.0.4", "443", 3, "连接异常"}});
    // Says only that something changed; the rows themselves are read from the session, so they
    // must be stored before this is posted.
    NotificationCenter::defaultCenter().post(note::updateGwCenterStatus, nlohmann::json{{"status", 0}});
    Sheet::settle(100);
    page->findChild<QPushButton*>("gwCenterButton")->click();
    Sheet::settle(150);
    if (GwCenterViewController* gw = page->actions().gwCenterSheet()) {
        // The sheet is a window of its own and not part of the page's picture, so it is grabbed
        // separately and laid over it.
        sheet.save(withFront(page, gw->grab(), 60), "main-gwcenter-rows",
                   "数据中心：已连接、连接失败、连接中（未命名行）");
        // The refused gateway accepts a later knock: its row changes while the sheet is open.
        session->gatewayState().updateGwCenterList([](std::vector<GwCenterModel>& rows) {
            // Index 1 is the second gateway in the list above, stored with status 2 and a refusal
            // text. Both fields change together, or the new status would stand beside the old
            // refusal.
            rows[1].gwStatus = 1;
            rows[1].gwResult = "连接成功";
        });
        NotificationCenter::defaultCenter().post(note::updateGwCenterStatus, nlohmann::json{{"status", 0}});
        Sheet::settle(150);
        sheet.save(withFront(page, gw->grab(), 60), "main-gwcenter-row-back",
                   "数据中心：连接失败的一行在打开时变为已连接");
        session->gatewayState().setGwCenterList({});
        NotificationCenter::defaultCenter().post(note::updateGwCenterStatus, nlohmann::json{{"status", 0}});
        Sheet::settle(150);
        sheet.save(withFront(page, gw->grab(), 60), "main-gwcenter-empty", "数据中心：无数据中心");
        gw->close();
        Sheet::settle(100);
    }
    sheet.save(buttonImages(), "main-gwcenter-button", "数据中心按钮：三种状态的图片");

    // A verdict other than "pass" and "offline": the policy sheet over the main window.
    NotificationCenter::defaultCenter().post(
        note::accesspolicy,
        nlohmann::json{
            {"comment", "alarm"},
            {"content",
             {{"prompttitle", "您的终端不符合安全策略，请按以下说明处理，详见 https://help.example/policy"},
              {"nonconformity", {"未安装杀毒软件", "未开启防火墙"}},
              {"solution", "安装杀毒软件并开启防火墙后重新检查。"},
              {"policyname", "终端安全基线"},
              {"showdetail", "yes"}}}});
    Sheet::settle(300);
    // Nothing here returns the policy window, so it is searched for among the top-level widgets,
    // leaving out hidden ones. The list is a copy, so closing a window inside the loop does not
    // disturb it.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* policy = qobject_cast<AccessPolicyViewController*>(w); policy && policy->isVisible()) {
            sheet.save(withFront(page, policy->grab(), 30), "main-policy-verdict",
                       "主窗口：访问策略不符合（alarm）");
            policy->close();
        }
    Sheet::settle(100);

    // The watermark window over the main window, in both forms.
    Watermark water;
    water.switch_ = true;
    water.softtype = 1;
    water.color = "rgba(200, 60, 60, 0.35)";
    water.size = 16;
    // One look serves both forms, so the two pictures differ only in how the text is laid over the
    // page.
    const WatermarkLook look = WatermarkLook::from(QStringLiteral("张三 5678 2026-12-14"), &water);
    {
        QPixmap shot = page->grab();
        WatermarkView translucent(look, nullptr);
        // A grabbed pixmap counts device pixels and a widget logical ones: at a ratio of 2, a shot
        // 2000 wide needs a view 1000 wide.
        translucent.resize(shot.size() / shot.devicePixelRatio());
        QPainter p(&shot);
        p.drawPixmap(0, 0, translucent.grab());
        // Painting has to end before the pixmap is saved, while the painter is still in scope.
        p.end();
        sheet.save(shot, "main-watermark-window", "水印窗口：有合成管理器（半透明）");
    }
    {
        QPixmap shot = page->grab();
        WatermarkView shaped(look, nullptr, true);
        shaped.resize(shot.size() / shot.devicePixelRatio());
        // Asked for after the resize, so that the region belongs to the final size of the view.
        const QRegion glyphs = shaped.glyphRegion();
        QPainter p(&shot);
        // Without the clip the whole view would be copied; with it only the glyphs are, and the
        // page shows between them.
        p.setClipRegion(glyphs);
        p.drawPixmap(0, 0, shaped.grab());
        p.end();
        sheet.save(shot, "main-watermark-shaped", "水印窗口：无合成管理器（按字形裁剪，字间透出下层）");
    }

    rig.shell->showLogin();
    Sheet::settle(100);
    // Given back last, once the main window has been left, so the screens drawn afterwards run
    // with the usual delays.
    Timing::setCurrent(saved);
}

}  // namespace zelqa::screens
