/*
 * Turns text into a QR symbol and paints its dark modules over a background-filled square,
 * stretching symbol and quiet zone together to the requested size.
 */
#include "ui/QrCodeTool.h"

#include <qrencode.h>

#include <QPainter>

#include <cmath>
#include <memory>

#include "core/VemLogManager.h"

namespace zelqa {

QImage QrCodeTool::makeQrImage(const QString& text, int size, const QColor& background,
                               const QColor& foreground) {
    if (text.isEmpty() || size < 1) return QImage();
    const QByteArray bytes = text.toUtf8();
    // Encoded as 8-bit data: the bytes go exactly as they are.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()),
                          reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_H),
        &QRcode_free);
    // The encoder returns null when it fails, for instance on a text too long for level H.
    if (!code) {
        ZLOG(WARN, "failed to generate a QRImage");
        return QImage();
    }
    const int modules = code->width + 2 * kQuietZone;
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(background);
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(foreground);
    // A module's width is usually fractional. A 21-module symbol at size 200 spans 29 modules with
    // its margins, about 6.9 pixels each: the first runs from 28 to 34, the next from 34 to 41.
    const qreal unit = static_cast<qreal>(size) / modules;
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                // Whole-pixel edges, so that neighbouring modules leave no seam between them.
                p.drawRect(
                    QRectF(QPointF(std::round((x + kQuietZone) * unit), std::round((y + kQuietZone) * unit)),
                           QPointF(std::round((x + kQuietZone + 1) * unit),
                                   std::round((y + kQuietZone + 1) * unit))));
    return image;
}

}  // namespace zelqa
