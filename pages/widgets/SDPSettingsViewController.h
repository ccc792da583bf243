// The settings page behind menu entry 4: two pill buttons over a white card that shows either the
// change-password page or the system information with the toast switch. The decisions are in
// SettingsModel and AlertPwdModel; these widgets show them and forward the user's actions.
// GUI thread only.
#pragma once

#include <QWidget>

#include <memory>

#include "pages/PasswordModels.h"
#include "pages/SettingsModel.h"
#include "platform/OwnedTasks.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zelqa {

// The change-password page.
class AlertPwdViewController : public QWidget, public AlertPwdView {
    Q_OBJECT
public:
    AlertPwdViewController(AccountEnvironment env, QWidget* parent = nullptr);
    ~AlertPwdViewController() override;
    AlertPwdModel& model() { return *model_; }
    QLineEdit* field(PasswordField f) const { return fields_[static_cast<int>(f)]; }

    // ---- AlertPwdView
    void showHint(PasswordField field, const std::string& text, bool refusal) override;
    void hideHint() override;
    void showBorders(const Borders& borders) override;
    void focusField(PasswordField field) override;
    void clearField(PasswordField field) override;
    void showToast(const std::string& text, bool success) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutViews();
    void confirmAlertPwdAction();
    QLabel* titles_[3] = {};
    QLineEdit* fields_[3] = {};
    QPushButton* confirmAlertButton_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    QPushButton* hintImgView_ = nullptr;
    std::unique_ptr<AlertPwdModel> model_;
};

// The system information and the toast preference.
class SystemInfoViewController : public QWidget {
    Q_OBJECT
public:
    SystemInfoViewController(AccountEnvironment env, QWidget* parent = nullptr);
    ~SystemInfoViewController() override;
    QPushButton* toastSwitch() const { return msgTostSwitch_; }
    // The texts once the device facts are in (tests wait for them).
    bool filled() const { return filled_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fillSystemInfo();
    void showSwitch(bool on);
    AccountEnvironment env_;
    QLabel* ipaddrLabel_ = nullptr;
    QLabel* deviceNameLabel_ = nullptr;
    QLabel* deviceCodeLabel_ = nullptr;
    QPushButton* msgTostSwitch_ = nullptr;
    bool filled_ = false;
    OwnedTasks<SystemInfoViewController> tasks_{*this};
};

class SDPSettingsViewController : public QWidget, public SettingsView {
    Q_OBJECT
public:
    SDPSettingsViewController(AccountEnvironment env, QWidget* parent = nullptr);
    ~SDPSettingsViewController() override;
    SettingsModel& model() { return *model_; }
    AlertPwdViewController* alertPwdPage() const { return alertPwd_; }
    SystemInfoViewController* systemInfoPage() const { return systemInfo_; }
    QWidget* currentVC() const;
    // The change-password page's field `f` and its 确定 button on a settings page of `page`'s size,
    // in the settings page.
    static QRect passwordFieldFrame(PasswordField f, QSize page);
    static QRect passwordConfirmFrame(QSize page);

    // ---- SettingsView
    void showPage(int index) override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutViews();
    QPushButton* alertPwdButton_ = nullptr;
    QPushButton* systemInfoButton_ = nullptr;
    AlertPwdViewController* alertPwd_ = nullptr;
    SystemInfoViewController* systemInfo_ = nullptr;
    std::unique_ptr<SettingsModel> model_;
};

}  // namespace zelqa
