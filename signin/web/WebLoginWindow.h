// The web sign-in window: the identity provider's login page in an embedded browser on the
// application's own persistent profile. When the provider redirects the main frame back to the
// redirect address with its code, the window stores the code and the login type in the controller
// session, posts the provider's notification and closes; the redirect itself is not loaded.
//
// The page's certificate is checked as the browser checks it; one the system's CAs do not vouch
// for is accepted only when the deployment's organisation CA signed it for the page's host.
// Anything else is refused: the page is not shown and the window says so. Codes never reach the
// log (addresses are logged without their values). GUI thread only; opened with open().
#pragma once

#include <QDialog>

#include <memory>

#include "signin/WebSignInLogic.h"

class QLabel;
class QWebEngineProfile;
class QWebEngineView;

namespace zelqa {

class WebLoginWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kUntrusted = "登录页的证书不受信任，已拒绝打开";
    static constexpr const char* kLoadFailed = "登录页无法打开，请关闭后重试";

    WebLoginWindow(const WebLoginProvider& provider, const QString& loginUrl,
                   std::shared_ptr<TunnelServerNIOSession> session, QWidget* parent = nullptr);
    ~WebLoginWindow() override;

    // The one browser profile of the web sign-ins: named, so its cookies and storage persist
    // between runs, under the user's data folder.
    static QWebEngineProfile* profile();
    // Opens the windows from the sign-in page's entry (registers the opener there).
    static void install();

    QWebEngineView* webView() const { return web_; }
    // The refusal or failure shown in place of the page; empty while the page shows.
    QString message() const;
    // The browser's own text for it, on the quieter line below; empty when it gave none.
    QString details() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void captured(const std::string& code);
    void refuse(const QString& text, const QString& details);

    const WebLoginProvider& provider_;
    std::shared_ptr<TunnelServerNIOSession> session_;
    QWebEngineView* web_ = nullptr;
    QWidget* refusal_ = nullptr;  // in place of the page: the message and its details line
    QLabel* message_ = nullptr;
    QLabel* details_ = nullptr;
    bool done_ = false;
};

}  // namespace zelqa
