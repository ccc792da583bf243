/*
 * Covers one view at a time with a dimming scrim and a box holding a spinner and a message. The
 * static calls move to the GUI thread, where one shared instance builds the overlay when needed,
 * makes it a child of the covered view and fades the box in. Dismissing fades it out and, once the
 * animation ends, detaches the overlay so that the next show can reuse it. Both directions share
 * one animation, so each first cancels what the other left running. Guarded pointers are checked
 * throughout, because the covered view can take the overlay with it.
 */
#include "ui/KProgressHUD.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QThread>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "platform/MainQueue.h"
#include "ui/FrameGeometry.h"
#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

constexpr int kPadding = 10;
constexpr int kMaxWidth = 250;
constexpr int kMaxHeight = 200;
constexpr int kIndicator = 40;
// Used twice: as the alpha of the box's fill and as the end value of its opacity effect. A fully
// shown box is therefore about 0.81 opaque (0.9 x 0.9), its label 0.9.
constexpr double kBoxAlpha = 0.9;
constexpr double kBackgroundAlpha = 0.4;
constexpr int kFadeMs = 150;

QFont hudFont() {
    return designFont(12, true);
}

bool onGuiThread() {
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// The dark rounded centre box.
class HudBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(look::withAlpha(look::ink, kBoxAlpha));
        p.drawRoundedRect(rect(), 15, 15);
    }
};

// The dimming scrim over the covered view: it follows the view's size, takes the focus and eats
// every press, wheel turn and key, so nothing behind it reacts.
class HudOverlay : public QWidget {
public:
    explicit HudOverlay() {
        setObjectName("progressOverlay");
        setFocusPolicy(Qt::StrongFocus);
        // Mouse events without a handler below, such as moves, would otherwise travel on to the
        // covered parent.
        setAttribute(Qt::WA_NoMousePropagation);
        box = new HudBox(this);
        box->setObjectName("progressBox");
        // The effect fades the box, label and spinner together. The scrim paints outside it, so
        // the dimming appears at once.
        opacity = new QGraphicsOpacityEffect(box);
        opacity->setOpacity(0);
        box->setGraphicsEffect(opacity);
        label = new QLabel(box);
        label->setObjectName("progressLabel");
        label->setFont(hudFont());
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, look::onAccentSoft);
        label->setPalette(pal);
        indicator = new KActivityIndicator(box);
        indicator->setObjectName("progressIndicator");
    }
    // Moves the resize filter from the former view to the new one; null just stops following.
    void follow(QWidget* view) {
        if (covered) covered->removeEventFilter(this);
        covered = view;
        if (view) {
            view->installEventFilter(this);
            setGeometry(view->rect());
        }
    }

    QWidget* box;
    QGraphicsOpacityEffect* opacity;
    QLabel* label;
    KActivityIndicator* indicator;
    QPointer<QWidget> covered;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == covered && e->type() == QEvent::Resize) setGeometry(covered->rect());
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), look::withAlpha(look::ink, kBackgroundAlpha));
    }
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
    void wheelEvent(QWheelEvent* e) override { e->accept(); }
    void keyPressEvent(QKeyEvent* e) override { e->accept(); }
    void keyReleaseEvent(QKeyEvent* e) override { e->accept(); }
    bool focusNextPrevChild(bool) override { return true; }  // Tab stays on the scrim
};

// The cast is unchecked. It holds because ensureOverlay() is the one place that fills overlay_,
// and it stores a HudOverlay; a new assignment elsewhere must keep to that type.
HudOverlay* asOverlay(QWidget* w) {
    return static_cast<HudOverlay*>(w);
}

// The instance is a child of the application object; the guarded pointer turns null when that
// deletes it.
QPointer<KProgressHUD>& sharedHud() {
    static QPointer<KProgressHUD> hud;  // GUI thread only
    return hud;
}

}  // namespace

// ---- Spinner

KActivityIndicator::KActivityIndicator(QWidget* parent) : QWidget(parent), finColors_(kFins, foreColor_) {
    setAttribute(Qt::WA_TranslucentBackground);
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, &KActivityIndicator::updateFrame);
}

// Swaps the colour but keeps each fin's alpha, so a show while the spinner runs does not disturb
// its tail.
void KActivityIndicator::setForeColor(const QColor& colour) {
    foreColor_ = colour;
    for (QColor& c : finColors_) {
        const double a = c.alphaF();
        c = colour;
        c.setAlphaF(a);
    }
    update();
}

void KActivityIndicator::startAnimation() {
    timer_.stop();
    animating_ = true;
    fadingOut_ = false;
    // The first tick steps from 1 to fin 0, the one painted at twelve o'clock.
    position_ = 1;
    timer_.start();
}

void KActivityIndicator::updateFrame() {
    // Counts down and wraps from 0 to 11. Since the fins are numbered counter-clockwise, this
    // turns the head clockwise.
    position_ = position_ - 1 < 0 ? kFins - 1 : position_ - 1;
    for (QColor& c : finColors_) {
        // A fin lit at 1.0 falls to 0.85, then 0.72, and to about 0.167 after eleven ticks; the
        // twelfth reaches the floor, just as the head comes round again.
        const double a = std::max(c.alphaF() * kFadeMultiplier, kAlphaWhenStopped);
        c = foreColor_;
        c.setAlphaF(a);
    }
    if (!fadingOut_) {
        finColors_[position_] = foreColor_;
        update();
        return;
    }
    // QColor rounds the alpha it stores, hence the tolerance instead of equality. With no new head
    // lit, a fin at 1.0 settles after twelve ticks, about 600 ms.
    const bool settled = std::all_of(finColors_.begin(), finColors_.end(), [](const QColor& c) {
        return std::abs(c.alphaF() - kAlphaWhenStopped) <= 0.01;
    });
    if (!settled) {
        update();
        return;
    }
    animating_ = false;
    fadingOut_ = false;
    timer_.stop();
    update();
}

void KActivityIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < kFins; ++i) {
        QColor c = foreColor_;
        if (animating_)
            c = finColors_[i];
        else
            c.setAlphaF(kAlphaWhenStopped);
        QPen pen(c, s * 0.0859375);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.drawLine(QPointF(0, -s * 0.234375), QPointF(0, -s * 0.421875));
        p.rotate(-360.0 / kFins);  // counter-clockwise, as the fins are numbered
    }
}

// ---- Layout

HudLayout hudLayout(const QString& text) {
    // Works in bottom-up coordinates and flips at the end. Without text the box is 60 x 60 with
    // the spinner at (10, 10). A text measuring 100 x 15 gives a label of 105 x 23 and a box of
    // 125 x 89: the spinner's top lands at 89 - 36 - 40 = 13 and the label's at 89 - 10 - 23 = 56.
    const QFontMetrics m(hudFont());
    const int tw = text.isEmpty() ? 0 : m.horizontalAdvance(text);
    const int textWidth = kMaxWidth - 2 * kPadding;  // 230
    const int th = text.isEmpty() ? 0
                                  : m.boundingRect(QRect(0, 0, textWidth, 1 << 20),
                                                   Qt::TextWordWrap | Qt::TextWrapAnywhere, text)
                                        .height();
    int labelH = text.isEmpty() ? 0 : th + 8;
    const int labelW = std::min(std::max(kIndicator, tw + 5), textWidth);
    // Caps the label at 125, which keeps the tallest box at 191, below kMaxHeight; longer text is
    // cut off.
    labelH = std::min(labelH, kMaxHeight - 2 * kPadding - kIndicator - 15);
    const int labelY = labelH == 0 ? 0 : 10;
    const int boxW = labelW + 2 * kPadding;
    const int indY = labelY + labelH + (labelH == 0 ? 10 : 3);
    const int boxH = indY + kIndicator + 10 + (labelH != 0 ? 3 : 0);
    HudLayout out;
    out.box = QSize(boxW, boxH);
    // The design lays the box out from its bottom edge: the message below, the spinner above.
    out.label = fromDesignFrame(QRect(kPadding, labelY, labelW, labelH), boxH);
    out.spinner = fromDesignFrame(QRect(boxW / 2 - kIndicator / 2, indY, kIndicator, kIndicator), boxH);
    return out;
}

// ---- Overlay

KProgressHUD::KProgressHUD() : QObject(QCoreApplication::instance()) {
    fade_ = new QVariantAnimation(this);
    fade_->setDuration(kFadeMs);
}

KProgressHUD::~KProgressHUD() {
    // Detached, the overlay is ours; attached, it goes with the view it covers.
    if (overlay_ && !overlay_->parentWidget()) delete overlay_.data();
}

KProgressHUD* KProgressHUD::existing() {
    return sharedHud().data();
}

QWidget* KProgressHUD::box() const {
    return overlay_ ? asOverlay(overlay_)->box : nullptr;
}
QLabel* KProgressHUD::label() const {
    return overlay_ ? asOverlay(overlay_)->label : nullptr;
}
KActivityIndicator* KProgressHUD::indicator() const {
    return overlay_ ? asOverlay(overlay_)->indicator : nullptr;
}

void KProgressHUD::showHud(const QString& text, QWidget* view) {
    // Guarded because the view may be deleted before a posted call runs; then nothing is shown.
    QPointer<QWidget> target(view);
    auto run = [text, target] {
        if (!target) return;
        if (!sharedHud()) sharedHud() = new KProgressHUD();
        sharedHud()->show(text, target);
    };
    if (onGuiThread())
        run();
    else
        MainQueue::shared().post(run);
}

void KProgressHUD::dismissHud() {
    MainQueue::shared().post([] {
        if (auto* hud = sharedHud().data()) hud->hide();
    });
}

void KProgressHUD::ensureOverlay() {
    if (overlay_) return;
    // The covered view took the overlay with it when it was deleted: start again.
    overlay_ = new HudOverlay();
    // The flags described the lost overlay. A leftover displaying_ would make show() skip the
    // fade-in.
    displaying_ = false;
    hiding_ = false;
}

void KProgressHUD::show(const QString& text, QWidget* view) {
    ensureOverlay();
    // Already up: keep covering the first view, laid out with the new one's size.
    if (!displaying_ || !parentView_) parentView_ = view;
    auto* o = asOverlay(overlay_);
    o->label->setText(text);
    o->indicator->setVisible(true);
    // A spinner in full swing keeps its phase; one that is stopped or fading out starts afresh.
    if (!o->indicator->isAnimating() || o->indicator->isFadingOut()) o->indicator->startAnimation();
    hiding_ = false;
    // Read before attachAndLayout(), which sets displaying_ to true.
    const bool wasDisplaying = displaying_;
    attachAndLayout();
    // Drops the handlers of an unfinished fade. Those of a hide would otherwise go on shrinking
    // the box and then detach the overlay.
    fade_->stop();
    fade_->disconnect(this);
    // Also true during a fade-out, as displaying_ stays set until hideCompleted(). The box,
    // already back at full size, then returns to full opacity without a new fade.
    if (wasDisplaying) {
        o->opacity->setOpacity(kBoxAlpha);
        return;
    }
    o->opacity->setOpacity(0);
    fade_->setStartValue(0.0);
    fade_->setEndValue(kBoxAlpha);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        if (overlay_) asOverlay(overlay_)->opacity->setOpacity(v.toDouble());
    });
    fade_->start();
}

void KProgressHUD::attachAndLayout() {
    auto* o = asOverlay(overlay_);
    const HudLayout layout = hudLayout(o->label->text());
    pSize_ = layout.box;
    o->label->setGeometry(layout.label);
    o->label->setVisible(!layout.label.isEmpty());
    o->indicator->setGeometry(layout.spinner);
    o->indicator->setForeColor(look::onAccent);
    QWidget* covered = parentView_;
    // setParent() hides a widget, so the show() further down is needed after a move as well as on
    // first use.
    if (o->parentWidget() != covered) {
        o->setParent(covered);
        o->follow(covered);
    }
    o->setGeometry(covered->rect());
    // Centred on the covered view (the first one), sized for the text.
    o->box->setGeometry(QRect(
        QPoint((covered->width() - pSize_.width()) / 2, (covered->height() - pSize_.height()) / 2), pSize_));
    o->raise();
    o->show();
    o->setFocus(Qt::OtherFocusReason);
    displaying_ = true;
}

void KProgressHUD::hide() {
    if (!parentView_ || !overlay_ || !displaying_) return;
    auto* o = asOverlay(overlay_);
    hiding_ = true;
    fade_->stop();
    fade_->disconnect(this);
    // Every step scales from this starting geometry; scaling the current one would compound the
    // shrinking.
    const QRect full = o->box->geometry();
    // Starts at the present opacity, so a dismiss during the fade-in does not flash the box to
    // full strength first.
    fade_->setStartValue(o->opacity->opacity());
    fade_->setEndValue(0.0);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this, full](const QVariant& v) {
        if (!overlay_) return;
        auto* ov = asOverlay(overlay_);
        const double t = v.toDouble();
        ov->opacity->setOpacity(t);
        // Shrinks towards 75 % of its size around the same centre as it fades.
        const double scale = 0.75 + 0.25 * (t / kBoxAlpha);
        // Halfway, at opacity 0.45, the scale is 0.875 and a 60 x 60 box is drawn 52 x 52.
        QRect r(0, 0, int(full.width() * scale), int(full.height() * scale));
        r.moveCenter(full.center());
        ov->box->setGeometry(r);
    });
    connect(fade_, &QVariantAnimation::finished, this, &KProgressHUD::hideCompleted);
    fade_->start();
}

void KProgressHUD::hideCompleted() {
    if (!hiding_ || !overlay_) return;  // a show came in between
    hiding_ = false;
    auto* o = asOverlay(overlay_);
    // Stops watching the view, then detaches the overlay so that it outlives the view and can be
    // used again. From here until the next show the destructor is responsible for deleting it.
    o->follow(nullptr);
    o->hide();
    o->setParent(nullptr);
    parentView_ = nullptr;
    displaying_ = false;
    // This just sets a flag: the timer runs on behind the hidden overlay until the fins settle. A
    // show in that time sees isFadingOut() and restarts the spinner.
    o->indicator->fadeOut();
}

}  // namespace zelqa
