// The watermark window on a real X server (Xvfb, where no compositing manager runs): shaped to its
// glyphs, so a window beneath shows between them and gets the clicks, over the glyphs too; with a
// compositing manager owning the screen's selection it is the translucent window instead.
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "tests/support/gui/GuiTest.h"
#include "ui/WaterWindowController.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace std::chrono_literals;

namespace {

using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

Connection connectDisplay(int* screenNumber = nullptr) {
    return Connection(xcb_connect(nullptr, screenNumber), &xcb_disconnect);
}

// A white window that counts the presses it gets.
class WhiteWindow : public QWidget {
public:
    WhiteWindow() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::white);
        setPalette(p);
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent* e) override {
        ++presses;
        e->accept();
    }
};

QColor screenPixel(QPoint at) {
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
}

// A left click at `at` on the root window, as pointer input from the X server.
bool serverClickAt(QPoint at) {
    Connection c = connectDisplay();
    if (xcb_connection_has_error(c.get())) return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    xcb_test_fake_input(c.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root,
                        static_cast<std::int16_t>(at.x()), static_cast<std::int16_t>(at.y()), 0);
    for (std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE})
        xcb_test_fake_input(c.get(), type, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    return !xcb_connection_has_error(c.get());
}

// A point of `area` at least `margin` pixels away from every pixel of `glyphs`.
std::optional<QPoint> pointBetween(const QRegion& glyphs, const QRect& area, int margin) {
    for (int y = area.top() + margin; y < area.bottom() - margin; y += 3)
        for (int x = area.left() + margin; x < area.right() - margin; x += 3)
            if (!glyphs.intersects(QRect(x - margin, y - margin, 2 * margin + 1, 2 * margin + 1)))
                return QPoint(x, y);
    return std::nullopt;
}

// A point of `area` whose whole neighbourhood is glyph.
std::optional<QPoint> pointInside(const QRegion& glyphs, const QRect& area) {
    for (int y = area.top() + 1; y < area.bottom() - 1; ++y)
        for (int x = area.left() + 1; x < area.right() - 1; ++x)
            if ((glyphs & QRect(x - 1, y - 1, 3, 3)) == QRegion(x - 1, y - 1, 3, 3)) return QPoint(x, y);
    return std::nullopt;
}

class WatermarkX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "runs under xvfb-run";
        white.setGeometry(40, 40, 640, 420);
        white.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&white));
        ASSERT_TRUE(waitUntil([&] { return screenPixel(QPoint(300, 200)) == QColor(Qt::white); }));
    }
    void TearDown() override {
        WaterWindowController::closeWaterWindow();
        settle();
    }
    WatermarkLook look(const QString& text) {
        WatermarkLook l;
        l.text = text;
        l.colour = QColor(200, 0, 0, 128);
        l.fontSize = 36;
        return l;
    }
    WhiteWindow white;
};

TEST_F(WatermarkX11, WithoutACompositorTheWindowIsShapedToItsGlyphsAndClicksPassThrough) {
    ASSERT_FALSE(compositingManagerRunning());
    WaterWindowController* w = WaterWindowController::showWaterWindow(look("WATERMARK 水印 alice"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    EXPECT_TRUE(w->shaped());
    EXPECT_TRUE(w->isVisible());
    const QRegion glyphs = w->mask();
    ASSERT_FALSE(glyphs.isEmpty());
    const QRect area = white.geometry();
    const auto between = pointBetween(glyphs, area, 6);
    const auto inside = pointInside(glyphs, area);
    ASSERT_TRUE(between && inside) << "the tiles cover part of the white window, not all of it";

    // The glyphs are drawn, opaque; between them the white window shows.
    EXPECT_TRUE(waitUntil([&] { return screenPixel(*inside) == QColor(200, 0, 0); }))
        << screenPixel(*inside).name().toStdString();
    EXPECT_EQ(screenPixel(*between), QColor(Qt::white)) << screenPixel(*between).name().toStdString();

    // Clicks between the glyphs and on them reach the window beneath.
    ASSERT_TRUE(serverClickAt(*between));
    EXPECT_TRUE(waitUntil([&] { return white.presses == 1; }));
    ASSERT_TRUE(serverClickAt(*inside));
    EXPECT_TRUE(waitUntil([&] { return white.presses == 2; }));

    // Without text there is nothing to show: no window covers the screen.
    WaterWindowController* empty = WaterWindowController::showWaterWindow(look(QString()));
    settle(200ms);
    EXPECT_FALSE(empty->isVisible());
    EXPECT_TRUE(waitUntil([&] { return screenPixel(*inside) == QColor(Qt::white); }));
}

TEST_F(WatermarkX11, WithACompositorTheWindowIsTranslucentAndUnshaped) {
    int screenNumber = 0;
    Connection c = connectDisplay(&screenNumber);
    ASSERT_FALSE(xcb_connection_has_error(c.get()));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    const xcb_window_t owner = xcb_generate_id(c.get());
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            c.get(), xcb_intern_atom(c.get(), 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr),
        &std::free);
    ASSERT_TRUE(atom);
    xcb_set_selection_owner(c.get(), owner, atom->atom, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));

    EXPECT_TRUE(compositingManagerRunning());
    WaterWindowController* w = WaterWindowController::showWaterWindow(look("WATERMARK"));
    EXPECT_FALSE(w->shaped());
    EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(w->mask().isEmpty());
    WaterWindowController::closeWaterWindow();

    // The manager goes: the next window is shaped again.
    xcb_destroy_window(c.get(), owner);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    EXPECT_FALSE(compositingManagerRunning());
}

}  // namespace
