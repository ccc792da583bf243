// The look the sign-in page's small windows share (profile picker, profile editor, connection
// test): the page's blue background, framed translucent text fields with white placeholders,
// and the filled and outlined buttons.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>

#include "ui/Look.h"

class QLineEdit;
class QPainter;
class QPushButton;
class QWidget;

namespace zelqa {

// The page's sky gradient over `rect`.
void paintProfileBackground(QPainter& painter, const QRect& rect);

// A frameless field with white text over whatever lies beneath it (the sign-in page's images,
// the small windows' frames), at `geometry`.
QLineEdit* whiteTextField(QWidget* parent, const char* name, const QRect& geometry);

// A text field inside a rounded translucent frame; `frame` is the frame's geometry.
QLineEdit* profileField(QWidget* parent, const char* name, const QRect& frame);

// `filled`: the blue sign-in button look; otherwise a white outline on the background.
QPushButton* profileButton(QWidget* parent, const char* name, const QString& title, bool filled);

// The windows' drawn images by the design's names ("设置_连接", "设置_新增", "del_btn",
// "gw_sel_bg", "edit", "arrow_down", "arrow_up") at `size`.
QPixmap profileImage(const QString& name, QSize size);

}  // namespace zelqa
