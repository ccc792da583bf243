#include "ui/DialogFrame.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "ui/Look.h"
#include "ui/ShownText.h"
#include "ui/WindowTools.h"
#include "ui/Words.h"

namespace zelqa {

namespace {

constexpr int kNarrowest = 240;
constexpr int kBadge = 18;
constexpr int kButtonMinWidth = 80;
constexpr int kDialogCloseSize = 24;
// The property that marks the buttons ending a dialog (its own, or a window's laid out by frames).
constexpr const char* kDialogButtonMark = "dialogButton";
// The property that marks the white body of a dialog drawn inside its window.
constexpr const char* kDialogPanelMark = "dialogPanel";

QPixmap badge(DialogMark mark) {
    QPixmap pixmap(kBadge * 2, kBadge * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(mark == DialogMark::failure ? look::danger : look::warning);
    p.drawEllipse(QRectF(0.5, 0.5, kBadge - 1.0, kBadge - 1.0));
    QFont f = designFont(13, true);
    p.setFont(f);
    p.setPen(look::onAccent);
    p.drawText(QRectF(0, 0, kBadge, kBadge), Qt::AlignCenter, QStringLiteral("!"));
    return pixmap;
}

// A short text keeps its one line; a long one gets wide lines rather than a narrow column.
int textWidth(const QFontMetrics& metrics, const QString& text, int maxWidth) {
    int longest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        longest = std::max(longest, metrics.horizontalAdvance(line.trimmed()));
    return std::clamp(longest + 2, std::min(kNarrowest, maxWidth), maxWidth);
}

QLabel* wrappedLabel(QWidget* parent, const char* name, const QString& text, int fontPixels, int maxWidth) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(designFont(fontPixels));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    label->setFixedWidth(textWidth(label->fontMetrics(), text, maxWidth));
    return label;
}

QPushButton* closeControl(QDialog* dialog) {
    auto* close = new QPushButton(QStringLiteral("×"), dialog);
    close->setObjectName("dialogClose");
    close->setFixedSize(kDialogCloseSize, kDialogCloseSize);
    close->setFocusPolicy(Qt::NoFocus);  // Escape closes from the keyboard
    close->setAutoDefault(false);        // Return never presses it
    close->setCursor(Qt::PointingHandCursor);
    close->setToolTip(QCoreApplication::translate("ZelqaTools", words::kClose));
    close->setAccessibleName(close->toolTip());
    close->setFont(designFont(18));
    look::apply(close, look::Kind::closeButton);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    return close;
}

}  // namespace

DialogSpot dialogSpot(const QSize& window, const QSize& dialog, const QRect& anchor, const QRect& buttons,
                      bool canGrow) {
    const int gap = DialogFrame::kAnchorGap;
    const auto centredIn = [](int from, int length, int size) { return from + (length - size) / 2; };
    const QPoint centre(centredIn(0, window.width(), dialog.width()),
                        centredIn(0, window.height(), dialog.height()));
    if (anchor.isEmpty()) return {centre, 0};
    // Across: centred on the anchor, kept inside the window's edges (centred when wider than it).
    int x = centredIn(anchor.left(), anchor.width(), dialog.width());
    x = dialog.width() + 2 * gap > window.width() ? centre.x()
                                                  : std::clamp(x, gap, window.width() - gap - dialog.width());
    const int below = anchor.bottom() + 1 + gap;
    // A row of buttons level with the anchor (the anchor one of them) lies beside it, not below.
    const bool rowBelow = !buttons.isEmpty() && buttons.top() > anchor.bottom();
    const int room = rowBelow ? buttons.top() : window.height();
    if (below + dialog.height() + gap <= room) return {{x, below}, 0};
    if (canGrow) {
        const int y = rowBelow ? std::max(below, buttons.bottom() + 1 + gap) : below;
        return {{x, y}, std::max(0, y + dialog.height() + gap - window.height())};
    }
    const int above = anchor.top() - gap - dialog.height();
    if (above >= gap) return {{x, above}, 0};
    return {{x, std::max(0, window.height() - dialog.height())}, 0};
}

QLabel* addDialogHeader(QDialog* dialog) {
    const QSize before = dialog->size();
    for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!child->isWindow()) child->move(child->x(), child->y() + kHeaderHeight);
    if (dialog->minimumSize() == dialog->maximumSize())
        dialog->setFixedSize(before.width(), before.height() + kHeaderHeight);
    else
        dialog->resize(before.width(), before.height() + kHeaderHeight);

    auto* title = new QLabel(dialog->windowTitle(), dialog);
    title->setObjectName("dialogTitle");
    title->setFont(designFont(look::kLargeTitleFontPixels, true));
    title->setTextFormat(Qt::PlainText);
    look::apply(title, look::Kind::bodyText);
    constexpr int kLeft = 20;
    title->setGeometry(kLeft, (kHeaderHeight - kDialogCloseSize) / 2 + 4,
                       dialog->width() - 2 * kLeft - kDialogCloseSize, kDialogCloseSize);
    QObject::connect(dialog, &QWidget::windowTitleChanged, title, &QLabel::setText);

    QPushButton* close = closeControl(dialog);
    close->move(dialog->width() - 12 - kDialogCloseSize, (kHeaderHeight - kDialogCloseSize) / 2 + 4);
    close->raise();
    title->show();
    close->show();
    return title;
}

void makeDialogSurface(QDialog* window) {
    window->setAutoFillBackground(true);
    QPalette p = window->palette();
    p.setColor(QPalette::Window, look::surface);
    window->setPalette(p);
}

void placeDialogButtons(QSize area, int margin, std::initializer_list<QPushButton*> fromTheRight) {
    int right = area.width() - margin;
    const int top = area.height() - margin - look::kButtonHeight;
    for (QPushButton* button : fromTheRight) {
        button->setProperty(kDialogButtonMark, true);
        const int width =
            std::max(kDialogButtonWidth, button->fontMetrics().horizontalAdvance(button->text()) + 32);
        button->setGeometry(right - width, top, width, look::kButtonHeight);
        right -= width + 10;
    }
}

void placeInside(QWidget* dialog, const QWidget* area) {
    if (!dialog || !area) return;
    const QRect around(area->mapToGlobal(QPoint(0, 0)), area->size());
    QPoint topLeft = around.center() - QPoint(dialog->width() / 2, dialog->height() / 2) + QPoint(1, 1);
    // Kept inside the window the area lies in; for a dialog over a dialog, the window beneath both.
    const QWidget* outer =
        area->isWindow() && area->parentWidget() ? area->parentWidget()->window() : area->window();
    const QRect bounds(outer->mapToGlobal(QPoint(0, 0)), outer->size());
    topLeft.setX(std::clamp(topLeft.x(), bounds.left(),
                            std::max(bounds.left(), bounds.right() + 1 - dialog->width())));
    topLeft.setY(std::clamp(topLeft.y(), bounds.top(),
                            std::max(bounds.top(), bounds.bottom() + 1 - dialog->height())));
    dialog->move(topLeft);
}

DialogFrame::DialogFrame(QWidget* parent, const QString& title, DialogMark mark) : QDialog(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, look::surface);
    setPalette(p);

    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(kMargin, kMargin - 4, kMargin, kMargin - 6);
    column_->setSpacing(10);
    column_->setSizeConstraint(QLayout::SetFixedSize);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    if (mark != DialogMark::none) {
        auto* markView = new QLabel(this);
        markView->setObjectName("dialogMark");
        markView->setPixmap(badge(mark));
        markView->setFixedSize(kBadge, kBadge);
        titleRow->addWidget(markView, 0, Qt::AlignVCenter);
    }
    titleLabel_ = new QLabel(title, this);
    titleLabel_->setObjectName("dialogTitle");
    titleLabel_->setFont(designFont(look::kLargeTitleFontPixels, true));
    titleLabel_->setTextFormat(Qt::PlainText);
    look::apply(titleLabel_, look::Kind::bodyText);
    titleRow->addWidget(titleLabel_, 1);
    titleRow->addSpacing(8);
    titleRow->addWidget(closeControl(this), 0, Qt::AlignTop);
    column_->addLayout(titleRow);

    body_ = new QVBoxLayout;
    body_->setSpacing(8);
    column_->addLayout(body_);

    buttons_ = new QHBoxLayout;
    buttons_->setSpacing(10);
    buttons_->addStretch(1);
    column_->addSpacing(6);
    column_->addLayout(buttons_);
}

QLabel* DialogFrame::addText(const QString& text, int maxWidth) {
    QLabel* label =
        wrappedLabel(this, "dialogText", withoutBidiControls(text), look::kBodyFontPixels, maxWidth);
    look::apply(label, look::Kind::secondaryText);
    body_->addWidget(label);
    return label;
}

QLabel* DialogFrame::addDetails(const QString& text, int maxWidth) {
    QLabel* label =
        wrappedLabel(this, "dialogDetails", withoutBidiControls(text), look::kSmallFontPixels, maxWidth);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    look::apply(label, look::Kind::mutedText);
    body_->addWidget(label);
    return label;
}

QPushButton* DialogFrame::addButton(const QString& title, const char* objectName) {
    auto* button = new QPushButton(title, this);
    if (objectName) button->setObjectName(objectName);
    const bool first = buttonCount_++ == 0;
    button->setProperty(kDialogButtonMark, true);
    look::apply(button, first ? look::Kind::primaryButton : look::Kind::secondaryButton);
    button->setFont(designFont(look::kBodyFontPixels));
    button->setMinimumSize(std::max(kButtonMinWidth, button->fontMetrics().horizontalAdvance(title) + 32),
                           look::kButtonHeight);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(first);
    button->setDefault(first);
    // From the right: the first button at the right end, each later one to the left of the last.
    buttons_->insertWidget(1, button);
    return button;
}

void DialogFrame::makeDefault(QPushButton* button) {
    for (QPushButton* other : findChildren<QPushButton*>()) {
        if (!other->property(kDialogButtonMark).toBool() || other->window() != this) continue;
        const bool chosen = other == button;
        look::apply(other, chosen ? look::Kind::primaryButton : look::Kind::secondaryButton);
        other->setAutoDefault(chosen);
        other->setDefault(chosen);
    }
    button->setFocus(Qt::OtherFocusReason);
}

int DialogFrame::textWidthInside(const QWidget* home) {
    if (!home) return kTextWidth;
    // The frame's margins on both sides and a gap to the edges of what holds it.
    return std::clamp(home->width() - 2 * (kMargin + kAnchorGap), kNarrowest / 2, kTextWidth);
}

namespace {

// The row of buttons that ends `home` (a window or a dialog panel), in its coordinates: its marked
// buttons shown now (an alert's own buttons belong to the alert's window).
QRect buttonRow(const QWidget* home) {
    QRect row;
    for (const QPushButton* button : home->findChildren<QPushButton*>())
        if (button->property(kDialogButtonMark).toBool() && button->window() == home->window() &&
            button->isVisible())
            row |= QRect(button->mapTo(home, QPoint(0, 0)), button->size());
    return row;
}

// The frames open over one dialog (a dialog window or a dialog panel) and the room they take. It
// keeps the dialog's own size and place from the moment the first of them opened, and for each
// frame where it stands in the dialog and how tall the dialog must be to hold it. The dialog is as
// tall as the tallest of those, moved up as little as it must to keep its bottom on its screen (a
// panel: in the window it lies in), and its frames move with it; once the last frame has closed,
// whichever that is, the dialog has its own size and place again. A child of the dialog, so it goes
// with it.
class AlertRoom : public QObject {
public:
    static AlertRoom* of(QWidget* dialog) {
        for (QObject* child : dialog->children())
            if (auto* room = dynamic_cast<AlertRoom*>(child)) return room;
        return new AlertRoom(dialog);
    }

    // Holds `frame` at `at` (in the dialog's coordinates) in a dialog at least `height` tall until
    // it closes.
    void hold(QDialog* frame, QPoint at, int height) {
        held_.push_back({frame, at, height});
        connect(frame, &QDialog::finished, this, [this, frame] { release(frame); });
        connect(frame, &QObject::destroyed, this, [this, frame] { release(frame); });
        fit();
    }

private:
    struct Held {
        QDialog* frame;
        QPoint at;
        int height;
    };

    explicit AlertRoom(QWidget* dialog)
        : QObject(dialog),
          dialog_(dialog),
          ownSize_(dialog->size()),
          ownPlace_(dialog->pos()),
          placed_(ownPlace_),
          fixed_(dialog->isWindow() && dialog->minimumSize() == dialog->maximumSize()) {}

    void release(QDialog* frame) {
        const auto gone = std::erase_if(held_, [frame](const Held& h) { return h.frame == frame; });
        if (gone == 0) return;
        fit();
        if (!held_.empty()) return;
        // The next frame over this dialog starts from its own size and place again.
        setParent(nullptr);
        deleteLater();
    }

    // Where the dialog goes when it is `height` tall: its own place, moved up as little as keeps
    // its bottom on its screen (a panel: in its window).
    QPoint placeFor(int height) const {
        QPoint place = ownPlace_;
        if (!dialog_->isWindow()) {
            if (const QWidget* around = dialog_->parentWidget())
                place.setY(std::max(0, std::min(ownPlace_.y(), around->height() - height)));
        } else if (const QScreen* screen = dialog_->screen()) {
            const QRect free = screen->availableGeometry();
            // pos() is the top left of the window's frame, which is taller than the window by its
            // title bar and border.
            const int frameExtra = dialog_->frameGeometry().height() - dialog_->height();
            const int over = ownPlace_.y() + frameExtra + height - 1 - free.bottom();
            if (over > 0) place.setY(std::max(free.top(), ownPlace_.y() - over));
        }
        return place;
    }

    void fit() {
        int height = ownSize_.height();
        for (const Held& h : held_) height = std::max(height, h.height);
        const bool grows = height > ownSize_.height();
        const QPoint origin = dialog_->mapToGlobal(QPoint(0, 0));
        QPoint moved;
        if (grows || grown_) {
            const QSize size(ownSize_.width(), height);
            if (fixed_)
                dialog_->setFixedSize(size);
            else
                dialog_->resize(size);
            // Moved only when it must be: a dialog the user moved meanwhile stays where it is.
            const QPoint place = grows ? placeFor(height) : ownPlace_;
            if (place != placed_) {
                moved = place - dialog_->pos();
                dialog_->move(place);
                placed_ = place;
            }
        }
        grown_ = grows;
        // Where the dialog now is, as it was asked to go (a window manager may place a window a
        // moment later).
        for (const Held& h : held_) h.frame->move(origin + moved + h.at);
    }

    QWidget* dialog_;
    QSize ownSize_;
    QPoint ownPlace_;
    QPoint placed_;  // where this room last put the dialog
    bool fixed_;
    bool grown_ = false;
    std::vector<Held> held_;
};

}  // namespace

void markDialogPanel(QWidget* panel) {
    panel->setProperty(kDialogPanelMark, true);
}

QWidget* DialogFrame::homeOf(const QWidget* over, const QWidget* anchor) {
    if (!over) return nullptr;
    // What the frame speaks of tells which dialog it belongs to; the overlay that asks may lie
    // around its panel rather than in it.
    const QWidget* from = anchor && anchor->window() == over->window() ? anchor : over;
    for (const QWidget* w = from; w && !w->isWindow(); w = w->parentWidget())
        if (w->property(kDialogPanelMark).toBool()) return const_cast<QWidget*>(w);
    return over->window();
}

void DialogFrame::placeOver(QWidget* over, QWidget* anchor) {
    if (!over) return;
    adjustSize();
    QWidget* home = homeOf(over, anchor);
    QRect anchorRect;
    if (anchor && anchor->isVisible() && (anchor == home || home->isAncestorOf(anchor)))
        anchorRect = QRect(anchor->mapTo(home, QPoint(0, 0)), anchor->size());
    // A dialog makes room for what it has to say; the main window keeps its size.
    const bool dialog = !home->isWindow() || qobject_cast<QDialog*>(home) != nullptr;
    const DialogSpot spot = dialogSpot(home->size(), size(), anchorRect, buttonRow(home), dialog);
    if (!dialog) {
        move(home->mapToGlobal(spot.at));
        return;
    }
    AlertRoom::of(home)->hold(this, spot.at, spot.at.y() + height() + kAnchorGap);
}

void DialogFrame::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    QPainter painter(this);
    look::paintWindowFrame(painter, rect());
}

void paintPopover(QWidget* popover, Qt::Edge edge, qreal arrowAt) {
    QPainter p(popover);
    p.setRenderHint(QPainter::Antialiasing);
    const bool left = edge == Qt::LeftEdge;
    const QRectF box = QRectF(0.5, 0.5, popover->width() - 1.0, popover->height() - 1.0)
                           .adjusted(left ? kPopoverArrow : 0, left ? 0 : kPopoverArrow, 0, 0);
    QPainterPath shape;
    shape.addRoundedRect(box, 6, 6);
    QPainterPath arrow;
    if (left) {
        arrow.moveTo(box.left() + 1, arrowAt - kPopoverArrow);
        arrow.lineTo(0.5, arrowAt);
        arrow.lineTo(box.left() + 1, arrowAt + kPopoverArrow);
    } else {
        arrow.moveTo(arrowAt - kPopoverArrow, box.top() + 1);
        arrow.lineTo(arrowAt, 0.5);
        arrow.lineTo(arrowAt + kPopoverArrow, box.top() + 1);
    }
    arrow.closeSubpath();
    p.setPen(QPen(look::shadow, 1));
    p.setBrush(look::surface);
    p.drawPath(shape.united(arrow));
}

}  // namespace zelqa
