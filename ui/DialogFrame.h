// The one dialog style of the application: every alert, prompt and sheet is a white panel with the
// design's mark and a bold title, a close control (× and Escape) at the top right, its text (and,
// under a failure, the system's own text on a quieter details line), its content, and a row of
// buttons at the bottom right whose default one is filled in the accent colour. Buttons and fields
// show the keyboard focus with a ring of their own. Secondary windows with a layout of their own
// take the title row alone (addDialogHeader()).
//
// GUI thread only. Open it with open(); it is deleted once closed.
#pragma once

#include <QDialog>
#include <QString>

#include <initializer_list>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelqa {

// How a dialog's title is marked: plainly, or with a small badge for a warning or a failure.
enum class DialogMark { none, warning, failure };

class DialogFrame : public QDialog {
    Q_OBJECT
public:
    // A frame titled `title` (also the window's title) with an empty body and no buttons; a child
    // of `parent` (a window-modal dialog of its window).
    DialogFrame(QWidget* parent, const QString& title, DialogMark mark = DialogMark::none);

    QLabel* titleLabel() const { return titleLabel_; }
    // The text under the title, plain and wrapped at `maxWidth` (a short text keeps one line).
    QLabel* addText(const QString& text, int maxWidth = kTextWidth);
    // The system's own text under the plain words: smaller, quieter, selectable for a copy.
    QLabel* addDetails(const QString& text, int maxWidth = kTextWidth);
    // Where the dialog's own content goes, between the texts and the buttons.
    QVBoxLayout* body() const { return body_; }
    // Adds a button to the row; buttons are laid out from the right in the order added, the first
    // is the default one (filled), the others outlined.
    QPushButton* addButton(const QString& title, const char* objectName = nullptr);
    // Makes `button` (one of this frame's) the default one: filled, focused, pressed by Return.
    void makeDefault(QPushButton* button);
    // The widest text that fits inside `home` (a window or a dialog panel, see homeOf()) with this
    // frame's margins (at most kTextWidth).
    static int textWidthInside(const QWidget* home);
    // What holds a frame opened over `over` about `anchor` (may be null): the dialog panel
    // (markDialogPanel()) the anchor lies in, or `over` without an anchor, else `over`'s window;
    // null without `over`.
    static QWidget* homeOf(const QWidget* over, const QWidget* anchor = nullptr);
    // Places the frame inside the home of `over` (homeOf()) below `anchor` (the field or control
    // the dialog speaks of) and off the row of buttons that ends it, so it covers neither what it
    // speaks of nor the title or the buttons; centred without an anchor. A dialog (a dialog window
    // or a dialog panel) with no room for it there grows at its bottom, moved up as far as it must
    // to stay on its screen (a panel: in its window), and the frame goes below the buttons; another
    // window takes it above the anchor. The frames open over one dialog move with it, and once the
    // last of them has closed the dialog has its own size and place again, in whatever order they
    // closed. Call once the frame has its contents.
    void placeOver(QWidget* over, QWidget* anchor = nullptr);

    static constexpr int kTextWidth = 400;
    static constexpr int kMargin = 24;
    // The gap between a dialog and the control it speaks of, and between a dialog and its
    // window's edges.
    static constexpr int kAnchorGap = 10;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* titleLabel_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QVBoxLayout* body_ = nullptr;
    QHBoxLayout* buttons_ = nullptr;
    int buttonCount_ = 0;
};

// Where a dialog goes inside `window` (its top-left corner, in `window`'s coordinates), and by
// how much the window grows at its bottom to hold it. Below `anchor` (in the same coordinates;
// empty for none), centred on it and kept inside the window's edges, when it fits there above
// `buttons` (the row of buttons that ends the window, empty for none; only a row below the anchor
// counts). Otherwise a window that `canGrow` grows and the dialog goes below the anchor and the
// buttons; another window takes it above the anchor, or at its bottom when neither fits. Centred
// in the window without an anchor. Pure, so the tests check it as a table.
struct DialogSpot {
    QPoint at;
    int growBy = 0;
    bool operator==(const DialogSpot&) const = default;
};
DialogSpot dialogSpot(const QSize& window, const QSize& dialog, const QRect& anchor, const QRect& buttons,
                      bool canGrow);

// The title row of the one dialog style for a secondary window laid out by frames: the window's
// title (it follows setWindowTitle()) in bold at the top left, the close control at the top right
// (reject(), as Escape). Call once the window's children are placed: they move down by the row's
// height (kHeaderHeight) and a fixed-size window grows by as much, so its layout stays as it was
// under the row. Returns the title label ("dialogTitle").
QLabel* addDialogHeader(QDialog* dialog);
inline constexpr int kHeaderHeight = 44;

// Marks `panel`, the white body of a dialog drawn inside its window over the window's content (an
// overlay's dialog), as a dialog of its own: the alerts of what lies in it open inside it.
void markDialogPanel(QWidget* panel);

// Makes `window`, a secondary window laid out by frames, a white panel of the one dialog style (its
// background; addDialogHeader() gives it the title row).
void makeDialogSurface(QDialog* window);

// Lays out the buttons that end a window laid out by frames in a row at the bottom right of an area
// of `area`'s size (the window, or a page filling it) laid out from its top left, `margin` inside its
// right and bottom edges (the right edge of the fields above), the first at the right end, each
// later one to its left, as in every dialog. They are marked as the window's buttons, which its
// alerts keep clear of.
void placeDialogButtons(QSize area, int margin, std::initializer_list<QPushButton*> fromTheRight);
inline constexpr int kDialogButtonWidth = 88;

// Moves the window `dialog` to the middle of `area` (a card, a panel, a window), kept inside
// `area`'s window, so a secondary window opens inside what it belongs to. Call once it has its size.
void placeInside(QWidget* dialog, const QWidget* area);

// Paints the look of a popover on `popover` (a popup with a translucent background): a white box
// with rounded corners and a faint outline, and an arrow on `edge` (Qt::TopEdge or Qt::LeftEdge),
// `arrowAt` pixels along that edge, pointing at what the popover speaks of. The box stands
// kPopoverArrow in from that edge; the popover's contents go inside the box.
void paintPopover(QWidget* popover, Qt::Edge edge, qreal arrowAt);
inline constexpr int kPopoverArrow = 8;

}  // namespace zelqa
