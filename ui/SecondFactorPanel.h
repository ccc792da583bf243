// The second-factor panel, laid over a page (the sign-in page or the main window) on a grey scrim:
// the account, the code field, the one-time-password binding buttons, cancel and confirm. While it
// is up, clicks, wheel turns and keys meant for the page behind go nowhere and the focus stays in
// the panel. Its decisions are SecondFactorLogic's; it closes itself (and goes) when the logic says.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "ui/OtpQrCodePopover.h"
#include "ui/SecondFactorLogic.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zelqa {

class SecondFactorPanel : public QWidget, public SecondFactorView {
    Q_OBJECT
public:
    static constexpr int kPanelWidth = 420;
    static constexpr int kPanelHeight = 300;  // without a binding popover open

    // Covers `page` whole and shows at once; `userName` and `status` as the opener hands them.
    SecondFactorPanel(QWidget* page, SecondFactorTwin twin, std::shared_ptr<SecondFactorSession> session,
                      std::optional<std::string> userName, std::optional<std::string> status);
    ~SecondFactorPanel() override;

    SecondFactorLogic& logic() { return *logic_; }
    QWidget* panel() const { return panel_; }
    // The last binding popover opened (null once it closed).
    OtpQrCodePopover* popover() const { return popover_; }

    // ---- SecondFactorView
    void present(const SecondFactorLook& look) override;
    std::string codeText() const override;
    void showHint(const std::string& text) override;
    void focusCode() override;
    void close() override;
    void confirmCancel(std::function<void(bool confirmed)> answer) override;
    void showOtpPopover(const OtpPopoverContent& content, bool fromBindButton) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    // The confirm button and Return in the code field.
    void ensure();
    void build();
    // Whether `event` on `target` is input meant for the page behind the panel.
    bool isBehind(QObject* target) const;
    // Escape and a click elsewhere close the open binding popover; true when `event` was its
    // Escape (which goes no further).
    bool closesPopover(QObject* target, QEvent* event);
    // The panel's height with `room` (pixels) made below the binding buttons for a popover: its
    // own buttons move down by as much, and it stays in the middle of the page.
    void makeRoom(int room);
    // The room the open popover takes, none without one.
    void fitRoom();

    QWidget* page_;
    std::shared_ptr<SecondFactorSession> session_;
    SecondFactorTwin twin_;
    QWidget* panel_ = nullptr;
    QWidget* topbgView_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    QLineEdit* userNameTF_ = nullptr;
    QLineEdit* verifyCodeTF_ = nullptr;
    QWidget* bindTokenView_ = nullptr;
    QPushButton* downloadOtpButton_ = nullptr;
    QPushButton* bindTokenButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* ensureButton_ = nullptr;
    QPointer<OtpQrCodePopover> popover_;
    bool closing_ = false;
    // A press closed the popover: its room stays until the release of that click has been handled.
    bool keepRoomForClick_ = false;
    // Last: made once the views exist, gone before them.
    std::unique_ptr<SecondFactorLogic> logic_;
};

}  // namespace zelqa
