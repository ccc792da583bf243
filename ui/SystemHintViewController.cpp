#include "ui/SystemHintViewController.h"

#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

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
// A lasting hint: the reason, the details line below it, the close button at the right end.
constexpr int kReasonFont = 15;
constexpr int kDetailsFont = 12;
constexpr int kHintCloseSize = 24;
constexpr int kSidePadding = 14;
constexpr int kCloseGap = 6;     // between the text and the close button
constexpr int kTopPadding = 3;   // above the reason, and below the last line
constexpr int kNarrowest = 240;  // a short reason still gets a strip, not a patch
constexpr int kViewMargin = 20;  // between the hint and the sides of its view
constexpr const char* kLastingProperty = "lastingFailure";
constexpr const char* kOwnerProperty = "failureOwner";  // the view whose failure it says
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
    hintLabel_->setWordWrap(true);
    if (!details.isEmpty()) {
        detailsLabel_ = new QLabel(this);
        detailsLabel_->setObjectName("hintDetails");
        detailsLabel_->setFont(designFont(kDetailsFont));
        detailsLabel_->setAlignment(Qt::AlignCenter);
        detailsLabel_->setTextFormat(Qt::PlainText);
        detailsLabel_->setWordWrap(true);
        detailsLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        look::apply(detailsLabel_, look::Kind::onAccentSoftText);
        detailsLabel_->setText(withoutBidiControls(details));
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

namespace {

int lastingTextWidth(int hintWidth) {
    return std::max(1, hintWidth - 2 * kSidePadding - kHintCloseSize - kCloseGap);
}

// The height of `text` at `fontSize` wrapped at `width`, as a word-wrapping label lays it out.
int wrappedHeight(const QString& text, int fontSize, int width) {
    if (text.isEmpty()) return 0;
    const QFontMetrics m(designFont(fontSize));
    return m.boundingRect(QRect(0, 0, width, INT_MAX), Qt::AlignCenter | Qt::TextWordWrap, text).height();
}

int oneLineWidth(const QString& text, int fontSize) {
    return text.isEmpty() ? 0 : QFontMetrics(designFont(fontSize)).horizontalAdvance(text) + 2;
}

}  // namespace

QSize SystemHintViewController::lastingSize(const QString& reason, const QString& details, int widest) {
    const QString shownDetails = withoutBidiControls(details);
    const int text = std::max(oneLineWidth(reason, kReasonFont), oneLineWidth(shownDetails, kDetailsFont));
    const int width =
        std::min(std::max(text + 2 * kSidePadding + kHintCloseSize + kCloseGap, kNarrowest), widest);
    const int textWidth = lastingTextWidth(width);
    const int lines =
        wrappedHeight(reason, kReasonFont, textWidth) + wrappedHeight(shownDetails, kDetailsFont, textWidth);
    const int height =
        shownDetails.isEmpty() ? std::max(kBannerHeight, lines + 2 * kTopPadding) : lines + 2 * kTopPadding;
    return {width, height};
}

void SystemHintViewController::resizeEvent(QResizeEvent*) {
    if (closeButton_) {
        const int textWidth = lastingTextWidth(width());
        const QString details = detailsLabel_ ? detailsLabel_->text() : QString();
        const int reasonHeight = wrappedHeight(hintLabel_->text(), kReasonFont, textWidth);
        const int detailsHeight = wrappedHeight(details, kDetailsFont, textWidth);
        // The lines together in the middle of the strip.
        const int top = std::max(0, (height() - reasonHeight - detailsHeight) / 2);
        hintLabel_->setGeometry(kSidePadding, top, textWidth, reasonHeight);
        if (detailsLabel_)
            detailsLabel_->setGeometry(kSidePadding, top + reasonHeight, textWidth, detailsHeight);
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

// A page of the main window says its failures in the window's place, off the page's controls.
QWidget* failureHintPlaceOf(QWidget* view) {
    for (QWidget* w = view; w; w = w->parentWidget()) {
        if (dynamic_cast<FailureHintPlace*>(w)) return w;
        if (w->isWindow()) break;
    }
    return view;
}

namespace {

// The lasting hints shown in `view`'s place; those of `view` alone unless `all`.
std::vector<SystemHintViewController*> lastingHints(QWidget* view, bool all) {
    std::vector<SystemHintViewController*> found;
    for (auto* hint :
         failureHintPlaceOf(view)->findChildren<SystemHintViewController*>(Qt::FindDirectChildrenOnly))
        if (hint->property(kLastingProperty).toBool() && !hint->isHidden() &&
            (all || hint->property(kOwnerProperty).value<QObject*>() == view))
            found.push_back(hint);
    return found;
}

}  // namespace

SystemHintViewController* failureHintOf(QWidget* view) {
    if (!view) return nullptr;
    const auto hints = lastingHints(view, false);
    return hints.empty() ? nullptr : hints.front();
}

namespace {

// Where the lasting hint lies in `view`: in the view's own place for it, else at its top centre;
// as wide as its text needs within that, and as high as its wrapped lines need.
QRect failureHintFrame(const QWidget& view, const QString& reason, const QString& details) {
    const auto* place = dynamic_cast<const FailureHintPlace*>(&view);
    const QRect area = place ? place->failureHintArea() : QRect(0, 0, view.width(), kBannerHeight);
    const int widest = std::max(std::min(area.width(), view.width() - 2 * kViewMargin), kNarrowest / 2);
    const QSize size = SystemHintViewController::lastingSize(reason, details, widest);
    const int x = area.left() + (area.width() - size.width()) / 2;
    if (!place) return {x, 0, size.width(), size.height()};
    // In the middle of its place, or from the place's bottom upwards when it needs more room.
    const int y = size.height() <= area.height() ? area.top() + (area.height() - size.height()) / 2
                                                 : std::max(0, area.bottom() + 1 - size.height());
    return {x, y, size.width(), size.height()};
}

// Takes away the hints of `view`, or (`all`) every hint in its place: the place shows one.
void removeFailureHint(QWidget* view, bool all) {
    for (SystemHintViewController* old : lastingHints(view, all)) {
        old->hide();
        old->deleteLater();
    }
}

}  // namespace

void showFailureHint(QWidget* view, const QString& reason, const QString& details) {
    QPointer<QWidget> target(view);
    MainQueue::shared().post([target, reason, details] {
        if (!target) return;
        // The newest failure is the one the place shows; the hint goes with the view it speaks for.
        removeFailureHint(target, true);
        QWidget* host = failureHintPlaceOf(target);
        auto* hint = new SystemHintViewController(host);
        hint->setProperty(kOwnerProperty, QVariant::fromValue<QObject*>(target.data()));
        if (host != target) QObject::connect(target.data(), &QObject::destroyed, hint, &QObject::deleteLater);
        hint->setBackground(kFailureColor);
        hint->hintLabel()->setText(reason);
        hint->makeLasting(details);
        auto* shadow = new QGraphicsDropShadowEffect(hint);
        shadow->setColor(look::shadow);
        shadow->setOffset(0, 5);
        shadow->setBlurRadius(10);
        hint->setGraphicsEffect(shadow);
        hint->setGeometry(failureHintFrame(*host, reason, details));
        hint->show();
        hint->raise();
    });
}

void showFailureHint(QWidget* view, const FailureText& failure) {
    ZLOG(INFO, "failure shown: " + (failure.details.empty() ? failure.reason : failure.details));
    showFailureHint(view, QString::fromStdString(failure.reason), QString::fromStdString(failure.details));
}

void showSystemFailure(QWidget* view, const std::string& systemText) {
    showFailureHint(view, plainFailure(systemText));
}

void clearFailureHint(QWidget* view) {
    QPointer<QWidget> target(view);
    MainQueue::shared().post([target] {
        if (target) removeFailureHint(target, false);
    });
}

}  // namespace zelqa
