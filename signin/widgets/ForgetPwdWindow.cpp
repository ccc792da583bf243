#include "signin/widgets/ForgetPwdWindow.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>

#include "platform/SystemLog.h"
#include "signin/widgets/ProfileWindowLook.h"
#include "ui/AlertPresenter.h"
#include "ui/DialogFrame.h"
#include "ui/KProgressHUD.h"
#include "ui/Look.h"
#include "ui/Observe.h"
#include "ui/SystemHintViewController.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

constexpr int kSwitchWidth = 52;

QLabel* plainTextLabel(QWidget* parent, const char* name, const QString& text, int size, bool bold = false) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setFont(designFont(size, bold));
    look::apply(label, look::Kind::bodyText);
    return label;
}

}  // namespace

// ---- Reset page

ForgetPwdViewController::ForgetPwdViewController(QWidget* parent, PasswordResetEnvironment environment,
                                                 GatewayConfigModel profile, std::optional<std::string> token,
                                                 std::function<void()> succeeded,
                                                 std::function<void()> closeWindow)
    : QWidget(parent), closeWindow_(std::move(closeWindow)) {
    setObjectName("ForgetPwdViewController");
    userTitleLabel_ = new QLabel(this);
    userTitleLabel_->setObjectName("userTitleLabel");
    userTitleLabel_->setTextFormat(Qt::RichText);
    userTitleLabel_->setFont(designFont(14));
    look::apply(userTitleLabel_, look::Kind::bodyText);
    userTitleLabel_->setGeometry(kAccountFormLeft, 26, kAccountFormRowWidth, 26);

    const int fieldWidth = kAccountFormRowWidth - kSwitchWidth - 8;
    auto pair = [this, fieldWidth](const char* secureName, const char* plainName, const char* switchName,
                                   int y, const QString& placeholder, QLineEdit*& secure, QLineEdit*& plain,
                                   QPushButton*& toggle) {
        secure =
            profileField(this, secureName, QRect(kAccountFormLeft, y, fieldWidth, kAccountFormFieldHeight));
        secure->setEchoMode(QLineEdit::Password);
        // The plain field sits in the secure field's frame.
        plain =
            profileField(this, plainName, QRect(kAccountFormLeft, y, fieldWidth, kAccountFormFieldHeight));
        plain->hide();
        secure->setPlaceholderText(placeholder);
        plain->setPlaceholderText(placeholder);
        toggle = profileButton(this, switchName, tr("显示"), false);
        toggle->setCheckable(true);
        toggle->setGeometry(kAccountFormLeft + fieldWidth + 8, y, kSwitchWidth, kAccountFormFieldHeight);
        // On: the plain field shows the text; off: the secure one. Each takes the other's text.
        connect(toggle, &QPushButton::toggled, this, [secure, plain, toggle](bool on) {
            QLineEdit* from = on ? secure : plain;
            QLineEdit* to = on ? plain : secure;
            to->setText(from->text());
            from->hide();
            to->show();
            to->setFocus(Qt::OtherFocusReason);
            toggle->setText(on ? tr("隐藏") : tr("显示"));
        });
    };
    pair("NewPwdTF", "showNewPwdTF", "showNewPwdButton", 64, tr("请输入新密码"), NewPwdTF_, showNewPwdTF_,
         showNewPwdButton_);
    pair("ConfigPwdTF", "showConfigPwdTF", "showConfigPwdButton", 118, tr("请确认新密码"), ConfigPwdTF_,
         showConfigPwdTF_, showConfigPwdButton_);

    ensureButton_ = profileButton(this, "ensureButton", tr("确定"), true);
    placeDialogButtons(QSize(MultiAuthViewController::kWidth, MultiAuthViewController::kHeight),
                       MultiAuthViewController::kWidth - kAccountFormLeft - kAccountFormRowWidth,
                       {ensureButton_});

    logic_ = std::make_unique<ForgetPwdLogic>(*this, std::move(environment), std::move(profile),
                                              std::move(token), std::move(succeeded));
    connect(ensureButton_, &QPushButton::clicked, this, [this] { logic_->ensure(); });
    for (QLineEdit* f : {ConfigPwdTF_, showConfigPwdTF_})
        connect(f, &QLineEdit::returnPressed, this, [this] { logic_->ensure(); });
    for (QLineEdit* f : {NewPwdTF_, showNewPwdTF_})
        connect(f, &QLineEdit::returnPressed, this,
                [this] { shownField(ResetField::confirmPassword)->setFocus(); });
    observe(this, note::resetpwd, [this](const nlohmann::json& object) { logic_->resetpwdResponse(object); });
    observe(this, note::knockUnanswered,
            [this](const nlohmann::json& object) { logic_->knockUnanswered(object); });
    logic_->viewDidLoad();
}

ForgetPwdViewController::~ForgetPwdViewController() {
    unobserve(this, note::resetpwd);
    unobserve(this, note::knockUnanswered);
    ZLOG_PLAIN("ForgetPwdViewController viewDidDisappear");
}

QLineEdit* ForgetPwdViewController::shownField(ResetField field) const {
    if (field == ResetField::newPassword) return showNewPwdButton_->isChecked() ? showNewPwdTF_ : NewPwdTF_;
    return showConfigPwdButton_->isChecked() ? showConfigPwdTF_ : ConfigPwdTF_;
}

void ForgetPwdViewController::setAccountTitle(const std::string& account) {
    const QString name = QString::fromStdString(account);
    const QString before = tr("请为您的账号 ");
    userTitleLabel_->setText(attributedTitle(before + name + tr(" 重置密码"), before, name, look::accent));
}

std::string ForgetPwdViewController::newPasswordText() const {
    return shownField(ResetField::newPassword)->text().toStdString();
}

std::string ForgetPwdViewController::confirmPasswordText() const {
    return shownField(ResetField::confirmPassword)->text().toStdString();
}

void ForgetPwdViewController::showAlertSheet(const std::string& text, ResetField field) {
    QLineEdit* target = shownField(field);
    zelqa::showAlertSheet(
        this, QString::fromStdString(text),
        [target](AlertAnswer) {
            if (target) target->setFocus(Qt::OtherFocusReason);
        },
        target);
}

void ForgetPwdViewController::showMessage(const std::string& text) {
    // The controller's answer to 确定: below the button that asked.
    AlertPresenter::present(this, makeNotice(QString::fromStdString(text)), {}, ensureButton_);
}

void ForgetPwdViewController::closeWindow() {
    if (closeWindow_) closeWindow_();
}

// ---- Verification page and the window

MultiAuthViewController::MultiAuthViewController(QWidget* parent, PasswordResetEnvironment environment,
                                                 ForgetPwdOpening opening, std::function<void(int)> finished)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      env_(environment),
      finished_(std::move(finished)) {
    setObjectName("MultiAuthViewController");
    QDialog::setWindowTitle(tr("忘记密码"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setFixedSize(kWidth, kHeight);
    makeDialogSurface(this);

    stack_ = new QStackedWidget(this);
    stack_->setGeometry(0, 0, kWidth, kHeight);
    verifyPage_ = new QWidget(stack_);
    verifyPage_->setObjectName("verifyPage");
    stack_->addWidget(verifyPage_);

    verifyLabel_ = plainTextLabel(verifyPage_, "verifyLabel", tr("获取验证码方式："), 14);
    const int captionWidth = QFontMetrics(verifyLabel_->font()).horizontalAdvance(verifyLabel_->text()) + 2;
    verifyLabel_->setGeometry(kAccountFormLeft, 26, captionWidth, 26);
    methodLabel_ = plainTextLabel(verifyPage_, "methodLabel", QString(), 14, true);
    methodLabel_->setGeometry(kAccountFormLeft + captionWidth, 26, kAccountFormRowWidth - captionWidth, 26);

    accountTF_ = profileField(verifyPage_, "accountTF",
                              QRect(kAccountFormLeft, 64, kAccountFormRowWidth, kAccountFormFieldHeight));
    accountTF_->setReadOnly(true);
    accountTF_->setFocusPolicy(Qt::NoFocus);
    captchaTF_ =
        profileField(verifyPage_, "captchaTF",
                     QRect(kAccountFormLeft, 118, kAccountFormRowWidth - 130, kAccountFormFieldHeight));
    sendCaptchaButton_ = profileButton(verifyPage_, "sendCaptchaButton", tr("发送验证码"), false);
    sendCaptchaButton_->setGeometry(kAccountFormLeft + kAccountFormRowWidth - 118, 118, 118,
                                    kAccountFormFieldHeight);
    nextStepButton_ = profileButton(verifyPage_, "NextStepButton", tr("下一步"), true);
    placeDialogButtons(QSize(kWidth, kHeight), kWidth - kAccountFormLeft - kAccountFormRowWidth,
                       {nextStepButton_});

    addDialogHeader(this);

    logic_ = std::make_unique<MultiAuthLogic>(*this, environment, std::move(opening));
    connect(sendCaptchaButton_, &QPushButton::clicked, this, [this] { logic_->sendCaptcha(); });
    connect(nextStepButton_, &QPushButton::clicked, this, [this] { logic_->nextStep(); });
    connect(captchaTF_, &QLineEdit::returnPressed, this, [this] { logic_->nextStep(); });
    // Only this window's own closing ends the countdown and reports.
    connect(this, &QDialog::finished, this, [this](int) { reportClosed(); });
    observe(this, note::requestcode,
            [this](const nlohmann::json& object) { logic_->requestCodeResponse(object); });
    observe(this, note::checkcode,
            [this](const nlohmann::json& object) { logic_->checkCodeResponse(object); });
    observe(this, note::knockUnanswered,
            [this](const nlohmann::json& object) { logic_->knockUnanswered(object); });
    logic_->viewDidLoad();
}

MultiAuthViewController::~MultiAuthViewController() {
    unobserve(this, note::requestcode);
    unobserve(this, note::checkcode);
    unobserve(this, note::knockUnanswered);
    dismissProgress();
}

void MultiAuthViewController::reportClosed() {
    dismissProgress();
    if (const auto result = logic_->windowClosed(); result && finished_) finished_(*result);
}

void MultiAuthViewController::setAccountText(const std::string& text) {
    accountTF_->setText(QString::fromStdString(text));
}

void MultiAuthViewController::setMethodName(const std::string& name) {
    methodLabel_->setText(QString::fromStdString(name));
}

void MultiAuthViewController::setSendsCode(bool sends, const std::string& placeholder) {
    sendCaptchaButton_->setVisible(sends);
    // Without the send button the code field takes the whole row.
    const QRect frame(kAccountFormLeft, 118, sends ? kAccountFormRowWidth - 130 : kAccountFormRowWidth,
                      kAccountFormFieldHeight);
    captchaTF_->setGeometry(frame);
    captchaTF_->setPlaceholderText(QString::fromStdString(placeholder));
}

std::string MultiAuthViewController::codeText() const {
    return captchaTF_->text().toStdString();
}

void MultiAuthViewController::clearCode() {
    captchaTF_->clear();
}

void MultiAuthViewController::focusCode() {
    captchaTF_->setFocus(Qt::OtherFocusReason);
}

void MultiAuthViewController::setSendButton(const std::string& title, bool enabled) {
    sendCaptchaButton_->setText(QString::fromStdString(title));
    sendCaptchaButton_->setEnabled(enabled);
}

void MultiAuthViewController::showAlertSheet(const std::string& text) {
    QPointer<QLineEdit> target = captchaTF_;
    zelqa::showAlertSheet(
        this, QString::fromStdString(text),
        [target](AlertAnswer) {
            if (target) target->setFocus(Qt::OtherFocusReason);
        },
        target);
}

void MultiAuthViewController::showMessage(const std::string& text) {
    // The controller's word on the code: the code field stays in sight.
    AlertPresenter::present(this, makeNotice(QString::fromStdString(text)), {}, captchaTF_);
}

void MultiAuthViewController::showSent(const std::string& text) {
    showViewToast(this, QString::fromStdString(text), look::success);
}

void MultiAuthViewController::showProgress(const std::string& text) {
    KProgressHUD::showHud(QString::fromStdString(text), this);
}

void MultiAuthViewController::dismissProgress() {
    if (auto* hud = KProgressHUD::existing(); hud && hud->parentView() == this) KProgressHUD::dismissHud();
}

void MultiAuthViewController::showResetPage(const std::optional<std::string>& token) {
    if (forgetPwdVC_) return;
    forgetPwdVC_ = new ForgetPwdViewController(
        stack_, env_, logic_->profile(), token, [this] { logic_->resetSucceeded(); }, [this] { close(); });
    stack_->addWidget(forgetPwdVC_);
    stack_->setCurrentWidget(forgetPwdVC_);
    forgetPwdVC_->findChild<QLineEdit*>("NewPwdTF")->setFocus(Qt::OtherFocusReason);
}

}  // namespace zelqa
