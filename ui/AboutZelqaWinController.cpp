/*
 * Builds a frameless dialog of fixed size whose labels and close button are child widgets placed
 * by absolute coordinates, while paintEvent() draws the gradient and the brand mark beneath them.
 * The version line is composed once, in the constructor, so the application version and the shared
 * sub-version must be set before the window is made. With no title bar to drag, the mouse handlers
 * move the window themselves: a press stores an offset that later moves subtract.
 */
#include "ui/AboutZelqaWinController.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

#include "core/SystemInfoTransfer.h"
#include "ui/Brand.h"
#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {
constexpr int kWidth = 400;
constexpr int kHeight = 240;

QLabel* whiteLabel(QWidget* parent, const char* name, const QFont& font, double alpha) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, look::withAlpha(look::onAccent, alpha));
    l->setPalette(p);
    return l;
}
}  // namespace

QString AboutZelqaWinController::versionText(const QString& appVersion, const QString& subVersion) {
    return brandName() + QStringLiteral(" ") + appVersion + QStringLiteral(".") + subVersion;
}

AboutZelqaWinController::AboutZelqaWinController(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("AboutZelqaWinController");
    setWindowTitle(tr("关于Zelqa"));
    // The dialog frees itself on closing, so it must be made with new and not be used after
    // closeWindow().
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(kWidth, kHeight);

    // The version line names the product itself, so it stands as the window's title under the mark.
    versionLabel_ = whiteLabel(this, "versionLabel", designFont(20, true), 1.0);
    // Starts 20 pixels below the mark, which paintEvent() draws from y = 24 to y = 84; move the
    // two together.
    versionLabel_->setGeometry(0, 104, kWidth, 32);
    copyrightLabel_ = whiteLabel(this, "copyrightLabel", designFont(12), 0.4);
    copyrightLabel_->setText(tr("Copyright © 2026 Zelqa. 保留所有权利。"));
    copyrightLabel_->setGeometry(0, kHeight - 40, kWidth, 20);

    auto* close = new QPushButton(QStringLiteral("✕"), this);
    close->setObjectName("closeButton");
    close->setFlat(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setGeometry(kWidth - 34, 8, 26, 26);
    close->setFont(designFont(16));
    look::apply(close, look::Kind::closeMark);
    connect(close, &QPushButton::clicked, this, &AboutZelqaWinController::closeWindow);

    versionLabel_->setText(
        versionText(QCoreApplication::applicationVersion(),
                    QString::fromStdString(SystemInfoTransfer::shared().subVersion.get())));
    // Subtracting the dialog's own centre gives its top-left corner: on a 1920 x 1080 screen at
    // the origin, (959, 539) - (199, 119) = (760, 420).
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

void AboutZelqaWinController::closeWindow() {
    close();
}

void AboutZelqaWinController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, look::accent);
    g.setColorAt(1, look::deepTop);
    p.fillRect(rect(), g);
    drawBrandMark(p, QRectF(width() / 2.0 - 30, 24, 60, 60), look::onAccent, look::accentPressed);
}

void AboutZelqaWinController::mousePressEvent(QMouseEvent* event) {
    // Kept in global coordinates, since local ones shift as the window moves. A press at (500,
    // 300) on a window at (400, 200) stores (100, 100); a move to (520, 310) then puts the corner
    // at (420, 210).
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void AboutZelqaWinController::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) move(event->globalPosition().toPoint() - dragOffset_);
}

}  // namespace zelqa
