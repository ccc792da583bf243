// The toast window: placed by the design's table, sized to its message, one at a time, shown from
// any thread through the shared state and only while toasts are on.
#include <QLabel>

#include <gtest/gtest.h>

#include <thread>

#include "core/SystemInfoTransfer.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/ToastWindowController.h"
#include "ui/WindowTools.h"

using namespace zelqa;
using namespace zelqa::test;

// Covers where a toast is placed, how large it is, how one replaces another and how it is reached
// from other threads. The first two tests touch no shared toast: one passes plain rectangles to
// the placement function, the other builds controllers on the stack. The last two go through
// presentToast or a SystemInfoTransfer, read the result back from currentToast, and end with
// closeToast so that no toast is left over for a later test.
TEST(ToastWindow, FivePlacesOnA1440x900Screen) {
    const QRect screen(0, 0, 1440, 900);
    const QSize size(200, 60);
    struct Case {
        ToastAligenment where;
        QPoint topLeft;
    };
    // The right column is 1440 - 200 = 1240 and the centre (1440 - 200) / 2 = 620, (900 - 60) / 2
    // = 420. The bottom row keeps one toast height free: 900 - 60 - 60 = 780.
    const Case cases[] = {
        {ToastAligenment::Center, {620, 420}},
        {ToastAligenment::TopLeft, {0, 0}},
        {ToastAligenment::TopRight, {1240, 0}},
        {ToastAligenment::BottomLeft, {0, 780}},  // its own height clear below it
        {ToastAligenment::BottomRight, {1240, 780}},
    };
    for (const auto& c : cases) EXPECT_EQ(toastTopLeft(c.where, screen, size), c.topLeft) << int(c.where);
    // 1440 + 1920 - 200 = 3160: a second screen's left edge has to be added, or the toast would
    // land on the first one.
    EXPECT_EQ(toastTopLeft(ToastAligenment::TopRight, QRect(1440, 0, 1920, 1080), size), QPoint(3160, 0))
        << "relative to the screen's own origin";
}

TEST(ToastWindow, SizedToTheMessage) {
    {
        ToastWindowController t("网关连接失败", 1.5, ToastAligenment::TopRight);
        const QSizeF text = textSize("网关连接失败", 20, 0, 0);
        const QLabel* label = t.titleTextField();
        EXPECT_EQ(label->width(), int(std::ceil(text.width())) + 10);
        // The 40 and 30 are twice the label's offset of 20 and 15, so the margins match on
        // opposite sides.
        EXPECT_EQ(t.width(), label->width() + 40);
        EXPECT_EQ(t.height(), label->height() + 30);
        EXPECT_EQ(label->geometry().topLeft(), QPoint(20, 15));
    }
    {
        // A pushed message is text, even when it looks like markup.
        ToastWindowController t("<img src=\"/etc/passwd\"><b>x</b>", 1.5, ToastAligenment::TopRight);
        EXPECT_EQ(t.titleTextField()->textFormat(), Qt::PlainText);
    }
    {
        const QString longText(60, QChar(u'长'));  // several label widths
        ToastWindowController t(longText, 1.5, ToastAligenment::Center);
        EXPECT_EQ(t.titleTextField()->width(), ToastWindowController::kLabelWidth);
        EXPECT_EQ(t.titleTextField()->height(), 3 * 25) << "at most three lines";
        EXPECT_TRUE(t.titleTextField()->text().endsWith(QChar(0x2026))) << "the last line is cut short";
    }
}

TEST(ToastWindow, OneAtATimeFadingInAndOut) {
    // The first toast asks for 5 seconds, so its quick end below comes from the second one
    // replacing it.
    presentToast("第一条", 5.0, ToastAligenment::TopRight);
    // QPointer turns null when the object is destroyed, so isNull checks for deletion, not just
    // hiding.
    QPointer<ToastWindowController> first = currentToast();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->titleTextField()->text(), "第一条");
    presentToast("第二条", 0.05, ToastAligenment::TopRight);
    QPointer<ToastWindowController> second = currentToast();
    EXPECT_TRUE(waitUntil([&] { return first.isNull(); })) << "the first is closed at once";
    ASSERT_TRUE(second);
    EXPECT_TRUE(waitUntil([&] { return second->panelOpacity() == 1.0; }));
    EXPECT_TRUE(waitUntil([&] { return !second->isVisible(); }, std::chrono::seconds(3)))
        << "ordered out after the display time";
    closeToast();
}

TEST(ToastWindow, FromAnyThreadThroughTheSharedStateAndOnlyWhileEnabled) {
    SystemInfoTransfer info;
    installToastWindows(info);
    std::thread([&] { info.showToast("管理员下线", 5.0, ToastAligenment::TopRight); }).join();
    ASSERT_TRUE(waitUntil([] { return currentToast() && currentToast()->isVisible(); }));
    EXPECT_EQ(currentToast()->titleTextField()->text(), "管理员下线");
    // Qt widgets must live in the application's thread, whichever thread asked for the toast.
    EXPECT_EQ(currentToast()->thread(), QCoreApplication::instance()->thread());
    QPointer<ToastWindowController> shown = currentToast();

    info.isShowToast = false;
    std::thread([&] { info.showToastIfEnabled("网关推送", 1.5, ToastAligenment::TopRight); }).join();
    EXPECT_TRUE(waitUntil([&] { return shown.isNull(); })) << "toasts off: the one up is closed";
    EXPECT_EQ(currentToast(), nullptr);

    info.isShowToast = true;
    std::thread([&] { info.showToastIfEnabled("网关推送", 1.5, ToastAligenment::TopRight); }).join();
    ASSERT_TRUE(waitUntil([] { return currentToast() != nullptr; }));
    EXPECT_EQ(currentToast()->titleTextField()->text(), "网关推送");
    closeToast();
}
