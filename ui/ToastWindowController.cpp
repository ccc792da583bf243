/*
 * Shows one message at a time in a floating panel whose life is a chain of callbacks. The
 * constructor lays the text out, fadeInHud animates the opacity up, the end of that animation
 * starts a timer, and the timer calls fadeOutHud, which hides the window at the end. The panel and
 * its label fade together from the single value opacity_. A static guarded pointer names the
 * current toast, and presentToast and closeToast are what change it.
 */
#include "ui/ToastWindowController.h"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QVariantAnimation>

#include <cmath>

#include "core/VemLogManager.h"
#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {
// A QPointer because the toast is deleted when it closes: the pointer then turns null instead of
// dangling.
QPointer<ToastWindowController>& toastWin() {
    static QPointer<ToastWindowController> win;  // GUI thread only
    return win;
}
}  // namespace

// Works out y from the bottom edge, then flips it for Qt. On a 1440 x 900 screen at the origin, a
// 200 x 60 toast at BottomLeft has y = 60 and a top of 900 - 60 - 60 = 780, so it ends at 840 with
// 60 free below. At TopLeft y is 840 and the top is 0.
QPoint toastTopLeft(ToastAligenment where, const QRect& screen, const QSize& size) {
    const int sw = screen.width(), sh = screen.height(), pw = size.width(), ph = size.height();
    int x = 0, y = 0;  // the design's origin: bottom left of the window, y upwards
    switch (where) {
        case ToastAligenment::Center:
            x = (sw - pw) / 2;
            y = (sh - ph) / 2;
            break;
        case ToastAligenment::TopLeft:
            x = 0;
            y = sh - ph;
            break;
        case ToastAligenment::TopRight:
            x = sw - pw;
            y = sh - ph;
            break;
        case ToastAligenment::BottomLeft:
            x = 0;
            y = ph;
            break;
        case ToastAligenment::BottomRight:
            x = sw - pw;
            y = ph;
            break;
    }
    return QPoint(screen.x() + x, screen.y() + sh - y - ph);
}

ToastWindowController::ToastWindowController(const QString& message, double seconds, ToastAligenment where)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint),
      message_(message),
      displaySeconds_(seconds),
      aligement_(where) {
    setObjectName("toastWindow");
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    titleTextField_ = new QLabel(this);
    titleTextField_->setObjectName("titleTextField");
    titleTextField_->setFont(designFont(20));
    titleTextField_->setWordWrap(true);
    // Controller and gateway texts are shown as they are, never read as markup.
    titleTextField_->setTextFormat(Qt::PlainText);
    titleTextField_->setAlignment(Qt::AlignCenter);
    QPalette p = titleTextField_->palette();
    p.setColor(QPalette::WindowText, look::text);
    titleTextField_->setPalette(p);
    labelOpacity_ = new QGraphicsOpacityEffect(titleTextField_);
    // Matches the initial opacity_ of 0, so the text does not show before the panel does.
    labelOpacity_->setOpacity(0);
    titleTextField_->setGraphicsEffect(labelOpacity_);
    timerToFadeOut_.setSingleShot(true);
    connect(&timerToFadeOut_, &QTimer::timeout, this, &ToastWindowController::fadeOutHud);
    animation_ = new QVariantAnimation(this);
    layoutHud();
}

void ToastWindowController::layoutHud() {
    const QFont font = designFont(20);
    const QFontMetricsF m(font);
    const qreal tw = m.horizontalAdvance(message_);
    const qreal th = m.height();
    const int lw = kLabelWidth;
    QSize label;
    if (tw < lw) {
        label = QSize(int(std::ceil(tw)) + 10, int(std::ceil(th)) + 10);
    } else {
        // A message 900 wide gives 900 / 400 = 2.25, rounded up to 3 lines and a label 75 high;
        // longer ones stay at 3.
        const int lines = std::min(int(std::ceil(tw / lw)), kMaxLines);
        label = QSize(lw, lines * 25);
    }
    // At most three lines show; the last one ends in an ellipsis when the message is longer.
    QString shown = message_;
    if (tw >= lw) {
        QString kept;
        QString rest = message_;
        // The lines are broken by hand because elidedText works on a single line: the earlier
        // lines are filled character by character, and what remains goes to the last one, which is
        // cut only if it does not fit.
        for (int line = 0; line < kMaxLines && !rest.isEmpty(); ++line) {
            if (line == kMaxLines - 1) {
                kept += m.elidedText(rest, Qt::ElideRight, lw - 4);
                break;
            }
            // Starting at one character means each pass shortens the rest, even if a single glyph
            // were wider than the line.
            int n = 1;
            while (n < rest.size() && m.horizontalAdvance(rest.left(n + 1)) <= lw - 4) ++n;
            kept += rest.left(n) + QChar(QChar::LineSeparator);
            rest = rest.mid(n);
        }
        shown = kept;
    }
    titleTextField_->setText(shown);
    const QSize window(label.width() + 2 * kHudHorizontalMargin, label.height() + 2 * kHudVerticalMargin);
    const QScreen* screen = QGuiApplication::screens().value(0);
    // With no screen connected a fixed size stands in, so the placement still has a rectangle to
    // work with.
    const QRect screenRect = screen ? screen->geometry() : QRect(0, 0, 1440, 900);
    setGeometry(QRect(toastTopLeft(aligement_, screenRect, window), window));
    titleTextField_->setGeometry(kHudHorizontalMargin, kHudVerticalMargin, label.width(), label.height());
}

void ToastWindowController::animateTo(double target, double seconds, bool hideAtEnd) {
    animation_->stop();
    // The animation object is reused, so the handlers of the previous fade must go; otherwise a
    // finished fade-out would also run the fade-in's handler and start the timer again.
    animation_->disconnect(this);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        opacity_ = v.toDouble();
        labelOpacity_->setOpacity(opacity_);
        update();
    });
    // Starting from the current opacity rather than from 0 or 1 lets a fade that interrupts
    // another go on without a jump.
    animation_->setStartValue(opacity_);
    animation_->setEndValue(target);
    animation_->setDuration(int(seconds * 1000));
    connect(animation_, &QVariantAnimation::finished, this, [this, hideAtEnd] {
        if (!hideAtEnd) {
            // The display time counts from the end of the fade-in: 2 seconds asked for means about
            // 0.35 + 2 + 0.35 = 2.7 on screen.
            timerToFadeOut_.start(int(displaySeconds_ * 1000));
            return;
        }
        // Hiding is not closing, so the widget lives on and currentToast still returns it until
        // closeToast runs.
        if (fadingOut_) hide();
        fadingOut_ = false;
    });
    animation_->start();
}

void ToastWindowController::fadeInHud() {
    // A timer left from an earlier showing would otherwise fade the toast out too soon.
    timerToFadeOut_.stop();
    fadingOut_ = false;
    show();
    raise();
    animateTo(1.0, kHudFadeInDuration, false);
}

void ToastWindowController::fadeOutHud() {
    fadingOut_ = true;
    animateTo(0.0, kHudFadeOutDuration, true);
}

void ToastWindowController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // This opacity multiplies the brush's own alpha. The label is a child widget and is not
    // covered by it, hence its separate effect.
    p.setOpacity(opacity_);
    p.setPen(Qt::NoPen);
    p.setBrush(look::withAlpha(look::warning, kHudAlphaValue));
    p.drawRoundedRect(rect(), kHudCornerRadius, kHudCornerRadius);
}

void presentToast(const QString& message, double seconds, ToastAligenment where) {
    // Must come before toastWin is reassigned, or the old window could no longer be reached to
    // close it.
    closeToast();
    auto* toast = new ToastWindowController(message, seconds, where);
    toastWin() = toast;
    toast->fadeInHud();
    ZLOG(INFO, "toast shown: " + message.toStdString());
}

void closeToast() {
    if (auto* old = toastWin().data()) old->close();  // deleted on close
    // The deletion is deferred to the event loop, so clearing the pointer here makes currentToast
    // return null at once.
    toastWin() = nullptr;
}

ToastWindowController* currentToast() {
    return toastWin().data();
}

void installToastWindows(SystemInfoTransfer& info) {
    ToastWindows windows;
    windows.present = [](const std::string& message, double seconds, ToastAligenment where) {
        presentToast(QString::fromStdString(message), seconds, where);
    };
    windows.close = [] { closeToast(); };
    info.setToastWindows(std::move(windows));
}

}  // namespace zelqa
