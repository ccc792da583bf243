// zelqa-screens: renders every window and shared widget in each state the design describes to
// PNG files, with an index.html contact sheet, so a person can look at them all at once.
//   zelqa-screens OUTPUT_FOLDER
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <functional>
#include <iostream>
#include <tuple>
#include <vector>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/GatewayConfigModel.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/widgets/LoginPage.h"
#include "ui/AboutZelqaWinController.h"
#include "ui/AlertPresenter.h"
#include "ui/ApplicationLook.h"
#include "ui/ButtonColors.h"
#include "ui/CircleProgreeView.h"
#include "ui/KProgressHUD.h"
#include "ui/QtMainQueue.h"
#include "ui/SystemHintViewController.h"
#include "ui/ToastWindowController.h"
#include "ui/Watermark.h"
#include "ui/WindowTools.h"

using namespace zelqa;

namespace {

// One entry of the contact sheet. The file name is relative to the output folder, so the links in
// index.html still work after the folder is moved.
struct Shot {
    QString file;
    QString caption;
};

// Writes each picture as it is taken and remembers it in call order. The index is built from that
// memory, so writeIndex() has to come after the last save().
class Sheet {
public:
    explicit Sheet(QString folder) : folder_(std::move(folder)) {}
    // Events are run first, so that a widget shown just before is laid out and painted in its
    // final state when it is grabbed.
    void save(QWidget* w, const QString& name, const QString& caption) {
        settle();
        save(w->grab(), name, caption);
    }
    void save(const QPixmap& pixmap, const QString& name, const QString& caption) {
        const QString file = name + ".png";
        // A picture that cannot be written is reported and the run goes on with the next one; its
        // entry goes into the list either way.
        if (!pixmap.save(folder_ + "/" + file))
            std::cerr << "zelqa-screens: cannot write " << file.toStdString() << "\n";
        shots_.push_back({file, caption});
    }
    // Replaces an index left by an earlier run. False means that the file could not be opened.
    bool writeIndex() const {
        QFile f(folder_ + "/index.html");
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        QTextStream out(&f);
        out << "<!doctype html><meta charset=\"utf-8\"><title>Zelqa screens</title>\n"
               "<style>body{font-family:sans-serif;background:#eee}figure{display:inline-block;margin:12px;"
               "vertical-align:top;background:#fff;padding:8px}img{max-width:600px;border:1px solid #ccc}"
               "figcaption{font-size:13px;margin-top:4px}</style>\n<h1>Zelqa screens</h1>\n";
        // Captions are escaped, but file names go into the HTML as they are, so names given to
        // save() must stay plain, like "toast-short".
        for (const auto& s : shots_)
            out << "<figure><a href=\"" << s.file << "\"><img src=\"" << s.file << "\"></a><figcaption>"
                << s.caption.toHtmlEscaped() << " <code>" << s.file << "</code></figcaption></figure>\n";
        return true;
    }
    // Runs the event loop for about `ms` milliseconds instead of sleeping, because timers,
    // animations and queued calls advance only while events are processed. The 10 bounds one pass,
    // so the elapsed time is looked at often.
    static void settle(int ms = 60) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

private:
    QString folder_;
    std::vector<Shot> shots_;
};

// A stand-in page for the overlay and banner shots: the page colour with a button and a field.
QWidget* samplePage(QWidget* parent = nullptr) {
    // Without a parent the page is a window of its own and the caller deletes it; the label and
    // the button go with it.
    auto* page = new QWidget(parent);
    page->resize(600, 400);
    page->setAutoFillBackground(true);
    QPalette p = page->palette();
    p.setColor(QPalette::Window, QColor(243, 248, 254));
    page->setPalette(p);
    auto* title = new QLabel(QStringLiteral("资源列表"), page);
    title->setFont(designFont(18, true));
    title->setGeometry(24, 20, 300, 30);
    auto* button = new QPushButton(QStringLiteral("连接"), page);
    button->setGeometry(250, 300, 100, 36);
    return page;
}

// The page must be visible before the overlay is put on it, and the overlay is dismissed and given
// 300 ms before the page under it is deleted.
void overlayShot(Sheet& sheet, const QString& text, const QString& name, const QString& caption) {
    QWidget* page = samplePage();
    page->show();
    KProgressHUD::showHud(text, page);
    Sheet::settle(400);  // past the fade-in
    sheet.save(page, name, caption);
    KProgressHUD::dismissHud();
    Sheet::settle(300);
    delete page;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 means wrong usage, 1 an index that could not be written, and 0 a finished run,
    // even if single pictures were reported on standard error.
    if (argc != 2) {
        std::cerr << "usage: zelqa-screens OUTPUT_FOLDER\n";
        return 2;
    }
    // QApplication picks its platform plugin while it is constructed, so this must come first. The
    // offscreen plugin needs no display; a value already set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    zelqa::setUpApplicationLook(QStringLiteral(ZELQA_VERSION));
    installQtMainQueue();
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    Sheet sheet(folder);

    {
        // The window with the sign-in page, its defaults in a folder of its own: a fresh start
        // (placeholders, then the privacy notice over the page), then a stored profile with the
        // remembered password.
        QTemporaryDir home;
        // Declared after the temporary folder and therefore destroyed before it, so the folder
        // outlives the object that keeps its file there.
        UserDefaults defaults(std::filesystem::path(home.path().toStdString()) / "defaults.json");
        SystemInfoTransfer sysInfo;
        const auto session = TunnelServerNIOSession::create(sysInfo);
        if (!Deployment::hasCurrent()) {
            // The remembered password is enciphered with the deployment's key: a key for this run.
            Deployment d;
            // Each byte takes the low eight bits of one random draw: 0x1234ABCD gives 0xCD. The
            // key has to be in place before the profile's password is enciphered further down.
            for (auto& b : d.des.key) b = static_cast<std::uint8_t>(QRandomGenerator::system()->generate());
            for (auto& b : d.des.iv) b = static_cast<std::uint8_t>(QRandomGenerator::system()->generate());
            Deployment::setCurrent(std::move(d));
        }
        Timing timing = Timing::current();
        // An hour is far longer than the whole run, so none of these intervals can elapse between
        // two pictures. They are set before the page is created.
        timing.signinFeatureCheck = timing.signinCaptchaCheck = timing.signinMultiauthCheck =
            std::chrono::hours(1);
        Timing::setCurrent(timing);
        AppOptions o;
        // Does nothing, so a request to quit from the shell cannot end the run before the
        // remaining pictures are taken.
        o.quit = [] {};
        // The lambda holds references to the locals above, so they must outlive the shell. They
        // do, since the shell is declared last and destroyed first.
        o.makeLogin = [&](ContentHost& host) -> QWidget* {
            LoginPageEnvironment e;
            e.defaults = &defaults;
            e.sysInfo = &sysInfo;
            e.session = session;
            return new LoginPage(host, std::move(e));
        };
        AppDelegate shell(std::move(o));
        shell.applicationDidFinishLaunching();
        QWidget* page = shell.window()->centralWidget();
        // Taken after the short default settle, before the longer wait that gives the notice time
        // to open.
        sheet.save(page, "signin-fresh-start", "登录页：首次启动（占位文字）");
        Sheet::settle(300);
        // Grabbing the page does not include the box, which is a separate window, so both are
        // grabbed and put together by hand. The box is found by its object name, "alert".
        if (auto* box = shell.window()->findChild<QMessageBox*>("alert")) {
            // The notice is a window-modal box over the page: drawn where it opens, centred.
            QPixmap shot = page->grab();
            const QPixmap notice = box->grab();
            QPainter p(&shot);
            p.fillRect(shot.rect(), QColor(0, 0, 0, 60));
            // Centred across the page at a fixed 80 pixels from the top: an 800 pixel page and a
            // 300 pixel notice give x = 250.
            p.drawPixmap((shot.width() - notice.width()) / 2, 80, notice);
            p.end();
            sheet.save(shot, "signin-privacy-notice", "登录页：隐私提示（首次启动一次）");
            box->done(0);
        } else {
            std::cerr << "zelqa-screens: the privacy notice did not appear\n";
        }
        GatewayConfigModel profile;
        profile.gwTitle = "总部";
        profile.gwHost = "gw.zelqa.example";
        profile.gwPort = "55840";
        profile.gwAccount = "zhangsan";
        profile.isRememberPwd = true;
        // The profile carries the password in enciphered form. If enciphering gives no value, the
        // field is left empty and the run continues.
        profile.gwPassword = crypt3DES(true, "s3cret-密码").value_or("");
        // Stored before showLogin(), so the page can find the profile when it comes up. The
        // central widget is then asked for again, because the earlier pointer may belong to a page
        // that has been replaced.
        defaults.set("currentModel", encodeGatewayConfigModel(profile));
        shell.showLogin();
        Sheet::settle(200);
        sheet.save(shell.window()->centralWidget(), "signin-stored-profile", "登录页：已存配置，记住密码");
        shell.aboutZelqaAction();
        sheet.save(shell.aboutWindow(), "about-window", "关于Zelqa");
    }

    overlayShot(sheet, QString(), "overlay-empty", "进度遮罩：无文字（60×60）");
    overlayShot(sheet, QStringLiteral("正在登录..."), "overlay-message", "进度遮罩：正在登录...");
    overlayShot(
        sheet,
        QStringLiteral(
            "正在连接网关，请稍候。连接建立后将自动打开资源列表，如长时间无响应请检查网络设置或联系管理员。"
            "The gateway may take a moment to answer."),
        "overlay-long", "进度遮罩：长文字折行（最宽 250）");

    // Each tuple holds the message, the file name and the caption. The vector is a temporary, but
    // the range-for keeps it alive until the loop ends.
    for (const auto& [text, name, caption] : std::vector<std::tuple<QString, QString, QString>>{
             {QStringLiteral("管理员下线"), "toast-short", "提示窗：短消息"},
             {QStringLiteral(
                  "网关 gw-beijing-01 "
                  "连接失败：对端已关闭连接，正在尝试重新连接，请稍候。如果问题持续存在，请联系您的"
                  "系统管理员检查网关状态与访问策略配置。"),
              "toast-long", "提示窗：长消息（最多三行）"}}) {
        presentToast(text, 60, ToastAligenment::TopRight);
        // The toast gets half a second to reach its final look. It is closed after the grab, so
        // the next round starts without it.
        Sheet::settle(500);
        sheet.save(currentToast(), name, caption);
        closeToast();
    }

    for (const auto& [colour, text, name, caption] :
         std::vector<std::tuple<QColor, QString, QString, QString>>{
             {kFailureColor, QStringLiteral("您已断开连接"), "hint-failure", "提示条：失败（红）"},
             {kSuccessColor, QStringLiteral("修改密码成功"), "hint-success", "提示条：成功（绿）"}}) {
        QWidget* page = samplePage();
        auto* hint = new SystemHintViewController(page);
        hint->setBackground(colour);
        hint->hintLabel()->setText(text);
        // The bar is as wide as its text needs and is centred at the top edge: with the 600 pixel
        // page, a width of 200 gives x = 200.
        const int w = viewToastWidth(text);
        hint->setGeometry((page->width() - w) / 2, 0, w, 30);
        page->show();
        sheet.save(page, name, caption);
        delete page;
    }

    {
        QWidget row;
        row.resize(330, 100);
        row.setAutoFillBackground(true);
        int x = 10;
        // The circles start at x = 10, 120 and 230, so the last ends at 300 in the 330 pixel row.
        // int() cuts the fraction off: 0.35 shows 35%, but a value such as 0.29 would show 28%,
        // its product being just under 29.
        for (double p : {0.0, 0.35, 1.0}) {
            auto* c = new CircleProgreeView(&row);
            c->setGeometry(x, 15, 70, 70);
            c->setProgress(p);
            c->setShowText(QString::number(int(p * 100)) + "%");
            x += 110;
        }
        row.show();
        sheet.save(&row, "circle-progress", "环形进度：0%、35%、100%");
    }

    {
        QWidget row;
        row.resize(520, 60);
        row.setAutoFillBackground(true);
        QPalette p = row.palette();
        p.setColor(QPalette::Window, Qt::white);
        row.setPalette(p);
        const QStringList titles{QStringLiteral("首页"), QStringLiteral("我的设备"),
                                 QStringLiteral("软件中心"), QStringLiteral("设置")};
        // The buttons start at 10, 135, 260 and 385, so the last ends at 500 within the 520 pixel
        // row.
        for (int i = 0; i < titles.size(); ++i) {
            auto* b = new QPushButton(titles[i], &row);
            b->setCheckable(true);
            b->setFlat(true);
            b->setFont(designFont(15));
            b->setGeometry(10 + i * 125, 12, 115, 36);
            setHoverStyle(b, 0);
            setTitleColor(b, i == 0 ? QColor(2, 141, 206) : QColor(102, 102, 102));
            if (i == 0) b->setChecked(true);
            // No pointer hovers over the row, so the first two buttons are sent an Enter event by
            // hand. sendEvent() delivers it before returning, which is why an event on the stack
            // will do. The first button is also checked; the last two stay in the normal state.
            if (i <= 1) {
                QEvent enter(QEvent::Enter);
                QApplication::sendEvent(b, &enter);
            }
        }
        row.show();
        sheet.save(&row, "button-colours", "按钮：选中悬停、悬停、常态标题颜色");
    }

    {
        QWidget window;
        window.resize(480, 260);
        window.show();
        // The call returns while the box is still open, so the code below can find it, grab it and
        // close it.
        AlertPresenter::present(&window, makeAlert(QStringLiteral("确定要退出登录吗？"), true));
        Sheet::settle(200);
        if (auto* box = window.findChild<QMessageBox*>("alert")) {
            sheet.save(box, "alert-confirm", "确认框：确定 / 取消");
            // Closed before the second box opens, because both are looked up under the same name.
            box->done(0);
        }
        showAlertSheet(&window, QStringLiteral("端口范围是0～65535"));
        Sheet::settle(200);
        if (auto* box = window.findChild<QMessageBox*>("alert")) {
            sheet.save(box, "alert-notice", "提示框：知道了");
            box->done(0);
        }
        // Lets the closing of the box be handled while its parent window still exists.
        Sheet::settle(100);
    }

    {
        // The watermark tiles over a page, in the light gray the design falls back to.
        class WatermarkedPage : public QWidget {
        protected:
            // The background is filled first and the watermark drawn over it. Its colour has alpha
            // 110 of 255, about 43% opaque, so the page shows through.
            void paintEvent(QPaintEvent*) override {
                QPainter p(this);
                p.fillRect(rect(), QColor(243, 248, 254));
                drawWatermark(p, QStringLiteral("alice 张三 2026-12-14"), QColor(160, 160, 160, 110), 12,
                              height());
            }
        } page;
        page.resize(818, 510);
        page.show();
        sheet.save(&page, "watermark-tiles", "水印：45° 平铺");
    }

    // Comes last because the index lists just the pictures saved so far.
    if (!sheet.writeIndex()) {
        std::cerr << "zelqa-screens: cannot write index.html\n";
        return 1;
    }
    std::cout << "screens written to " << folder.toStdString() << "/index.html\n";
    return 0;
}
