// The watermark tiling every watermark view and window uses: square copies of the text, tilted by
// 45 degrees, one step apart across the whole main screen, whatever the size of the view.
#pragma once

#include <QColor>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVector>

class QPainter;

namespace zelqa {

// The tiles for a text `textWidth` wide: step = whole part of the width + 100; (rows + 1) x
// (columns + 1) squares of the text's width, rows = screen height / step, columns = screen width
// / step. Rectangles in the design's bottom-left coordinates of the screen.
QVector<QRect> watermarkTiles(qreal textWidth, const QSize& screen);

// Paints the tiles of `text` in designFont(fontSize) and `colour` onto `painter`, for a target
// `height` tall (the screen's size comes from the primary screen; nothing without one). Without
// `antialiased` every glyph pixel is either painted or not, so the painted pixels can shape a window.
void drawWatermark(QPainter& painter, const QString& text, const QColor& colour, int fontSize, int height,
                   bool antialiased = true);

}  // namespace zelqa
