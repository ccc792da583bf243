#include "ui/ApplicationLook.h"

#include <QApplication>
#include <QFont>

#include "ui/Look.h"

namespace zelqa {

void setUpApplicationLook(const QString& version) {
    QApplication::setApplicationName(QStringLiteral("Zelqa"));
    QApplication::setApplicationVersion(version);
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPixelSize(look::kBodyFontPixels);
    QApplication::setFont(font);
    qApp->setStyleSheet(look::applicationStyleSheet());
}

}  // namespace zelqa
