// The pieces the account pages' widgets share: password fields with the borders of BorderLook,
// filled buttons and the page's toast target. Colours come from the look module (ui/Look.h).
#pragma once

#include <QColor>
#include <QLineEdit>
#include <QString>

#include "pages/PasswordModels.h"
#include "ui/Look.h"

class QPushButton;

namespace zelqa {

// A style sheet with the look's colours for "@surface" (panels, fields) and "@onAccent" (text
// on a filled button or band).
QString withLook(QString sheet);

// `colour` at `alpha`, as a style sheet writes it.
QString cssColour(QColor colour, qreal alpha = 1.0);

// The colour of a field border.
QColor borderColour(BorderLook look, qreal* alpha);

// A password field of the account pages: no focus frame, a 1-point border of `look`.
QLineEdit* passwordField(QWidget* parent, const char* name, const QString& placeholder);
void setFieldBorder(QLineEdit* field, BorderLook look);

// A filled button with white title (the blue confirm buttons), corner radius `radius`.
QPushButton* filledButton(QWidget* parent, const char* name, const QString& title, const QColor& fill,
                          int radius);

// The white dialog of an overlay over the main window: its body ("contentView"), the title band
// of `band` colour ("topbgView", `bandHeight` high) with `title`, and the band's close button
// ("removeButton"), `width` wide.
struct OverlayDialog {
    QWidget* content = nullptr;
    QWidget* band = nullptr;
    QPushButton* close = nullptr;
};
OverlayDialog overlayDialog(QWidget* overlay, const QString& title, const QColor& band, int width,
                            int bandHeight);

// Where a page's transient bar drops from: the window's content.
QWidget* toastTarget(QWidget* page);

}  // namespace zelqa
