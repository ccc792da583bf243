#include "ui/SystemHintViewController.h"

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "platform/MainQueue.h"
#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {
constexpr int kBannerHeight = 30;
constexpr int kOpenMs = 1000;
constexpr int kHoldMs = 1000;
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
        shadow->setColor(look::hintShadow);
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

}  // namespace zelqa
