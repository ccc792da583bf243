/*
 * Stores the program's name and version in QApplication, where the About window reads the version
 * back, and sets a default font sized in pixels.
 */
#include "ui/ApplicationLook.h"

#include <QApplication>
#include <QFont>

#include "core/BuildVersion.h"
#include "ui/Look.h"

namespace zelqa {

void setUpApplicationLook() {
    QApplication::setApplicationName(QStringLiteral("Zelqa"));
    QApplication::setApplicationVersion(QString::fromLatin1(kBuildVersion));
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPixelSize(look::kBodyFontPixels);
    QApplication::setFont(font);
}

}  // namespace zelqa
