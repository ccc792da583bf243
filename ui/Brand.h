// The product as the windows draw it: one name and one mark, so the sign-in page, the main
// window's header, the About window, the alerts and the window menu all show the same brand.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace zelqa {

// The product's name wherever a window draws, lists or says it: the header, About, the window
// menu, the privacy notice, the system information, the program's and the desktop's names.
inline constexpr char kBrandName[] = "Zelqa";

inline QString brandName() {
    return QString::fromLatin1(kBrandName);
}

// The product's mark: a shield of `shield` colour carrying a tick of `tick` colour, as large as
// fits `box` at its own proportions (3 wide to 4 high) and centred in it.
void drawBrandMark(QPainter& p, const QRectF& box, const QColor& shield, const QColor& tick);

}  // namespace zelqa
