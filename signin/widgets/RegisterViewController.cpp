/*
 * Runs the registration dialog: it lays out three fields and a submit button, forwards submission
 * to the logic it owns, and shows what the logic reports. The logic receives the window as its
 * view, reads the fields through it and answers with placeholders, the organisation line, failures
 * or a toast. Closing the window also destroys it, so answers that may come later must not assume
 * it still exists. The maker packages the dialog for callers that want notifications instead of
 * callbacks.
 */
#include "signin/widgets/RegisterViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "signin/widgets/ProfileWindowLook.h"
#include "ui/AlertPresenter.h"
#include "ui/DialogFrame.h"
#include "ui/Look.h"
#include "ui/ShownText.h"
#include "ui/SystemHintViewController.h"
#include "ui/WindowTools.h"

namespace zelqa {

RegisterViewController::RegisterViewController(QWidget* parent, RegisterEnvironment environment,
                                               std::function<void(const GatewayConfigModel&)> registBlock,
                                               std::function<void()> startBlock)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName("RegisterViewController");
    QDialog::setWindowTitle(tr("注册"));
    // The dialog deletes itself once closed, so it must be created with new, and no plain pointer
    // to it may be used after closing.
    setAttribute(Qt::WA_DeleteOnClose);
    // With a parent only that window and its ancestors are blocked; without one there is no window
    // to tie to, so the whole application is.
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // The children are placed at absolute positions and no layout moves them, so the size must not
    // change.
    setFixedSize(kWidth, kHeight);
    makeDialogSurface(this);

    // Where the account will live, before anything is typed: a refusal then reads as that
    // organisation's.
    organisationLabel_ = new QLabel(this);
    organisationLabel_->setObjectName("organisationLabel");
    organisationLabel_->setTextFormat(Qt::PlainText);
    organisationLabel_->setFont(designFont(14));
    look::apply(organisationLabel_, look::Kind::secondaryText);
    organisationLabel_->setGeometry(kAccountFormLeft, 24, kAccountFormRowWidth, 22);
    // The rows start 54 pixels apart, at 60, 114 and 168; with fields 38 high that leaves 16
    // between them.
    userNameTF_ = profileField(this, "userNameTF",
                               QRect(kAccountFormLeft, 60, kAccountFormRowWidth, kAccountFormFieldHeight));
    passwordTF_ = profileField(this, "passwordTF",
                               QRect(kAccountFormLeft, 114, kAccountFormRowWidth, kAccountFormFieldHeight));
    passwordTF_->setEchoMode(QLineEdit::Password);
    ensurePasswordTF_ =
        profileField(this, "ensurePasswordTF",
                     QRect(kAccountFormLeft, 168, kAccountFormRowWidth, kAccountFormFieldHeight));
    ensurePasswordTF_->setEchoMode(QLineEdit::Password);
    submitButton_ = profileButton(this, "registSubmitButton", tr("注册"), true);
    // No default button: Return in a field goes on to the next one, and only the last one's
    // Return submits (a dialog's default button would take every Return).
    placeDialogButtons(size(), kWidth - kAccountFormLeft - kAccountFormRowWidth, {submitButton_});

    addDialogHeader(this);

    // Made after the fields and labels, because the logic works on them through this window. The
    // environment and both callbacks are moved in and must not be used here afterwards.
    logic_ = std::make_unique<RegisterLogic>(*this, std::move(environment), std::move(registBlock),
                                             std::move(startBlock));
    connect(submitButton_, &QPushButton::clicked, this, [this] { logic_->registSubmit(); });
    connect(userNameTF_, &QLineEdit::returnPressed, this, [this] { passwordTF_->setFocus(); });
    connect(passwordTF_, &QLineEdit::returnPressed, this, [this] { ensurePasswordTF_->setFocus(); });
    connect(ensurePasswordTF_, &QLineEdit::returnPressed, this, [this] { logic_->registSubmit(); });
    // Last, when the views, the logic and the connections are all in place, so whatever the logic
    // sets up at the start finds a complete window.
    logic_->viewDidLoad();
}

// Because the window is deleted on close, this line is logged when the object is destroyed, not at
// the moment it leaves the screen.
RegisterViewController::~RegisterViewController() {
    ZLOG_PLAIN("RegisterViewController viewDidDisappear");
}

// The returned function holds its own copy of the environment and copies it again for each dialog,
// so it can be called repeatedly. It only creates the dialog; showing it is up to the caller.
std::function<QDialog*(QWidget* parent)> RegisterViewController::maker(RegisterEnvironment environment) {
    return [environment](QWidget* parent) -> QDialog* {
        return new RegisterViewController(
            parent, environment,
            [](const GatewayConfigModel& profile) {
                // Observers receive the profile in encoded form, not as the model itself.
                NotificationCenter::defaultCenter().post(note::registerComplete,
                                                         encodeGatewayConfigModel(profile));
            },
            [] { NotificationCenter::defaultCenter().post(note::registrationStarted); });
    };
}

QLineEdit* RegisterViewController::edit(RegisterField field) const {
    switch (field) {
        case RegisterField::userName:
            return userNameTF_;
        case RegisterField::password:
            return passwordTF_;
        case RegisterField::ensurePassword:
            return ensurePasswordTF_;
    }
    // Reached only for a value outside the enumeration; callers use the result without a null
    // check, so a real field is returned.
    return userNameTF_;
}

void RegisterViewController::setPlaceholders(const std::string& userName, const std::string& password,
                                             const std::string& ensurePassword) {
    userNameTF_->setPlaceholderText(QString::fromStdString(userName));
    passwordTF_->setPlaceholderText(QString::fromStdString(password));
    ensurePasswordTF_->setPlaceholderText(QString::fromStdString(ensurePassword));
}

// The text is passed on exactly as typed, without trimming; any checks are for the logic to make.
std::string RegisterViewController::fieldText(RegisterField field) const {
    return edit(field)->text().toStdString();
}

void RegisterViewController::showOrganisation(const std::string& text) {
    // A long title or address is shortened in its middle, so both its ends stay readable; the
    // whole line is then the label's tool tip.
    const QString line = withoutBidiControls(QString::fromStdString(text));
    // Measured with the label's own font and width, so both must be set before this is called, as
    // the constructor does.
    const QString shown =
        organisationLabel_->fontMetrics().elidedText(line, Qt::ElideMiddle, organisationLabel_->width());
    organisationLabel_->setText(shown);
    // A line that fits gets an empty tip, which also clears the one left by an earlier, longer
    // line.
    organisationLabel_->setToolTip(shown == line ? QString() : plainToolTip(line));
}

void RegisterViewController::showAlertSheet(const std::string& text, RegisterField field) {
    showFailure(FailureText{text, {}}, field);
}

void RegisterViewController::showFailure(const FailureText& failure, RegisterField field) {
    // The guarded pointer becomes null when the field is deleted, so an alert answered after the
    // window has gone does nothing instead of touching a dead field.
    QPointer<QLineEdit> target = edit(field);
    AlertPresenter::present(
        this, failureAlert(QString::fromStdString(failure.reason), QString::fromStdString(failure.details)),
        [target](AlertAnswer) {
            if (target) target->setFocus(Qt::OtherFocusReason);
        },
        target);
}

void RegisterViewController::showSuccessToast(const std::string& text) {
    showViewToast(this, QString::fromStdString(text), look::success);
}

// Qt defers the deletion that follows closing to the event loop, so the logic can call this and
// still return from its own method.
void RegisterViewController::closeWindow() {
    close();
}

}  // namespace zelqa
