// Helpers for the window tests: the event loop run until something holds, and widgets found by
// object name.
#pragma once

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <functional>
#include <ostream>

class QDialog;
class QLabel;
class QPushButton;

// Failures name the texts rather than their bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zelqa::test {

// Runs the GUI event loop until `pred` holds or `timeout` passes; true when it held.
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Runs the event loop for what is queued now (and what that queues, for a short while).
void settle(std::chrono::milliseconds forAtLeast = std::chrono::milliseconds(20));

// The visible top-level widget with `name`, or null.
QWidget* topLevel(const char* name);

// A press and release of the left button at `pos` of `window`, delivered to whatever widget is
// on top there, as a real click would be.
void clickAt(QWidget* window, QPoint pos);

// What of the text of `widget`'s labels is cut: empty when every visible label shows its whole
// text (one line that fits its width, or wrapped lines that fit its height) inside `widget`,
// and `widget` lies inside its parent.
QString cutText(const QWidget* widget);

// True when `label` lays its text out as plain text would be (markup in it shows as typed).
bool showsLiterally(const QLabel* label);
// What a tooltip shows: its text, or the text of its markup when Qt reads it as markup.
QString toolTipShows(const QString& tip);

// The alert box open now over `window` (object name "alert"), waited for; null when none opens.
QDialog* openAlertOver(QWidget* window);
// Answers the open alert box with the real key `key` pressed in it (Return, Escape).
void pressInAlert(QDialog* box, int key);
// Why `box` is not where an alert about `anchor` belongs: empty when it lies inside `anchor`'s
// window and off `anchor`, below it (or above it where there is no room below).
QString misplaced(const QDialog* box, const QWidget* anchor);
// Why the secondary window `window` does not have the one dialog style: empty when it is a white
// panel with its title and close control in the title row and (unless null) `defaultButton` the
// rightmost of the buttons at its bottom right.
QString notDialogStyled(const QDialog* window, const QPushButton* defaultButton);

}  // namespace zelqa::test
