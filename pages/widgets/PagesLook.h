// The account pages' colours and the pieces their widgets share: password fields with the
// borders of BorderLook, and the page's top-level toast target.
#pragma once

#include <QColor>
#include <QLineEdit>
#include <QString>

#include "pages/PasswordModels.h"

class QPushButton;

namespace zelqa {

namespace pagesLook {
inline const QColor kText{51, 51, 51};
inline const QColor kLabelText{87, 87, 87};
inline const QColor kGreyText{117, 117, 117};
inline const QColor kSubtleText{102, 102, 102};
inline const QColor kOrange{239, 159, 0};
inline const QColor kRed{255, 77, 79};
inline const QColor kBlue{61, 153, 255};
inline const QColor kAccent{2, 141, 206};
inline const QColor kBand{1, 163, 217};
inline const QColor kBorder{228, 228, 228};
inline const QColor kPageBackground{243, 248, 254};
inline const QColor kShadow{35, 124, 193};
}  // namespace pagesLook

// "rgba(r,g,b,a)" for a style sheet.
QString cssColour(const QColor& colour, qreal alpha = 1.0);

// The colour of a field border.
QColor borderColour(BorderLook look, qreal* alpha);

// A password field of the account pages: no focus frame, a 1-point border of `look`.
QLineEdit* passwordField(QWidget* parent, const char* name, const QString& placeholder);
void setFieldBorder(QLineEdit* field, BorderLook look);

// A filled button with white title (the blue confirm buttons), corner radius `radius`.
QPushButton* filledButton(QWidget* parent, const char* name, const QString& title, const QColor& fill,
                          int radius);

// Where a page's transient bar drops from: the window's content.
QWidget* toastTarget(QWidget* page);

}  // namespace zelqa
