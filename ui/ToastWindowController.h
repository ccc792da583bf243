// The toast: a borderless panel above every window, at a corner or the centre of the screen,
// with one message in black on orange; it fades in, stays, fades out. At most one is on screen:
// presentToast closes the previous one first.
#pragma once

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "core/SystemInfoTransfer.h"

class QGraphicsOpacityEffect;
class QLabel;
class QVariantAnimation;

namespace zelqa {

// Where the toast window's top-left corner goes on `screen` for a window of `size`. The design
// measures from the screen's bottom edge; the bottom places keep the window's own height clear
// below it.
QPoint toastTopLeft(ToastAligenment where, const QRect& screen, const QSize& size);

class ToastWindowController : public QWidget {
    Q_OBJECT
public:
    static constexpr double kHudFadeInDuration = 0.35;
    static constexpr double kHudFadeOutDuration = 0.35;
    static constexpr double kHudAlphaValue = 0.75;
    static constexpr double kHudCornerRadius = 18;
    static constexpr int kHudHorizontalMargin = 20;
    static constexpr int kHudVerticalMargin = 15;
    static constexpr int kLabelWidth = 400;  // the label's laid-out width: wider messages wrap
    static constexpr int kMaxLines = 3;

    ToastWindowController(const QString& message, double seconds, ToastAligenment where);

    // Sizes the window to the message and places it on the first screen.
    void layoutHud();
    void fadeInHud();
    void fadeOutHud();

    QLabel* titleTextField() const { return titleTextField_; }
    double panelOpacity() const { return opacity_; }
    bool fadingOut() const { return fadingOut_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void animateTo(double target, double seconds, bool hideAtEnd);

    QString message_;
    double displaySeconds_;
    ToastAligenment aligement_;
    QLabel* titleTextField_;
    QGraphicsOpacityEffect* labelOpacity_;
    QTimer timerToFadeOut_;
    QVariantAnimation* animation_;
    double opacity_ = 0;
    bool fadingOut_ = false;
};

// The toast windows of the shared state (main thread only): the one toast on screen.
void presentToast(const QString& message, double seconds, ToastAligenment where);
void closeToast();
ToastWindowController* currentToast();
// Makes SystemInfoTransfer's toast helpers show toasts through the two calls above.
void installToastWindows(SystemInfoTransfer& info);

}  // namespace zelqa
