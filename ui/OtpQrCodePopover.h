// The one-time-password binding popover of the second-factor panel: the picture of where to get
// the authenticator app, or the QR code of the account's shared key with a hint naming the app.
// Drawn inside the panel in the popover look, its arrow on its top edge pointing at the button
// that opened it; the panel makes room for it below its binding buttons, so the code field and
// the panel's buttons stay free, and closes it on Escape or a click elsewhere.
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
    static constexpr int kWidth = 280;     // the box
    static constexpr int kHeight = 176;    // the box; the arrow stands above it
    static constexpr int kQrPixels = 200;  // the QR image as made; shown in 120 x 120

    // `sharedKey` reads the session's key when the controller's "sharedKey" answer arrives (only
    // listened for when the content asks for the key). A child of `parent`, hidden until placed.
    OtpQrCodePopover(const OtpPopoverContent& content, std::function<std::optional<std::string>()> sharedKey,
                     QWidget* parent);

    // Its arrow at `x` along its top edge (the middle of the button it speaks of).
    void pointAt(qreal x);
    // The QR image shown (the null image when none could be made, or none is shown).
    QImage qrImage() const { return qr_; }
    QString hintText() const;
    bool hintVisible() const;

signals:
    // It was closed (and goes): the room made for it is no longer needed.
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void showQr(const QString& text);

    qreal arrowAt_ = kWidth / 2.0;
    QLabel* hintImageView_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    QImage qr_;
};

// The pictures "下载" and "下载google" (where to get the app), drawn at `size`.
QPixmap otpAppPicture(const QString& name, QSize size);

}  // namespace zelqa
