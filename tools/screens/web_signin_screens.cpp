// The sign-in page's web sign-in entry in each look (one per provider, the button pressed, beside
// the captcha row and on the QR-code tab, the offer withdrawn) and, where the browser is built in,
// the web sign-in window on a local identity provider's login page, refusing a page of an unknown
// CA, and failing to load.
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include <iostream>

#include "controller/TunnelServerNIOSession.h"
#include "platform/Deployment.h"
#include "platform/Timing.h"
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/QrLoginTab.h"
#include "signin/widgets/WebSignInEntry.h"
#include "tools/screens/Sheet.h"
#include "tools/screens/SigninShell.h"
#ifdef ZELQA_WEB_SIGNIN
#include <QHostAddress>
#include <QTcpServer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "signin/web/WebLoginWindow.h"
#include "testbed/Pki.h"
#endif

namespace zelqa::screens {

namespace {

const WebLoginProvider& provider(std::string_view type) {
    for (const auto& p : webLoginProviders())
        if (p.type == type) return p;
    return webLoginProviders().front();
}

// Offers `offered` alone (none: nothing), as a feature answer naming only it would.
void offerOnly(SigninShell& rig, LoginPage& page, const WebLoginProvider* offered) {
    for (const auto& p : webLoginProviders())
        rig.session->signInState().setWebLoginOffered(p.type, &p == offered);
    page.webEntry().logic().offerChanged(offered ? *offered : webLoginProviders().front());
    Sheet::settle(100);
}

#ifdef ZELQA_WEB_SIGNIN

// Runs the event loop until `done` or about `seconds` have passed.
bool settleUntil(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (done()) return true;
        Sheet::settle(100);
    }
    return done();
}

// The local identity provider of the web sign-in tests (tests/support/web_idp.py) over HTTPS with
// `cert` and `key`, on a port of its own; port() is 0 when it did not start.
class LocalIdp {
public:
    LocalIdp(const QString& script, const QString& cert, const QString& key) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("python3"), {script, cert, key});
        if (!process_.waitForStarted(5000)) return;
        while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
        }
        const QByteArray line = process_.readLine().trimmed();
        if (line.startsWith("PORT ")) port_ = line.mid(5).toInt();
    }
    ~LocalIdp() {
        process_.terminate();
        process_.waitForFinished(3000);
    }
    int port() const { return port_; }

private:
    QProcess process_;
    int port_ = 0;
};

// Opens `type`'s window through the entry's button on `url` and waits until its page has loaded or
// it shows a message; the window, or null when none opened.
WebLoginWindow* openWindow(SigninShell& rig, LoginPage& page, std::string_view type, const std::string& url) {
    const WebLoginProvider& p = provider(type);
    rig.session->signInState().setWebLoginUrl(p.type, url);
    offerOnly(rig, page, &p);
    if (auto* button = page.findChild<QPushButton*>("wechatLoginButton")) button->click();
    auto* window = qobject_cast<WebLoginWindow*>(page.webEntry().window());
    if (!window) return nullptr;
    bool loaded = false;
    QObject::connect(window->webView()->page(), &QWebEnginePage::loadFinished, window,
                     [&loaded](bool) { loaded = true; });
    if (!settleUntil([&] { return loaded || !window->message().isEmpty(); }, 30))
        std::cerr << "zelqa-screens: the web sign-in page did not load\n";
    Sheet::settle(500);  // the page's first paint
    return window;
}

void shootWindows(Sheet& sheet, SigninShell& rig, LoginPage& page) {
    const QString source = qEnvironmentVariable("ZELQA_SOURCE_DIR");
    if (source.isEmpty()) {
        std::cerr << "zelqa-screens: ZELQA_SOURCE_DIR is not set, no web sign-in window shots\n";
        return;
    }
    // The browser's profile and cache in a folder of their own, not the user's.
    QTemporaryDir home;
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME"), cacheHome = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
    const std::filesystem::path pki = home.path().toStdString() + "/pki";
    testbed::makePki(pki, "localhost");
    LocalIdp idp(source + "/tests/support/web_idp.py",
                 QString::fromStdString((pki / "controller.crt").string()),
                 QString::fromStdString((pki / "controller.key").string()));
    if (idp.port() == 0) {
        std::cerr << "zelqa-screens: the local identity provider did not start\n";
        return;
    }
    // The provider's page holds its redirect back, so the window stays on it.
    auto loginUrl = [&](std::string_view marker) {
        const std::string base = "https://localhost:" + std::to_string(idp.port());
        return base + "/login?redirect_uri=" +
               QUrl::toPercentEncoding(QString::fromStdString(base + "/cb")).toStdString() +
               "&marker=" + std::string(marker) + "&code=screens&hold=3600000";
    };

    // No organisation CA named yet: the page's CA is unknown.
    if (auto* w = openWindow(rig, page, "cas", loginUrl("ticket"))) {
        sheet.save(w, "web-window-untrusted", "CAS登录：登录页证书不受信任，已拒绝打开");
        w->close();
    }
    Deployment d = Deployment::current();
    d.webLoginCaFile = (pki / "controllerca.crt").string();
    Deployment::setCurrent(d);
    if (auto* w = openWindow(rig, page, "cas", loginUrl("ticket"))) {
        sheet.save(w, "web-window-cas", "CAS登录：身份提供方的登录页（400×600，可调整大小）");
        w->close();
    }
    if (auto* w = openWindow(rig, page, "wechat", loginUrl("code"))) {
        sheet.save(w, "web-window-wechat", "微信登录：身份提供方的登录页（400×700）");
        w->close();
    }
    // Nothing listens on port 1.
    if (auto* w = openWindow(rig, page, "oauth2", "https://localhost:1/login")) {
        sheet.save(w, "web-window-load-failed", "Pelmar登录：登录页无法打开");
        w->close();
    }
    // A server that takes the connection and never answers: the bar moves under the title row while
    // the page loads, then the load time (shortened here) passes.
    QTcpServer silent;
    if (silent.listen(QHostAddress::LocalHost)) {
        const Timing saved = Timing::current();
        Timing shorter = saved;
        shorter.webLoginLoad = std::chrono::milliseconds(4000);
        Timing::setCurrent(shorter);
        const WebLoginProvider& cas = provider("cas");
        rig.session->signInState().setWebLoginUrl(
            cas.type, "http://127.0.0.1:" + std::to_string(silent.serverPort()) + "/login");
        offerOnly(rig, page, &cas);
        if (auto* button = page.findChild<QPushButton*>("wechatLoginButton")) button->click();
        if (auto* w = qobject_cast<WebLoginWindow*>(page.webEntry().window())) {
            settleUntil([&] { return w->loading(); }, 5);
            Sheet::settle(1000);
            sheet.save(w, "web-window-loading", "CAS登录：登录页加载中（标题栏下的进度条，右上角关闭）");
            settleUntil([&] { return !w->message().isEmpty(); }, 10);
            sheet.save(w, "web-window-timed-out", "CAS登录：登录页加载超时");
            w->close();
        }
        Timing::setCurrent(saved);
    }
    Sheet::settle(200);
    qputenv("XDG_DATA_HOME", dataHome);
    qputenv("XDG_CACHE_HOME", cacheHome);
}

#endif

}  // namespace

void shootWebSignin(Sheet& sheet) {
    SigninShell rig;
    LoginPage* page = rig.launchPage();
    if (!page) return;
    auto* button = page->findChild<QPushButton*>("wechatLoginButton");
    if (!button) return;

    for (const auto& [type, name] :
         {std::pair{"wechat", "web-entry-wecom"}, std::pair{"dingtalk", "web-entry-dingtalk"},
          std::pair{"cas", "web-entry-cas"}, std::pair{"oauth2", "web-entry-pelmar"}}) {
        const WebLoginProvider& p = provider(type);
        offerOnly(rig, *page, &p);
        sheet.save(page, name,
                   QStringLiteral("登录页：其他登录方式（%1）")
                       .arg(QString::fromUtf8(p.title.data(), p.title.size())));
    }
    // The button pressed (under the pointer it only changes the cursor).
    button->setDown(true);
    sheet.save(page->grab(), "web-entry-pressed", "登录页：其他登录方式，按钮按下");
    button->setDown(false);
    // With the captcha row, which moves the rows below it down, and on the QR-code tab.
    offerOnly(rig, *page, &provider("cas"));
    page->showCaptcha(std::string("x7Kp"));
    Sheet::settle(100);
    sheet.save(page, "web-entry-captcha", "登录页：其他登录方式与验证码行");
    page->showCaptcha(std::nullopt);
    page->qrScan();
    Sheet::settle(300);
    if (auto* tab = page->qrTab()) tab->dismissProgress();
    Sheet::settle(300);
    sheet.save(page, "web-entry-qr-tab", "登录页：扫码登录页上的其他登录方式");
    page->qrScan();
    Sheet::settle(100);
    // A later answer without the offer: the entry hides and the form's background shrinks back.
    offerOnly(rig, *page, nullptr);
    sheet.save(page, "web-entry-withdrawn", "登录页：其他登录方式撤回（表单背景恢复）");

#ifdef ZELQA_WEB_SIGNIN
    shootWindows(sheet, rig, *page);
#else
    std::cerr << "zelqa-screens: built without Qt WebEngine, no web sign-in window shots\n";
#endif
}

}  // namespace zelqa::screens
