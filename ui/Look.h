// The one look of Zelqa's windows: colour roles, sizes, the button styles and the application's
// style sheet. Widgets take every colour from here (by role, never as a number), logic classes
// take none: their views say what a thing is ("a failure hint") and the widget picks the colour
// of that role. A colour the design gives for one place only still gets a name here, in the
// section of its window, so that the look can be read and changed in one file.
#pragma once

#include <QColor>
#include <QString>

class QAbstractButton;
class QWidget;

namespace zelqa::look {

// ---- Colour roles
inline constexpr QColor accent{2, 141, 206};     // the brand blue: primary buttons, links, marks
inline constexpr QColor hover{1, 163, 217};      // accent under the pointer; the main page's fills
inline constexpr QColor pressed{0, 118, 176};    // accent held down
inline constexpr QColor page{243, 248, 254};     // the window behind the content
inline constexpr QColor surface{255, 255, 255};  // panels, sheets, lists, dialogs
inline constexpr QColor text{51, 51, 51};        // body text
inline constexpr QColor strongText{34, 34, 34};  // titles of dialogs
inline constexpr QColor secondaryText{102, 102, 102};
inline constexpr QColor alertText{85, 85, 85};        // the informative text of alerts
inline constexpr QColor mutedText{153, 153, 153};     // hints, quiet buttons
inline constexpr QColor greyText{117, 117, 117};      // the main page's facts (version, time, address)
inline constexpr QColor onAccent{255, 255, 255};      // text and marks on accent or the sky
inline constexpr QColor border{228, 228, 228};        // frames of fields, lists and panels
inline constexpr QColor strongBorder{200, 200, 200};  // frames of dialog buttons
inline constexpr QColor rowHover{239, 240, 241};      // a list row or a plain button under the pointer
inline constexpr QColor disabled{191, 191, 191};      // a button that cannot be pressed yet
inline constexpr QColor failure{202, 84, 86};         // failure hints and texts
inline constexpr QColor success{93, 175, 79};         // success hints and texts
inline constexpr QColor warning{255, 149, 0};         // the system's orange
inline constexpr QColor critical{224, 67, 54};        // the badge of an alert about a failure
inline constexpr QColor scrim{0, 0, 0, 60};           // the dim over a window behind a sheet
inline constexpr QColor transparent{0, 0, 0, 0};
inline constexpr QColor hintShadow{160, 160, 164};  // the drop shadow under a hint strip
inline constexpr QColor popoverEdge{0, 0, 0, 40};   // the outline of a popover and its arrow

// The progress overlay (its box and scrim take their alpha from the animation), the toast window
// and the small drawn widgets of the toolkit.
inline const QColor hudBox = QColor::fromRgbF(0.05f, 0.05f, 0.05f);
inline const QColor hudText = QColor::fromRgbF(1, 1, 1, 0.85f);
inline constexpr QColor hudScrim{0, 0, 0};
inline constexpr QColor hudSpinner{255, 255, 255};  // the spinner in the overlay's box
inline constexpr QColor spinnerDefault{0, 0, 0};    // a spinner nobody coloured
inline constexpr QColor toastFill{252, 155, 51};    // the toast window's orange
inline constexpr QColor toastText{0, 0, 0};
inline constexpr QColor progressRing{255, 0, 0};   // the ring of the circular progress
inline constexpr QColor codeDark{0, 0, 0};         // a QR code's modules
inline constexpr QColor codeLight{255, 255, 255};  // and what lies between them
// A watermark whose colour the controller left empty: light grey at 0.7.
inline const QColor watermarkDefault = QColor::fromRgbF(239 / 255.0f, 240 / 255.0f, 241 / 255.0f, 0.7f);

// The About window: its gradient from the accent down, and the ink of its mark.
inline constexpr QColor aboutBottom{1, 74, 128};
inline constexpr QColor aboutMarkInk{2, 120, 180};
inline constexpr QColor aboutClose{255, 255, 255, 204};  // white at 0.8

// The access-policy sheet.
inline constexpr QColor policyPanelBorder{226, 226, 226};
inline constexpr QColor policyRule{214, 214, 214};

// The sign-in page's sky and what lies on it.
inline constexpr QColor skyOutline{255, 255, 255, 170};
inline constexpr QColor skyHover{255, 255, 255, 30};
inline constexpr QColor skyPressed{255, 255, 255, 50};
inline constexpr QColor skyTop{9, 44, 96};  // the sky's gradient, top left to bottom right
inline constexpr QColor skyBottom{18, 98, 168};
inline constexpr QColor skyRing{255, 255, 255, 18};    // the faint rings behind the form
inline constexpr QColor formFrame{255, 255, 255, 90};  // the form's translucent frame
inline constexpr QColor formFill{255, 255, 255, 34};
inline constexpr QColor fieldFrame{255, 255, 255, 150};  // a text field's frame on the sky
inline constexpr QColor fieldFill{255, 255, 255, 24};
inline constexpr QColor fieldSelection{255, 255, 255, 90};
inline constexpr QColor skyLinkHover{190, 228, 250};    // a text button under the pointer
inline constexpr QColor logoMark{255, 255, 255, 235};   // the brand mark beside the logo's name
inline constexpr QColor stepStrip{255, 255, 255, 235};  // the light strip of the progress steps
inline constexpr QColor stepRule{200, 205, 212};        // the rule between two steps
inline constexpr QColor stepRing{150, 150, 150};        // the ring of a step still to come
inline constexpr QColor stepNumber{120, 120, 120};      // and its number

// The sign-in page's small windows (profile picker and editor, connection test, trusted device).
inline constexpr QColor skyLabel{255, 255, 255, 220};    // a field's label
inline constexpr QColor skyCaption{255, 255, 255, 200};  // a caption over a field or a result
inline constexpr QColor skyHint{255, 255, 255, 150};     // a hint under the title bar
inline constexpr QColor profileList{12, 131, 241};       // the profile list; the delete mark
inline constexpr QColor profileListFrame{255, 255, 255, 100};
inline constexpr QColor profileRowHover{255, 255, 255, 46};  // a row under the pointer; the chosen row
inline constexpr QColor deleteBadge{255, 255, 255, 210};
inline constexpr QColor testResultFrame{255, 255, 255, 120};
inline constexpr QColor testResultFill{0, 0, 0, 40};
inline constexpr QColor promptPressed{0, 112, 166};           // the trusted-device prompt's filled button
inline constexpr QColor promptOutlinePressed{230, 230, 230};  // and its outlined one, held down

// The account pages: the personal panel, the password pages and the settings page.
inline constexpr QColor accountButton{61, 153, 255};      // their filled buttons and chosen menu pill
inline constexpr QColor accountLabelText{87, 87, 87};     // the personal panel's facts
inline constexpr QColor accountShadow{35, 124, 193, 46};  // the shadow under the personal panel
inline constexpr QColor inputWarning{239, 159, 0};        // a complaint about what was typed
inline constexpr QColor inputRefused{255, 77, 79};        // the controller refused what was typed
inline constexpr QColor overlayDim{128, 128, 128, 153};   // the grey over a window an overlay holds

inline constexpr QColor skyButtonHover{24, 160, 224};  // the sign-in button under the pointer
inline constexpr QColor stepDone{0, 0, 0};             // a done step's title
inline constexpr QColor stepToDo{0, 0, 0, 128};        // a step still to come (secondary label)

// The sign-in flow's sheets (access policy, trusted device).
inline constexpr QColor sheet{243, 243, 243};
inline constexpr QColor sheetLink{0, 0, 255};

// The main page.
inline constexpr QColor menuColumn{16, 74, 134};
inline constexpr QColor tileSelected{67, 156, 252};
inline constexpr QColor tileUnselected{117, 117, 117, 102};
inline constexpr QColor groupBar{245, 245, 245, 102};
inline constexpr QColor menuTop{20, 86, 152};  // the menu column's gradient
inline constexpr QColor menuBottom{12, 58, 108};
inline constexpr QColor menuHover{243, 248, 254, 40};        // a menu button under the pointer (0.16)
inline constexpr QColor menuCover{255, 255, 255, 46};        // the chosen menu button's cover
inline constexpr QColor menuCoverBar{255, 255, 255};         // and the bar on its left edge
inline constexpr QColor headerRule{117, 117, 117, 63};       // the line under the header (0.25)
inline constexpr QColor stateOn = success;                   // the "已连接" dot
inline constexpr QColor stateOff{160, 160, 160};             // the "已断开" dot
inline constexpr QColor switchOff{200, 204, 210};            // the connect switch's track when off
inline constexpr QColor headBackground{207, 226, 243};       // the drawn head icon
inline constexpr QColor favouriteHover{128, 128, 128, 51};   // a tile's star under the pointer (0.2)
inline constexpr QColor viewButtonRing{255, 255, 255, 153};  // a view button under the pointer (0.6)
inline constexpr QColor viewButtonShadow{128, 128, 128, 77};
// The home page's drawn images: the tiles' frames and fills, the star, the tick boxes and the
// tones a resource's initial is drawn on.
inline constexpr QColor tileFrameSelected{1, 163, 217, 120};
inline constexpr QColor tileFillSelected{234, 246, 253};
inline constexpr QColor starOn{245, 166, 35};
inline constexpr QColor starFill{250, 190, 40};
inline constexpr QColor tickBoxFrame{190, 190, 190};
inline constexpr QColor iconTones[8] = {{67, 156, 252}, {93, 175, 79},   {240, 150, 50}, {150, 110, 220},
                                        {30, 180, 170}, {220, 100, 120}, {90, 120, 200}, {1, 163, 217}};
// The home page's sheets (common resources, applications).
inline constexpr QColor homeSheetScrim{128, 128, 128, 128};
inline constexpr QColor scrollHandle{0, 0, 0, 56};           // 0.22
inline constexpr QColor scrollHandleHover{0, 0, 0, 89};      // 0.35
inline constexpr QColor sheetEnsureHover{1, 163, 217, 204};  // 0.8

// The second-factor panel: its title strip, the download button's title, the grey under the
// panel over the sign-in page and over the main window, and the empty square of a missing code.
inline constexpr QColor codeTitleStrip{1, 163, 217};
inline constexpr QColor codeDownloadTitle{2, 132, 202};
inline constexpr QColor codeScrimSignIn{128, 128, 128, 77};  // grey at 0.3
inline constexpr QColor codeScrimMain{128, 128, 128, 128};   // grey at 0.5
inline constexpr QColor fieldReadOnly{245, 247, 250};
inline constexpr QColor otpGoogleTile{66, 133, 244};  // the picture of the Google app

// The device page and its online-terminal panel.
inline constexpr QColor deviceTitle{61, 153, 255};          // the page title; an online terminal's button
inline constexpr QColor terminalBand{94, 170, 253};         // the panel's title band
inline constexpr QColor terminalScrim{128, 128, 128, 128};  // the grey over the window, at 0.5
inline constexpr QColor deviceOnline{93, 175, 79};          // the state mark of an online device
inline constexpr QColor deviceOffline{170, 170, 170};       // the state mark of any other device

// The sign-in page's QR-code tab: the dark over a code that is no longer polled, the glow around
// a code waiting to be scanned, the placeholder's modules and the tab corner's marks.
inline constexpr QColor qrCoverDark{0, 0, 0, 215};
inline constexpr QColor qrGlow{255, 255, 255, 153};  // white at 0.6
inline constexpr QColor qrPlaceholder{205, 212, 222};
inline constexpr QColor qrTabCorner{255, 255, 255, 40};

// The software store's row buttons and menu pills.
inline constexpr QColor storeInstall{46, 211, 19};   // "一键安装"
inline constexpr QColor storeUpgrade{252, 174, 20};  // "立即升级"
inline constexpr QColor storeOpen{94, 170, 253};     // "立即开启", the progress bar, upgrade-selected
inline constexpr QColor storeBusy{160, 196, 240};    // a button while its download runs
inline constexpr QColor storeIdlePill{117, 117, 117, 102};  // the menu pill not on show
inline constexpr QColor storeRowLine{223, 223, 223};
inline constexpr QColor storeDetail{101, 101, 101};
inline constexpr QColor storeName{0, 0, 0};

// The web sign-in providers' badges.
inline constexpr QColor webWecom{7, 193, 96};
inline constexpr QColor webDingtalk{0, 137, 255};
inline constexpr QColor webCas{96, 106, 191};
inline constexpr QColor webPelmar{232, 122, 36};

// The hover backgrounds of tracked buttons (see ButtonColors.h).
inline constexpr QColor hoverSelectedBackground{207, 234, 245};
inline constexpr QColor hoverBackground{223, 240, 247};
inline constexpr QColor selectedBackground{207, 234, 245};

// The gateway-centre sheet: its title, and the dot of a gateway's state (connecting, connected,
// failed, anything else).
inline constexpr QColor gwCenterTitle{61, 153, 255};
inline constexpr QColor gwCenterRowText{0, 0, 0};
inline constexpr QColor gwConnecting{245, 166, 35};
inline constexpr QColor gwConnected = success;
inline constexpr QColor gwFailed = failure;
inline constexpr QColor gwUnknown{170, 170, 170};

// The screens' pictures of a window-modal box: the shadow and edge a window has on the desktop.
inline constexpr QColor desktopShadow{0, 0, 0, 9};
inline constexpr QColor desktopEdge{0, 0, 0, 60};
inline constexpr QColor sampleWatermark{160, 160, 160, 110};  // the screens' watermark sample
inline constexpr QColor focusedFieldFill{255, 255, 255, 44};  // a sign-in field with the focus

// The failure hint that stays, the one dialog style and the keyboard focus.
inline constexpr QColor hintDetailsText{255, 255, 255, 215};  // the details line and close mark on a hint
inline constexpr QColor dialogDetailsText{140, 140, 140};     // the system's own text under an alert
inline constexpr QColor focusRing{0, 84, 140};                // the frame of what has the keyboard focus
inline constexpr QColor focusRingOnSky{255, 255, 255};        // the same over the sign-in page's sky
inline constexpr QColor emptyStateText = mutedText;           // what a list without rows says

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

// ---- Buttons
enum class ButtonStyle {
    primary,    // white title on accent; hover and pressed darken or lighten it
    secondary,  // secondary text on white inside a border; row hover under the pointer
    quiet,      // muted text, no frame; accent under the pointer
    bare,       // no frame, no background: an image or a drawn mark is the button
    onSky,      // white outline and title over the sign-in page's sky
};

// The style sheet of `style` with corners of `radius` pixels.
QString buttonStyleSheet(ButtonStyle style, int radius = kButtonRadius);
// Gives `button` the look of `style` (its style sheet, replacing any of its own).
void setButtonStyle(QAbstractButton* button, ButtonStyle style, int radius = kButtonRadius);

// ---- The application
// What the windows share that no widget sets itself (tooltips). Set it on a window, never on the
// QApplication: an application-wide sheet hands every widget to the style-sheet style, which
// paints the sign-in page's translucent fields opaque.
QString applicationStyleSheet();

}  // namespace zelqa::look
