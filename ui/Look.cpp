/*
 * Turns a widget's role into a Qt style sheet, so that colours and shapes are decided in one table
 * instead of on the pages. Applying a kind stores its name in a dynamic property and installs
 * rules whose selector matches that property, with colour names replaced by values. A later change
 * of state sets a second property that the installed rules can test, so the sheet is not built
 * again. The painting functions at the end serve code that draws by hand and take their colours
 * from the same roles.
 */
#include "ui/Look.h"

#include <QPainter>
#include <QStyle>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace zelqa::look {

// Alpha is written on the same 0 to 255 scale as the other channels: an opacity of 0.4 comes out
// as 102. Opaque colours take the shorter form.
QString css(const QColor& colour) {
    if (colour.alpha() == 255)
        return QStringLiteral("rgb(%1,%2,%3)").arg(colour.red()).arg(colour.green()).arg(colour.blue());
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

// Replaces whatever alpha the colour had rather than multiplying it; the argument runs from 0 to
// 1. The caller's colour is untouched, being passed by value.
QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

namespace {

// The roles a kind's rules name as "@role". A few shades that only the rules need are derived
// here from a role, so that no page names them.
struct NamedColour {
    // Written without the "@", which styleSheet() puts in front when it searches.
    const char* name;
    QColor colour;
};

// Built on the first call and shared afterwards. A rule may use just the names listed here: an
// unknown "@name" is not replaced and stays in the sheet as plain text, so a new role needs its
// entry before a rule refers to it.
const std::vector<NamedColour>& namedColours() {
    static const std::vector<NamedColour> all = {
        {"accent", accent},
        {"accentHover", accentHover},
        {"accentPressed", accentPressed},
        {"selectedTint", selectedTint},
        {"hoverTint", hoverTint},
        {"page", page},
        {"surface", surface},
        {"surfaceMuted", surfaceMuted},
        {"deepTop", deepTop},
        {"deepBottom", deepBottom},
        {"scrim", scrim},
        {"shadow", shadow},
        {"text", text},
        {"textSecondary", textSecondary},
        {"textMuted", textMuted},
        {"onAccent", onAccent},
        {"onAccentSoft", onAccentSoft},
        {"onAccentLine", onAccentLine},
        {"onAccentFill", onAccentFill},
        {"border", border},
        {"borderStrong", borderStrong},
        {"disabled", disabled},
        {"focusRing", focusRing},
        {"danger", danger},
        {"success", success},
        {"warning", warning},
        // Derived shades: a field's frame while edited or complained about, a sky chip under the
        // pointer, a filled button's colour under the pointer, a scroll bar's handle.
        {"accentFrame", withAlpha(accent, 0.4)},
        {"warningFrame", withAlpha(warning, 0.4)},
        {"dangerFrame", withAlpha(danger, 0.4)},
        {"onAccentPressed", withAlpha(onAccent, 0.2)},
        {"successHover", success.lighter(110)},
        {"warningHover", warning.lighter(110)},
        {"handle", withAlpha(ink, 0.22)},
        {"handleHover", withAlpha(ink, 0.35)},
    };
    return all;
}

// One row of the style table. The name serves both as the value of the lookKind property and
// inside the selector, so two rows with the same name would match each other's widgets.
// thinScrollBar has a default, so rows without list-like scrolling can leave it out.
struct KindRules {
    Kind kind;
    const char* name;
    const char* rules;           // "&" is the kind's selector, "@role" a colour
    bool paintsBackground;       // a plain widget must be told to paint its style sheet's background
    bool thinScrollBar = false;  // its scroll bars are the thin ones of every list
};

// The thin vertical scroll bar of lists and scroll areas.
constexpr const char* kThinScrollBar =
    "QScrollBar:vertical{background:transparent;width:8px;margin:2px 1px 2px 0}"
    "QScrollBar::handle:vertical{background:@handle;border-radius:3px;min-height:24px}"
    "QScrollBar::handle:vertical:hover{background:@handleHover}"
    "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;border:none}"
    "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent}";

// clang-format off
const KindRules kKinds[] = {
    {Kind::primaryButton, "primaryButton",
     "&{border:none;border-radius:4px;color:@onAccent;background:@accent;padding:0 8px}"
     "&:hover{background:@accentHover}&:pressed{background:@accentPressed}"
     "&:disabled,&[lookState=\"off\"]{background:@disabled}&:focus{border:2px solid @focusRing}", false},
    {Kind::secondaryButton, "secondaryButton",
     "&{border:1px solid @border;border-radius:4px;background:@surface;color:@textSecondary;padding:0 8px}"
     "&:hover{background:@surfaceMuted}&:focus{border:2px solid @focusRing}", false},
    {Kind::quietButton, "quietButton",
     "&{border:none;background:transparent;color:@textMuted}&:hover,&:focus{color:@accent}", false},
    {Kind::linkButton, "linkButton",
     "&{border:none;background:transparent;color:@accent;text-align:left;padding:0}"
     "&:hover{color:@accentHover}", false},
    {Kind::rowButton, "rowButton",
     "&{border:none;background:transparent;color:@text;text-align:left;padding:0}&:hover{color:@accent}", false},
    {Kind::titleButton, "titleButton",
     "&{border:none;background:transparent;color:@text;text-align:left;padding:0}", false},
    {Kind::bareButton, "bareButton", "&{border:none;background:transparent;padding:0}", false},
    {Kind::iconButton, "iconButton",
     "&{border:none;background:transparent;border-radius:4px;padding:0}&:hover{background:@surfaceMuted}", false},
    {Kind::onAccentButton, "onAccentButton",
     "&{border:none;background:transparent;color:@onAccent;padding:0}", false},
    {Kind::closeMark, "closeMark",
     "&{border:none;background:transparent;color:@onAccentSoft;padding:0}"
     "&:hover,&:focus{color:@onAccent}", false},
    {Kind::closeButton, "closeButton",
     "&{border:none;border-radius:4px;background:transparent;color:@textMuted;padding:0}"
     "&:hover{color:@text;background:@surfaceMuted}", false},
    {Kind::menuButton, "menuButton",
     "&{border:none;border-radius:5px;background:transparent}&:hover{background:@onAccentFill}", false},
    {Kind::skyPrimaryButton, "skyPrimaryButton",
     "&{border:none;border-radius:4px;color:@onAccent;background:@accent}"
     "&:hover,&[lookState=\"on\"]{background:@accentHover}&:pressed{background:@accentPressed}"
     "&:focus{border:2px solid @onAccent}", false},
    {Kind::skyLinkButton, "skyLinkButton",
     "&{border:none;background:transparent;color:@onAccent;text-align:left;padding:0}"
     "&:hover{color:@selectedTint}", false},
    {Kind::skyCheckButton, "skyCheckButton",
     "&{border:none;background:transparent;color:@onAccent;text-align:left;padding:0 0 0 22px}"
     "&:hover{color:@selectedTint}", false},
    {Kind::skyChip, "skyChip",
     "&{border:1px solid @onAccentLine;border-radius:12px;color:@onAccent;background:@onAccentFill;"
     "padding:0 10px}&:hover{background:@onAccentPressed}&:focus{border:2px solid @onAccent}", false},
    {Kind::skyMarkChip, "skyMarkChip",
     "&{border:1px solid @onAccentLine;border-radius:14px;color:@onAccent;background:@onAccentFill;"
     "padding:0 12px 0 26px}&:hover{background:@onAccentPressed}&:focus{border:2px solid @onAccent}", false},
    {Kind::pillButton, "pillButton",
     "&{border:1px solid @accent;border-radius:10px;background:@surface;color:@accent;padding:0}"
     "&:hover{background:@hoverTint}", false},
    {Kind::pillPrimaryButton, "pillPrimaryButton",
     "&{border:1px solid @accent;border-radius:10px;background:@accent;color:@onAccent;padding:0}"
     "&:hover{background:@accentHover}", false},
    {Kind::roundButton, "roundButton",
     "&{border:none;border-radius:14px;color:@onAccent;background:@accent;padding:0 10px}"
     "&:hover{background:@accentHover}&:pressed{background:@accentPressed}"
     "&:disabled,&[lookState=\"off\"]{background:@disabled}", false},
    {Kind::roundSuccessButton, "roundSuccessButton",
     "&{border:none;border-radius:14px;color:@onAccent;background:@success;padding:0 10px}"
     "&:hover{background:@successHover}", false},
    {Kind::roundWarningButton, "roundWarningButton",
     "&{border:none;border-radius:14px;color:@onAccent;background:@warning;padding:0 10px}"
     "&:hover{background:@warningHover}", false},
    {Kind::roundBusyButton, "roundBusyButton",
     "&{border:none;border-radius:14px;color:@onAccent;background:@disabled;padding:0 10px}", false},
    {Kind::roundDangerButton, "roundDangerButton",
     "&{border:none;border-radius:14px;color:@onAccent;background:@danger;padding:0 10px}", false},
    {Kind::tabPill, "tabPill",
     "&{border:none;border-radius:14px;color:@onAccent;background:@borderStrong;padding:0 12px}"
     "&:checked,&[lookState=\"on\"]{background:@accent}&:hover{border:1px solid @onAccentLine}", false},

    {Kind::segmentButton, "segmentButton",
     "&{border:1px solid @border;background:@surface;color:@textSecondary;padding:0}"
     "&[lookState=\"on\"]{background:@border}", false},

    {Kind::bodyText, "bodyText", "&{color:@text;background:transparent}", false},
    {Kind::secondaryText, "secondaryText", "&{color:@textSecondary;background:transparent}", false},
    {Kind::mutedText, "mutedText", "&{color:@textMuted;background:transparent}", false},
    {Kind::accentText, "accentText", "&{color:@accent;background:transparent}", false},
    {Kind::onAccentText, "onAccentText", "&{color:@onAccent;background:transparent}", false},
    {Kind::onAccentSoftText, "onAccentSoftText", "&{color:@onAccentSoft;background:transparent}", false},
    {Kind::onAccentFaintText, "onAccentFaintText", "&{color:@onAccentLine;background:transparent}", false},
    {Kind::dangerText, "dangerText", "&{color:@danger;background:transparent}", false},
    {Kind::successText, "successText", "&{color:@success;background:transparent}", false},
    {Kind::warningText, "warningText", "&{color:@warning;background:transparent}", false},

    {Kind::field, "field",
     "&{border:1px solid @border;border-radius:4px;background:@surface;color:@text;padding:0 10px}"
     "&:focus,&[lookState=\"editing\"]{border-color:@accentFrame}&:read-only{background:@surfaceMuted}"
     "&[lookState=\"warning\"]{border-color:@warningFrame}"
     "&[lookState=\"strongWarning\"]{border-color:@warning}"
     "&[lookState=\"refused\"]{border-color:@dangerFrame}", false},
    {Kind::searchField, "searchField",
     "&{border:1px solid @border;border-radius:14px;background:@surface;padding:0 10px;color:@text}"
     "&:focus{border-color:@accent}", false},
    {Kind::bareField, "bareField", "&{background:transparent;border:none}", false},
    {Kind::selectBox, "selectBox", "&{border:1px solid @border;border-radius:4px;background:@surface}", true},
    {Kind::textBox, "textBox",
     "&{border:1px solid @border;border-radius:4px;background:@surfaceMuted;color:@text;padding:6px}", false, true},

    {Kind::pageSurface, "pageSurface", "&{background:@page}", true},
    {Kind::plainSurface, "plainSurface", "&{background:@surface}", true},
    {Kind::panel, "panel", "&{background:@surface;border-radius:8px}", true},
    {Kind::framedPanel, "framedPanel", "&{background:@surface;border:1px solid @border;border-radius:8px}", true},
    {Kind::insetPanel, "insetPanel",
     "&{background:@surfaceMuted;border:1px solid @border;border-radius:6px}", true},
    {Kind::titleRow, "titleRow", "&{background:transparent}", true},
    {Kind::menuColumn, "menuColumn",
     "&{background:qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 @deepBottom,stop:1 @deepTop)}", true},
    {Kind::list, "list",
     "&{border:1px solid @border;background:@surface;outline:none}"
     "&::item{border:none;padding:0}&::item:selected{background:transparent}", false, true},
    {Kind::dropList, "dropList",
     "&{background:@surface;border:1px solid @border;outline:none}"
     "&::item{border:none;padding:0}&::item:hover{background:@hoverTint}", false, true},
    {Kind::row, "row",
     "&{background:transparent;border:none;border-bottom:1px solid @border}"
     "&:hover,&[lookState=\"on\"]{background:@surfaceMuted}", true},
    {Kind::plainRow, "plainRow", "&{background:@surface}&[lookState=\"on\"]{background:@surfaceMuted}", true},
    {Kind::rule, "rule", "&{background:@border;border:none}", true},
    {Kind::emptyBox, "emptyBox", "&{color:@textMuted;border:1px dashed @border;background:transparent}", false},
    {Kind::progressLine, "progressLine", "&{border:none;background:transparent}&::chunk{background:@accent}", false},
    {Kind::transparentArea, "transparentArea", "&{background:transparent;border:none}", false, true},
};
// clang-format on

const KindRules& rulesOf(Kind kind) {
    // A linear search that takes the first row for the kind, so a second row for it would have no
    // effect.
    for (const auto& k : kKinds)
        if (k.kind == kind) return k;
    // A kind without a row gets the first one, primaryButton. This keeps the returned reference
    // valid, and it means the first row of the table doubles as the fallback.
    return kKinds[0];
}

// These words are the ones the rules quote in their lookState selectors, so a change here must be
// made there too. Two differ from their enumerators: warn gives "warning" and strongWarn gives
// "strongWarning".
const char* stateName(State state) {
    switch (state) {
        case State::none:
            return "";
        case State::on:
            return "on";
        case State::off:
            return "off";
        case State::editing:
            return "editing";
        case State::warn:
            return "warning";
        case State::strongWarn:
            return "strongWarning";
        case State::refused:
            return "refused";
    }
    // Reached for a value outside the enumerators, which is then treated like State::none.
    return "";
}

}  // namespace

// Expands a row in three steps: add the scroll bar rules, put in the selector, put in the colours.
// For quietButton, "&:focus{color:@accent}" becomes *[lookKind="quietButton"]:focus with the
// accent's rgb value.
QString styleSheet(Kind kind) {
    const KindRules& k = rulesOf(kind);
    QString sheet = QString::fromLatin1(k.rules);
    // Must come before the colours are replaced, since these rules use "@handle" and
    // "@handleHover". They contain no "&", so they apply to the vertical scroll bars inside the
    // widget, whatever property those carry.
    if (k.thinScrollBar) sheet += QLatin1String(kThinScrollBar);
    // A widget's sheet also reaches its descendants. Matching on the property keeps a panel's
    // border or background off the labels and buttons inside it, unless they are of the same kind.
    sheet.replace(QLatin1Char('&'), QStringLiteral("*[lookKind=\"%1\"]").arg(QLatin1String(k.name)));
    // The longest names first, so that "@textSecondary" is not read as "@text".
    std::vector<NamedColour> colours = namedColours();
    // Sorts a copy, as the shared table is const. With "handle" replaced first, "@handleHover"
    // would end as a colour followed by "Hover". Names of equal length can come in either order,
    // since neither can be the beginning of the other.
    std::sort(colours.begin(), colours.end(),
              [](const NamedColour& a, const NamedColour& b) { return qstrlen(a.name) > qstrlen(b.name); });
    for (const auto& c : colours) sheet.replace(QLatin1Char('@') + QLatin1String(c.name), css(c.colour));
    return sheet;
}

const char* kindName(Kind kind) {
    return rulesOf(kind).name;
}

// Lists the kinds in table order, so a kind appears here once it has a row.
std::vector<Kind> allKinds() {
    std::vector<Kind> kinds;
    for (const auto& k : kKinds) kinds.push_back(k.kind);
    return kinds;
}

void apply(QWidget* widget, Kind kind) {
    if (!widget) return;
    const KindRules& k = rulesOf(kind);
    // Set before the sheet, because the selector is matched against this property when
    // setStyleSheet() polishes the widget. In the reverse order the rules would be matched against
    // the former kind.
    widget->setProperty("lookKind", QString::fromLatin1(k.name));
    if (k.paintsBackground) widget->setAttribute(Qt::WA_StyledBackground);
    // Replaces the whole sheet, including a progress rule left by applyWithProgress().
    widget->setStyleSheet(styleSheet(kind));
}

void applyWithProgress(QWidget* widget, Kind kind, double done) {
    // Starting again from the kind's plain sheet keeps repeated progress updates from piling up
    // gradient rules. It also means that zero or less simply shows the kind without a gradient.
    apply(widget, kind);
    if (done <= 0) return;
    const double stop = std::min(1.0, done);
    // What is still to do keeps the kind's own fill.
    QColor rest = accent;
    // These fills repeat the backgrounds that the table gives the same four kinds, so a colour
    // changed there must be changed here. Other kinds have accent on both sides of the edge, which
    // draws as one even fill.
    switch (kind) {
        case Kind::roundSuccessButton:
            rest = success;
            break;
        case Kind::roundWarningButton:
            rest = warning;
            break;
        case Kind::roundBusyButton:
            rest = disabled;
            break;
        case Kind::roundDangerButton:
            rest = danger;
            break;
        default:
            break;
    }
    // The added rule has the same selector as the kind's own background, so it wins by coming
    // later. Two stops 0.0001 apart make a hard edge instead of a blend: for 0.25, accent runs
    // from 0 to 0.25 and the remaining colour from 0.2501 to 1. At 1 both stops meet at the right
    // end. The arg() calls fill the lowest markers first, so their order must follow the
    // numbering.
    widget->setStyleSheet(
        widget->styleSheet() +
        QStringLiteral("*[lookKind=\"%1\"]{background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 %2,"
                       "stop:%3 %2,stop:%4 %5,stop:1 %5)}")
            .arg(QLatin1String(rulesOf(kind).name), css(accent))
            .arg(stop)
            .arg(std::min(1.0, stop + 0.0001))
            .arg(css(rest)));
}

// Changes the look within the kind already applied. It shows just where that kind's rules test the
// state: "refused", for instance, appears in the rules of field alone, and other kinds look the
// same with it.
void setState(QWidget* widget, State state) {
    if (!widget) return;
    const QString name = QString::fromLatin1(stateName(state));
    // Repeating the current state costs no new polish, so callers can set it on each change of
    // their data.
    if (widget->property("lookState").toString() == name) return;
    widget->setProperty("lookState", name);
    // A property selector is read when the widget is polished: polish it again.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// Draws into the given rectangle at any size. The save and restore pair hands the painter back
// with the caller's pen, brush and render hints.
void paintTickBox(QPainter& painter, const QRectF& box, bool ticked) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (ticked) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(accentHover);
        painter.drawRoundedRect(box, 3, 3);
        painter.setPen(QPen(onAccent, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The tick is placed by fractions of the box so that it scales: in a 20 x 20 box at the
        // origin it runs from (4.4, 10) down to (8.6, 15) and up to (16, 5.4).
        painter.drawPolyline(
            QPolygonF({QPointF(box.left() + box.width() * 0.22, box.center().y()),
                       QPointF(box.left() + box.width() * 0.43, box.bottom() - box.height() * 0.25),
                       QPointF(box.right() - box.width() * 0.2, box.top() + box.height() * 0.27)}));
    } else {
        // The outline is centred on the box's edge, so half its width falls outside the rectangle.
        painter.setPen(QPen(borderStrong, 1));
        painter.setBrush(surface);
        painter.drawRoundedRect(box, 3, 3);
    }
    painter.restore();
}

void paintWindowFrame(QPainter& painter, const QRect& window) {
    painter.save();
    // Without antialiasing the line fills whole pixels instead of being smeared over two.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(borderStrong, 1));
    painter.setBrush(Qt::NoBrush);
    // With a pen one pixel wide, drawRect() covers one pixel more than the rectangle's width and
    // height. Taking one off each keeps the right and bottom edges inside: a 100 x 50 window is
    // framed on columns 0 to 99 and rows 0 to 49.
    painter.drawRect(window.adjusted(0, 0, -1, -1));
    painter.restore();
}

// Qt creates the tool tip widgets itself, so they do not pass through apply() and carry no
// lookKind. They are matched by class name instead, in a sheet meant for the whole application.
QString applicationStyleSheet() {
    return QStringLiteral("QToolTip{color:%1;background:%2;border:1px solid %3}")
        .arg(css(text), css(surface), css(border));
}

}  // namespace zelqa::look
