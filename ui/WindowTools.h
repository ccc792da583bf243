// Small helpers every window uses: fonts and text measures at the design's sizes, colours from
// the controller's texts, placeholders, highlighted titles, masked phone numbers, port checks,
// and opening web addresses.
#pragma once

#include <QColor>
#include <QFont>
#include <QSizeF>
#include <QString>
#include <QUrl>

#include <functional>

class QLineEdit;
class QPainter;
class QWidget;

namespace zelqa {

// The application font at a design size. Design sizes are points of a 1x screen, so they are
// taken as pixels: a layout measured in the design then holds on any screen.
QFont designFont(int size, bool bold = false);

// The mark of a thing without a picture of its own (a resource, an app): its name's first
// character in white on a rounded square filling `box`, in a steady tone picked by the name.
void paintNameMark(QPainter& painter, const QRectF& box, const QString& name);

// The size of `text` in designFont(fontSize): on one line when the maximum is (0, 0), else the
// bounding box of the text wrapped within maxWidth x maxHeight.
QSizeF textSize(const QString& text, int fontSize, qreal maxWidth, qreal maxHeight);

// "rgba(r, g, b, a)" from the controller; empty text is light gray at alpha 0.7, unreadable
// components count as 0.
QColor colorFromHex(const QString& text);

// The four characters after the first three become "****"; texts of seven characters or fewer
// are masked from the fourth character to their end.
QString maskPhone(const QString& phone);

// A port text the user typed (profile editor, connection test): the one port parser of the
// application (parsePortText), so a port the windows accept is one the controller session takes.
// Plain decimal digits, 1..65535; blanks, signs and the empty text are refused.
bool isValidPort(const QString& text);

// White placeholder text at the design's 13 points.
void setWhitePlaceholder(QLineEdit* field, const QString& text);

// Rich text of `full` with the part that starts after `prefix` and is as long as `highlighted`
// in bold 14 and `colour`. The texts are escaped.
QString attributedTitle(const QString& full, const QString& prefix, const QString& highlighted,
                        const QColor& colour);

// Opens an http or https address in the user's browser; any other scheme is refused and logged
// by its scheme alone (an address may carry a secret).
// Returns whether it was handed on.
bool openExternalUrl(const QUrl& url);
// The one opener of the windows: openExternalUrl, and when no browser took a web address, the
// failure hint with words::kNoBrowser on `view`. A refused scheme says nothing here (the caller knows
// whether that address came from the user). Returns whether it was handed on.
bool openInBrowser(QWidget* view, const QUrl& url);
// Test seam: while set, addresses go to `opener` instead of the desktop.
void setUrlOpenerForTests(std::function<bool(const QUrl&)> opener);

}  // namespace zelqa
