/*
 * Colours button titles and gives widgets a background that follows the pointer, both through the
 * palette. The hover state lives in dynamic properties on the widget: setHoverStyle() stores the
 * style and attaches an event filter, the filter reads style and colours afresh at each enter or
 * leave, and setBackground() records the result for hoverBackground(). A changed colour property
 * therefore shows at the next enter or leave.
 */
#include "ui/ButtonColors.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPalette>
#include <QVariant>
#include <QWidget>

namespace zelqa {

namespace {

QColor colourProperty(const QWidget* w, const char* name, const QColor& fallback) {
    const QVariant v = w->property(name);
    // A convertible value can still give an invalid colour, such as a string that names none.
    return v.canConvert<QColor>() && v.value<QColor>().isValid() ? v.value<QColor>() : fallback;
}

void setBackground(QWidget* w, const QColor& colour) {
    // Stored before the transparent substitute is chosen: transparent is a valid colour, while
    // hoverBackground() reports none as an invalid one.
    w->setProperty("hoverBackground", colour);
    QPalette p = w->palette();
    const QColor shown = colour.isValid() ? colour : QColor(Qt::transparent);
    p.setColor(QPalette::Button, shown);
    p.setColor(QPalette::Window, shown);
    w->setPalette(p);
    w->setAutoFillBackground(colour.isValid());
}

class HoverFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* w = qobject_cast<QWidget*>(watched);
        if (!w || (event->type() != QEvent::Enter && event->type() != QEvent::Leave)) return false;
        const bool entering = event->type() == QEvent::Enter;
        if (entering)
            w->setCursor(Qt::PointingHandCursor);
        else
            w->setCursor(Qt::ArrowCursor);
        if (w->property("hoverStyle").toInt() == 1) return false;
        const auto* button = qobject_cast<QAbstractButton*>(w);
        const bool on = button && button->isChecked();
        if (entering)
            setBackground(w, on ? colourProperty(w, "hoverSelectedColor", kDefaultHoverSelectedColor)
                                : colourProperty(w, "hoverColor", kDefaultHoverColor));
        else
            setBackground(w, on ? colourProperty(w, "selectedColor", kDefaultSelectedColor) : QColor());
        return false;
    }
};

}  // namespace

void setTitleColor(QAbstractButton* button, const QColor& colour) {
    if (!button) return;
    QPalette p = button->palette();
    // The Disabled group is left out, so a disabled button keeps its own title colour.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::ButtonText, colour);
        p.setColor(group, QPalette::WindowText, colour);
    }
    button->setPalette(p);
}

void setHoverStyle(QWidget* widget, int hoverStyle) {
    if (!widget) return;
    widget->setProperty("hoverStyle", hoverStyle);
    widget->setAttribute(Qt::WA_Hover);
    // Later calls only update the style; a second filter would handle each enter and leave twice.
    if (!widget->property("zelqaHoverTracked").toBool()) {
        widget->setProperty("zelqaHoverTracked", true);
        widget->installEventFilter(new HoverFilter(widget));
    }
}

QColor hoverBackground(const QWidget* widget) {
    return widget ? widget->property("hoverBackground").value<QColor>() : QColor();
}

}  // namespace zelqa
