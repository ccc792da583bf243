// The one progress overlay of the application: dims the covered view, shows a dark rounded box
// with a spinner above an optional message, and swallows clicks and keys on the covered view
// until it is dismissed. Both operations may be called from any thread: the widgets are created
// and touched only on the GUI thread, inside the queued call.
#pragma once

#include <QColor>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include "ui/Look.h"

class QLabel;
class QVariantAnimation;

namespace zelqa {

// The twelve-fin spinner. Its head steps clockwise every 50 ms leaving a fading tail; once asked to
// fade out it lights no new head and stops when every fin is back at the floor alpha.
class KActivityIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr double kAlphaWhenStopped = 0.15;
    static constexpr double kFadeMultiplier = 0.85;
    static constexpr int kFins = 12;

    explicit KActivityIndicator(QWidget* parent = nullptr);
    void startAnimation();
    void updateFrame();
    void fadeOut() { fadingOut_ = true; }
    void setForeColor(const QColor& colour);
    bool isAnimating() const { return animating_; }
    bool isFadingOut() const { return fadingOut_; }
    int position() const { return position_; }
    const QVector<QColor>& finColors() const { return finColors_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int position_ = 0;
    QVector<QColor> finColors_;
    bool animating_ = false;
    bool fadingOut_ = false;
    QTimer timer_;
    QColor foreColor_{look::ink};
};

// The geometry of the centre box for a message, in the box's own (top-left) coordinates.
struct HudLayout {
    QSize box;
    QRect label;    // empty size when there is no message
    QRect spinner;  // 40 x 40
};
HudLayout hudLayout(const QString& text);

class KProgressHUD : public QObject {
    Q_OBJECT
public:
    // Covers `view` with the overlay and `text`; when the overlay is already up it takes the new
    // text (and, for a different view, that view's size) and stays where it is.
    static void showHud(const QString& text, QWidget* view);
    // Fades the overlay out and removes it; harmless when none is up.
    static void dismissHud();

    // The shared instance once a show created it, else null. GUI thread.
    static KProgressHUD* existing();

    bool displaying() const { return displaying_; }
    QWidget* overlay() const { return overlay_.data(); }
    QWidget* box() const;
    QLabel* label() const;
    KActivityIndicator* indicator() const;
    QWidget* parentView() const { return parentView_.data(); }

private:
    KProgressHUD();
    ~KProgressHUD() override;
    void show(const QString& text, QWidget* view);
    void hide();
    void attachAndLayout();
    void ensureOverlay();
    void hideCompleted();

    QPointer<QWidget> overlay_;  // child of the covered view while shown; ours while detached
    QPointer<QWidget> parentView_;
    QVariantAnimation* fade_ = nullptr;
    QSize pSize_;
    bool displaying_ = false;
    bool hiding_ = false;
};

}  // namespace zelqa
