/*
 * Builds the pieces the sign-in page's secondary windows share: text fields, buttons and small
 * icons painted at run time. The widget builders create a child of the given parent, name it, set
 * its font, and leave its colours to the look module, except that the white field also needs its
 * own palette. The icon painter works in fractions of the requested size, so one set of shapes
 * serves different sizes. Nothing is kept between calls, and signals are left for the caller to
 * connect.
 */
#include "signin/widgets/ProfileWindowLook.h"

#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include "ui/WindowTools.h"

namespace zelqa {

QLineEdit* whiteTextField(QWidget* parent, const char* name, const QRect& geometry) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setFrame(false);
    edit->setGeometry(geometry);
    edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    // A changed copy of the field's own palette goes back to it, so roles not named here keep
    // their colours. The transparent base lets the picture beneath show through.
    QPalette p = edit->palette();
    p.setColor(QPalette::Base, look::transparent);
    p.setColor(QPalette::Text, look::onAccent);
    p.setColor(QPalette::Highlight, look::onAccentLine);
    p.setColor(QPalette::HighlightedText, look::onAccent);
    edit->setPalette(p);
    // Under the application's style sheet a field paints its own base unless told not to; only
    // the background is set here, so the palette's white text and placeholder stay.
    look::apply(edit, look::Kind::bareField);
    edit->setFont(designFont(14));
    return edit;
}

QLineEdit* profileField(QWidget* parent, const char* name, const QRect& frame) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setGeometry(frame);
    edit->setFont(designFont(look::kBodyFontPixels));
    edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    look::apply(edit, look::Kind::field);
    return edit;
}

// The button gets no geometry here; the caller places it. With NoFocus a click leaves the keyboard
// focus in the field being edited, and Tab passes the button by.
QPushButton* profileButton(QWidget* parent, const char* name, const QString& title, bool filled) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    button->setFont(designFont(look::kBodyFontPixels));
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    look::apply(button, filled ? look::Kind::primaryButton : look::Kind::secondaryButton);
    return button;
}

QPixmap profileImage(const QString& name, QSize size) {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset keeps outlines from being cut at the edge: the 1.4 pen reaches 0.7 to either side
    // of its path. At 20 pixels r runs from 0.75 to 19.25, so a ring's outer edge lies at 0.05.
    const QRectF r(0.75, 0.75, size.width() - 1.5, size.height() - 1.5);
    const QPen line(look::textSecondary, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (name == QStringLiteral("设置_连接")) {
        // Two linked rings.
        p.setPen(line);
        // Two rings of 0.55 of the width overlap by a tenth of it. At 20 pixels r is 18.5 wide and
        // d is 10.175, so the rings share 1.85 pixels in the middle.
        const qreal d = r.width() * 0.55;
        p.drawEllipse(QRectF(r.left(), r.top() + r.height() * 0.22, d, d));
        p.drawEllipse(QRectF(r.right() - d, r.top() + r.height() * 0.22, d, d));
    } else if (name == QStringLiteral("设置_新增")) {
        p.setPen(line);
        p.drawEllipse(r);
        const QPointF c = r.center();
        const qreal a = r.width() * 0.27;
        p.drawLine(QPointF(c.x() - a, c.y()), QPointF(c.x() + a, c.y()));
        p.drawLine(QPointF(c.x(), c.y() - a), QPointF(c.x(), c.y() + a));
    } else if (name == QLatin1String("del_btn")) {
        p.setPen(Qt::NoPen);
        p.setBrush(look::textMuted);
        p.drawEllipse(r);
        p.setPen(QPen(look::onAccent, 1.5, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = r.center();
        // The cross reaches 0.22 of the width along both axes, about 0.31 along the diagonal, so
        // it stays inside the disc's radius of 0.5.
        const qreal a = r.width() * 0.22;
        p.drawLine(QPointF(c.x() - a, c.y() - a), QPointF(c.x() + a, c.y() + a));
        p.drawLine(QPointF(c.x() - a, c.y() + a), QPointF(c.x() + a, c.y() - a));
    } else if (name == QLatin1String("gw_sel_bg")) {
        // Fills the whole pixmap rather than the inset r, so no clear border is left around the
        // tint.
        p.fillRect(pixmap.rect(), look::hoverTint);
    } else if (name == QLatin1String("edit")) {
        // A pencil over a base line.
        p.setPen(line);
        QPainterPath pencil;
        pencil.moveTo(r.left() + r.width() * 0.2, r.bottom() - r.height() * 0.25);
        pencil.lineTo(r.left() + r.width() * 0.22, r.bottom() - r.height() * 0.42);
        pencil.lineTo(r.right() - r.width() * 0.3, r.top() + r.height() * 0.1);
        pencil.lineTo(r.right() - r.width() * 0.12, r.top() + r.height() * 0.28);
        pencil.lineTo(r.left() + r.width() * 0.37, r.bottom() - r.height() * 0.25);
        // Closing the path draws the last side. No brush has been set, so the pencil is an outline
        // only.
        pencil.closeSubpath();
        p.drawPath(pencil);
        p.drawLine(QPointF(r.left() + r.width() * 0.1, r.bottom() - r.height() * 0.06),
                   QPointF(r.right() - r.width() * 0.1, r.bottom() - r.height() * 0.06));
    } else if (name == QLatin1String("arrow_down") || name == QLatin1String("arrow_up")) {
        p.setPen(QPen(look::textSecondary, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const bool down = name == QLatin1String("arrow_down");
        // Here top is the height of the two outer ends and bottom that of the tip; the up arrow
        // swaps them. At 20 pixels the down arrow runs from about 7.2 to 12.2, the up arrow from
        // 12.2 to 7.2.
        const qreal top = r.top() + r.height() * (down ? 0.35 : 0.62);
        const qreal bottom = r.top() + r.height() * (down ? 0.62 : 0.35);
        QPainterPath chevron;
        chevron.moveTo(r.left() + r.width() * 0.22, top);
        chevron.lineTo(r.center().x(), bottom);
        chevron.lineTo(r.right() - r.width() * 0.22, top);
        p.drawPath(chevron);
    }
    // A name that matches no branch gives a fully transparent pixmap of the requested size.
    return pixmap;
}

}  // namespace zelqa
