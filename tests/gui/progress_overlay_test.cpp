// The progress overlay: shown and dismissed from any thread but built and touched only on the
// GUI thread, covering its view, swallowing clicks and keys, laid out for its message.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/gui/GuiTest.h"
#include "ui/KProgressHUD.h"

using namespace zelqa;
using namespace zelqa::test;

namespace {

// A shown 600x400 view with a button in its middle, where the overlay's box appears, and a text
// field near the corner. The root is declared first, so it exists before its children, which it
// owns; the two pointers only refer to them. The click handler captures this, so a Page has to
// stay where it was built.
struct Page {
    QWidget root;
    QPushButton* button;
    QLineEdit* field;
    int clicks = 0;
    Page() {
        root.resize(600, 400);
        button = new QPushButton("连接", &root);
        button->setGeometry(250, 180, 100, 40);
        field = new QLineEdit(&root);
        field->setGeometry(20, 20, 200, 30);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
        root.show();
    }
};

// All four conditions count: existing() can be null before the first show, and displaying() alone
// does not prove that an overlay is on screen.
bool shown() {
    auto* hud = KProgressHUD::existing();
    return hud && hud->displaying() && hud->overlay() && hud->overlay()->isVisible();
}

// Not the exact opposite of shown(): an overlay that is displaying but not yet visible is neither.
// No overlay object at all counts as gone.
bool gone() {
    auto* hud = KProgressHUD::existing();
    return !hud || !hud->displaying();
}

}  // namespace

TEST(ProgressOverlay, LayoutForTheMessage) {
    const HudLayout empty = hudLayout("");
    // With no message the box is just the 40-pixel spinner with a margin of 10 on each side: 10 +
    // 40 + 10 = 60.
    EXPECT_EQ(empty.box, QSize(60, 60));
    EXPECT_EQ(empty.spinner, QRect(10, 10, 40, 40));
    EXPECT_TRUE(empty.label.isEmpty());

    const HudLayout shortText = hudLayout("正在登录...");
    EXPECT_GE(shortText.label.width(), 40);
    EXPECT_LT(shortText.label.width(), 230);
    EXPECT_EQ(shortText.box.width(), shortText.label.width() + 20);
    // QRect::bottom() is the last row inside the rectangle, so the lower edge is bottom() + 1. The
    // spinner above, at top 10 and 40 high, has bottom() 49 and its edge at 50.
    EXPECT_EQ(shortText.label.bottom() + 1, shortText.box.height() - 10) << "message 10 above the bottom";
    EXPECT_EQ(shortText.spinner.bottom() + 1 + 3, shortText.label.top()) << "spinner 3 above the message";

    // A text far too long to fit stops at the label's largest size, 230 by 125, and the box adds
    // its two side margins: 230 + 20 = 250.
    const HudLayout longText = hudLayout(QString(300, QChar(u'长')));
    EXPECT_EQ(longText.label.width(), 230);
    EXPECT_EQ(longText.label.height(), 125);
    EXPECT_EQ(longText.box.width(), 250);
}

TEST(ProgressOverlay, FromAWorkerThreadItCoversTheViewAndSwallowsInput) {
    Page page;
    // The join blocks the GUI thread, so showHud can only queue its work; the overlay is built
    // once waitUntil runs the event loop.
    std::thread([&] { KProgressHUD::showHud("正在登录...", &page.root); }).join();
    ASSERT_TRUE(waitUntil(shown));
    auto* hud = KProgressHUD::existing();
    EXPECT_EQ(hud->thread(), QCoreApplication::instance()->thread());
    EXPECT_EQ(hud->overlay()->thread(), QCoreApplication::instance()->thread());
    EXPECT_EQ(hud->overlay()->parentWidget(), &page.root);
    EXPECT_EQ(hud->overlay()->geometry(), page.root.rect());
    EXPECT_EQ(hud->label()->text(), "正在登录...");
    EXPECT_EQ(hud->box()->geometry().center(), page.root.rect().center());
    EXPECT_TRUE(hud->indicator()->isAnimating());

    // A click on the covered button lands on the overlay; keys go nowhere behind it.
    clickAt(&page.root, page.button->geometry().center());
    page.field->setFocus();  // a widget behind cannot take the focus back through the keyboard
    // Keys go to whichever widget holds the focus at that moment. If the button could get it,
    // through Tab for instance, Space would press it and raise the click count checked below.
    QTest::keyClicks(QApplication::focusWidget(), "abc");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    EXPECT_EQ(page.clicks, 0);

    // Following the view's size.
    page.root.resize(700, 500);
    settle();
    EXPECT_EQ(hud->overlay()->geometry(), page.root.rect());

    std::thread([] { KProgressHUD::dismissHud(); }).join();
    ASSERT_TRUE(waitUntil(gone));
    // Once dismissed, the overlay has no parent, so deleting the view it covered no longer deletes
    // it too.
    EXPECT_EQ(hud->overlay()->parentWidget(), nullptr);
    clickAt(&page.root, page.button->geometry().center());
    EXPECT_EQ(page.clicks, 1) << "clicks work again once it is gone";
    EXPECT_TRUE(waitUntil([&] { return !hud->indicator()->isAnimating(); }))
        << "the spinner fades out and stops";
}

TEST(ProgressOverlay, ShowWhileShownOrHidingKeepsOneOverlay) {
    Page page;
    QWidget other;
    other.resize(300, 200);
    KProgressHUD::showHud("第一", &page.root);
    ASSERT_TRUE(waitUntil(shown));
    auto* hud = KProgressHUD::existing();
    KProgressHUD::showHud("第二", &other);
    // Checked with no wait in between: on the GUI thread, a show over a visible overlay changes
    // the text before it returns.
    EXPECT_EQ(hud->label()->text(), "第二");
    EXPECT_EQ(hud->overlay()->parentWidget(), &page.root) << "stays on the first view";
    EXPECT_EQ(page.root.findChildren<QWidget*>("progressOverlay").size(), 1);

    // A show during the hide brings it back, and the end of the hide leaves it up.
    KProgressHUD::dismissHud();
    // A short wait, so the next show arrives while the hide is still under way; the longer one
    // after it gives the interrupted hide time to reach its end.
    settle(std::chrono::milliseconds(40));
    KProgressHUD::showHud("第三", &page.root);
    settle(std::chrono::milliseconds(300));
    EXPECT_TRUE(shown());
    EXPECT_EQ(hud->label()->text(), "第三");

    // Two dismissals remove it once, without harm.
    KProgressHUD::dismissHud();
    KProgressHUD::dismissHud();
    ASSERT_TRUE(waitUntil(gone));
    KProgressHUD::dismissHud();
    settle(std::chrono::milliseconds(200));
    EXPECT_TRUE(gone());
}

// Both shows are queued while the GUI thread waits in join(), so the second arrives before any
// overlay has been built. It must still end as one overlay with the later text.
TEST(ProgressOverlay, TwoQueuedShowsPresentTheSecondText) {
    Page page;
    std::thread([&] {
        KProgressHUD::showHud("一", &page.root);
        KProgressHUD::showHud("二", &page.root);
    }).join();
    ASSERT_TRUE(waitUntil(shown));
    EXPECT_EQ(KProgressHUD::existing()->label()->text(), "二");
    EXPECT_EQ(page.root.findChildren<QWidget*>("progressOverlay").size(), 1);
    KProgressHUD::dismissHud();
    ASSERT_TRUE(waitUntil(gone));
}

// Qt deletes child widgets with their parent, so destroying the page destroys the visible overlay.
// The dismissal that follows has nothing left to remove, and the next show must build a new
// overlay on the new page instead of using the deleted one.
TEST(ProgressOverlay, AViewDeletedUnderTheOverlayDoesNotBreakTheNextShow) {
    auto page = std::make_unique<Page>();
    KProgressHUD::showHud("正在连接", &page->root);
    ASSERT_TRUE(waitUntil(shown));
    page.reset();  // takes the overlay with it
    KProgressHUD::dismissHud();
    settle(std::chrono::milliseconds(50));
    Page next;
    KProgressHUD::showHud("再次", &next.root);
    ASSERT_TRUE(waitUntil(shown));
    EXPECT_EQ(KProgressHUD::existing()->overlay()->parentWidget(), &next.root);
    KProgressHUD::dismissHud();
    ASSERT_TRUE(waitUntil(gone));
}
