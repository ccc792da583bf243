// zelqa-icon DIR: the application's icon for the desktop, the product's mark as the alerts show it,
// drawn at the sizes of the freedesktop icon theme into DIR/<N>x<N>/zelqa.png.
#include <QDir>
#include <QImage>
#include <QPainter>

#include <iostream>

#include "ui/Brand.h"
#include "ui/Look.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: zelqa-icon DIR\n";
        return 2;
    }
    for (const int size : {48, 64, 128, 256}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        const qreal margin = size / 24.0;
        zelqa::drawBrandMark(p, QRectF(margin, margin, size - 2 * margin, size - 2 * margin),
                             zelqa::look::accent, zelqa::look::onAccent);
        p.end();
        const QString folder = QStringLiteral("%1/%2x%2").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        if (!QDir().mkpath(folder) || !image.save(folder + QStringLiteral("/zelqa.png"))) {
            std::cerr << "zelqa-icon: cannot write " << folder.toStdString() << "/zelqa.png\n";
            return 1;
        }
    }
    return 0;
}
