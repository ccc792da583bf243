// The forgotten-password window "忘记密码": one window-modal dialog over the sign-in page whose
// content is first the verification page (MultiAuthViewController) and, after a right code, the
// reset page (ForgetPwdViewController). Decisions stay in MultiAuthLogic and ForgetPwdLogic; the
// widgets show what they are told and forward the user's actions and the session's answers.
//
// The window reports once, when it closes (by its close control or after the reset): 1 after a
// done reset, else 0. Only its own closing counts; other windows come and go freely. GUI thread only.
#pragma once

#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "signin/ForgetPwdLogic.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace zelqa {

class ForgetPwdViewController : public QWidget, public ForgetPwdView {
    Q_OBJECT
public:
    ForgetPwdViewController(QWidget* parent, PasswordResetEnvironment environment, GatewayConfigModel profile,
                            std::optional<std::string> token, std::function<void()> succeeded,
                            std::function<void()> closeWindow);
    ~ForgetPwdViewController() override;

    ForgetPwdLogic& logic() { return *logic_; }

    // ---- ForgetPwdView
    void setAccountTitle(const std::string& account) override;
    std::string newPasswordText() const override;
    std::string confirmPasswordText() const override;
    void showAlertSheet(const std::string& text, ResetField field) override;
    void showMessage(const std::string& text) override;
    void closeWindow() override;

private:
    QLineEdit* shownField(ResetField field) const;

    QLabel* userTitleLabel_ = nullptr;
    QLineEdit* NewPwdTF_ = nullptr;
    QLineEdit* showNewPwdTF_ = nullptr;
    QPushButton* showNewPwdButton_ = nullptr;
    QLineEdit* ConfigPwdTF_ = nullptr;
    QLineEdit* showConfigPwdTF_ = nullptr;
    QPushButton* showConfigPwdButton_ = nullptr;
    QPushButton* ensureButton_ = nullptr;
    std::function<void()> closeWindow_;
    std::unique_ptr<ForgetPwdLogic> logic_;
};

class MultiAuthViewController : public QDialog, public MultiAuthView {
    Q_OBJECT
public:
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 266;

    // `finished` runs once with the window's result when it closes.
    MultiAuthViewController(QWidget* parent, PasswordResetEnvironment environment, ForgetPwdOpening opening,
                            std::function<void(int)> finished);
    ~MultiAuthViewController() override;

    MultiAuthLogic& logic() { return *logic_; }
    // The reset page once the code was right.
    ForgetPwdViewController* resetPage() const { return forgetPwdVC_; }

    // ---- MultiAuthView
    void setAccountText(const std::string& text) override;
    void setMethodName(const std::string& name) override;
    void setSendsCode(bool sends, const std::string& placeholder) override;
    std::string codeText() const override;
    void clearCode() override;
    void focusCode() override;
    void setSendButton(const std::string& title, bool enabled) override;
    void showAlertSheet(const std::string& text) override;
    void showMessage(const std::string& text) override;
    void showSent(const std::string& text) override;
    void showProgress(const std::string& text) override;
    void dismissProgress() override;
    void showResetPage(const std::optional<std::string>& token) override;

protected:
private:
    void reportClosed();

    QStackedWidget* stack_ = nullptr;
    QWidget* verifyPage_ = nullptr;
    QLabel* verifyLabel_ = nullptr;
    QLabel* methodLabel_ = nullptr;
    QLineEdit* accountTF_ = nullptr;
    QLineEdit* captchaTF_ = nullptr;
    QPushButton* sendCaptchaButton_ = nullptr;
    QPushButton* nextStepButton_ = nullptr;
    ForgetPwdViewController* forgetPwdVC_ = nullptr;
    PasswordResetEnvironment env_;
    std::function<void(int)> finished_;
    std::unique_ptr<MultiAuthLogic> logic_;
};

}  // namespace zelqa
