#include "ui/SystemHintViewController.h"

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "core/FailureText.h"
#include "core/VemLogManager.h"
#include "platform/MainQueue.h"
#include "ui/Look.h"
#include "ui/ShownText.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {
constexpr int kBannerHeight = 30;
constexpr int kOpenMs = 1000;
constexpr int kHoldMs = 1000;
// A lasting hint: the details line below the reason, the close button at the right end.
constexpr int kDetailsHeight = 18;
constexpr int kHintCloseSize = 24;
constexpr int kSidePadding = 14;
constexpr int kDetailsFont = 12;
constexpr const char* kLastingProperty = "lastingFailure";
}  // namespace

SystemHintViewController::SystemHintViewController(QWidget* parent) : QWidget(parent) {
    setObjectName("systemHint");
    hintLabel_ = new QLabel(this);
    hintLabel_->setObjectName("hintLabel");
    hintLabel_->setFont(designFont(15));
    hintLabel_->setAlignment(Qt::AlignCenter);
    hintLabel_->setTextFormat(Qt::PlainText);  // controller texts are never read as markup
    QPalette p = hintLabel_->palette();
    p.setColor(QPalette::WindowText, look::onAccent);
    hintLabel_->setPalette(p);
}

void SystemHintViewController::makeLasting(const QString& details) {
    if (closeButton_) return;
    setProperty(kLastingProperty, true);
    hintLabel_->setWordWrap(false);
    if (!details.isEmpty()) {
        detailsLabel_ = new QLabel(this);
        detailsLabel_->setObjectName("hintDetails");
        detailsLabel_->setFont(designFont(kDetailsFont));
        detailsLabel_->setAlignment(Qt::AlignCenter);
        detailsLabel_->setTextFormat(Qt::PlainText);
        detailsLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        look::apply(detailsLabel_, look::Kind::onAccentSoftText);
        details_ = withoutBidiControls(details);
        detailsLabel_->setText(details_);
        detailsLabel_->setToolTip(plainToolTip(details_));
    }
    closeButton_ = new QPushButton(QStringLiteral("\u00D7"), this);
    closeButton_->setObjectName("hintClose");
    closeButton_->setAccessibleName(tr("关闭"));
    closeButton_->setToolTip(tr("关闭"));
    closeButton_->setCursor(Qt::PointingHandCursor);
    closeButton_->setFont(designFont(18));
    look::apply(closeButton_, look::Kind::closeMark);
    connect(closeButton_, &QPushButton::clicked, this, [this] {
        hide();
        deleteLater();
    });
    resizeEvent(nullptr);
}

void SystemHintViewController::setBackground(const QColor& colour) {
    background_ = colour;
    update();
}

void SystemHintViewController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(background_);
    p.drawRoundedRect(rect(), 3, 3);
}

void SystemHintViewController::resizeEvent(QResizeEvent*) {
    if (closeButton_) {
        const int textWidth = width() - 2 * kSidePadding - kHintCloseSize;
        hintLabel_->setGeometry(kSidePadding, 0, textWidth, kBannerHeight);
        if (detailsLabel_) {
            detailsLabel_->setGeometry(kSidePadding, kBannerHeight - 6, textWidth, kDetailsHeight);
            detailsLabel_->setText(
                detailsLabel_->fontMetrics().elidedText(details_, Qt::ElideRight, textWidth));
        }
        closeButton_->setGeometry(width() - kHintCloseSize - 6, (height() - kHintCloseSize) / 2,
                                  kHintCloseSize, kHintCloseSize);
        return;
    }
    // The label keeps the banner's full height, so the text appears as the banner opens.
    hintLabel_->setGeometry(0, height() - kBannerHeight, width(), kBannerHeight);
}

int viewToastWidth(const QString& message) {
    return int(std::ceil(textSize(message, 15, 900, 18).width())) + 60;
}

void showViewToast(QWidget* view, const QString& message, const QColor& colour) {
    QPointer<QWidget> target(view);
    MainQueue::shared().post([target, message, colour] {
        if (!target) return;
        auto* hint = new SystemHintViewController(target);
        hint->setBackground(colour);
        hint->hintLabel()->setText(message);
        auto* shadow = new QGraphicsDropShadowEffect(hint);
        shadow->setColor(look::shadow);
        shadow->setOffset(0, 5);
        shadow->setBlurRadius(10);
        hint->setGraphicsEffect(shadow);
        const int w = viewToastWidth(message);
        const int x = (target->width() - w) / 2;
        hint->setGeometry(x, 0, w, 0);
        hint->show();
        hint->raise();
        auto* open = new QPropertyAnimation(hint, "geometry", hint);
        open->setDuration(kOpenMs);
        open->setEasingCurve(QEasingCurve::OutCubic);
        open->setStartValue(QRect(x, 0, w, 0));
        open->setEndValue(QRect(x, 0, w, kBannerHeight));
        QObject::connect(open, &QPropertyAnimation::finished, hint,
                         [hint] { QTimer::singleShot(kHoldMs, hint, [hint] { hint->deleteLater(); }); });
        open->start();
    });
}

SystemHintViewController* failureHintOf(QWidget* view) {
    if (!view) return nullptr;
    for (auto* hint : view->findChildren<SystemHintViewController*>(Qt::FindDirectChildrenOnly))
        if (hint->property(kLastingProperty).toBool() && !hint->isHidden()) return hint;
    return nullptr;
}

namespace {

// The lasting hint's width: its longer line, the padding and the close button, within the view.
int failureHintWidth(const QWidget& view, const QString& reason, const QString& details) {
    const qreal text = std::max(textSize(reason, 15, 0, 0).width(),
                                details.isEmpty() ? 0.0 : textSize(details, kDetailsFont, 0, 0).width());
    const int wanted = int(std::ceil(text)) + 2 * kSidePadding + kHintCloseSize + 16;
    return std::clamp(wanted, std::min(240, view.width()), std::max(view.width() - 40, 120));
}

void removeFailureHint(QWidget* view) {
    while (SystemHintViewController* old = failureHintOf(view)) {
        old->hide();
        old->deleteLater();
    }
}

}  // namespace

void showFailureHint(QWidget* view, const QString& reason, const QString& details) {
    QPointer<QWidget> target(view);
    MainQueue::shared().post([target, reason, details] {
        if (!target) return;
        removeFailureHint(target);
        auto* hint = new SystemHintViewController(target);
        hint->setBackground(kFailureColor);
        hint->hintLabel()->setText(reason);
        hint->makeLasting(details);
        auto* shadow = new QGraphicsDropShadowEffect(hint);
        shadow->setColor(look::shadow);
        shadow->setOffset(0, 5);
        shadow->setBlurRadius(10);
        hint->setGraphicsEffect(shadow);
        const int w = failureHintWidth(*target, reason, details);
        const int h = details.isEmpty() ? kBannerHeight : kBannerHeight + kDetailsHeight - 4;
        hint->setGeometry((target->width() - w) / 2, 0, w, h);
        hint->show();
        hint->raise();
    });
}

void showSystemFailure(QWidget* view, const std::string& systemText) {
    const FailureText failure = plainFailure(systemText);
    ZLOG(INFO, "failure shown: " + (systemText.empty() ? failure.reason : systemText));
    showFailureHint(view, QString::fromStdString(failure.reason), QString::fromStdString(failure.details));
}

void clearFailureHint(QWidget* view) {
    QPointer<QWidget> target(view);
    MainQueue::shared().post([target] {
        if (target) removeFailureHint(target);
    });
}

}  // namespace zelqa
