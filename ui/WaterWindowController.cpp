/*
 * Turns watermark settings into a look, paints it through drawWatermark() and puts it in a view or
 * a window of its own. The constructor decides once between a translucent window and a shaped one.
 * For a shaped window the same drawing runs twice: glyphRegion() renders it off screen to get the
 * mask, and paintEvent() later fills the pixels inside it, so both must use the same settings. A
 * static pointer remembers the current window, and showWaterWindow() closes the old one before
 * storing the new.
 */
#include "ui/WaterWindowController.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QScreen>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "core/DeviceRecords.h"
#include "ui/Watermark.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

// The QPointer turns null by itself when the window is destroyed, so a window that goes away by
// another route leaves no dangling pointer.
QPointer<WaterWindowController>& shown() {
    static QPointer<WaterWindowController> window;
    return window;
}

}  // namespace

// Sizes below 1, negative ones included, keep the default; others round to the nearest whole
// number, so 13.5 becomes 14 and 13.4 becomes 13.
WatermarkLook WatermarkLook::from(const QString& text, const Watermark* settings) {
    WatermarkLook look;
    look.text = text;
    look.colour = colorFromHex(settings ? QString::fromStdString(settings->color) : QString());
    // A size of nothing would draw nothing: the design's default size stands in.
    if (settings && settings->size >= 1) look.fontSize = static_cast<int>(settings->size + 0.5f);
    return look;
}

WatermarkLook WatermarkLook::forView(const QString& text, const Watermark* settings) {
    WatermarkLook look = from(text, settings);
    look.fontSize = std::min(look.fontSize, kViewMaxFontSize);
    return look;
}

WatermarkView::WatermarkView(WatermarkLook look, QWidget* parent, bool opaqueGlyphs)
    : QWidget(parent), look_(std::move(look)), opaqueGlyphs_(opaqueGlyphs) {
    setObjectName("waterView");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void WatermarkView::paintGlyphs(QPainter& p) const {
    if (opaqueGlyphs_) {
        QColor solid = look_.colour;
        // Must match the drawing in glyphRegion(): a different font, size or antialiasing here
        // would put painted pixels outside the mask, where they are cut off.
        solid.setAlpha(255);
        drawWatermark(p, look_.text, solid, look_.fontSize, height(), false);
        return;
    }
    p.setRenderHint(QPainter::TextAntialiasing);
    drawWatermark(p, look_.text, look_.colour, look_.fontSize, height());
}

void WatermarkView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintGlyphs(p);
}

QRegion WatermarkView::glyphRegion() const {
    // The empty region tells layoutWatermark() that there is nothing to shape the window to.
    if (look_.text.isEmpty() || width() <= 0 || height() <= 0) return {};
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; without this fill, leftovers could end up in the mask.
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is read below.
        QPainter p(&image);
        QColor solid = look_.colour;
        solid.setAlpha(255);
        drawWatermark(p, look_.text, solid, look_.fontSize, height(), false);
    }
    // Every pixel has alpha 0 or 255 here, so reducing the alpha to one bit loses nothing.
    return QRegion(QBitmap::fromImage(image.createAlphaMask()));
}

bool compositingManagerRunning() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
    // A connection of our own to the display the application uses, for its screen's number.
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(nullptr, &screenNumber),
                                                                   &xcb_disconnect);
    // xcb_connect returns an object even when it fails, so the error has to be asked for. Each
    // failure in this function counts as no compositing manager and leads to the shaped window.
    if (xcb_connection_has_error(c.get())) return false;
    // Screen 0 gives "_NET_WM_CM_S0".
    const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber);
    // Only if it exists: an atom nobody made names a selection nobody owns.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            c.get(), xcb_intern_atom(c.get(), 1, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr),
        &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), atom->atom), nullptr),
        &std::free);
    return owner && owner->owner != XCB_NONE;
}

WaterWindowController::WaterWindowController(const WatermarkLook& look)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                           Qt::X11BypassWindowManagerHint) {
    setObjectName("WaterWindowController");
    // Decided before anything else: translucency has to be set before the window is first shown,
    // and the view needs the answer for its glyphs. A compositing manager that starts or stops
    // later does not change an open window.
    shaped_ = !compositingManagerRunning();
    if (!shaped_) setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_DeleteOnClose);
    panelView_ = new WatermarkView(look, this, shaped_);
    panelView_->setObjectName("panelView");
    layoutWatermark();
}

void WaterWindowController::layoutWatermark() {
    // The window's size is fixed when it opens: a later change of the screen needs a new window.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->geometry() : QRect(0, 0, 1140, 663);
    // The window is placed in desktop coordinates, the view in the window's own: with a primary
    // screen at (1920, 0) the window moves there while the view stays at (0, 0).
    setGeometry(area);
    panelView_->setGeometry(0, 0, area.width(), area.height());
    if (!shaped_) return;
    // The window's own pixels are its glyphs' pixels; everything else is outside it. An empty
    // mask would mean no mask at all, so a window without glyphs stays hidden instead.
    const QRegion glyphs = panelView_->glyphRegion();
    // Read after the view has its size, because glyphRegion() renders at that size.
    hasGlyphs_ = !glyphs.isEmpty();
    if (hasGlyphs_) setMask(glyphs);
}

WaterWindowController* WaterWindowController::showWaterWindow(const WatermarkLook& look) {
    closeWaterWindow();
    auto* window = new WaterWindowController(look);
    shown() = window;
    // The hidden window is still the one current() returns and closeWaterWindow() closes.
    if (window->shaped_ && !window->hasGlyphs_) return window;
    window->show();
    window->raise();
    return window;
}

void WaterWindowController::closeWaterWindow() {
    if (WaterWindowController* window = shown().data()) {
        // Cleared first, so current() is already null while the window closes. Deletion is
        // deferred to the event loop, so the old object can still exist while its successor is
        // built.
        shown() = nullptr;
        window->close();  // deleted on close
    }
}

WaterWindowController* WaterWindowController::current() {
    return shown().data();
}

}  // namespace zelqa
