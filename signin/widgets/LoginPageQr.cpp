// The sign-in page's two tabs: account and password, and the QR code. The corner at the form's
// top right switches between them; the QR tab's own work is QrLoginTab's.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "controller/SignInFlow.h"
#include "controller/TunnelServerNIOSession.h"
#include "signin/LoginPageLogic.h"
#include "signin/widgets/CaptchaView.h"
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/QrLoginTab.h"
#include "ui/Look.h"
#include "ui/WindowTools.h"
#include "ui/Words.h"

namespace zelqa {

namespace {

constexpr QRect kFormArea{370, 131, 400, 400};
constexpr int kCorner = 44;

}  // namespace

void LoginPage::buildQrTab() {
    qrTab_ = new QrLoginTab(
        qrSession_,
        [this](bool wanted) {
            if (logic_) logic_->qrSignInWanted(wanted);
        },
        this, this);
    qrTab_->move(kFormArea.x(), kFormArea.y() + 112);
    qrTab_->hide();

    qrScanButton_ = new QPushButton(this);
    qrScanButton_->setObjectName("qrScanButton");
    qrScanButton_->setGeometry(kFormArea.right() + 1 - kCorner, kFormArea.y(), kCorner, kCorner);
    qrScanButton_->setIconSize(QSize(kCorner, kCorner));
    qrScanButton_->setIcon(QIcon(qrTabImage(QStringLiteral("TAB"), QSize(kCorner, kCorner))));
    qrScanButton_->setProperty("imageName", QStringLiteral("TAB"));
    qrScanButton_->setCursor(Qt::PointingHandCursor);
    qrScanButton_->setFocusPolicy(Qt::NoFocus);
    look::apply(qrScanButton_, look::Kind::bareButton);
    connect(qrScanButton_, &QPushButton::clicked, this, &LoginPage::qrScan);

    // The other tab's title, beside the corner.
    loginType2_ = new QLabel(tr(words::kQrSignIn), this);
    loginType2_->setObjectName("loginType2");
    loginType2_->setFont(designFont(look::kSmallFontPixels));
    look::apply(loginType2_, look::Kind::onAccentText);
    loginType2_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    loginType2_->setGeometry(qrScanButton_->x() - 96, kFormArea.y() + 6, 92, 20);
}

void LoginPage::qrScan() {
    const bool toQr = qrTab_->isHidden();
    QWidget* passwordTab[] = {accountTF_,         passwordTF_,      loginButton_,
                              connectTestButton_, rememberImgView_, rememberPwdButton_};
    const char* frames[] = {"nameK", "nameP", "passwordK", "passwordP"};
    // One name per tab, whichever way the user came: the title names the tab, the corner the other.
    loginType_->setText(toQr ? tr(words::kQrSignIn) : tr(words::kPasswordSignIn));
    loginType2_->setText(toQr ? tr(words::kPasswordSignIn) : tr(words::kQrSignIn));
    const QString corner = toQr ? QStringLiteral("TAB 拷贝") : QStringLiteral("TAB");
    qrScanButton_->setIcon(QIcon(qrTabImage(corner, QSize(kCorner, kCorner))));
    qrScanButton_->setProperty("imageName", corner);
    if (toQr) forgetPwdWasVisible_ = !forgetPwdButton_->isHidden();
    forgetPwdButton_->setVisible(!toQr && forgetPwdWasVisible_);
    for (QWidget* w : passwordTab) w->setVisible(!toQr);
    for (const char* name : frames)
        if (auto* w = findChild<QLabel*>(name, Qt::FindDirectChildrenOnly)) w->setVisible(!toQr);
    qrTab_->setVisible(toQr);
    if (toQr) {
        for (QWidget* w : {static_cast<QWidget*>(codeTF_), static_cast<QWidget*>(codeK_),
                           static_cast<QWidget*>(codeP_), static_cast<QWidget*>(captchaView_)})
            w->hide();
        qrTab_->raise();
        qrTab_->logic().enter(logic_->gwModel());
    } else {
        qrTab_->logic().leave();
        // The captcha row comes back only while the session holds a captcha.
        const std::string captcha = logic_->environment().flow->captcha().value_or("");
        showCaptcha(captcha.empty() ? std::nullopt : std::optional<std::string>(captcha));
    }
}

}  // namespace zelqa
