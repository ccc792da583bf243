#include "signin/web/WebLoginWindow.h"

#include <QApplication>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "controller/TunnelServerNIOSession.h"
#include "core/VemLogManager.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "signin/web/OrganisationCa.h"
#include "signin/widgets/WebCodeCapture.h"
#include "signin/widgets/WebSignInEntry.h"
#include "ui/Look.h"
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

QWebEngineProfile* WebLoginWindow::profile() {
    static QWebEngineProfile* shared = [] {
        auto* p = new QWebEngineProfile(QStringLiteral("zelqa-web-signin"), qApp);
        p->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        return p;
    }();
    return shared;
}

void WebLoginWindow::install() {
    setWebLoginOpener([](QWidget* parent, const WebLoginProvider& provider, const std::string& url,
                         std::shared_ptr<TunnelServerNIOSession> session) -> QDialog* {
        auto* window = new WebLoginWindow(provider, QString::fromStdString(url), std::move(session), parent);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->open();
        return window;
    });
}

WebLoginWindow::WebLoginWindow(const WebLoginProvider& provider, const QString& loginUrl,
                               std::shared_ptr<TunnelServerNIOSession> session, QWidget* parent)
    : QDialog(parent), provider_(provider), session_(std::move(session)) {
    setObjectName("webLoginWindow");
    setWindowTitle(
        QString::fromUtf8(provider.windowTitle.data(), static_cast<qsizetype>(provider.windowTitle.size())));
    setWindowModality(Qt::ApplicationModal);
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
    web_->setPage(page);
    web_->setGeometry(rect());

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
    refusal_->setGeometry(rect());
    refusal_->hide();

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

void WebLoginWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    web_->setGeometry(rect());
    refusal_->setGeometry(rect());
}

void WebLoginWindow::refuse(const QString& text, const QString& details) {
    web_->hide();
    message_->setText(text);
    details_->setText(withoutBidiControls(details));
    details_->setVisible(!details.isEmpty());
    refusal_->show();
}

void WebLoginWindow::captured(const std::string& code) {
    done_ = true;
    session_->code.set(code);
    session_->type.set(std::string(provider_.type));
    // After the navigation's answer: post, then close.
    queued(this, [this] {
        NotificationCenter::defaultCenter().post(std::string(provider_.capturedNotification));
        close();
    });
}

}  // namespace zelqa
