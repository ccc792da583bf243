// The one look of Zelqa's windows: colour roles, sizes, the style of each kind of widget and the
// application's style sheet. Widgets take every colour from here (by role, never as a number)
// and every style sheet by kind (`apply(button, Kind::primaryButton)`); logic classes take none:
// their views say what a thing is ("a failure hint") and the widget picks the role or kind.
#pragma once

#include <QColor>
#include <QRect>
#include <QRectF>
#include <QString>
#include <vector>

class QPainter;
class QWidget;

namespace zelqa::look {

// ---- Colour roles
// Every colour a window shows is one of these roles; a page picks the role of what it shows (a
// failure, a quiet fact, a frame) and never a number. Two places that showed nearly the same
// colour under two names show one role now: add a role only for a thing no role describes.

// The accent: primary buttons, links, titles of pages, on states, marks, progress.
inline constexpr QColor accent{2, 141, 206};
inline constexpr QColor accentHover{1, 163, 217};     // accent under the pointer; filled strips
inline constexpr QColor accentPressed{0, 118, 176};   // accent held down; accent ink on white
inline constexpr QColor selectedTint{207, 234, 245};  // the background of a chosen row or button
inline constexpr QColor hoverTint{223, 240, 247};     // the background of a row or button under the pointer

// Surfaces.
inline constexpr QColor page{243, 248, 254};          // the window behind the content
inline constexpr QColor surface{255, 255, 255};       // panels, sheets, lists, dialogs, fields
inline constexpr QColor surfaceMuted{239, 240, 241};  // a plain row under the pointer, read-only fields
inline constexpr QColor deepTop{9, 44, 96};           // the brand's deep blue: the sign-in sky, the menu
inline constexpr QColor deepBottom{18, 98, 168};      // column and About (a gradient between the two)
inline constexpr QColor scrim{0, 0, 0, 77};           // the dim over a window behind a sheet or panel
inline constexpr QColor shadow{0, 0, 0, 40};          // shadows, outlines of popovers, sunken boxes
inline constexpr QColor transparent{0, 0, 0, 0};

// Text, from the strongest down.
inline constexpr QColor text{51, 51, 51};              // titles and body text
inline constexpr QColor textSecondary{102, 102, 102};  // captions, facts, secondary titles
inline constexpr QColor textMuted{153, 153, 153};      // hints, empty states, steps still to come
inline constexpr QColor ink{0, 0, 0};                  // QR modules, the progress overlay's box

// On the accent and on the deep blue.
inline constexpr QColor onAccent{255, 255, 255};           // titles and marks
inline constexpr QColor onAccentSoft{255, 255, 255, 204};  // labels, captions, close marks (0.8)
inline constexpr QColor onAccentLine{255, 255, 255, 153};  // outlines, frames of fields, hints (0.6)
inline constexpr QColor onAccentFill{255, 255, 255, 40};   // fields, rows under the pointer (0.16)

// Frames and states.
inline constexpr QColor border{228, 228, 228};        // frames of fields, lists and panels; rules
inline constexpr QColor borderStrong{200, 200, 200};  // frames of tick boxes, dialog buttons, idle pills
inline constexpr QColor disabled{191, 191, 191};      // a button that cannot be pressed yet
inline constexpr QColor focusRing{0, 84, 140};        // the frame of what has the keyboard focus
inline constexpr QColor danger{202, 84, 86};          // failures, refusals, destructive actions
inline constexpr QColor success{93, 175, 79};         // successes, online, connected, install
inline constexpr QColor warning{255, 149, 0};         // warnings, connecting, upgrade, favourites

// A watermark whose colour the controller left empty: light grey at 0.7.
inline const QColor watermark = QColor::fromRgbF(239 / 255.0f, 240 / 255.0f, 241 / 255.0f, 0.7f);
// The tones a mark is drawn on where marks must tell apart (a resource's initial, a sign-in
// provider's badge).
inline constexpr QColor markTones[8] = {{67, 156, 252}, {93, 175, 79},   {240, 150, 50}, {150, 110, 220},
                                        {30, 180, 170}, {220, 100, 120}, {90, 120, 200}, {1, 163, 217}};

// ---- Sizes
inline constexpr int kWindowWidth = 1140;  // the content of the one main window
inline constexpr int kWindowHeight = 663;
inline constexpr int kBodyFontPixels = 13;
inline constexpr int kSmallFontPixels = 12;
inline constexpr int kTitleFontPixels = 14;
inline constexpr int kLargeTitleFontPixels = 16;
inline constexpr int kButtonRadius = 4;
inline constexpr int kPanelRadius = 8;
inline constexpr int kButtonHeight = 30;

// A colour as a style sheet writes it: "rgb(r,g,b)", or "rgba(r,g,b,a)" when not opaque.
QString css(const QColor& colour);
// `colour` with an alpha of `alpha` (0..1), as an animation or a design's fraction gives it.
QColor withAlpha(QColor colour, double alpha);

// ---- What a widget is
// A page says what a widget is and the look module gives it the style of that kind: `apply`
// keeps the kind in the widget's "lookKind" property and sets a style sheet that selects on it,
// so the sheet of a panel never reaches the widgets inside it. A kind with states (a field that
// complains, a pill that is chosen) shows the state `setState` gives it.
enum class Kind {
    // Buttons.
    primaryButton,       // the action of a page or dialog: white title on accent (state off: greyed)
    secondaryButton,     // the other actions: secondary text on white inside a frame
    quietButton,         // a text action without frame: muted, accent under the pointer
    linkButton,          // a text action that reads as a link: accent, left aligned
    rowButton,           // a row's name that opens it: body text, accent under the pointer
    titleButton,         // a title that is a button: body text, left aligned, no change under the pointer
    bareButton,          // an image or a drawn mark is the button
    iconButton,          // a small image button that tints under the pointer (a tile's star)
    onAccentButton,      // a white title on accent or the deep blue (a menu entry's title)
    closeMark,           // the × on accent or the deep blue: soft, white under the pointer
    closeButton,         // the × of a dialog, sheet or window on white: muted, tinted under the pointer
    menuButton,          // an entry of the menu column: lightens under the pointer
    skyPrimaryButton,    // the filled sign-in button over the deep blue (state on: lit)
    skyLinkButton,       // white text over the deep blue, tinted under the pointer
    skyCheckButton,      // the same as a tick box's title, with room on its left for the box
    skyChip,             // a rounded outlined choice over the deep blue (the chosen profile)
    skyMarkChip,         // the same with room on its left for a mark laid over it (a provider)
    pillButton,          // a small rounded action in a row, outlined in accent
    pillPrimaryButton,   // the same action filled
    roundButton,         // a rounded filled action (28 high): accent
    roundSuccessButton,  // the same in the success colour (install)
    roundWarningButton,  // the same in the warning colour (upgrade)
    roundBusyButton,     // the same while its work runs
    roundDangerButton,   // the same when its work failed
    tabPill,             // one of a page's tabs as a pill: accent when chosen (checked or state on)
    segmentButton,       // one of a row of framed tabs: grey when chosen (state on)
    // Text.
    bodyText,           // titles and body text
    secondaryText,      // captions, facts
    mutedText,          // hints, empty states
    accentText,         // a page's title
    onAccentText,       // white text on accent or the deep blue
    onAccentSoftText,   // labels and captions on the deep blue
    onAccentFaintText,  // hints on the deep blue
    dangerText,         // a failure or refusal
    successText,        // a success
    warningText,        // a complaint about what was typed
    // Fields.
    field,        // a text field on a surface (states editing, warn, strongWarn, refused)
    searchField,  // a rounded search field
    bareField,    // a frameless field that shows what lies beneath it
    selectBox,    // the frame of a choice made of several widgets (a picker's current entry)
    textBox,      // a framed read-only text (a test's results)
    // Surfaces.
    pageSurface,      // the page behind the content
    plainSurface,     // a plain white area
    panel,            // a white panel with rounded corners (a card, a dialog's body, a strip)
    framedPanel,      // the same with a frame (a popover, an empty page)
    insetPanel,       // a sunken box inside a panel (a list of findings)
    titleRow,         // the title row at the top of a panel, on the panel's own white (as a dialog's)
    menuColumn,       // the deep blue column of the main window's menu
    list,             // a list or table on white with a frame and a thin scroll bar
    dropList,         // the list that drops down below a choice: rows tinted under the pointer
    row,              // a row of a table: a rule below, tinted under the pointer
    plainRow,         // a row of a list: tinted while the pointer is over it (state on)
    rule,             // a hairline between two parts
    emptyBox,         // the dashed box of something missing
    progressLine,     // a thin bar that fills in the accent while something loads
    transparentArea,  // a scroll area, viewport or picture that shows what lies beneath it (thin scroll bar)
};

enum class State { none, on, off, editing, warn, strongWarn, refused };

// The style sheet of `kind` (what `apply` sets).
QString styleSheet(Kind kind);
// Gives `widget` the look of `kind` (its style sheet, replacing any of its own).
void apply(QWidget* widget, Kind kind);
// Shows `widget` (given a kind by `apply`) in `state`.
void setState(QWidget* widget, State state);
// Gives `widget` the look of `kind` with the part `done` (0..1) from its left filled in the
// accent: a button whose work is under way shows how far it got.
void applyWithProgress(QWidget* widget, Kind kind, double done);
// The kind's name, as the "lookKind" property holds it.
const char* kindName(Kind kind);
// Every kind, in the order above.
std::vector<Kind> allKinds();

// ---- Drawn looks
// A tick box (a QCheckBox takes it as ui/TickBox): white inside a strong frame, or filled in the
// accent with a white tick; `box` is the square's outline.
void paintTickBox(QPainter& painter, const QRectF& box, bool ticked);
// The frame of a window that floats over another one (an alert over a dialog): a 1-pixel line in
// the strong frame colour along the inside of `window`'s edges. Drawn by the window itself, so it
// shows on any desktop, with or without a compositor's shadow or a window manager's border.
void paintWindowFrame(QPainter& painter, const QRect& window);

// ---- The application
// What the windows share that no widget sets itself (tooltips). Set it on a window, never on the
// QApplication: an application-wide sheet hands every widget to the style-sheet style, which
// paints the sign-in page's translucent fields opaque.
QString applicationStyleSheet();

}  // namespace zelqa::look
