// The shared widgets' states: progress overlay, toast, hint banner, circular progress, alerts,
// watermark. The overlay and the banner are pictured over the home page with its resources.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <iostream>
#include <tuple>
#include <vector>

#include "controller/TunnelServerNIOSession.h"
#include "core/FailureText.h"
#include "core/SystemInfoTransfer.h"
#include "home/widgets/SDPHomeViewController.h"
#include "tools/screens/Sheet.h"
#include "ui/AlertPresenter.h"
#include "ui/ApplicationLook.h"
#include "ui/CircleProgreeView.h"
#include "ui/KProgressHUD.h"
#include "ui/Look.h"
#include "ui/SystemHintViewController.h"
#include "ui/ToastWindowController.h"
#include "ui/Watermark.h"
#include "ui/WindowTools.h"

namespace zelqa::screens {

// The search starts at the top-level window, so a widget inside it can be passed as well. Closed
// boxes may still be children, hence the visibility test. With several open, the first in child
// order is returned, not the newest; null means none is showing.
QWidget* openAlert(QWidget* window) {
    for (auto* box : window->window()->findChildren<QDialog*>("alert"))
        if (box->isVisible()) return box;
    return nullptr;
}

// Grabbing a widget does not include a separate window in front of it, so the two are grabbed
// apart and composed by their screen positions. The picture grows where the dialog reaches past
// the page: a 400×300 page at (100,100) with a 200×100 dialog at (50,350) gives a box at (-50,250)
// and a picture of 450×350.
QPixmap withDialog(QWidget* page, QWidget* front, bool dim) {
    const QPixmap under = page->grab();
    const QPixmap over = front->grab();
    const QPoint origin = page->mapToGlobal(QPoint(0, 0));
    // For a window, pos() is in screen coordinates, so front must be a top-level widget. A
    // pixmap's size is in device pixels; dividing by the ratio brings it back to layout units, 400
    // to 200 at a ratio of 2.
    const QRect box(front->pos() - origin, over.size() / over.devicePixelRatio());
    const QRect all = QRect(QPoint(0, 0), page->size()).united(box);
    QPixmap shot(all.size());
    shot.fill(look::page);
    QPainter p(&shot);
    // A dialog left of or above the page gives the union a negative corner. The shift moves that
    // corner to (0,0), by 50 to the right in the example above.
    p.translate(-all.topLeft());
    p.drawPixmap(0, 0, under);
    // The scrim goes on between the page and the dialog, so only the page is dimmed.
    if (dim) p.fillRect(QRect(QPoint(0, 0), page->size()), look::scrim);
    p.drawPixmap(box.topLeft(), over);
    return shot;
}
namespace {

// The home page with a dozen resources in the main window's page area, for the overlay and banner
// shots: the page they most often stand over.
class SamplePage {
public:
    // Member order matters: session_ is made from sysInfo_, and frame_, declared last, is
    // destroyed first, taking the home page inside it away while the session and system info still
    // exist.
    SamplePage() : session_(TunnelServerNIOSession::create(sysInfo_)) {
        fillSampleResources(*session_, 12, 3);
        frame_.resize(SDPHomeViewController::kWidth, SDPHomeViewController::kHeight);
        // The frame is the parent and deletes the home page, so no pointer is kept.
        new SDPHomeViewController(sessionResources(session_), sysInfo_, &frame_);
        frame_.show();
        Sheet::settle(200);
    }
    QWidget* page() { return &frame_; }

private:
    SystemInfoTransfer sysInfo_;
    std::shared_ptr<TunnelServerNIOSession> session_;
    QWidget frame_;
};

void overlayShot(Sheet& sheet, const QString& text, const QString& name, const QString& caption) {
    // An overlay an earlier window asked to dismiss goes first: a dismissal still queued would
    // otherwise take this one away before its picture.
    KProgressHUD::dismissHud();
    Sheet::settle(300);
    SamplePage sample;
    QWidget* page = sample.page();
    KProgressHUD::showHud(text, page);
    // An overlay counts as up only when it is displaying over this very page; one left on another
    // window does not.
    const auto up = [page] {
        const KProgressHUD* hud = KProgressHUD::existing();
        return hud && hud->displaying() && hud->parentView() == page;
    };
    // Polls in steps of 50 ms and gives up after 3 seconds. The picture is then saved anyway, with
    // a line on stderr to say that its overlay is absent.
    for (int waited = 0; waited < 3000 && !up(); waited += 50) Sheet::settle(50);
    Sheet::settle(400);  // past the fade-in
    if (!up()) std::cerr << "zelqa-screens: the overlay of " << name.toStdString() << " is not up\n";
    sheet.save(page, name, caption);
    // The overlay stands on the sample page, which is destroyed on return, so it is dismissed and
    // given time to go first.
    KProgressHUD::dismissHud();
    Sheet::settle(300);
}

}  // namespace

void shootSharedWidgets(Sheet& sheet) {
    overlayShot(sheet, QString(), "overlay-empty", "进度遮罩：无文字（60×60）");
    overlayShot(sheet, QStringLiteral("正在登录..."), "overlay-message", "进度遮罩：正在登录...");
    overlayShot(
        sheet,
        QStringLiteral(
            "正在连接网关，请稍候。连接建立后将自动打开资源列表，如长时间无响应请检查网络设置或联系管理员。"
            "网关可能需要片刻才能应答。"),
        "overlay-long", "进度遮罩：长文字折行（最宽 250）");

    for (const auto& [text, name, caption] : std::vector<std::tuple<QString, QString, QString>>{
             {QStringLiteral("管理员下线"), "toast-short", "提示窗：短消息"},
             {QStringLiteral(
                  "网关 gw-beijing-01 "
                  "连接失败：对端已关闭连接，正在尝试重新连接，请稍候。如果问题持续存在，请联系您的"
                  "系统管理员检查网关状态与访问策略配置。"),
              "toast-long", "提示窗：长消息（最多三行）"}}) {
        presentToast(text, 60, ToastAligenment::TopRight);
        Sheet::settle(500);
        sheet.save(currentToast(), name, caption);
        // Closed within each pass, so that currentToast in the next pass refers to the new
        // message.
        closeToast();
    }

    for (const auto& [colour, text, name, caption] :
         std::vector<std::tuple<QColor, QString, QString, QString>>{
             {kFailureColor, QStringLiteral("您已断开连接"), "hint-failure", "提示条：失败（红）"},
             {kSuccessColor, QStringLiteral("密码修改成功"), "hint-success", "提示条：成功（绿）"}}) {
        // Each banner gets a fresh page, so the red one cannot show behind the green one.
        SamplePage sample;
        QWidget* page = sample.page();
        auto* hint = new SystemHintViewController(page);
        hint->setBackground(colour);
        hint->hintLabel()->setText(text);
        const int w = viewToastWidth(text);
        // Centred along the top edge at the width its text needs: a 200-wide banner on an 800-wide
        // page starts at x = 300.
        hint->setGeometry((page->width() - w) / 2, 0, w, 30);
        hint->show();
        sheet.save(page, name, caption);
    }

    {
        QWidget row;
        row.resize(330, 100);
        row.setAutoFillBackground(true);
        int x = 10;
        for (double p : {0.0, 0.35, 1.0}) {
            auto* c = new CircleProgreeView(&row);
            c->setGeometry(x, 15, 70, 70);
            c->setProgress(p);
            c->setShowText(QString::number(int(p * 100)) + "%");
            // Circles 70 wide at a step of 110 stand at x = 10, 120 and 230, with gaps of 40; the
            // last ends at 300, inside the 330-wide row.
            x += 110;
        }
        row.show();
        sheet.save(&row, "circle-progress", "环形进度：0%、35%、100%");
    }

    {
        QWidget window;
        window.resize(480, 260);
        window.show();
        // The call returns with the box still open, which is why it can be looked up and pictured
        // afterwards.
        AlertPresenter::present(&window,
                                makeQuestion(QStringLiteral("是否退出登录"), Consequence::destructive));
        Sheet::settle(200);
        if (auto* box = qobject_cast<QDialog*>(openAlert(&window))) {
            sheet.save(box, "alert-confirm", "确认框：确定 / 取消");
            // Each box is closed before the next is presented on the same window, since openAlert
            // would otherwise find the earlier one again.
            box->done(0);
        }
        showAlertSheet(&window, QStringLiteral("端口须为1～65535之间的数字"));
        Sheet::settle(200);
        if (auto* box = qobject_cast<QDialog*>(openAlert(&window))) {
            sheet.save(box, "alert-notice", "提示框：知道了");
            box->done(0);
        }
        // The alert receives both the plain reason derived from the raw message and the raw
        // message itself, which the picture shows as its details.
        AlertPresenter::present(
            &window,
            failureAlert(QString::fromStdString(plainFailure("连接服务器失败: Connection refused").reason),
                         QStringLiteral("连接服务器失败: Connection refused")));
        Sheet::settle(200);
        if (auto* box = qobject_cast<QDialog*>(openAlert(&window))) {
            sheet.save(box, "alert-failure-details", "失败提示：原因和系统原文（详情）");
            box->done(0);
        }
        Sheet::settle(100);
    }

    {
        // The watermark tiles over a page, in the light gray the design falls back to.
        class WatermarkedPage : public QWidget {
        protected:
            void paintEvent(QPaintEvent*) override {
                QPainter p(this);
                // The background is filled first because the watermark is drawn over it.
                p.fillRect(rect(), look::page);
                drawWatermark(p, QStringLiteral("alice 张三 2026-12-14"),
                              look::withAlpha(look::textMuted, 0.45), 12, height());
            }
        } page;
        page.resize(818, 510);
        page.show();
        sheet.save(&page, "watermark-tiles", "水印：45° 平铺");
    }
}

}  // namespace zelqa::screens
