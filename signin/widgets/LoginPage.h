// The sign-in page's widget: the form (account, password, the hidden captcha field, the
// remember-password check box, the sign-in and connection-test buttons, the gateway setting
// button) on the page's background, and the views its logic drives. Decisions stay in
// LoginPageLogic; this class only shows what the logic tells it and forwards what the user does.
//
// The logic is loaded when the page is built and told the page appears the first time the page is
// shown. GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "signin/LoginPageLogic.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zelqa {

class CaptchaView;
class ContentHost;
class GatewayManagerViewController;
class QrLoginTab;
class SecondFactorPanel;
class WebSignInEntry;

class LoginPage : public QWidget, public LoginPageView {
    Q_OBJECT
public:
    static constexpr int kWidth = 1140;
    static constexpr int kHeight = 663;

    LoginPage(ContentHost& host, LoginPageEnvironment environment, QWidget* parent = nullptr);
    ~LoginPage() override;
    // A maker of sign-in pages for the shell (AppOptions::makeLogin): each page it makes works on a
    // copy of `environment`.
    static std::function<QWidget*(ContentHost&)> maker(LoginPageEnvironment environment);

    LoginPageLogic& logic() { return *logic_; }
    // The web sign-in entry under the form (WebSignInEntry.cpp).
    WebSignInEntry& webEntry() { return *webEntry_; }
    // The forgotten-password button: the "忘记密码" window over the page (LoginPageForgetPwd.cpp).
    void forgetPwdAction();
    // The name of the image the remember check box shows ("remember_on" or "remember_off").
    QString rememberImage() const;

    // ---- LoginPageView
    void setPlaceholders(const std::string& account, const std::string& password,
                         const std::string& code) override;
    std::string accountText() const override;
    void setAccountText(const std::string& text) override;
    void setPasswordText(const std::string& text) override;
    void focus(LoginField field) override;
    void showRemembered(bool remembered) override;
    void showLogo(const std::filesystem::path& file) override;
    void showAlertSheet(const std::string& text) override;
    void showFailureAlert(const FailureText& failure) override;
    void showViewToast(const std::string& text, HintKind kind) override;
    void showProfileName(const std::string& title) override;
    std::string passwordText() const override;
    std::string codeText() const override;
    void showNoProfilePopover() override;
    void setStepDone(int step, bool done) override;
    void setStepFailed(int step) override;
    void showProgress(const std::string& text) override;
    void dismissProgress() override;
    bool progressShowing() const override;
    void showMainContent() override;
    void bringToFront() override;
    void showFailure(const FailureText& failure) override;
    void clearFailure() override;
    void showAccessPolicy(const AccessPolicyNotice& notice, std::function<void()> closed) override;
    bool showDeviceBind(std::function<void()> closed) override;
    void showChallenge(const std::string& userName, const std::optional<std::string>& status) override;
    void setForgetPwdVisible(bool visible) override;
    void showCaptcha(const std::optional<std::string>& text) override;

    // The profile name the page shows beside its title (empty: none chosen).
    QString profileName() const;
    // Whether progress step 1..4 shows its tick; its failure mark.
    bool stepDone(int step) const;
    bool stepFailed(int step) const;
    // The QR-code tab (hidden on the password tab); qrScan() switches tabs as its corner does.
    QrLoginTab* qrTab() const { return qrTab_; }
    void qrScan();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void buildForm();
    void buildFormTitle();
    void buildFields();
    void buildRememberRow();
    void buildButtons();
    void buildProgressSteps();
    void setLoginHighlight(bool on);
    // The field an alert about `field` opens below (none for LoginField::none).
    QWidget* fieldWidget(LoginField field) const;

    ContentHost& host_;
    QLabel* logoImage_ = nullptr;
    QLabel* loginWhiteBackground_ = nullptr;
    WebSignInEntry* webEntry_ = nullptr;
    QLabel* loginType_ = nullptr;
    QPushButton* profileButton_ = nullptr;
    QLabel* fieldFrames_[3] = {};  // the frames under the account, password and captcha fields
    QLineEdit* accountTF_ = nullptr;
    QLineEdit* passwordTF_ = nullptr;
    QLineEdit* codeTF_ = nullptr;
    QLabel* codeK_ = nullptr;
    QLabel* codeP_ = nullptr;
    QLabel* rememberImgView_ = nullptr;
    QPushButton* rememberPwdButton_ = nullptr;
    QPushButton* forgetPwdButton_ = nullptr;
    QPushButton* loginButton_ = nullptr;
    QPushButton* connectTestButton_ = nullptr;
    QWidget* progressSteps_ = nullptr;
    // The captcha row (hidden until the controller sends a captcha) and the second-factor panel.
    CaptchaView* captchaView_ = nullptr;
    QPointer<SecondFactorPanel> multiAuthVC_;
    void layoutCaptchaRow(bool shown);
    QPushButton* stepButtons_[4] = {};
    bool appeared_ = false;
    // The gateway profile picker (made on first use, kept for the page's life) and the
    // connection test; their actions are in LoginPageProfiles.cpp.
    void settingAction();
    void connectTestAction();
    UserDefaults* profileDefaults_ = nullptr;
    // The session's roles the widget wires itself (taken from the environment; the logic never
    // holds them): the QR tab's, the second-factor panel's, and a fresh set of connection tests for
    // each test window.
    QrLoginSession qrSession_;
    std::shared_ptr<SecondFactorSession> secondFactor_;
    std::function<std::shared_ptr<ConnectionTests>()> connectionTests_;
    GatewayManagerViewController* gatewaySetVC_ = nullptr;
    // The QR-code tab, its corner and the other tab's title; built and switched in LoginPageQr.cpp.
    void buildQrTab();
    QrLoginTab* qrTab_ = nullptr;
    QPushButton* qrScanButton_ = nullptr;
    QLabel* loginType2_ = nullptr;
    bool forgetPwdWasVisible_ = false;
    // Last: it is built once the views exist and goes before them.
    std::unique_ptr<LoginPageLogic> logic_;
};

// The page's drawn images by the design's names ("remember_on", "remember_off", "登录背景透明框",
// "logo", "setting", "账号", "密码", "验证码", "输入框", the progress steps' "圆底1" to "圆底4",
// "圆勾" and the failed step's "圆叉") at `size`.
QPixmap loginImage(const QString& name, QSize size);

}  // namespace zelqa
