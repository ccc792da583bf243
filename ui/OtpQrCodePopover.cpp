#include "ui/OtpQrCodePopover.h"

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
    : QFrame(parent, Qt::Popup) {
    setObjectName("OTPQrCodeViewController");
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(kPopoverArrow + kWidth, kHeight);
    constexpr int left = kPopoverArrow;  // the box's left edge, right of the arrow

    hintImageView_ = new QLabel(this);
    hintImageView_->setObjectName("hintImageView");
    hintImageView_->setGeometry(left, 10, kWidth, kHeight - 20);
    hintImageView_->setAlignment(Qt::AlignCenter);
    hintImageView_->setPixmap(otpAppPicture(QString::fromStdString(content.picture), hintImageView_->size()));

    hintLabel_ = new QLabel(tr(content.hint.c_str()), this);
    hintLabel_->setObjectName("hintLabel");
    hintLabel_->setTextFormat(Qt::PlainText);
    hintLabel_->setAlignment(Qt::AlignCenter);
    hintLabel_->setFont(designFont(look::kBodyFontPixels));
    look::apply(hintLabel_, look::Kind::bodyText);
    hintLabel_->setGeometry(left, kHeight - 36, kWidth, 22);
    hintLabel_->setVisible(content.hintVisible);

    if (!content.qrText) return;
    // The QR path, also for an empty key: the image view shrinks to the code's square.
    hintImageView_->setGeometry(left + 90, 20, 120, 120);
    showQr(QString::fromStdString(*content.qrText));
    if (content.askSharedKey && sharedKey)
        observe(this, note::sharedKey, [this, sharedKey](const nlohmann::json&) {
            // An answer without a key keeps the code shown.
            if (const auto key = sharedKey()) showQr(QString::fromStdString(*key));
        });
}

void OtpQrCodePopover::showQr(const QString& text) {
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
    hintImageView_->setStyleSheet(QString());
    hintImageView_->setPixmap(QPixmap::fromImage(qr_).scaled(hintImageView_->size(), Qt::KeepAspectRatio,
                                                             Qt::SmoothTransformation));
}

void OtpQrCodePopover::showNextTo(QWidget* anchor) {
    if (anchor) {
        const QPoint middle = anchor->mapToGlobal(QPoint(anchor->width() + 2, anchor->height() / 2));
        // Kept inside the anchor's window, the arrow still at the anchor.
        const QWidget* window = anchor->window();
        const QRect room(window->mapToGlobal(QPoint(0, 0)), window->size());
        const int top = std::clamp(middle.y() - kHeight / 2, room.top(),
                                   std::max(room.top(), room.bottom() + 1 - kHeight));
        const int x = std::min(middle.x(), std::max(room.left(), room.right() + 1 - width()));
        move(x, top);
        arrowAt_ = std::clamp<qreal>(middle.y() - top, 14, kHeight - 14);
    }
    show();
}

void OtpQrCodePopover::paintEvent(QPaintEvent*) {
    paintPopover(this, Qt::LeftEdge, arrowAt_);
}

QString OtpQrCodePopover::hintText() const {
    return hintLabel_->text();
}

bool OtpQrCodePopover::hintVisible() const {
    return hintLabel_->isVisibleTo(this);
}

}  // namespace zelqa
