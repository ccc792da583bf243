/*
 * Drives the GUI event loop by hand and inspects live widgets for the window tests. Waiting pumps
 * events in short rounds on the calling thread, so conditions are checked between rounds and not
 * while a handler runs. The checks of looks and placement return text: empty means good, otherwise
 * it tells what is wrong and often the measured numbers. Rectangles are first brought into one
 * coordinate system, the widget's, the window's or the screen's, before they are compared.
 */
#include "tests/support/gui/GuiTest.h"

#include <QDialog>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include "ui/Look.h"

namespace zelqa::test {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        // Asks once more at the deadline, so `pred` can run twice in a row and should bear being
        // repeated.
        if (clock.elapsed() > timeout.count()) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents leaves deleteLater() requests alone, so they are sent here; otherwise
        // closed widgets would linger and still be found.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return true;
}

void settle(std::chrono::milliseconds forAtLeast) {
    QElapsedTimer clock;
    clock.start();
    // The body comes first so that even a duration of zero gives one round.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (clock.elapsed() < forAtLeast.count());
}

QWidget* topLevel(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible()) return w;
    return nullptr;
}

void clickAt(QWidget* window, QPoint pos) {
    // childAt gives null where no child lies, and then the window itself takes the click.
    QWidget* target = window->childAt(pos);
    if (!target) target = window;
    const QPoint local = target->mapFrom(window, pos);
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, local);
}

QString cutText(const QWidget* widget) {
    QString cut;
    // geometry() is in the parent's coordinates, as the parent's rect() is, so the two compare
    // directly.
    if (const QWidget* parent = widget->parentWidget();
        parent && !parent->rect().contains(widget->geometry()))
        cut += QStringLiteral("the widget runs out of its parent; ");
    for (const QLabel* label : widget->findChildren<QLabel*>()) {
        // Visibility is judged relative to `widget`, so its labels are checked even while it is
        // itself hidden.
        if (!label->isVisibleTo(widget) || label->text().isEmpty()) continue;
        const QRect inWidget(label->mapTo(widget, QPoint(0, 0)), label->size());
        if (!widget->rect().contains(inWidget)) cut += label->text() + QStringLiteral(": outside; ");
        const QFontMetrics m(label->font());
        // A wrapped label needs height: text that takes 32 pixels at the label's width is cut in a
        // height of 20. Its first character must also fit the width, as wrapping cannot help
        // there. An unwrapped label needs its full advance and one font height.
        const bool fits = label->wordWrap() ? label->heightForWidth(label->width()) <= label->height() &&
                                                  m.horizontalAdvance(label->text().left(1)) <= label->width()
                                            : m.horizontalAdvance(label->text()) <= label->width() &&
                                                  m.height() <= label->height();
        if (!fits) cut += label->text() + QStringLiteral(": cut; ");
    }
    return cut;
}

bool showsLiterally(const QLabel* label) {
    // A plain-text twin in the same font gives the size to expect. Markup that is interpreted,
    // such as "<b>Hi</b>", loses its tags and so asks for less width than the typed characters.
    QLabel plain;
    plain.setFont(label->font());
    plain.setTextFormat(Qt::PlainText);
    plain.setText(label->text());
    return label->sizeHint() == plain.sizeHint();
}

QString toolTipShows(const QString& tip) {
    // Qt applies the same guess to tooltips, so text it does not take for markup is returned
    // untouched.
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

QDialog* openAlertOver(QWidget* window) {
    QDialog* box = nullptr;
    waitUntil([&] {
        box = window->findChild<QDialog*>("alert");
        return box && box->isVisible();
    });
    // After a timeout `box` may hold a dialog that was found but not shown, hence the second look.
    return box && box->isVisible() ? box : nullptr;
}

void pressInAlert(QDialog* box, int key) {
    // The key goes to the child with focus, as from a keyboard, or to the box when none has it.
    QWidget* target = box->focusWidget() ? box->focusWidget() : box;
    QTest::keyClick(target, static_cast<Qt::Key>(key));
}

QString misplaced(const QDialog* box, const QWidget* anchor) {
    const QWidget* window = anchor->window();
    // All three rectangles are in screen coordinates; the position of a top-level box already is.
    const QRect inside(window->mapToGlobal(QPoint(0, 0)), window->size());
    const QRect shown(box->pos(), box->size());
    const QRect at(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    const auto text = [](const QRect& r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    if (!inside.contains(shown)) return "outside its window: " + text(shown) + " in " + text(inside);
    if (shown.intersects(at)) return "over what it speaks of: " + text(shown) + " over " + text(at);
    return {};
}

QString notDialogStyled(const QDialog* window, const QPushButton* defaultButton) {
    const auto* title = window->findChild<QLabel*>("dialogTitle");
    if (!title || title->text() != window->windowTitle()) return "no title row with the window's title";
    const auto* close = window->findChild<QPushButton*>("dialogClose");
    if (!close || !close->isVisible()) return "no close control";
    // The panel is white where no control lies: at the middle of its right edge.
    const QImage shown = const_cast<QDialog*>(window)->grab().toImage();
    // Measured from the image's own size, which exceeds the widget's on a scaled display.
    const QColor edge = shown.pixelColor(shown.width() - 4, shown.height() / 2);
    if (edge != look::surface) return "not a white panel: " + edge.name();
    if (!defaultButton) return {};
    const QRect at(defaultButton->mapTo(window, QPoint(0, 0)), defaultButton->size());
    // QRect's right() is left + width - 1, hence the extra 1: in a window 400 wide, a button at
    // 290 that is 90 wide ends at 379 and leaves 20. It passes here, as 20 is within 48 and 290 is
    // past the middle.
    const int fromRight = window->width() - 1 - at.right();
    const int fromBottom = window->height() - 1 - at.bottom();
    if (fromRight > 48 || fromBottom > 48 || at.left() < window->width() / 2)
        return QStringLiteral("%1 not at the bottom right: %2 from the right, %3 from the bottom, %4 wide")
            .arg(defaultButton->text())
            .arg(fromRight)
            .arg(fromBottom)
            .arg(at.width());
    for (const QPushButton* other : window->findChildren<QPushButton*>()) {
        if (other == defaultButton || !other->isVisible()) continue;
        // Only buttons with exactly the same top count as being in the default button's row.
        const QRect o(other->mapTo(window, QPoint(0, 0)), other->size());
        if (o.top() == at.top() && o.left() > at.left())
            return "right of the default button: " + other->text();
    }
    return {};
}

}  // namespace zelqa::test
