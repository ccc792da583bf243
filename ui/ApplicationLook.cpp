#include "ui/ApplicationLook.h"

#include <QApplication>
#include <QFont>

namespace zelqa {

void setUpApplicationLook(const QString& version) {
    QApplication::setApplicationName(QStringLiteral("Zelqa"));
    QApplication::setApplicationVersion(version);
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPixelSize(13);
    QApplication::setFont(font);
}

}  // namespace zelqa
