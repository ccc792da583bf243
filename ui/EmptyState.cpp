/*
 * Finds the placeholder label again by object name among the area's direct children, so no pointer
 * is stored and the label dies with its area. A later resize does not move it; the next call with
 * text does.
 */
#include "ui/EmptyState.h"

#include <QLabel>
#include <QWidget>

#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

constexpr int kMargin = 16;

QLabel* labelOf(QWidget* area) {
    return area ? area->findChild<QLabel*>("emptyState", Qt::FindDirectChildrenOnly) : nullptr;
}

}  // namespace

void showEmptyState(QWidget* area, const QString& text, const QRect& where) {
    if (!area) return;
    QLabel* label = labelOf(area);
    if (text.isEmpty()) {
        if (label) label->hide();
        return;
    }
    if (!label) {
        label = new QLabel(area);
        label->setObjectName("emptyState");
        label->setFont(designFont(look::kBodyFontPixels));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        look::apply(label, look::Kind::mutedText);
    }
    label->setText(text);
    // A default QRect is invalid and so selects the margin: a 300 x 200 area gets a 268 x 168
    // label.
    label->setGeometry(where.isValid() ? where : area->rect().adjusted(kMargin, kMargin, -kMargin, -kMargin));
    label->show();
    label->raise();
}

QLabel* emptyStateOf(QWidget* area) {
    QLabel* label = labelOf(area);
    // isHidden() asks about the label's own flag; isVisible() would also be false while a parent
    // is hidden.
    return label && !label->isHidden() ? label : nullptr;
}

}  // namespace zelqa
