// The look of the sign-in page's secondary windows (profile picker, profile editor, connection
// test, registration, forgotten password): the one dialog style, a white panel with the title row
// of addDialogHeader(), fields and buttons of the look module's kinds and the buttons that end the
// window at its bottom right (ui/DialogFrame.h). Also the sign-in page's own frameless white-text
// field.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>

#include "ui/Look.h"

class QLineEdit;
class QPushButton;
class QWidget;

namespace zelqa {

// The grid the account windows (registration, forgotten password) lay their forms on: the
// fields' left edge, a row's width and a field's height.
inline constexpr int kAccountFormLeft = 40;
inline constexpr int kAccountFormRowWidth = 400;
inline constexpr int kAccountFormFieldHeight = 38;

// A frameless field with white text over whatever lies beneath it (the sign-in page's images),
// at `geometry`.
QLineEdit* whiteTextField(QWidget* parent, const char* name, const QRect& geometry);

// A text field of the look module's `field` kind at `frame`.
QLineEdit* profileField(QWidget* parent, const char* name, const QRect& frame);

// A button: `filled`, the primary one (the accent); otherwise the secondary one (outlined).
QPushButton* profileButton(QWidget* parent, const char* name, const QString& title, bool filled);

// The windows' drawn images by the design's names ("设置_连接", "设置_新增", "del_btn",
// "gw_sel_bg", "edit", "arrow_down", "arrow_up") at `size`, in the colours of a white panel.
QPixmap profileImage(const QString& name, QSize size);

}  // namespace zelqa
