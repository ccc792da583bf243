#include "pages/widgets/PagesLook.h"

#include <QMainWindow>
#include <QPushButton>

#include "ui/ButtonColors.h"
#include "ui/WindowTools.h"

namespace zelqa {

QString cssColour(QColor colour, qreal alpha) {
    if (alpha < 1.0) colour.setAlphaF(alpha);
    return look::css(colour);
}

QString withLook(QString sheet) {
    return sheet.replace(QLatin1String("@surface"), look::css(look::surface))
        .replace(QLatin1String("@onAccent"), look::css(look::onAccent));
}

QColor borderColour(BorderLook look, qreal* alpha) {
    *alpha = 0.4;
    switch (look) {
        case BorderLook::plain:
            return look::greyText;
        case BorderLook::editing:
            return look::accountButton;
        case BorderLook::warning:
            return look::inputWarning;
        case BorderLook::strongWarning:
            *alpha = 1.0;
            return look::inputWarning;
        case BorderLook::refused:
            return look::inputRefused;
    }
    return look::greyText;
}

void setFieldBorder(QLineEdit* field, BorderLook look) {
    qreal alpha = 0.4;
    const QColor c = borderColour(look, &alpha);
    field->setProperty("borderLook", static_cast<int>(look));
    field->setStyleSheet(
        withLook(QStringLiteral("QLineEdit{border:1px solid %1;border-radius:4px;background:@surface;"
                                "padding:0 30px 0 10px;color:%2}")
                     .arg(cssColour(c, alpha), look::css(look::text))));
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
        withLook(QStringLiteral("QPushButton{border:none;border-radius:%1px;background:%2;color:@onAccent}"
                                "QPushButton:pressed{background:%3}")
                     .arg(radius)
                     .arg(cssColour(fill), cssColour(fill.darker(115)))));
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
