/*
 * Lays a grid of square tiles over the primary screen, sized by the measured width of the text,
 * and draws the text once in each. The target's height is used only to convert tiles to the
 * painter's coordinates.
 */
#include "ui/Watermark.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include "ui/FrameGeometry.h"
#include "ui/WindowTools.h"

namespace zelqa {

// A width of 80.6 on a screen 1920 wide gives side 80, step 180 and columns 10; the inclusive loop
// adds an eleventh tile at x = 1800 to cover the remainder. The added 100 keeps the divisor above
// zero for a text without width.
QVector<QRect> watermarkTiles(qreal textWidth, const QSize& screen) {
    const int side = static_cast<int>(textWidth);
    const int step = side + 100;
    const int rows = screen.height() / step;
    const int columns = screen.width() / step;
    QVector<QRect> tiles;
    for (int i = 0; i <= rows; ++i)
        for (int j = 0; j <= columns; ++j) tiles.push_back(QRect(j * step, i * step, side, side));
    return tiles;
}

void drawWatermark(QPainter& painter, const QString& text, const QColor& colour, int fontSize, int height,
                   bool antialiased) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || text.isEmpty()) return;
    QFont font = designFont(fontSize);
    if (!antialiased) font.setStyleStrategy(QFont::NoAntialias);
    const qreal textWidth = QFontMetricsF(font).horizontalAdvance(text);
    painter.save();
    painter.setFont(font);
    painter.setPen(colour);
    for (const QRect& tile : watermarkTiles(textWidth, screen->geometry().size())) {
        const QRect at = fromDesignFrame(tile, height);
        // Saved per tile, so that shifts and turns do not add up.
        painter.save();
        painter.translate(at.center());
        painter.rotate(-45);  // counter-clockwise, as the design turns its layers
        painter.drawText(QRect(-at.width() / 2, -at.height() / 2, at.width(), at.height()), Qt::AlignCenter,
                         text);
        painter.restore();
    }
    painter.restore();
}

}  // namespace zelqa
