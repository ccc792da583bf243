#include "signin/web/WebLoginWindow.h"

#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <filesystem>
#include <map>
#include <vector>

#include "core/VemLogManager.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/web/OrganisationCa.h"
#include "signin/widgets/WebCodeCapture.h"
#include "signin/widgets/WebSignInEntry.h"
#include "ui/DialogFrame.h"
#include "ui/Look.h"
#include "ui/Observe.h"
#include "ui/Queued.h"
#include "ui/ShownText.h"

namespace zelqa {

namespace {

// Hands every navigation to `decide` first; a navigation it takes is not loaded.
class CapturePage : public QWebEnginePage {
public:
    CapturePage(QWebEngineProfile* profile, QObject* parent, std::function<bool(const QUrl&, bool)> decide)
        : QWebEnginePage(profile, parent), decide_(std::move(decide)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        return !decide_(url, isMainFrame);
    }

private:
    std::function<bool(const QUrl&, bool)> decide_;
};

}  // namespace

namespace {

// What the web sign-ins keep lives for one run: the profile and the account it belongs to (empty
// while no account signed in since it was last cleared). GUI thread only.
QWebEngineProfile*& currentProfile() {
    static QWebEngineProfile* profile = nullptr;
    return profile;
}

std::string& profileOwner() {
    static std::string owner;
    return owner;
}

// The pages counted on each profile still alive (the current one, and cleared ones still in use).
std::map<QWebEngineProfile*, int>& pagesOn() {
    static std::map<QWebEngineProfile*, int> pages;
    return pages;
}

// Frees `profile` when it was cleared and no counted page is left on it. Later, from the event
// loop: the engine may still be finishing the page that went last.
void freeIfUnused(QWebEngineProfile* profile) {
    if (profile == currentProfile()) return;
    auto& pages = pagesOn();
    if (const auto it = pages.find(profile); it != pages.end()) {
        if (it->second > 0) return;
        pages.erase(it);
    }
    profile->deleteLater();
}

// Earlier runs kept the profile on disk, named "zelqa-web-signin" or "zelqa-web-signin-<n>", in
// QtWebEngine's folders of the application's data and cache, with the account it belonged to and
// its number in the defaults; whatever of it is left goes.
constexpr const char* kKeptStorageName = "zelqa-web-signin";

void removeKeptProfiles() {
    namespace fs = std::filesystem;
    for (const auto location : {QStandardPaths::AppDataLocation, QStandardPaths::CacheLocation}) {
        const QString base = QStandardPaths::writableLocation(location);
        if (base.isEmpty()) continue;
        std::error_code ec;
        std::vector<fs::path> kept;
        for (fs::directory_iterator it(fs::path(base.toStdString()) / "QtWebEngine", ec), end;
             !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with(kKeptStorageName)) kept.push_back(it->path());
        for (const fs::path& folder : kept) {
            fs::remove_all(folder, ec);
            if (ec)
                ZLOG(WARN, "web sign-in: a browser profile of an earlier run could not be removed: " +
                               ec.message());
        }
    }
    auto& defaults = UserDefaults::standard();
    defaults.remove("webSignInGeneration");
    defaults.remove("webSignInAccount");
}

}  // namespace

QWebEngineProfile* WebLoginWindow::profile() {
    // Off the record: no cookie of an identity provider is ever written to disk, so neither a quit
    // nor a crash can hand one to the next run.
    if (!currentProfile()) currentProfile() = new QWebEngineProfile(qApp);
    return currentProfile();
}

void WebLoginWindow::clearProfile() {
    if (QWebEngineProfile* old = currentProfile()) {
        // Emptied now; a window may still show a page of it, so it goes with the last such page.
        old->cookieStore()->deleteAllCookies();
        old->clearHttpCache();
        old->clearAllVisitedLinks();
        currentProfile() = nullptr;
        freeIfUnused(old);
    }
    profileOwner().clear();
    ZLOG(INFO, "web sign-in: the browser profile was cleared");
}

void WebLoginWindow::countPage(QWebEnginePage* page) {
    QWebEngineProfile* profile = page->profile();
    ++pagesOn()[profile];
    // qApp as the context: the profiles are its children and go with it.
    connect(page, &QObject::destroyed, qApp, [profile] {
        --pagesOn()[profile];
        freeIfUnused(profile);
    });
}

void WebLoginWindow::accountSignedIn(const std::string& user) {
    if (!profileOwner().empty() && profileOwner() != user) clearProfile();
    profileOwner() = user;
}

namespace {

void observeAccounts() {
    observe(qApp, note::sessionEnded, [](const nlohmann::json&) { WebLoginWindow::clearProfile(); });
    observe(qApp, note::accountSignedIn, [](const nlohmann::json& object) {
        if (object.is_object() && object.contains("username") && object["username"].is_string())
            WebLoginWindow::accountSignedIn(object["username"].get<std::string>());
    });
}

}  // namespace

void WebLoginWindow::install() {
    static bool installed = false;
    removeKeptProfiles();
    if (!installed) {
        installed = true;
        // qApp as the context: the handlers run on the GUI thread for the life of the application.
        observeAccounts();
    }
    setWebLoginOpener(
        [](QWidget* parent, const WebLoginProvider& provider, const std::string& url) -> QDialog* {
            auto* window = new WebLoginWindow(provider, QString::fromStdString(url), parent);
            window->setAttribute(Qt::WA_DeleteOnClose);
            window->open();
            return window;
        });
}

WebLoginWindow::WebLoginWindow(const WebLoginProvider& provider, const QString& loginUrl, QWidget* parent)
    : QDialog(parent), provider_(provider) {
    setObjectName("webLoginWindow");
    setWindowTitle(
        QString::fromUtf8(provider.windowTitle.data(), static_cast<qsizetype>(provider.windowTitle.size())));
    setWindowModality(Qt::ApplicationModal);
    look::apply(this, look::Kind::plainSurface);
    // The provider's page size; the title row adds its height above it (addDialogHeader below).
    const QSize size(provider.webWidth, provider.webHeight);
    if (provider.resizable) {
        setMinimumSize(size);
        resize(size);
    } else {
        setFixedSize(size);
    }

    const QUrl login(loginUrl, QUrl::StrictMode);
    const QUrl redirect = redirectAddressOf(login);
    const std::string marker(provider.marker);
    web_ = new QWebEngineView(this);
    web_->setObjectName("webView");
    auto* page = new CapturePage(profile(), web_, [this, redirect, marker](const QUrl& url, bool mainFrame) {
        if (done_) return true;
        const auto code = captureWebCode(url, mainFrame, redirect, marker);
        if (!code) return false;
        ZLOG(INFO, "网页登录已取得授权码: " + redactedUrl(url));
        captured(*code);
        return true;
    });
    countPage(page);
    web_->setPage(page);

    progress_ = new QProgressBar(this);
    progress_->setObjectName("webLoginProgress");
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    look::apply(progress_, look::Kind::progressLine);
    progress_->hide();
    // Escape and Ctrl+W close it wherever the focus is: the page would take the keys otherwise.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &QDialog::reject);
    }
    loadTimer_ = new QTimer(this);
    loadTimer_->setSingleShot(true);
    connect(loadTimer_, &QTimer::timeout, this, &WebLoginWindow::loadTimedOut);
    connect(page, &QWebEnginePage::loadProgress, progress_, [this](int percent) {
        // Busy (a moving chunk) until the page reports how far it is.
        if (percent <= 0) return;
        progress_->setRange(0, 100);
        progress_->setValue(percent);
    });

    refusal_ = new QWidget(this);
    refusal_->setObjectName("webLoginRefusal");
    look::apply(refusal_, look::Kind::plainSurface);
    auto* column = new QVBoxLayout(refusal_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(8);
    column->addStretch(1);
    message_ = new QLabel(refusal_);
    message_->setObjectName("webLoginMessage");
    details_ = new QLabel(refusal_);
    details_->setObjectName("webLoginDetails");
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    look::apply(message_, look::Kind::dangerText);
    look::apply(details_, look::Kind::mutedText);
    QFont font = message_->font();
    font.setPixelSize(look::kTitleFontPixels);
    message_->setFont(font);
    font.setPixelSize(look::kSmallFontPixels);
    details_->setFont(font);
    for (QLabel* label : {message_, details_}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        column->addWidget(label);
    }
    column->addStretch(1);
    refusal_->hide();

    // The one dialog style's title row: the provider's title and the close control; a rule under
    // it, with the loading bar along its foot.
    rule_ = new QWidget(this);
    look::apply(rule_, look::Kind::rule);
    title_ = addDialogHeader(this);
    if (provider.resizable) setMinimumSize(size.width(), size.height() + kHeaderHeight);
    closeButton_ = findChild<QPushButton*>(QStringLiteral("dialogClose"), Qt::FindDirectChildrenOnly);
    closeGap_ = width() - closeButton_->x();
    titleGap_ = width() - (title_->x() + title_->width());
    layOut();

    connect(page, &QWebEnginePage::certificateError, this, [this](const QWebEngineCertificateError& error) {
        QWebEngineCertificateError e = error;
        const auto& d = Deployment::hasCurrent() ? Deployment::current() : Deployment{};
        QList<QByteArray> chain;
        for (const auto& c : e.certificateChain()) chain.push_back(c.toDer());
        if (e.type() == QWebEngineCertificateError::CertificateAuthorityInvalid && d.webLoginCaFile &&
            signedByOrganisationCa(chain, *d.webLoginCaFile, e.url().host())) {
            e.acceptCertificate();
            return;
        }
        ZLOG(ERROR, "网页登录证书校验失败: " + redactedUrl(e.url()) + " " + e.description().toStdString());
        e.rejectCertificate();
        refuse(tr(kUntrusted), e.description());
    });
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        const bool started = info.status() == QWebEngineLoadingInfo::LoadStartedStatus;
        progress_->setVisible(started && refusal_->isHidden());
        if (started) {
            progress_->setRange(0, 0);
            loadTimer_->start(Timing::current().webLoginLoad);
        } else {
            loadTimer_->stop();
        }
        if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus || done_ || !refusal_->isHidden())
            return;
        ZLOG(ERROR,
             "网页登录页无法打开: " + redactedUrl(info.url()) + " " + info.errorString().toStdString());
        refuse(tr(kLoadFailed), info.errorString());
    });

    if (!login.isValid() || login.isRelative() || login.host().isEmpty() ||
        (login.scheme() != QLatin1String("https") && login.scheme() != QLatin1String("http"))) {
        ZLOG(ERROR, "获取" + std::string(provider.type) + "登录地址为空");
        return;  // a blank page; the user closes the window
    }
    ZLOG(DEBUG, "网页登录: " + redactedUrl(login));
    web_->load(login);
    web_->setFocus(Qt::OtherFocusReason);  // the page's fields take the keys at once
}

WebLoginWindow::~WebLoginWindow() {
    // The page goes before the view and the profile it uses.
    if (web_) delete web_->page();
}

QString WebLoginWindow::message() const {
    return refusal_->isHidden() ? QString() : message_->text();
}

QString WebLoginWindow::details() const {
    return refusal_->isHidden() ? QString() : details_->text();
}

bool WebLoginWindow::loading() const {
    return progress_->isVisible();
}

void WebLoginWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    layOut();
}

void WebLoginWindow::layOut() {
    // The title row keeps its close control at the right edge of a window that was resized.
    closeButton_->move(width() - closeGap_, closeButton_->y());
    title_->resize(std::max(0, width() - titleGap_ - title_->x()), title_->height());
    rule_->setGeometry(0, kHeaderHeight - 1, width(), 1);
    progress_->setGeometry(0, kHeaderHeight - 3, width(), 3);
    progress_->raise();
    const QRect page(0, kHeaderHeight, width(), std::max(0, height() - kHeaderHeight));
    web_->setGeometry(page);
    refusal_->setGeometry(page);
}

void WebLoginWindow::loadTimedOut() {
    if (done_ || !refusal_->isHidden()) return;
    const int seconds = static_cast<int>((Timing::current().webLoginLoad.count() + 999) / 1000);
    ZLOG(ERROR, "网页登录页加载超时: " + redactedUrl(web_->url()));
    web_->stop();
    refuse(tr(kLoadTimedOut), tr("页面在 %1 秒内没有加载完成").arg(seconds));
}

void WebLoginWindow::refuse(const QString& text, const QString& details) {
    loadTimer_->stop();
    progress_->hide();
    web_->hide();
    message_->setText(text);
    details_->setText(withoutBidiControls(details));
    details_->setVisible(!details.isEmpty());
    refusal_->show();
}

void WebLoginWindow::captured(const std::string& code) {
    done_ = true;
    // After the navigation's answer: post, then close.
    queued(this, [this, code] {
        NotificationCenter::defaultCenter().post(provider_.capturedNotification,
                                                 nlohmann::json{{"code", code}});
        close();
    });
}

}  // namespace zelqa
