/*
 * Shows either a drawn picture of the authenticator app or a QR code inside a popover box. The
 * constructor decides: content without a QR text stops at the picture, any other goes through
 * showQr, which runs again when a shared-key answer brings a key. Painting only adds the popover
 * shape, with its arrow where pointAt last put it.
 */
#include "ui/OtpQrCodePopover.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "platform/NotificationNames.h"
#include "ui/DialogFrame.h"
#include "ui/Look.h"
#include "ui/Observe.h"
#include "ui/QrCodeTool.h"
#include "ui/WindowTools.h"

namespace zelqa {

QPixmap otpAppPicture(const QString& name, QSize size) {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const bool google = name == QStringLiteral("下载google");
    // The icon takes half the shorter side. The constructor asks for 280 x 164, which gives an
    // 82-pixel tile at x 99, y 8, with the two text lines starting at y 98 and y 120.
    const qreal icon = std::min(size.width(), size.height()) * 0.5;
    const QRectF tile((size.width() - icon) / 2, 8, icon, icon);
    // The app's icon: a rounded tile with a clock face, the mark of time-based codes.
    p.setPen(Qt::NoPen);
    p.setBrush(google ? look::accent : look::accent);
    p.drawRoundedRect(tile, icon * 0.22, icon * 0.22);
    p.setPen(QPen(look::onAccent, std::max<qreal>(2.0, icon / 16)));
    p.setBrush(Qt::NoBrush);
    const QRectF face = tile.adjusted(icon * 0.2, icon * 0.2, -icon * 0.2, -icon * 0.2);
    p.drawEllipse(face);
    p.drawLine(face.center(), QPointF(face.center().x(), face.top() + face.height() * 0.22));
    p.drawLine(face.center(), QPointF(face.right() - face.width() * 0.25, face.center().y()));
    p.setPen(look::text);
    p.setFont(designFont(look::kBodyFontPixels, true));
    const QString title = google ? QStringLiteral("Google Authenticator") : QStringLiteral("VemOTP");
    p.drawText(QRectF(0, tile.bottom() + 8, size.width(), 20), Qt::AlignCenter, title);
    p.setPen(look::textMuted);
    p.setFont(designFont(look::kSmallFontPixels));
    p.drawText(QRectF(0, tile.bottom() + 30, size.width(), 20), Qt::AlignCenter,
               QObject::tr("在手机应用商店搜索并安装"));
    return pixmap;
}

OtpQrCodePopover::OtpQrCodePopover(const OtpPopoverContent& content,
                                   std::function<std::optional<std::string>()> sharedKey, QWidget* parent)
    : QFrame(parent) {
    setObjectName("OTPQrCodeViewController");
    setAttribute(Qt::WA_DeleteOnClose);
    // The arrow's height comes on top of the box, so every child below is placed from `top` rather
    // than from 0.
    setFixedSize(kWidth, kPopoverArrow + kHeight);
    hide();
    constexpr int top = kPopoverArrow;  // the box's top edge, below the arrow

    hintImageView_ = new QLabel(this);
    hintImageView_->setObjectName("hintImageView");
    hintImageView_->setGeometry(0, top + 6, kWidth, kHeight - 12);
    hintImageView_->setAlignment(Qt::AlignCenter);
    // The picture is drawn at the label's own size, so the geometry has to be set first.
    hintImageView_->setPixmap(otpAppPicture(QString::fromStdString(content.picture), hintImageView_->size()));

    hintLabel_ = new QLabel(tr(content.hint.c_str()), this);
    hintLabel_->setObjectName("hintLabel");
    hintLabel_->setTextFormat(Qt::PlainText);
    hintLabel_->setAlignment(Qt::AlignCenter);
    hintLabel_->setFont(designFont(look::kBodyFontPixels));
    look::apply(hintLabel_, look::Kind::bodyText);
    hintLabel_->setGeometry(0, top + kHeight - 34, kWidth, 22);
    hintLabel_->setVisible(content.hintVisible);

    if (!content.qrText) return;
    // The QR path, also for an empty key: the image view shrinks to the code's square.
    hintImageView_->setGeometry((kWidth - 120) / 2, top + 14, 120, 120);
    showQr(QString::fromStdString(*content.qrText));
    if (content.askSharedKey && sharedKey)
        observe(this, note::sharedKey, [this, sharedKey](const nlohmann::json&) {
            // An answer without a key keeps the code shown.
            if (const auto key = sharedKey()) showQr(QString::fromStdString(*key));
        });
}

void OtpQrCodePopover::showQr(const QString& text) {
    // Stored before the check, so a failed attempt also replaces the earlier image and qrImage()
    // agrees with what is shown.
    qr_ = QrCodeTool::makeQrImage(text, kQrPixels);
    if (qr_.isNull()) {
        // No key (yet), or none that fits a code: said in the square the code would take.
        hintImageView_->clear();
        hintImageView_->setWordWrap(true);
        look::apply(hintImageView_, look::Kind::emptyBox);
        hintImageView_->setFont(designFont(look::kSmallFontPixels));
        hintImageView_->setText(tr("暂无令牌密钥"));
        return;
    }
    // An earlier call without a key may have left the empty-box style on the label; it would
    // otherwise stay around the code.
    hintImageView_->setStyleSheet(QString());
    hintImageView_->setPixmap(QPixmap::fromImage(qr_).scaled(hintImageView_->size(), Qt::KeepAspectRatio,
                                                             Qt::SmoothTransformation));
}

void OtpQrCodePopover::pointAt(qreal x) {
    // Keeps the arrow's centre 14 pixels from either side: an x of 5 becomes 14, and 275 becomes
    // 266.
    arrowAt_ = std::clamp<qreal>(x, 14, kWidth - 14);
    update();
}

void OtpQrCodePopover::paintEvent(QPaintEvent*) {
    paintPopover(this, Qt::TopEdge, arrowAt_);
}

void OtpQrCodePopover::closeEvent(QCloseEvent* event) {
    // Qt deletes a delete-on-close widget only after this handler returns, so receivers of
    // closed() still find the popover alive.
    QFrame::closeEvent(event);
    emit closed();
}

QString OtpQrCodePopover::hintText() const {
    return hintLabel_->text();
}

bool OtpQrCodePopover::hintVisible() const {
    // Asks for the label's own setting relative to the popover, so the answer holds even while the
    // popover itself is hidden.
    return hintLabel_->isVisibleTo(this);
}

}  // namespace zelqa
