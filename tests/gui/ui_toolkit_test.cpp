// The window tools and small shared widgets: design-frame conversion, text and colour helpers,
// alerts through the seam, button colours and hover, the About window, the hint banner and the
// circular progress view.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "core/BuildVersion.h"
#include "core/DeviceRecords.h"
#include "core/SystemInfoTransfer.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/AboutZelqaWinController.h"
#include "ui/AlertPresenter.h"
#include "ui/ButtonColors.h"
#include "ui/CircleProgreeView.h"
#include "ui/DialogFrame.h"
#include "ui/FrameGeometry.h"
#include "ui/Look.h"
#include "ui/SystemHintViewController.h"
#include "ui/WaterWindowController.h"
#include "ui/Watermark.h"
#include "ui/WindowTools.h"

using namespace zelqa;
using namespace zelqa::test;

// Drives window helpers and shared widgets from outside: a test calls them, lets pending work run
// through waitUntil where the effect comes later, then reads geometry, texts, palettes or grabbed
// pixels. Real alerts are looked up as the child dialog named alert, failure hints through
// failureHintOf. Some tests change state that the whole process shares, namely the URL opener, the
// prepared alert answer and the Qt message handler, and they put it back at their end because
// later tests depend on the normal behaviour.
TEST(WindowTools, DesignFramesAreMeasuredFromTheBottom) {
    struct Case {
        QRect design;
        int parentHeight;
        QRect qt;
    };
    // The vertical flip is parent height - y - height, with x and the size carried over: 663 - 40
    // - 510 = 113, and 100 - 0 - 10 = 90. Where the space above and below is equal, as in 60 - 10
    // - 40 = 10, the frame comes out unchanged.
    const Case cases[] = {
        {{107, 40, 818, 510}, 663, {107, 113, 818, 510}},  // the main window's page area
        {{0, 0, 60, 60}, 60, {0, 0, 60, 60}},              // fills its parent
        {{10, 10, 40, 40}, 60, {10, 10, 40, 40}},          // the overlay's spinner in an empty box
        {{0, 25, 70, 20}, 70, {0, 25, 70, 20}},            // the circle view's text
        {{5, 0, 10, 10}, 100, {5, 90, 10, 10}},            // on the bottom edge
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromDesignFrame(c.design, c.parentHeight), c.qt) << c.design.y();
        // The floating-point overload has to agree with the integer one on the same frames.
        EXPECT_EQ(fromDesignFrame(QRectF(c.design), c.parentHeight), QRectF(c.qt));
    }
}

TEST(WindowTools, TextHelpers) {
    // The first three characters stay and up to four after them become stars, so the last four of
    // an eleven-digit number remain readable. With five characters just two are left to mask, and
    // with two there is nothing past the third place.
    EXPECT_EQ(maskPhone("13812345678"), "138****5678");
    EXPECT_EQ(maskPhone(""), "");
    EXPECT_EQ(maskPhone("12345"), "123**");  // shorter texts are masked to their end
    EXPECT_EQ(maskPhone("12"), "12");

    struct Port {
        const char* text;
        bool valid;
    };
    // The windows take exactly what the controller session takes: a blank on either side, a sign
    // or port 0 would pass a looser check and then never get an answer.
    for (const Port p :
         {Port{"8080", true}, Port{"65535", true}, Port{"65536", false}, Port{"80a", false}, Port{"", false},
          Port{" 443 ", false}, Port{" 80", false}, Port{"80 ", false}, Port{"443", true}, Port{"0", false},
          Port{"+80", false}, Port{"-1", false}, Port{"99999999999999999999", false}})
        EXPECT_EQ(isValidPort(p.text), p.valid) << p.text;

    // The arguments are the whole title, its plain lead, the piece to emphasise and the colour.
    // The colour is written as two hex digits per channel: 2, 141 and 206 give 02, 8d and ce.
    EXPECT_EQ(attributedTitle("验证码已发送至 138", "验证码已发送至 ", "138", QColor(2, 141, 206)),
              "验证码已发送至 <span style=\"font-weight:bold; font-size:14px; color:#028dce\">138</span>");
    // With an empty lead the piece is the whole title. It is escaped before it goes into the span,
    // since a label that shows the result as rich text would otherwise read it as a tag.
    EXPECT_TRUE(attributedTitle("<a>", "", "<a>", Qt::red).contains("&lt;a&gt;"));
}

TEST(WindowTools, ColoursFromControllerTexts) {
    struct Case {
        const char* text;
        int r, g, b;
        double alpha;
    };
    // An empty text gives a fixed translucent grey, while a text with missing or unreadable pieces
    // still gives a colour. A missing fourth piece counts as 0 like an unreadable one, so three
    // numbers alone yield a fully transparent colour, not an opaque one.
    const Case cases[] = {
        {"rgba(10, 20, 30, 1)", 10, 20, 30, 1.0},
        {"rgba(255, 0, 0, 0.5)", 255, 0, 0, 0.5},
        {"", 239, 240, 241, 0.7},
        {"rgba(x, 20,  30, 1)", 0, 20, 0, 1.0},  // unreadable pieces count as 0
        {"rgba(1, 2, 3)", 1, 2, 3, 0.0},
    };
    for (const auto& c : cases) {
        const QColor got = colorFromHex(c.text);
        EXPECT_EQ(got.red(), c.r) << c.text;
        EXPECT_EQ(got.green(), c.g) << c.text;
        EXPECT_EQ(got.blue(), c.b) << c.text;
        // QColor keeps alpha as an integer, so 0.5 does not come back exactly and needs a
        // tolerance; the three colour channels are compared exactly.
        EXPECT_NEAR(got.alphaF(), c.alpha, 0.01) << c.text;
    }
}

TEST(WindowTools, OnlyWebAddressesAreOpened) {
    std::vector<QUrl> opened;
    // The replacement opener records the address and reports success, so no browser starts. It
    // holds a reference to the local vector, which is why the opener has to be reset before this
    // test returns.
    setUrlOpenerForTests([&](const QUrl& u) {
        opened.push_back(u);
        return true;
    });
    EXPECT_TRUE(openExternalUrl(QUrl("https://example.com/a")));
    // The scheme is matched without regard to case, so capital letters do not get a web address
    // refused.
    EXPECT_TRUE(openExternalUrl(QUrl("HTTP://example.com/")));
    EXPECT_FALSE(openExternalUrl(QUrl("file:///etc/passwd")));
    EXPECT_FALSE(openExternalUrl(QUrl("javascript:alert(1)")));
    EXPECT_FALSE(openExternalUrl(QUrl("smb://host/share")));
    {
        // A refused address is logged by its scheme: the rest may be a sign-on ticket.
        test::LogCapture log;
        EXPECT_FALSE(openExternalUrl(QUrl("crm://app.corp/sso?ticket=SECRET-T9")));
        EXPECT_TRUE(log.contains("scheme \"crm\""));
        EXPECT_FALSE(log.contains("SECRET-T9"));
    }
    setUrlOpenerForTests({});
    // Six addresses were tried and two accepted: a refused one must not reach the opener at all,
    // not just return false. The ASSERT also guards the index into the vector below.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].host(), "example.com");
}

TEST(AlertPresenter, TheSeamAnswersWithTheGivenAnswer) {
    QWidget page;
    for (AlertAnswer given : {AlertAnswer::confirmed, AlertAnswer::cancelled}) {
        // A prepared answer stands in for the user, so no box has to be clicked. The record is
        // cleared in each round, otherwise the second round would find two alerts where it expects
        // one.
        AlertPresenter::answerWith(given);
        AlertPresenter::clearPresented();
        std::optional<AlertAnswer> answered;
        AlertPresenter::present(&page, makeQuestion("确认删除？", Consequence::destructive),
                                [&](AlertAnswer a) { answered = a; });
        EXPECT_FALSE(answered) << "answered later, from the event loop, as a user would";
        EXPECT_TRUE(waitUntil([&] { return answered.has_value(); }));
        EXPECT_EQ(answered, given);
        const auto shown = AlertPresenter::presented();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "提示");
        EXPECT_EQ(shown[0].text, "确认删除？");
        EXPECT_EQ(shown[0].buttons, (QStringList{"确定", "取消"}));
    }
    AlertPresenter::clearPresented();
    showAlertSheet(&page, "请输入端口");
    // The alert is recorded during the call itself, so it can be read without waiting; it is the
    // answer that arrives later.
    ASSERT_EQ(AlertPresenter::presented().size(), 1u);
    EXPECT_EQ(AlertPresenter::presented()[0].buttons, QStringList{"知道了"});
    EXPECT_EQ(AlertPresenter::presented()[0].icon, QMessageBox::Warning);
    // One word for the one button of every notice; every alert carries the mark; only a
    // destructive question leaves Return on 取消.
    EXPECT_EQ(makeNotice("x").buttons, QStringList{"知道了"});
    EXPECT_EQ(makeNotice("x").icon, QMessageBox::Warning);
    EXPECT_EQ(makeQuestion("x", Consequence::reversible).icon, QMessageBox::Warning);
    // The default is an index into the buttons, which are 确定 at 0 and 取消 at 1. A destructive
    // question therefore starts on 1, so that a hasty Return changes nothing.
    EXPECT_EQ(makeQuestion("x", Consequence::reversible).defaultButton, 0);
    EXPECT_EQ(makeQuestion("x", Consequence::destructive).defaultButton, 1);
    // Without a prepared answer, present opens real boxes again. The tests below search for such a
    // box and would wait in vain if an answer were still set.
    AlertPresenter::answerWith(std::nullopt);
    AlertPresenter::clearPresented();
}

namespace {

// Waits until a dialog with this object name exists below the window and is visible. On a timeout
// the EXPECT records the failure but the function still returns, possibly with null, so callers
// assert the pointer before they use it.
QDialog* openAlert(QWidget& window) {
    QDialog* box = nullptr;
    EXPECT_TRUE(waitUntil([&] {
        box = window.findChild<QDialog*>("alert");
        return box && box->isVisible();
    }));
    return box;
}

// A missing label and an empty one both give an empty string. A test that must tell them apart
// looks for the label itself, as the checks on the details line do.
QString labelText(QWidget* box, const char* name) {
    auto* label = box->findChild<QLabel*>(name);
    return label ? label->text() : QString();
}

}  // namespace

// Two rounds click each button in turn, then a table goes through the keyboard and the close
// control. Every round uses the same parent window, so each one has to see its box gone before the
// next begins.
TEST(AlertPresenter, ARealBoxIsWindowModalAndAnswersByButton) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    for (int pick : {0, 1}) {
        std::optional<AlertAnswer> answered;
        AlertPresenter::present(&window, makeQuestion("继续？", Consequence::reversible),
                                [&](AlertAnswer a) { answered = a; });
        QDialog* box = openAlert(window);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(labelText(box, "dialogTitle"), "提示");
        EXPECT_EQ(labelText(box, "dialogText"), "继续？");
        EXPECT_EQ(box->findChild<QLabel*>("dialogDetails"), nullptr) << "no details line without details";
        // The button is picked by its caption, so the test does not depend on the order in which
        // findChildren returns the buttons.
        QPushButton* chosen = nullptr;
        for (QPushButton* b : box->findChildren<QPushButton*>())
            if (b->text() == (pick == 0 ? "确定" : "取消")) chosen = b;
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->isDefault(), pick == 0) << "the first button is the default one";
        chosen->click();
        EXPECT_TRUE(waitUntil([&] { return answered.has_value(); }));
        EXPECT_EQ(answered, pick == 0 ? AlertAnswer::confirmed : AlertAnswer::cancelled);
        // The answer can arrive while the box still exists. Without this wait the next openAlert
        // could find the old box, since it searches by name.
        EXPECT_TRUE(waitUntil([&] { return window.findChild<QDialog*>("alert") == nullptr; }));
    }
    // The keyboard and the close control, as a user meets them: Return presses the default button
    // (取消 for a destructive question), Escape and × close as 取消 does.
    struct Case {
        const char* what;
        Consequence consequence;
        std::function<void(QDialog*)> act;
        AlertAnswer expected;
    };
    // Builds an action that sends one key. QTest delivers the key straight to the widget it is
    // given, so the focused widget is chosen, as for real typing, with the box as the fallback
    // when nothing has the focus.
    const auto key = [](Qt::Key k) {
        return [k](QDialog* box) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box, k);
        };
    };
    const Case cases[] = {
        {"Return on a question", Consequence::reversible, key(Qt::Key_Return), AlertAnswer::confirmed},
        {"Return on a destructive question", Consequence::destructive, key(Qt::Key_Return),
         AlertAnswer::cancelled},
        {"Escape", Consequence::reversible, key(Qt::Key_Escape), AlertAnswer::cancelled},
        {"the close control", Consequence::reversible,
         [](QDialog* box) {
             auto* close = box->findChild<QPushButton*>("dialogClose");
             // An ASSERT returns just from this lambda, which is possible because it returns void.
             // The test itself goes on and then also fails on the missing answer.
             ASSERT_TRUE(close);
             EXPECT_TRUE(close->isVisible());
             QTest::mouseClick(close, Qt::LeftButton);
         },
         AlertAnswer::cancelled},
    };
    window.activateWindow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<AlertAnswer> answered;
        AlertPresenter::present(&window, makeQuestion("是否断开连接", c.consequence),
                                [&](AlertAnswer a) { answered = a; });
        QDialog* box = openAlert(window);
        ASSERT_TRUE(box);
        // The default button is the filled one, in the accent, the other one white; the frame
        // takes its looks from the look module's kinds, with no sheet of its own.
        EXPECT_TRUE(box->styleSheet().isEmpty());
        for (QPushButton* b : box->findChildren<QPushButton*>()) {
            // The close control is a push button too, but it is neither the default nor the white
            // second button, so the fill rule does not apply to it.
            if (b->objectName() == "dialogClose") continue;
            // The sample is taken in the middle of the width but near the top edge, above the
            // caption, so that a glyph is not mistaken for the fill.
            const QColor fill = b->grab().toImage().pixelColor(b->width() / 2, 4);
            EXPECT_EQ(fill, b->isDefault() ? look::accent : look::surface) << b->text().toStdString();
        }
        // The key cases depend on which widget has the focus. Activating the box and handling the
        // pending events first lets the focus settle inside it before the key is sent.
        box->activateWindow();
        QApplication::processEvents();
        c.act(box);
        EXPECT_TRUE(waitUntil([&] { return answered.has_value(); }));
        EXPECT_EQ(answered, c.expected);
        EXPECT_TRUE(waitUntil([&] { return window.findChild<QDialog*>("alert") == nullptr; }));
    }
}

TEST(DialogFrame, ADialogGoesBelowWhatItSpeaksOfAndOffTheButtonsOfItsWindow) {
    const QSize window(480, 310);
    const QSize dialog(300, 120);
    const QRect buttons(360, 240, 80, 30);
    struct Case {
        const char* what;
        QRect anchor;
        QRect buttons;
        bool canGrow;
        DialogSpot expected;
    };
    // The gap and the side margin are both 10. Centred on the first field, x would be 40 + 100 -
    // 150 = -10 and is held at 10; on the right, 400 + 30 - 150 = 280 is held at 480 - 300 - 10 =
    // 170. Below the first field y is 60 + 30 + 10 = 100, and above the low one it is 250 - 10 -
    // 120 = 120.
    const Case cases[] = {
        {"no anchor: the middle of the window", {}, {}, false, {{90, 95}, 0}},
        {"below a field near the top, centred on it", {40, 60, 200, 30}, {}, false, {{10, 100}, 0}},
        {"below a field on the right, kept off the edge", {400, 20, 60, 30}, {}, false, {{170, 60}, 0}},
        {"below a field, above the buttons", {40, 60, 200, 30}, buttons, true, {{10, 100}, 0}},
        {"above a field near the bottom", {100, 250, 280, 30}, {}, false, {{90, 120}, 0}},
        {"neither fits: the bottom of the window", {100, 120, 280, 60}, {}, false, {{90, 190}, 0}},
        {"no room above the buttons: a dialog grows and takes it below them",
         {40, 118, 400, 38},
         buttons,
         true,
         {{90, 280}, 100}},
        {"no room at its bottom: a dialog grows", {100, 250, 280, 30}, {}, true, {{90, 290}, 110}},
        {"the anchor one of the buttons: below the row",
         {360, 240, 80, 30},
         buttons,
         true,
         {{170, 280}, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Growth is what the window lacks for the dialog plus a margin of 10. Below the button row
        // the dialog starts at 240 + 30 + 10 = 280 and needs 280 + 120 + 10 = 410, which is 100
        // more than 310.
        const DialogSpot spot = dialogSpot(window, dialog, c.anchor, c.buttons, c.canGrow);
        EXPECT_EQ(spot.at, c.expected.at);
        EXPECT_EQ(spot.growBy, c.expected.growBy);
        const QRect shown(spot.at, dialog);
        // The window is enlarged by growBy before the check, since a grown spot lies partly
        // outside the old height.
        EXPECT_TRUE(QRect(QPoint(0, 0), window + QSize(0, spot.growBy)).contains(shown))
            << "inside its window";
        // A default QRect is not valid, so the row without an anchor skips the overlap checks.
        if (c.anchor.isValid()) {
            EXPECT_FALSE(shown.intersects(c.anchor)) << "never over it";
        }
        if (c.canGrow && c.anchor.isValid()) {
            // QRect's bottom is top + height - 1, the last row inside it, so a strictly greater
            // top means that the two share no pixel row.
            EXPECT_GT(shown.top(), c.anchor.bottom()) << "below it";
            EXPECT_FALSE(shown.intersects(c.buttons)) << "never over the buttons";
        }
    }
    // (200 - 300) / 2 = -50. The side margin cannot hold on both sides here, so the dialog sticks
    // out equally to the left and right.
    EXPECT_EQ(dialogSpot(QSize(200, 300), dialog, QRect(10, 10, 50, 20), {}, false).at.x(), -50)
        << "a dialog wider than its window is centred on it";
}

TEST(DialogFrame, ASecondaryWindowHasATitleRowAndACloseControl) {
    QWidget owner;
    owner.resize(600, 500);
    owner.show();
    auto* dialog = new QDialog(&owner);
    // Closing then also deletes the dialog, which the QPointer at the end of the test observes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("连接测试");
    dialog->setFixedSize(300, 200);
    auto* field = new QLineEdit(dialog);
    field->setGeometry(20, 30, 200, 30);
    // The header is added after the size and the field are set: it enlarges the fixed height and
    // moves what is already in the dialog. A field placed afterwards with the old coordinates
    // would not be moved by this call.
    QLabel* title = addDialogHeader(dialog);
    EXPECT_EQ(dialog->size(), QSize(300, 200 + kHeaderHeight)) << "the window grows by the row";
    EXPECT_EQ(field->geometry(), QRect(20, 30 + kHeaderHeight, 200, 30)) << "its layout moves down whole";
    EXPECT_EQ(title->text(), "连接测试");
    dialog->setWindowTitle("编辑网关");
    EXPECT_EQ(title->text(), "编辑网关") << "the row follows the window's title";
    placeInside(dialog, &owner);
    dialog->open();
    // A dialog is a window of its own, so its position is in screen coordinates. Subtracting the
    // owner's origin on the screen turns it into the owner's coordinates, in which owner.rect() is
    // given.
    const QRect inOwner(dialog->pos() - owner.mapToGlobal(QPoint(0, 0)), dialog->size());
    EXPECT_TRUE(owner.rect().contains(inOwner));
    QPointer<QDialog> alive(dialog);
    QTest::mouseClick(dialog->findChild<QPushButton*>("dialogClose"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return alive.isNull(); })) << "× closes it";
}

TEST(AlertPresenter, AFailureSaysItsReasonWithTheSystemsTextOnADetailsLine) {
    QWidget window;
    window.resize(600, 400);
    window.show();
    // No callback is passed: a failure has nothing to decide, so the caller need not wait for an
    // answer.
    AlertPresenter::present(&window, failureAlert("服务器拒绝了连接", "连接服务器失败: Connection refused"));
    QDialog* box = openAlert(window);
    ASSERT_TRUE(box);
    EXPECT_EQ(labelText(box, "dialogText"), "服务器拒绝了连接");
    auto* details = box->findChild<QLabel*>("dialogDetails");
    ASSERT_TRUE(details);
    EXPECT_EQ(details->text(), "连接服务器失败: Connection refused");
    EXPECT_TRUE(details->textInteractionFlags() & Qt::TextSelectableByMouse) << "the user can copy it";
    // Both positions are mapped to the box because a label's own y is relative to its direct
    // parent, and the two labels need not share one.
    EXPECT_GT(details->mapTo(box, QPoint(0, 0)).y(),
              box->findChild<QLabel*>("dialogText")->mapTo(box, QPoint(0, 0)).y());
    box->done(0);
}

TEST(AlertPresenter, TheBoxOpensInsideItsWindowBelowTheFieldItSpeaksOf) {
    // A roomy window and one as small as the forgotten-password dialog.
    for (const QSize size : {QSize(400, 420), QSize(480, 310)}) {
        QWidget window;
        window.resize(size);
        window.move(100, 100);
        auto* near = new QLineEdit(&window);
        near->setGeometry(40, 30, 300, 30);  // where a box at the window's top would lie
        auto* far = new QLineEdit(&window);
        // The lower field ends 30 above the window's bottom edge, too little for a box, which
        // forces the box to go above it.
        far->setGeometry(40, size.height() - 60, 300, 30);
        window.show();
        // The third round passes no field, so all that is required is that the box lies inside its
        // window.
        for (QLineEdit* field : {near, far, static_cast<QLineEdit*>(nullptr)}) {
            SCOPED_TRACE(size.height());
            showAlertSheet(&window, "端口须为1～65535之间的数字", {}, field);
            QDialog* box = openAlert(window);
            ASSERT_TRUE(box);
            const QRect shown(box->pos(), box->size());
            const QRect inside(window.mapToGlobal(QPoint(0, 0)), window.size());
            EXPECT_TRUE(inside.contains(shown)) << "inside its window";
            if (field) {
                // The box is a window with a screen position while the field is a child, so the
                // field is mapped to the screen before the two are compared.
                const QRect at(field->mapToGlobal(QPoint(0, 0)), field->size());
                EXPECT_FALSE(shown.intersects(at)) << "the field stays visible";
                if (field == near) {
                    EXPECT_GT(shown.top(), at.bottom()) << "below it";
                    EXPECT_LT(shown.top(), at.bottom() + 20) << "right below it";
                } else {
                    // Together with the checks for no overlap and for lying inside the window,
                    // this pins the box to less than 20 pixels above the field. Alone it would
                    // also accept a box below it.
                    EXPECT_GT(shown.bottom(), at.top() - 20) << "right above it, with no room below";
                }
            }
            // Closes the box without a click. The wait after it keeps the next round from finding
            // this box by its name.
            box->done(0);
            EXPECT_TRUE(waitUntil([&] { return window.findChild<QDialog*>("alert") == nullptr; }));
        }
    }
}

TEST(AlertPresenter, ALongTextRunsInAFewWideLinesAndAShortOneInOne) {
    QWidget window;
    window.resize(1140, 663);
    window.show();
    struct Case {
        QString text;
        int mostLines;
    };
    // The long text contains a line break, so it takes at least two lines however wide the box is.
    // The limit of 4 leaves room for some wrapping but not for a narrow column.
    const Case cases[] = {
        {QStringLiteral("请输入端口"), 1},
        // The first start's privacy notice: a narrow column would take six lines and more.
        {QStringLiteral(
             "Zelqa产品尊重并保护所有使用服务用户的个人隐私权。为了给您提供更准确、更有个性化的"
             "服务，请您妥善保护自己的个人信息，仅在必要的情形下向他人提供。\n具体可参考：帮助 → 隐私政策。"),
         4},
    };
    for (const auto& c : cases) {
        showAlertSheet(&window, c.text);
        QDialog* box = openAlert(window);
        ASSERT_TRUE(box);
        const auto* label = box->findChild<QLabel*>("dialogText");
        ASSERT_NE(label, nullptr);
        const QFontMetrics metrics = label->fontMetrics();
        // Wraps the text again in the width the label really has and divides the height by the
        // line spacing. The 10000 is just a height that the text will not reach, so it does not
        // limit the result.
        const int lines = metrics
                              .boundingRect(QRect(0, 0, label->contentsRect().width(), 10000),
                                            Qt::TextWordWrap, label->text())
                              .height() /
                          metrics.lineSpacing();
        EXPECT_GE(lines, 1) << c.text.toStdString();
        EXPECT_LE(lines, c.mostLines)
            << c.text.toStdString() << " in " << label->contentsRect().width() << " px";
        EXPECT_LE(box->width(), window.width()) << c.text.toStdString();
        box->done(0);
        EXPECT_TRUE(waitUntil([&] { return window.findChild<QDialog*>("alert") == nullptr; }));
    }
}

TEST(ButtonColors, TitleColourCoversTheWholeTitleAndKeepsTheFont) {
    // The titles cover plain text, a character outside the basic plane together with a combining
    // accent, and no text at all. The title has to come back unchanged in each case.
    for (const QString& title : {QString("设备"), QString("表情 😀 e\u0301"), QString()}) {
        QPushButton b(title);
        QFont f = designFont(17, true);
        b.setFont(f);
        // The colour is set twice because the later call has to replace the earlier one
        // completely.
        setTitleColor(&b, QColor(2, 141, 206));
        setTitleColor(&b, QColor(102, 102, 102));
        EXPECT_EQ(b.palette().color(QPalette::Active, QPalette::ButtonText), QColor(102, 102, 102));
        // Qt keeps separate palette groups for active and inactive windows. If one were left out,
        // the title would change colour as soon as its window lost the focus.
        EXPECT_EQ(b.palette().color(QPalette::Inactive, QPalette::ButtonText), QColor(102, 102, 102));
        EXPECT_EQ(b.font(), f);
        EXPECT_EQ(b.text(), title);
    }
}

TEST(ButtonColors, HoverBackgroundsFollowTheButtonState) {
    QCheckBox plain("a"), on("b"), cursorOnly("c"), custom("d");
    on.setChecked(true);
    // The property overrides the standard hover colour for this one button. It is set before the
    // hover style and checked once the pointer is over the button.
    custom.setProperty("hoverColor", QColor(1, 2, 3));
    for (QWidget* w :
         {static_cast<QWidget*>(&plain), static_cast<QWidget*>(&on), static_cast<QWidget*>(&custom)})
        setHoverStyle(w, 0);
    setHoverStyle(&cursorOnly, 1);
    // Enter and leave are sent as events, so no real pointer is needed. sendEvent returns after
    // the widget has handled the event, which is why the checks can follow without waiting.
    auto enter = [](QWidget* w) {
        QEvent e(QEvent::Enter);
        QApplication::sendEvent(w, &e);
    };
    auto leave = [](QWidget* w) {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    };
    enter(&plain);
    EXPECT_EQ(hoverBackground(&plain), QColor(223, 240, 247));
    EXPECT_EQ(plain.cursor().shape(), Qt::PointingHandCursor);
    leave(&plain);
    // An invalid colour stands for no background at all, which differs from a transparent or a
    // white one.
    EXPECT_FALSE(hoverBackground(&plain).isValid());
    EXPECT_EQ(plain.cursor().shape(), Qt::ArrowCursor);
    enter(&on);
    EXPECT_EQ(hoverBackground(&on), QColor(207, 234, 245));
    leave(&on);
    EXPECT_EQ(hoverBackground(&on), QColor(207, 234, 245)) << "an on button keeps its selected colour";
    enter(&custom);
    EXPECT_EQ(hoverBackground(&custom), QColor(1, 2, 3));
    enter(&cursorOnly);
    EXPECT_EQ(cursorOnly.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(hoverBackground(&cursorOnly).isValid()) << "hover style 1 changes only the cursor";
}

TEST(Look, ColoursAreWrittenAsStyleSheetsReadThem) {
    // An opaque colour is written with three numbers, a translucent one with a fourth for alpha.
    // The 77 is about 0.3 of 255.
    EXPECT_EQ(look::css(look::accent), "rgb(2,141,206)");
    EXPECT_EQ(look::css(look::scrim), "rgba(0,0,0,77)") << "alpha as 0..255, as style sheets take it";
}

namespace {
// Style sheet parse failures Qt reports while polishing.
QStringList* parseFailures = nullptr;
// Qt takes a plain function pointer as message handler, so the list is reached through a variable
// outside the function and not through a capture. While this handler is installed, messages about
// anything else are dropped, and with a null list nothing is stored.
void collectParseFailures(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (parseFailures && text.contains("Could not parse")) parseFailures->append(text);
}
}  // namespace

TEST(Look, EveryKindAndTheApplicationSheetParse) {
    QStringList failures;
    parseFailures = &failures;
    const auto previous = qInstallMessageHandler(collectParseFailures);
    std::set<std::string> names;
    for (look::Kind kind : look::allKinds()) {
        // insert reports false for a name already in the set, so two kinds with the same name fail
        // here.
        EXPECT_TRUE(names.insert(look::kindName(kind)).second) << look::kindName(kind);
        const QString sheet = look::styleSheet(kind);
        EXPECT_FALSE(sheet.contains('@')) << "a role the rules name is unknown: " << sheet.toStdString();
        EXPECT_FALSE(sheet.contains('&')) << sheet.toStdString();
        QPushButton b(QStringLiteral("确定"));
        b.resize(80, 30);
        look::apply(&b, kind);
        // Grabbing paints the button without showing it, which makes Qt apply the sheet and report
        // what it cannot parse. It is done again after the state change so that the rules for the
        // on state are used as well.
        b.grab();
        look::setState(&b, look::State::on);
        b.grab();
    }
    EXPECT_TRUE(qApp->styleSheet().isEmpty()) << "an application sheet would paint translucent fields opaque";
    QWidget window;
    // The application's sheet is tried on one window with a child button, so the application
    // object stays without a sheet, as the check above demands.
    window.setStyleSheet(look::applicationStyleSheet() + " ");
    QPushButton plain(QStringLiteral("x"), &window);
    window.grab();
    // The old handler goes back first, then the pointer is cleared, because the list it refers to
    // is local to this test.
    qInstallMessageHandler(previous);
    parseFailures = nullptr;
    EXPECT_TRUE(failures.isEmpty()) << failures.join('\n').toStdString();
}

// What a page sees of a kind: the role's colour where the kind paints, a state that shows at
// once, and a panel's sheet that stops at its own edge.
TEST(Look, KindsPaintTheirRolesAndStatesShowAtOnce) {
    // Paints the widget off screen and reads one pixel. QColor built from a plain pixel value
    // ignores the alpha, so the result can be compared with the opaque role colours.
    const auto pixel = [](QWidget& w, QPoint at) { return QColor(w.grab().toImage().pixel(at)); };
    const std::pair<look::Kind, QColor> fills[] = {
        {look::Kind::primaryButton, look::accent},       {look::Kind::secondaryButton, look::surface},
        {look::Kind::roundSuccessButton, look::success}, {look::Kind::roundDangerButton, look::danger},
        {look::Kind::tabPill, look::borderStrong},
    };
    for (const auto& [kind, fill] : fills) {
        QPushButton b(QStringLiteral("确定"));
        b.resize(80, 30);
        look::apply(&b, kind);
        // In a button of 80 by 30 this point is centred and 4 below the top, clear of the caption.
        // The tab pill is checked here in its unselected state.
        EXPECT_EQ(pixel(b, {40, 4}), fill) << look::kindName(kind);
        EXPECT_EQ(b.property("lookKind").toString(), look::kindName(kind));
    }

    QPushButton pill(QStringLiteral("全部应用"));
    pill.resize(100, 28);
    look::apply(&pill, look::Kind::tabPill);
    look::setState(&pill, look::State::on);
    EXPECT_EQ(pixel(pill, {50, 14}), look::accent) << "the chosen pill turns accent without a new sheet";
    look::setState(&pill, look::State::none);
    EXPECT_EQ(pixel(pill, {50, 14}), look::borderStrong);

    QPushButton ensure(QStringLiteral("确定"));
    ensure.resize(80, 30);
    look::apply(&ensure, look::Kind::primaryButton);
    look::setState(&ensure, look::State::off);
    EXPECT_EQ(pixel(ensure, {40, 4}), look::disabled) << "off: greyed while it can still be pressed";

    QLineEdit field;
    field.resize(200, 30);
    look::apply(&field, look::Kind::field);
    // The frame colour is read before the state is set and compared at the end. This shows that
    // the warning colour comes from the state and not from the field's normal frame.
    const QColor plainFrame = pixel(field, {100, 0});
    look::setState(&field, look::State::strongWarn);
    EXPECT_EQ(pixel(field, {100, 0}), look::warning);
    EXPECT_NE(plainFrame, look::warning);

    // A panel's sheet reaches no child: a label inside keeps its own look.
    QWidget panel;
    panel.resize(200, 100);
    look::apply(&panel, look::Kind::panel);
    auto* inside = new QWidget(&panel);
    // A plain QWidget paints a style sheet background when this attribute is set. A panel rule
    // that reached the child would therefore show up in place of the palette colour it is given
    // here.
    inside->setAttribute(Qt::WA_StyledBackground);
    inside->setAutoFillBackground(true);
    QPalette own = inside->palette();
    own.setColor(QPalette::Window, look::ink);
    inside->setPalette(own);
    inside->setGeometry(50, 30, 40, 40);
    auto* caption = new QLabel(QStringLiteral("说明"), &panel);
    look::apply(caption, look::Kind::dangerText);
    EXPECT_EQ(pixel(panel, {100, 10}), look::surface);
    // The child covers x 50 to 89 and y 30 to 69, so (70, 50) lies inside it and (100, 10) on the
    // bare panel.
    EXPECT_EQ(pixel(panel, {70, 50}), look::ink) << "the panel's sheet stops at its own edge";
    EXPECT_EQ(caption->palette().color(QPalette::WindowText), look::danger);
}

TEST(AboutWindow, ShowsTheVersionWithTheSubVersion) {
    // The dot before the sub-version stays even when the version is empty, so the two parts are
    // simply joined.
    EXPECT_EQ(AboutZelqaWinController::versionText("", "0033"), "Zelqa .0033");
    // Created with new and never deleted here: the window frees itself when it closes, so one on
    // the stack would be destroyed twice.
    auto* about = new AboutZelqaWinController;
    about->show();
    EXPECT_EQ(about->versionLabel()->text(),
              "Zelqa " + QString::fromLatin1(kBuildVersion) + "." +
                  QString::fromStdString(SystemInfoTransfer::shared().subVersion.get()));
    // The comparison above follows whatever the shared state holds; this one fixes the sub-version
    // that the state must hold.
    EXPECT_TRUE(about->versionLabel()->text().endsWith(".0033"));
    EXPECT_NEAR(about->copyrightLabel()->palette().color(QPalette::WindowText).alphaF(), 0.4, 0.01);
    QPointer<AboutZelqaWinController> alive(about);
    QTest::mouseClick(about->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return alive.isNull(); })) << "the close control closes (and frees) it";
}

TEST(HintView, TheViewToastDropsFromTheTopAndGoes) {
    // An empty text leaves the bare 60 that is added to the text's width. The same 60 on top of
    // the text limit of 900 gives the upper bound of 960.
    EXPECT_EQ(viewToastWidth(""), 60);
    EXPECT_GT(viewToastWidth("您已断开连接"), 60 + 50);
    const QString longText(400, QChar(u'长'));
    EXPECT_LE(viewToastWidth(longText), 960) << "at most 900 wide plus 60";
    QWidget view;
    view.resize(818, 510);
    view.show();
    // The call comes from a worker that has ended before the checks begin. The hint is a widget
    // and belongs to the view's thread, so it appears later and has to be waited for.
    std::thread worker([&] { showViewToast(&view, "您已断开连接", kFailureColor); });
    worker.join();
    SystemHintViewController* hint = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (hint = view.findChild<SystemHintViewController*>()) != nullptr; }));
    EXPECT_EQ(hint->hintLabel()->text(), "您已断开连接");
    EXPECT_EQ(hint->hintLabel()->objectName(), "hintLabel");
    EXPECT_EQ(hint->hintLabel()->textFormat(), Qt::PlainText);
    const int w = viewToastWidth("您已断开连接");
    // The hint is centred by its full width, margins included, with the division rounded down.
    EXPECT_EQ(hint->x(), (818 - w) / 2);
    EXPECT_EQ(hint->y(), 0);
    // The height is waited for because the hint opens gradually, while its x and y are already
    // final when it is found.
    ASSERT_TRUE(waitUntil([&] { return hint->height() == 30; }, std::chrono::seconds(3)));
    // The wait ends when the hint is no longer a child of the view; one that was merely hidden
    // would still be found.
    EXPECT_TRUE(waitUntil([&] { return view.findChild<SystemHintViewController*>() == nullptr; },
                          std::chrono::seconds(4)))
        << "gone a second after it opened";
}

TEST(HintView, AFailureStaysUntilClosedReplacedOrTheNextAttempt) {
    QWidget view;
    view.resize(818, 510);
    view.show();
    std::thread worker([&] { showFailureHint(&view, "服务器没有响应", "连接超时"); });
    worker.join();
    SystemHintViewController* hint = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (hint = failureHintOf(&view)) != nullptr; }));
    EXPECT_EQ(hint->hintLabel()->text(), "服务器没有响应");
    ASSERT_TRUE(hint->detailsLabel());
    EXPECT_EQ(hint->detailsLabel()->text(), "连接超时");
    EXPECT_EQ(hint->y(), 0);
    EXPECT_GT(hint->height(), 30) << "room for the details line";
    settle(std::chrono::milliseconds(2500));
    // The same pointer is expected, so a hint that had been closed and opened again would not
    // pass.
    EXPECT_EQ(failureHintOf(&view), hint) << "still there after the passing hint would have gone";

    // A newer failure replaces it; the close button takes that one away.
    showFailureHint(&view, "用户名或密码错误");
    // The replacement happens after the call returns. Waiting for just some hint would succeed at
    // once with the old one, so the wait asks for a different object.
    ASSERT_TRUE(waitUntil([&] { return failureHintOf(&view) && failureHintOf(&view) != hint; }));
    hint = failureHintOf(&view);
    EXPECT_EQ(hint->detailsLabel(), nullptr) << "no details line without details";
    EXPECT_EQ(hint->height(), 30);
    EXPECT_EQ(view.findChildren<SystemHintViewController*>().size(), 1u);
    ASSERT_TRUE(hint->closeButton());
    QTest::mouseClick(hint->closeButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return failureHintOf(&view) == nullptr; }));

    // The next attempt clears it, in the order the requests were made.
    showFailureHint(&view, "网络不可用");
    clearFailureHint(&view);
    showFailureHint(&view, "连接失败");
    ASSERT_TRUE(waitUntil([&] { return failureHintOf(&view) != nullptr; }));
    settle(std::chrono::milliseconds(50));
    EXPECT_EQ(failureHintOf(&view)->hintLabel()->text(), "连接失败");
    clearFailureHint(&view);
    EXPECT_TRUE(waitUntil([&] { return failureHintOf(&view) == nullptr; }));
}

// No failure hint cuts its text: in a narrow view (a dialog of 448 points) the lines wrap and the
// hint grows, in a wide one it is as wide as its longer line; a view with a place of its own for
// the hint gets it there, clear of its controls.
TEST(HintView, AFailureShowsItsWholeTextInItsOwnPlace) {
    // The two reasons differ in length, so that across the three widths both a hint that fits and
    // one that has to wrap are met. The details line is present in each combination.
    const QString reason = QString::fromUtf8("服务器没有响应，请确认网关的地址和端口，并检查网络");
    const QString details = QString::fromUtf8("连接超时（控制器没有应答“onlineV2”请求）");
    const QString longer = QString::fromUtf8(
        "无法在 /home/alice/.config/zelqa "
        "保存系统代理的原设置，系统代理保持不变，请检查该文件夹的存储空间和权限");
    for (const int width : {448, 818, 1140}) {
        for (const QString& text : {reason, longer}) {
            SCOPED_TRACE(width);
            QWidget view;
            view.resize(width, 400);
            view.show();
            showFailureHint(&view, text, details);
            SystemHintViewController* hint = nullptr;
            ASSERT_TRUE(waitUntil([&] { return (hint = failureHintOf(&view)) != nullptr; }));
            // An empty result means that no label in the hint had to shorten its text.
            EXPECT_EQ(cutText(hint), "") << text.toStdString();
            EXPECT_EQ(hint->y(), 0);
            EXPECT_EQ(hint->x(), (width - hint->width()) / 2) << "centred";
            EXPECT_EQ(hint->hintLabel()->text(), text);
            EXPECT_EQ(hint->detailsLabel()->text(), details);
        }
    }

    // A short failure in a wide view: one line, no wider than it needs.
    QWidget wide;
    wide.resize(1140, 400);
    wide.show();
    showFailureHint(&wide, QString::fromUtf8("用户名或密码错误"));
    SystemHintViewController* hint = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (hint = failureHintOf(&wide)) != nullptr; }));
    EXPECT_EQ(hint->height(), 30);
    EXPECT_LT(hint->width(), 400);
    EXPECT_EQ(cutText(hint), "");

    // A view with a place of its own: the hint lies in it, centred, over none of the view's
    // controls; one that needs more lines than the place holds grows upwards from its bottom.
    struct Placed : QWidget, FailureHintPlace {
        // The area is in the widget's own coordinates. Its last row is 360 + 40 - 1 = 399, the
        // bottom edge that a taller hint has to keep.
        QRect failureHintArea() const override { return {100, 360, 900, 40}; }
    } placed;
    placed.resize(1140, 400);
    auto* control = new QPushButton("control", &placed);
    control->setGeometry(500, 0, 100, 60);
    placed.show();
    showFailureHint(&placed, QString::fromUtf8("与服务器的连接已断开，请重新连接"));
    ASSERT_TRUE(waitUntil([&] { return (hint = failureHintOf(&placed)) != nullptr; }));
    EXPECT_TRUE(QRect(100, 360, 900, 40).contains(hint->geometry()));
    EXPECT_EQ(hint->x() + hint->width() / 2, 100 + 900 / 2);
    // childAt returns the topmost child at a point, so a hint lying over the button would be
    // returned in its place.
    EXPECT_EQ(placed.childAt(control->geometry().center()), control);
    showFailureHint(&placed, longer + longer, details);
    ASSERT_TRUE(waitUntil([&] { return failureHintOf(&placed) && failureHintOf(&placed) != hint; }));
    hint = failureHintOf(&placed);
    EXPECT_EQ(hint->geometry().bottom(), 399);
    // More than 40 high with the bottom still at 399 means that the top has moved up above the
    // area. The doubled text is what makes it need that many lines.
    EXPECT_GT(hint->height(), 40);
    EXPECT_EQ(cutText(hint), "");

    // A view inside it (a page of the window) says its failures in that place too, as its own:
    // the window's clear leaves them, and they go with the view.
    QPointer<QWidget> inner = new QWidget(&placed);
    inner->setGeometry(0, 100, 1140, 200);
    inner->show();
    // The place is found by going up from the page to the widget that offers one; a widget that
    // offers a place itself is its own answer.
    EXPECT_EQ(failureHintPlaceOf(inner), &placed);
    EXPECT_EQ(failureHintPlaceOf(&placed), &placed);
    showFailureHint(inner, QString::fromUtf8("尚未连接，请先打开页面上方的连接开关，再访问资源"));
    ASSERT_TRUE(waitUntil([&] { return (hint = failureHintOf(inner)) != nullptr; }));
    // The hint is a child of the window but belongs to the page that reported the failure.
    // failureHintOf goes by that owner, so asking for the window's hint gives null although the
    // hint is its child.
    EXPECT_EQ(hint->parentWidget(), &placed);
    EXPECT_TRUE(QRect(100, 360, 900, 40).contains(hint->geometry()));
    EXPECT_EQ(failureHintOf(&placed), nullptr) << "the newer failure replaced the window's";
    clearFailureHint(&placed);
    // A clear takes effect later, so without this pause the next check would pass before the
    // window's clear had run.
    settle(std::chrono::milliseconds(50));
    EXPECT_EQ(failureHintOf(inner), hint);
    QPointer<SystemHintViewController> shown(hint);
    // Qt deletes a widget's children with it, but this hint is a child of the window. It must
    // therefore follow the page by other means, or a failure of a page that is gone would stay on
    // screen.
    delete inner.data();
    EXPECT_TRUE(waitUntil([&] { return shown.isNull(); }));
}

TEST(CircleProgress, RingRadiusAndAnimatedProgress) {
    CircleProgreeView v;
    v.resize(70, 70);
    // Half the side of 70, less 4.5 and 2, leaves a radius of 28.5.
    EXPECT_DOUBLE_EQ(v.radius(), 35 - 4.5 - 2);
    v.setProgress(0.25);
    EXPECT_DOUBLE_EQ(v.shownProgress(), 0.25);
    v.setProgress(0.75, true);
    // progress is the target and changes at once, while shownProgress is what is painted and runs
    // after it. The two agree straight away when no animation is asked for.
    EXPECT_DOUBLE_EQ(v.progress(), 0.75);
    EXPECT_LT(v.shownProgress(), 0.75) << "animated from the old value";
    // The comparison is exact, so the animation has to end on the target value itself and not just
    // close to it.
    EXPECT_TRUE(waitUntil([&] { return v.shownProgress() == 0.75; }));
    // Values above 1 are cut to a full ring.
    v.setProgress(3);
    EXPECT_DOUBLE_EQ(v.progress(), 1.0);
}

TEST(WindowTools, ChineseTextsHaveGlyphsInTheApplicationFont) {
    // QFontInfo tells which font was really found for the request. If the family is missing, this
    // fails instead of a substitute being used unnoticed.
    EXPECT_EQ(QFontInfo(designFont(15)).family(), "WenQuanYi Micro Hei");
    const QString texts =
        "提示确定取消知道了正在登录关于窗口帮助隐私政策退出显示关闭您已断开连接修改密码成功"
        "管理员下线无效的访问路径端口范围是0～65535最小化保留所有权利。，";
    for (bool bold : {false, true}) {
        const QFontMetrics m(designFont(15, bold));
        // Each character is checked in both weights, since a missing glyph would be drawn as a box
        // or taken from another font.
        for (const QChar c : texts) EXPECT_TRUE(m.inFont(c)) << QString(c).toStdString();
    }
}

TEST(Watermark, TilesCoverTheScreenOneStepApart) {
    const auto tiles = watermarkTiles(140.7, QSize(1440, 900));
    // The width 140.7 is cut to 140 and the step is 100 more. The counts are whole steps plus one:
    // 1440 / 240 = 6 gives 7 columns, 900 / 240 = 3 gives 4 rows.
    ASSERT_EQ(tiles.size(), 7 * 4) << "step 240: rows 0..3, columns 0..6";
    EXPECT_EQ(tiles.front(), QRect(0, 0, 140, 140));
    EXPECT_EQ(tiles[1], QRect(240, 0, 140, 140));
    // Tiles run along a row first, so the last one is in the last column of the last row. Its x of
    // 1440 is the first pixel past the right edge, because a width that divides evenly still gets
    // the extra column.
    EXPECT_EQ(tiles.back(), QRect(6 * 240, 3 * 240, 140, 140));
    EXPECT_EQ(watermarkTiles(0, QSize(50, 50)).size(), 1) << "a short screen still gets its first tile";
    QImage image(400, 300, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    drawWatermark(p, "alice 2026-12-14", QColor(255, 0, 0, 128), 12, image.height());
    // Painting is ended before the pixels are read, so that everything drawn has reached the
    // image.
    p.end();
    // Any pixel that is no longer white proves that something was drawn. Both loops stop at the
    // first one, and no exact position is expected, since glyph shapes depend on the font.
    bool tinted = false;
    for (int y = 0; y < image.height() && !tinted; ++y)
        for (int x = 0; x < image.width() && !tinted; ++x)
            tinted = image.pixelColor(x, y) != QColor(Qt::white);
    EXPECT_TRUE(tinted);
}

TEST(Watermark, TheViewOverThePageCapsTheFontSizeAndTheWindowDoesNot) {
    struct Case {
        std::optional<float> size;  // none: no settings
        int view;
        int window;
    };
    // The values lie above, on and below the cap of 50. A size of 72 becomes 50 over the page but
    // stays 72 for the window; 50 and 14 are the same in both.
    for (const Case c : {Case{72, 50, 72}, Case{50, 50, 50}, Case{14, 14, 14}, Case{std::nullopt, 12, 12}}) {
        Watermark settings;
        if (c.size) settings.size = *c.size;
        // A null pointer stands for no settings, and both looks then fall back to a size of 12.
        const Watermark* given = c.size ? &settings : nullptr;
        EXPECT_EQ(WatermarkLook::forView("t", given).fontSize, c.view) << c.size.value_or(0);
        EXPECT_EQ(WatermarkLook::from("t", given).fontSize, c.window) << c.size.value_or(0);
    }
}
