#include "ui/Look.h"

#include <QAbstractButton>

namespace zelqa::look {

QString css(const QColor& colour) {
    if (colour.alpha() == 255)
        return QStringLiteral("rgb(%1,%2,%3)").arg(colour.red()).arg(colour.green()).arg(colour.blue());
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

QString buttonStyleSheet(ButtonStyle style, int radius) {
    const QString r = QString::number(radius);
    switch (style) {
        case ButtonStyle::primary:
            return QStringLiteral(
                       "QPushButton{border:none;border-radius:%1px;color:%2;background:%3}"
                       "QPushButton:hover{background:%4}"
                       "QPushButton:pressed{background:%5}"
                       "QPushButton:disabled{background:%6}"
                       "QPushButton:focus{border:2px solid %7}")
                .arg(r, css(onAccent), css(accent), css(hover), css(pressed), css(disabled), css(focusRing));
        case ButtonStyle::secondary:
            return QStringLiteral(
                       "QPushButton{border:1px solid %1;border-radius:%2px;background:%3;color:%4}"
                       "QPushButton:hover{background:%5}"
                       "QPushButton:focus{border:2px solid %6}")
                .arg(css(border), r, css(surface), css(secondaryText), css(rowHover), css(focusRing));
        case ButtonStyle::quiet:
            return QStringLiteral(
                       "QPushButton{border:none;background:transparent;color:%1}"
                       "QPushButton:hover,QPushButton:focus{color:%2}")
                .arg(css(mutedText), css(accent));
        case ButtonStyle::bare:
            return QStringLiteral("QPushButton{border:none;background:transparent}");
        case ButtonStyle::onSky:
            return QStringLiteral(
                       "QPushButton{border:1px solid %1;border-radius:%2px;color:%3;background:transparent}"
                       "QPushButton:hover{background:%4}"
                       "QPushButton:pressed{background:%5}"
                       "QPushButton:focus{border:2px solid %6}")
                .arg(css(skyOutline), r, css(onAccent), css(skyHover), css(skyPressed), css(focusRingOnSky));
    }
    return {};
}

void setButtonStyle(QAbstractButton* button, ButtonStyle style, int radius) {
    if (button) button->setStyleSheet(buttonStyleSheet(style, radius));
}

QString applicationStyleSheet() {
    return QStringLiteral("QToolTip{color:%1;background:%2;border:1px solid %3}")
        .arg(css(text), css(surface), css(border));
}

}  // namespace zelqa::look
