// The one maker of QR images (the one-time-password binding popover, the QR-code sign-in): the
// text as UTF-8 at error-correction level H, dark modules on light, with a fixed quiet zone.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>

#include "ui/Look.h"

namespace zelqa {

class QrCodeTool {
public:
    // Light modules around the symbol, on every side.
    static constexpr int kQuietZone = 4;

    // An image of exactly `size` x `size` pixels; the null image for an empty text, a size below
    // one, or a text that does not fit one symbol at level H.
    static QImage makeQrImage(const QString& text, int size, const QColor& background = look::surface,
                              const QColor& foreground = look::ink);
};

}  // namespace zelqa
