// The screen watermark: a click-through view that tiles the watermark text, laid over the main
// window's page area or filling the watermark window, a transparent window over the whole main
// screen that every click, scroll and key passes through. One watermark window at a time; the
// main window opens and closes it. GUI thread only.
//
// Where no compositing manager runs, an X server shows a translucent window's transparent pixels
// as black: there the window is shaped to its glyphs instead (the glyphs opaque, without
// antialiasing, so that the shape and the painted pixels agree), and what lies beneath stays
// visible between them.
#pragma once

#include <QColor>
#include <QRegion>
#include <QString>
#include <QWidget>

namespace zelqa {

struct Watermark;

// The text, colour and font size of the watermark settings: without settings (or without a size)
// light grey at alpha 0.7 and 12 points.
struct WatermarkLook {
    QString text;
    QColor colour;
    int fontSize = 12;
    static WatermarkLook from(const QString& text, const Watermark* settings);
    // The view over the main window's page area: as from(), with the font size at most
    // kViewMaxFontSize.
    static WatermarkLook forView(const QString& text, const Watermark* settings);
    static constexpr int kViewMaxFontSize = 50;
};

// Tiles the text over the screen's extent, clipped to the view; mouse events pass through it.
// With `opaqueGlyphs` the glyphs are painted at full alpha and without antialiasing.
class WatermarkView : public QWidget {
    Q_OBJECT
public:
    WatermarkView(WatermarkLook look, QWidget* parent, bool opaqueGlyphs = false);
    const WatermarkLook& look() const { return look_; }
    // The pixels the opaque glyphs cover at the view's present size, in its coordinates.
    QRegion glyphRegion() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintGlyphs(QPainter& painter) const;

    WatermarkLook look_;
    bool opaqueGlyphs_ = false;
};

// Whether a compositing manager owns the selection "_NET_WM_CM_S" + the screen's number on the
// application's X display. Platforms other than X11 count as composited.
bool compositingManagerRunning();

class WaterWindowController : public QWidget {
    Q_OBJECT
public:
    // showWaterWindow: closes the watermark window on screen, if any, and opens a new one.
    static WaterWindowController* showWaterWindow(const WatermarkLook& look);
    // Closes the watermark window on screen, if any.
    static void closeWaterWindow();
    // The watermark window on screen, or null.
    static WaterWindowController* current();

    WatermarkView* panelView() const { return panelView_; }
    // Shaped to its glyphs (no compositing manager); a shaped window without glyphs is never shown.
    bool shaped() const { return shaped_; }

private:
    explicit WaterWindowController(const WatermarkLook& look);
    void layoutWatermark();

    WatermarkView* panelView_ = nullptr;
    bool shaped_ = false;
    bool hasGlyphs_ = true;
};

}  // namespace zelqa
