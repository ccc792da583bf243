// Button colours: the one title-colouring rule, and the hover backgrounds of the design
// (pointing-hand cursor, light blue backgrounds by state).
#pragma once

#include <QColor>

#include "ui/Look.h"

class QAbstractButton;
class QWidget;

namespace zelqa {

// Colours the whole title of `button`; font and other title attributes stay as they are.
void setTitleColor(QAbstractButton* button, const QColor& colour);

// The hover colours a button may carry (dynamic properties of the same names); absent means the
// design's defaults below.
inline constexpr QColor kDefaultHoverSelectedColor = look::selectedTint;
inline constexpr QColor kDefaultHoverColor = look::hoverTint;
inline constexpr QColor kDefaultSelectedColor = look::selectedTint;

// Gives `widget` hover tracking: the pointing-hand cursor while the pointer is over it and, unless
// `hoverStyle` is 1, the background of its state (checked: "hoverSelectedColor", else
// "hoverColor"; after the pointer leaves: "selectedColor" when checked, else none).
void setHoverStyle(QWidget* widget, int hoverStyle);
// The background that hover tracking set last (invalid colour: none).
QColor hoverBackground(const QWidget* widget);

}  // namespace zelqa
