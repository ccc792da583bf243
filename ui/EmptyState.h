// What a list, grid, sheet or result view says while it has nothing to show: a line of muted words
// in its middle (or where the caller puts it), so that an empty view never reads as a broken one.
#pragma once

#include <QRect>
#include <QString>

class QLabel;
class QWidget;

namespace zelqa {

// Shows `text` over `area` (a list's viewport, a grid, a panel) at `where` (the whole area, less a
// margin, when not given), or hides it when `text` is empty. The label is a child of `area` named
// "emptyState", made on first use; it lets clicks through to what lies beneath.
void showEmptyState(QWidget* area, const QString& text, const QRect& where = {});

// The label `area` shows now (null when it shows none).
QLabel* emptyStateOf(QWidget* area);

}  // namespace zelqa
