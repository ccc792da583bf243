#include "ui/WaterWindowController.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>

#include <utility>

#include "core/DeviceRecords.h"
#include "ui/Watermark.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

QPointer<WaterWindowController>& shown() {
    static QPointer<WaterWindowController> window;
    return window;
}

}  // namespace

WatermarkLook WatermarkLook::from(const QString& text, const Watermark* settings) {
    WatermarkLook look;
    look.text = text;
    look.colour = colorFromHex(settings ? QString::fromStdString(settings->color) : QString());
    // A size of nothing would draw nothing: the design's default size stands in.
    if (settings && settings->size >= 1) look.fontSize = static_cast<int>(settings->size + 0.5f);
    return look;
}

WatermarkView::WatermarkView(WatermarkLook look, QWidget* parent) : QWidget(parent), look_(std::move(look)) {
    setObjectName("waterView");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void WatermarkView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    drawWatermark(p, look_.text, look_.colour, look_.fontSize, height());
}

WaterWindowController::WaterWindowController(const WatermarkLook& look)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                           Qt::X11BypassWindowManagerHint) {
    setObjectName("WaterWindowController");
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_DeleteOnClose);
    panelView_ = new WatermarkView(look, this);
    panelView_->setObjectName("panelView");
    layoutWatermark();
}

void WaterWindowController::layoutWatermark() {
    // The window's size is fixed when it opens: a later change of the screen needs a new window.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->geometry() : QRect(0, 0, 1140, 663);
    setGeometry(area);
    panelView_->setGeometry(0, 0, area.width(), area.height());
}

WaterWindowController* WaterWindowController::showWaterWindow(const WatermarkLook& look) {
    closeWaterWindow();
    auto* window = new WaterWindowController(look);
    shown() = window;
    window->show();
    window->raise();
    return window;
}

void WaterWindowController::closeWaterWindow() {
    if (WaterWindowController* window = shown().data()) {
        shown() = nullptr;
        window->close();  // deleted on close
    }
}

WaterWindowController* WaterWindowController::current() {
    return shown().data();
}

}  // namespace zelqa
