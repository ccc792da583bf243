#include "tests/support/gui/GuiTest.h"

#include <QDialog>
#include <QLabel>
#include <QTextDocument>

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

namespace zelqa::test {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() > timeout.count()) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return true;
}

void settle(std::chrono::milliseconds forAtLeast) {
    QElapsedTimer clock;
    clock.start();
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
    QWidget* target = window->childAt(pos);
    if (!target) target = window;
    const QPoint local = target->mapFrom(window, pos);
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, local);
}

bool showsLiterally(const QLabel* label) {
    QLabel plain;
    plain.setFont(label->font());
    plain.setTextFormat(Qt::PlainText);
    plain.setText(label->text());
    return label->sizeHint() == plain.sizeHint();
}

QString toolTipShows(const QString& tip) {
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
    return box && box->isVisible() ? box : nullptr;
}

void pressInAlert(QDialog* box, int key) {
    QWidget* target = box->focusWidget() ? box->focusWidget() : box;
    QTest::keyClick(target, static_cast<Qt::Key>(key));
}

QString misplaced(const QDialog* box, const QWidget* anchor) {
    const QWidget* window = anchor->window();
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

}  // namespace zelqa::test
