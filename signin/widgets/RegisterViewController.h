// The self-registration window "注册": the organisation it registers with, user name, password and
// its confirmation, and the submit button, over the sign-in windows' background. Decisions stay in
// RegisterLogic; the widget shows what it is told and forwards the submit and the session's answers. GUI
// thread only.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "signin/RegisterLogic.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zelqa {

class RegisterViewController : public QDialog, public RegisterView {
    Q_OBJECT
public:
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 312;

    // `registBlock` runs with the new profile once a registration is done and stored, `startBlock`
    // (may be empty) each time a submit sends a registration.
    RegisterViewController(QWidget* parent, RegisterEnvironment environment,
                           std::function<void(const GatewayConfigModel&)> registBlock,
                           std::function<void()> startBlock = {});
    ~RegisterViewController() override;

    // A maker of registration windows for the shell; each posts "registrationStarted" when a
    // submit sends a registration and "registerComplete" with the new profile, which the sign-in
    // page then selects.
    static std::function<QDialog*(QWidget* parent)> maker(RegisterEnvironment environment);

    RegisterLogic& logic() { return *logic_; }

    // ---- RegisterView
    void setPlaceholders(const std::string& userName, const std::string& password,
                         const std::string& ensurePassword) override;
    std::string fieldText(RegisterField field) const override;
    void showOrganisation(const std::string& text) override;
    void showAlertSheet(const std::string& text, RegisterField field) override;
    void showFailure(const FailureText& failure, RegisterField field) override;
    void showSuccessToast(const std::string& text) override;
    void closeWindow() override;

private:
    QLineEdit* edit(RegisterField field) const;

    QLabel* organisationLabel_ = nullptr;
    QLineEdit* userNameTF_ = nullptr;
    QLineEdit* passwordTF_ = nullptr;
    QLineEdit* ensurePasswordTF_ = nullptr;
    QPushButton* submitButton_ = nullptr;
    std::unique_ptr<RegisterLogic> logic_;
};

}  // namespace zelqa
