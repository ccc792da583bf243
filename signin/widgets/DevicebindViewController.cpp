#include "signin/widgets/DevicebindViewController.h"

#include <QLabel>
#include <QPushButton>

#include "controller/TunnelServerNIOSession.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "ui/KProgressHUD.h"
#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

constexpr QColor kBackground = look::sheet;
constexpr int kMargin = 30;
constexpr int kButtonWidth = 96;
constexpr int kButtonHeight = 34;

QPushButton* promptButton(QWidget* parent, const char* name, const QString& title, bool filled) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    button->setFont(designFont(14));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(
        filled ? QStringLiteral("QPushButton{border:none;border-radius:4px;color:%1;"
                                "background:%2}"
                                "QPushButton:pressed{background:%3}")
                     .arg(look::css(look::onAccent), look::css(look::accent), look::css(look::promptPressed))
               : QStringLiteral("QPushButton{border:1px solid %1;"
                                "border-radius:4px;color:%2;background:%3}"
                                "QPushButton:pressed{background:%4}")
                     .arg(look::css(look::strongBorder), look::css(look::text), look::css(look::surface),
                          look::css(look::promptOutlinePressed)));
    return button;
}

}  // namespace

DevicebindViewController::DevicebindViewController(std::shared_ptr<TunnelServerNIOSession> session,
                                                   QWidget* parent)
    : QDialog(parent), session_(std::move(session)) {
    setObjectName("DevicebindViewController");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr(kTitle));
    setFixedSize(kWidth, kHeight);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, kBackground);
    setPalette(p);

    auto* titleLabel = new QLabel(tr("是否信任此设备？"), this);
    titleLabel->setObjectName("titleLabel");
    titleLabel->setFont(designFont(16, true));
    titleLabel->setStyleSheet("color:" + look::css(look::text));
    titleLabel->setGeometry(kMargin, 28, kWidth - 2 * kMargin, 26);

    auto* detailLabel =
        new QLabel(tr("信任后，此设备将绑定到您的账号，\n以后在此设备上登录无需再次确认。"), this);
    detailLabel->setObjectName("detailLabel");
    detailLabel->setFont(designFont(13));
    detailLabel->setStyleSheet("color:" + look::css(look::secondaryText));
    detailLabel->setWordWrap(true);
    detailLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    detailLabel->setGeometry(kMargin, 64, kWidth - 2 * kMargin, 48);

    const int buttonY = kHeight - 24 - kButtonHeight;
    bindButton_ = promptButton(this, "bindButton", tr("信任"), true);
    bindButton_->setGeometry(kWidth - kMargin - kButtonWidth, buttonY, kButtonWidth, kButtonHeight);
    bindButton_->setDefault(true);
    notBindButton_ = promptButton(this, "notBindButton", tr("不信任"), false);
    notBindButton_->setGeometry(bindButton_->x() - 12 - kButtonWidth, buttonY, kButtonWidth, kButtonHeight);

    connect(bindButton_, &QPushButton::clicked, this, &DevicebindViewController::bind);
    connect(notBindButton_, &QPushButton::clicked, this, &DevicebindViewController::notBind);
    // Every way the window closes: the buttons, the close button, Escape.
    connect(this, &QDialog::finished, this, [this](int) { windowClose(); });
}

void DevicebindViewController::bind() {
    // The controller's answer carries the sign-in on.
    session_->devicebindV2Request();
    close();
}

void DevicebindViewController::notBind() {
    NotificationCenter::defaultCenter().post(note::notBind);
    // Closing removes the overlay and resets the steps: the attempt ends here.
    close();
}

void DevicebindViewController::windowClose() {
    KProgressHUD::dismissHud();
    session_->authProcess = CertificationProess::none;
    TunnelServerNIOSession::postAuthProcess(CertificationProess::none);
}

}  // namespace zelqa
