/*
 * Draws a progress ring with its text, keeping the requested progress apart from the part drawn.
 * setProgress() updates progress_ at once, while shown_ either jumps with it or is moved there by
 * the animation, which repaints at each step. The arc is drawn from shown_, so progress() can
 * report the end value while the ring still moves.
 */
#include "ui/CircleProgreeView.h"

#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>

#include "ui/FrameGeometry.h"
#include "ui/WindowTools.h"

namespace zelqa {

CircleProgreeView::CircleProgreeView(QWidget* parent) : QWidget(parent) {
    setObjectName("circleProgress");
    animation_ = new QVariantAnimation(this);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toDouble();
        update();
    });
}

void CircleProgreeView::setShowText(const QString& text) {
    showText_ = text;
    update();
}

void CircleProgreeView::setProgress(double p, bool animated) {
    p = std::clamp(p, 0.0, 1.0);
    // A running animation would go on overwriting shown_ after a direct change.
    animation_->stop();
    if (animated) {
        animation_->setStartValue(progress_);
        animation_->setEndValue(p);
        animation_->setDuration(int(animationDuration * 1000));
        progress_ = p;
        animation_->start();
        return;
    }
    progress_ = p;
    shown_ = p;
    update();
}

double CircleProgreeView::radius() const {
    // Measured to the middle of the stroke: 70 by 70 with border 9 gives 35 - 4.5 - 2 = 28.5, a
    // ring from 24 to 33.
    return std::min(width(), height()) / 2.0 - borderWidth / 2 - 2;
}

void CircleProgreeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(width() / 2.0, height() / 2.0);
    const double r = radius();
    auto ring = [&](double radiusOf, double lineWidth) {
        p.setPen(QPen(defaultBorderColor, lineWidth, Qt::SolidLine, Qt::FlatCap));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(centre, radiusOf, radiusOf);
    };
    ring(r - borderWidth / 2, borderWidth * 0.1);
    ring(r + borderWidth / 2, borderWidth * 0.1);
    // The ring starts at the bottom and runs counter-clockwise on screen (the design's flipped
    // view sweeps a negative angle from pi/2).
    if (shown_ > 0) {
        p.setPen(QPen(defaultBorderColor, borderWidth, Qt::SolidLine, Qt::FlatCap));
        // Angles count sixteenths of a degree from three o'clock; 0.25 spans 1440, from the bottom
        // to the right.
        p.drawArc(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), -90 * 16, int(shown_ * 360 * 16));
    }
    p.setPen(defaultBorderColor);
    p.setFont(designFont(13));
    p.drawText(fromDesignFrame(QRectF(0, 25, 70, 20), height()), Qt::AlignCenter, showText_);
}

}  // namespace zelqa
