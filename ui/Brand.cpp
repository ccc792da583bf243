/*
 * Draws the brand mark as two vector paths, a filled shield and a stroked tick, whose points are
 * fractions of the fitted rectangle, so the mark scales with its box. The painter's state is saved
 * and restored around the drawing.
 */
#include "ui/Brand.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace zelqa {

void drawBrandMark(QPainter& p, const QRectF& box, const QColor& shield, const QColor& tick) {
    // The tighter side decides: a 60 x 60 box gives a mark 45 wide and 60 high, a 30 x 60 box one
    // of 30 by 40.
    const qreal h = std::min(box.height(), box.width() * 4.0 / 3.0);
    const qreal w = h * 0.75;
    const QRectF r(box.center().x() - w / 2, box.center().y() - h / 2, w, h);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.moveTo(r.center().x(), r.top());
    outline.lineTo(r.right(), r.top() + r.height() * 0.18);
    outline.cubicTo(r.right(), r.top() + r.height() * 0.65, r.center().x() + r.width() * 0.2,
                    r.bottom() - r.height() * 0.1, r.center().x(), r.bottom());
    // Mirrors the right-hand curve with the same fractions; change both or the shield becomes
    // lopsided.
    outline.cubicTo(r.center().x() - r.width() * 0.2, r.bottom() - r.height() * 0.1, r.left(),
                    r.top() + r.height() * 0.65, r.left(), r.top() + r.height() * 0.18);
    outline.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(shield);
    p.drawPath(outline);
    QPainterPath check;
    check.moveTo(r.left() + w * 0.24, r.top() + h * 0.5);
    check.lineTo(r.left() + w * 0.43, r.top() + h * 0.66);
    check.lineTo(r.left() + w * 0.74, r.top() + h * 0.36);
    // The stroke grows with the mark but stays at least 1.6 wide: 3.75 at a height of 60, and 1.6
    // instead of 1.5 at 24.
    p.setPen(QPen(tick, std::max<qreal>(1.6, h / 16.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(check);
    p.restore();
}

}  // namespace zelqa
