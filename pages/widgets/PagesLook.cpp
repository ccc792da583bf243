#include "pages/widgets/PagesLook.h"

#include <QMainWindow>
#include <QPushButton>

#include "ui/ButtonColors.h"
#include "ui/WindowTools.h"

namespace zelqa {

QString cssColour(const QColor& c, qreal alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

QColor borderColour(BorderLook look, qreal* alpha) {
    *alpha = 0.4;
    switch (look) {
        case BorderLook::plain:
            return pagesLook::kGreyText;
        case BorderLook::editing:
            return pagesLook::kBlue;
        case BorderLook::warning:
            return pagesLook::kOrange;
        case BorderLook::strongWarning:
            *alpha = 1.0;
            return pagesLook::kOrange;
        case BorderLook::refused:
            return pagesLook::kRed;
    }
    return pagesLook::kGreyText;
}

void setFieldBorder(QLineEdit* field, BorderLook look) {
    qreal alpha = 0.4;
    const QColor c = borderColour(look, &alpha);
    field->setProperty("borderLook", static_cast<int>(look));
    field->setStyleSheet(QStringLiteral("QLineEdit{border:1px solid %1;border-radius:4px;background:white;"
                                        "padding:0 30px 0 10px;color:rgb(51,51,51)}")
                             .arg(cssColour(c, alpha)));
}

QLineEdit* passwordField(QWidget* parent, const char* name, const QString& placeholder) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setFont(designFont(14));
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    setFieldBorder(field, BorderLook::plain);
    return field;
}

QPushButton* filledButton(QWidget* parent, const char* name, const QString& title, const QColor& fill,
                          int radius) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    button->setFont(designFont(14));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(
        QStringLiteral("QPushButton{border:none;border-radius:%1px;background:%2;color:white}"
                       "QPushButton:pressed{background:%3}")
            .arg(radius)
            .arg(cssColour(fill), cssColour(fill.darker(115))));
    setHoverStyle(button, 1);
    return button;
}

QWidget* toastTarget(QWidget* page) {
    QWidget* w = page->window();
    if (auto* main = qobject_cast<QMainWindow*>(w); main && main->centralWidget())
        return main->centralWidget();
    return w;
}

}  // namespace zelqa
