// The screen watermark: a click-through view that tiles the watermark text, laid over the main
// window's page area or filling the watermark window, a transparent window over the whole main
// screen that every click, scroll and key passes through. One watermark window at a time; the
// main window opens and closes it. GUI thread only.
#pragma once

#include <QColor>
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
};

// Tiles the text over the screen's extent, clipped to the view; mouse events pass through it.
class WatermarkView : public QWidget {
    Q_OBJECT
public:
    WatermarkView(WatermarkLook look, QWidget* parent);
    const WatermarkLook& look() const { return look_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    WatermarkLook look_;
};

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

private:
    explicit WaterWindowController(const WatermarkLook& look);
    void layoutWatermark();

    WatermarkView* panelView_ = nullptr;
};

}  // namespace zelqa
