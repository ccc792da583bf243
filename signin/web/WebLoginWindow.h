// The web sign-in window: the identity provider's login page in an embedded browser on the
// application's own profile, which keeps nothing on disk. When the provider redirects the main frame back to
// the redirect address with its code, the window posts the provider's notification with the code
// ({"code": ...}, for the sign-in page's web sign-in to start the sign-in) and closes; the redirect
// itself is not loaded.
//
// The page's certificate is checked as the browser checks it; one the system's CAs do not vouch
// for is accepted only when the deployment's organisation CA signed it for the page's host.
// Anything else is refused: the page is not shown and the window says so. Codes never reach the
// log (addresses are logged without their values). GUI thread only; opened with open().
//
// The one dialog style's title row above the page holds the window's own close control (there may
// be no window manager to draw one), and a bar along its foot moves while a page loads; a load that does not
// finish within Timing::webLoginLoad is stopped and shows the failure. The close button, Escape and Ctrl+W
// close the window whatever has the focus (the page takes every other key), and a window closed before the
// provider's redirect leaves nothing in the session: the sign-in page is as it was.
#pragma once

#include <QDialog>

#include <memory>
#include <string>

#include "signin/WebSignInLogic.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace zelqa {

class WebLoginWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kUntrusted = "登录页的证书不受信任，已拒绝打开";
    static constexpr const char* kLoadFailed = "登录页无法打开，请关闭后重试";
    static constexpr const char* kLoadTimedOut = "登录页加载超时，请检查网络后重试";

    WebLoginWindow(const WebLoginProvider& provider, const QString& loginUrl, QWidget* parent = nullptr);
    ~WebLoginWindow() override;

    // The browser profile of the web sign-ins: its cookies, storage and cache live in memory only,
    // so a run that ends, however it ends, leaves the next one nothing of its identity providers.
    static QWebEngineProfile* profile();
    // Forgets everything the identity providers left (cookies, storage, cache), so nobody is
    // signed in to them as the last user: the next window gets a profile of its own, and the old
    // one is emptied now and freed once no page counted on it is left (at once when none is).
    static void clearProfile();
    // Counts `page`, made on profile(), as a user of that profile until `page` is destroyed: a
    // cleared profile stays as long as such a page does. Every page made on profile() is counted
    // (the windows count their own).
    static void countPage(QWebEnginePage* page);
    // The account `user` signed in: the profile is cleared when it was another account's.
    static void accountSignedIn(const std::string& user);
    // Opens the windows from the sign-in page's entry (registers the opener there), clears the
    // profile at every end of a signed-in session ("sessionEnded") and when another account signs
    // in, and removes what a profile kept on disk in an earlier run. Called once the application
    // has its name (setUpApplicationLook): that run's folders are named after it.
    static void install();

    QWebEngineView* webView() const { return web_; }
    QPushButton* closeButton() const { return closeButton_; }
    // Whether the loading bar shows (a page is loading).
    bool loading() const;
    // The refusal or failure shown in place of the page; empty while the page shows.
    QString message() const;
    // The browser's own text for it, on the quieter line below; empty when it gave none.
    QString details() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void captured(const std::string& code);
    void refuse(const QString& text, const QString& details);
    void loadTimedOut();
    void layOut();

    const WebLoginProvider& provider_;
    QWebEngineView* web_ = nullptr;
    QLabel* title_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QWidget* rule_ = nullptr;  // under the title row
    int closeGap_ = 0;         // from the close control's left edge to the window's right edge
    int titleGap_ = 0;         // from the title's right edge to the window's right edge
    QProgressBar* progress_ = nullptr;
    QTimer* loadTimer_ = nullptr;
    QWidget* refusal_ = nullptr;  // in place of the page: the message and its details line
    QLabel* message_ = nullptr;
    QLabel* details_ = nullptr;
    bool done_ = false;
};

}  // namespace zelqa
