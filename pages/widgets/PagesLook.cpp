/*
 * Builds the styled controls that the account pages share and turns a BorderLook into the visual
 * state of a line edit. Each factory creates its widgets under the given parent, which owns them,
 * sets object name, font and look, and returns plain pointers; placing them and connecting their
 * signals is left to the caller. New password fields pass through setFieldBorder, so they start
 * with both a kind and a state.
 */
#include "pages/widgets/PagesLook.h"

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

#include "ui/ButtonColors.h"
#include "ui/DialogFrame.h"
#include "ui/WindowTools.h"

namespace zelqa {

void setFieldBorder(QLineEdit* field, BorderLook look) {
    field->setProperty("borderLook", static_cast<int>(look));
    // The kind is applied when the field does not carry it yet, so later calls just switch the
    // state. A line edit made elsewhere gets its kind on the first call.
    if (field->property("lookKind").toString() != QLatin1String(look::kindName(look::Kind::field)))
        look::apply(field, look::Kind::field);
    switch (look) {
        case BorderLook::plain:
            look::setState(field, look::State::none);
            break;
        case BorderLook::editing:
            look::setState(field, look::State::editing);
            break;
        case BorderLook::warning:
            look::setState(field, look::State::warn);
            break;
        case BorderLook::strongWarning:
            look::setState(field, look::State::strongWarn);
            break;
        case BorderLook::refused:
            look::setState(field, look::State::refused);
            break;
    }
}

QLineEdit* passwordField(QWidget* parent, const char* name, const QString& placeholder) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setFont(designFont(14));
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    field->setTextMargins(0, 0, 20, 0);  // room for the hint mark at the right end
    setFieldBorder(field, BorderLook::plain);
    return field;
}

QPushButton* filledButton(QWidget* parent, const char* name, const QString& title) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    button->setFont(designFont(14));
    button->setCursor(Qt::PointingHandCursor);
    look::apply(button, look::Kind::primaryButton);
    setHoverStyle(button, 1);
    return button;
}

OverlayDialog overlayDialog(QWidget* overlay, const QString& title, int width, int bandHeight) {
    OverlayDialog d;
    // The content gets no geometry here, since its height is unknown: the overlay must place it,
    // and again when it is resized.
    d.content = new QWidget(overlay);
    d.content->setObjectName("contentView");
    look::apply(d.content, look::Kind::panel);
    markDialogPanel(d.content);
    d.band = new QWidget(d.content);
    d.band->setObjectName("topbgView");
    look::apply(d.band, look::Kind::titleRow);
    d.band->setGeometry(0, 0, width, bandHeight);
    auto* label = new QLabel(title, d.band);
    label->setFont(designFont(look::kLargeTitleFontPixels, true));
    look::apply(label, look::Kind::bodyText);
    label->setGeometry(20, 0, 300, bandHeight);
    d.close = new QPushButton(QStringLiteral("×"), d.band);
    d.close->setObjectName("removeButton");
    d.close->setFont(designFont(18));
    d.close->setFlat(true);
    d.close->setCursor(Qt::PointingHandCursor);
    look::apply(d.close, look::Kind::closeButton);
    // Leaves 12 pixels at the right end and centres the control in the band: for a width of 440
    // and a band of 46 it stands at 404, 11.
    d.close->setGeometry(width - 36, (bandHeight - 24) / 2, 24, 24);
    return d;
}

QWidget* toastTarget(QWidget* page) {
    QWidget* w = page->window();
    // Inside a main window the central widget is chosen, so the bar drops below any menu bar.
    // Another kind of window, or a main window without a central widget, is its own target.
    if (auto* main = qobject_cast<QMainWindow*>(w); main && main->centralWidget())
        return main->centralWidget();
    return w;
}

}  // namespace zelqa
