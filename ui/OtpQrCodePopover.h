// The one-time-password binding popover of the second-factor panel: the picture of where to get
// the authenticator app, or the QR code of the account's shared key with a hint naming the app. A
// transient popup in the popover look, its arrow pointing at the button that opened it: a click
// elsewhere closes it.
#pragma once

#include <QFrame>

#include <functional>
#include <optional>
#include <string>

#include "ui/SecondFactorLogic.h"

class QLabel;

namespace zelqa {

class OtpQrCodePopover : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 300;  // the box; the arrow stands on its left
    static constexpr int kHeight = 200;
    static constexpr int kQrPixels = 200;  // the QR image as made; shown in 120 x 120

    // `sharedKey` reads the session's key when the controller's "sharedKey" answer arrives (only
    // listened for when the content asks for the key).
    OtpQrCodePopover(const OtpPopoverContent& content, std::function<std::optional<std::string>()> sharedKey,
                     QWidget* parent);

    // Opens it on the right of `anchor`, its arrow at `anchor`'s middle, inside `anchor`'s window.
    void showNextTo(QWidget* anchor);
    // The QR image shown (the null image when none could be made, or none is shown).
    QImage qrImage() const { return qr_; }
    QString hintText() const;
    bool hintVisible() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showQr(const QString& text);

    qreal arrowAt_ = kHeight / 2.0;
    QLabel* hintImageView_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    QImage qr_;
};

// The pictures "下载" and "下载google" (where to get the app), drawn at `size`.
QPixmap otpAppPicture(const QString& name, QSize size);

}  // namespace zelqa
