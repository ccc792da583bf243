// The pieces the account pages' widgets share: password fields that show a BorderLook, filled
// buttons, the overlay dialog and the page's toast target. Their looks come from ui/Look.h by kind.
#pragma once

#include <QColor>
#include <QLineEdit>
#include <QString>

#include "pages/PasswordModels.h"
#include "ui/Look.h"

class QPushButton;

namespace zelqa {

// A password field of the account pages: no focus frame, its frame shows `look` (setFieldBorder).
QLineEdit* passwordField(QWidget* parent, const char* name, const QString& placeholder);
void setFieldBorder(QLineEdit* field, BorderLook look);

// A page's primary button (the blue confirm buttons).
QPushButton* filledButton(QWidget* parent, const char* name, const QString& title);

// The white dialog of an overlay over the main window, in the one dialog style: its body
// ("contentView"), the title row ("topbgView", `bandHeight` high) with `title` in bold at the left
// and the close control × ("removeButton") at the right, `width` wide. Its alerts open inside it.
struct OverlayDialog {
    QWidget* content = nullptr;
    QWidget* band = nullptr;
    QPushButton* close = nullptr;
};
OverlayDialog overlayDialog(QWidget* overlay, const QString& title, int width, int bandHeight);

// Where a page's transient bar drops from: the window's content.
QWidget* toastTarget(QWidget* page);

}  // namespace zelqa
