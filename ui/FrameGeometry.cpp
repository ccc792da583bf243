/*
 * Flips y within the parent: a frame at y 10, 40 tall, in a parent of 100 gets top 50.
 */
#include "ui/FrameGeometry.h"

namespace zelqa {

QRectF fromDesignFrame(const QRectF& f, qreal parentHeight) {
    return QRectF(f.x(), parentHeight - f.y() - f.height(), f.width(), f.height());
}

QRect fromDesignFrame(const QRect& f, int parentHeight) {
    return QRect(f.x(), parentHeight - f.y() - f.height(), f.width(), f.height());
}

}  // namespace zelqa
