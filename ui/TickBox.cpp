/*
 * Draws a check box by hand and sizes it to match: sizeHint and paintEvent must agree on where the
 * title starts.
 */
#include "ui/TickBox.h"

#include <QPainter>

#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

TickBox::TickBox(const QString& title, QWidget* parent) : QCheckBox(title, parent) {
    setFont(designFont(look::kBodyFontPixels));
    setCursor(Qt::PointingHandCursor);
}

QSize TickBox::sizeHint() const {
    const QFontMetrics metrics(font());
    const int titleWidth = text().isEmpty() ? 0 : kGap + metrics.horizontalAdvance(text());
    return {kSide + titleWidth + 2, std::max(kSide + 2, metrics.height())};
}

void TickBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The half pixel lets the focus ring, one further out at x 0.5, fill whole pixels with its
    // 1-wide pen and stay inside the widget.
    const QRectF box(1.5, (height() - kSide) / 2.0 + 0.5, kSide - 1.0, kSide - 1.0);
    look::paintTickBox(p, box, isChecked());
    if (hasFocus()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(look::focusRing, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(-1, -1, 1, 1), 4, 4);
    }
    if (text().isEmpty()) return;
    p.setPen(isEnabled() ? look::text : look::textMuted);
    p.setFont(font());
    // The title starts at 16 + 2 + 8 = 26, the same sum sizeHint adds to the title's width.
    p.drawText(QRect(kSide + 2 + kGap, 0, width() - kSide - 2 - kGap, height()),
               Qt::AlignLeft | Qt::AlignVCenter, text());
}

bool TickBox::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

}  // namespace zelqa
