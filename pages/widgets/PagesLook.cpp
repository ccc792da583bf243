#include "pages/widgets/PagesLook.h"

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

#include "ui/ButtonColors.h"
#include "ui/WindowTools.h"

namespace zelqa {

QString cssColour(QColor colour, qreal alpha) {
    if (alpha < 1.0) colour.setAlphaF(alpha);
    return look::css(colour);
}

QString withLook(QString sheet) {
    return sheet.replace(QLatin1String("@surface"), look::css(look::surface))
        .replace(QLatin1String("@onAccent"), look::css(look::onAccent));
}

QColor borderColour(BorderLook look, qreal* alpha) {
    *alpha = 0.4;
    switch (look) {
        case BorderLook::plain:
            return look::greyText;
        case BorderLook::editing:
            return look::accountButton;
        case BorderLook::warning:
            return look::inputWarning;
        case BorderLook::strongWarning:
            *alpha = 1.0;
            return look::inputWarning;
        case BorderLook::refused:
            return look::inputRefused;
    }
    return look::greyText;
}

void setFieldBorder(QLineEdit* field, BorderLook look) {
    qreal alpha = 0.4;
    const QColor c = borderColour(look, &alpha);
    field->setProperty("borderLook", static_cast<int>(look));
    field->setStyleSheet(
        withLook(QStringLiteral("QLineEdit{border:1px solid %1;border-radius:4px;background:@surface;"
                                "padding:0 30px 0 10px;color:%2}")
                     .arg(cssColour(c, alpha), look::css(look::text))));
}

QLineEdit* passwordField(QWidget* parent, const char* name, const QString& placeholder) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setFont(designFont(14));
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    setFieldBorder(field, BorderLook::plain);
    return field;
}

QPushButton* filledButton(QWidget* parent, const char* name, const QString& title, const QColor& fill,
                          int radius) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    button->setFont(designFont(14));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(
        withLook(QStringLiteral("QPushButton{border:none;border-radius:%1px;background:%2;color:@onAccent}"
                                "QPushButton:pressed{background:%3}")
                     .arg(radius)
                     .arg(cssColour(fill), cssColour(fill.darker(115)))));
    setHoverStyle(button, 1);
    return button;
}

OverlayDialog overlayDialog(QWidget* overlay, const QString& title, const QColor& band, int width,
                            int bandHeight) {
    OverlayDialog d;
    d.content = new QWidget(overlay);
    d.content->setObjectName("contentView");
    d.content->setAttribute(Qt::WA_StyledBackground);
    d.content->setStyleSheet(withLook("#contentView{background:@surface;border-radius:6px}"));
    d.band = new QWidget(d.content);
    d.band->setObjectName("topbgView");
    d.band->setAttribute(Qt::WA_StyledBackground);
    // The one dialog style: the title row on the white panel, a rule under it; `band` is kept by
    // callers as the design's colour of the row but the row is drawn as every dialog's.
    (void)band;
    d.band->setStyleSheet(QStringLiteral("#topbgView{background:%1;border-bottom:1px solid %2;"
                                         "border-top-left-radius:6px;border-top-right-radius:6px}")
                              .arg(look::css(look::surface), look::css(look::border)));
    d.band->setGeometry(0, 0, width, bandHeight);
    auto* label = new QLabel(title, d.band);
    label->setObjectName("dialogTitle");
    label->setFont(designFont(look::kLargeTitleFontPixels, true));
    label->setStyleSheet(
        QStringLiteral("color:%1;background:transparent;border:none").arg(look::css(look::strongText)));
    label->setGeometry(20, 0, 300, bandHeight);
    d.close = new QPushButton(QStringLiteral("×"), d.band);
    d.close->setObjectName("removeButton");
    d.close->setFont(designFont(22));
    d.close->setFlat(true);
    d.close->setCursor(Qt::PointingHandCursor);
    d.close->setToolTip(QObject::tr("关闭"));
    d.close->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;color:%1}"
                                          "QPushButton:hover{color:%2}")
                               .arg(look::css(look::mutedText), look::css(look::strongText)));
    d.close->setGeometry(width - 44, 4, 38, 38);
    return d;
}

QWidget* toastTarget(QWidget* page) {
    QWidget* w = page->window();
    if (auto* main = qobject_cast<QMainWindow*>(w); main && main->centralWidget())
        return main->centralWidget();
    return w;
}

}  // namespace zelqa
