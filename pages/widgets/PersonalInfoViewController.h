// The personal-information panel that the main window lays over its content under the head icon:
// the user's profile from the sign-in answer, 修改密码 and 退出登录. The decisions are
// PersonalInfoModel's; this widget shows its texts and forwards the clicks. GUI thread only.
#pragma once

#include <QIcon>
#include <QWidget>

#include <functional>
#include <memory>

#include "pages/PersonalInfoModel.h"

class QLabel;
class QPushButton;

namespace zelqa {

class PersonalInfoViewController : public QWidget, public PersonalInfoView {
    Q_OBJECT
public:
    static constexpr int kWidth = 242;
    static constexpr int kHeight = 310;
    // 修改密码 and 退出登录 at the panel's foot, in the panel.
    static QRect alterPwdButtonFrame() { return {16, kHeight - 46, 100, 28}; }
    static QRect logOutButtonFrame() { return {kWidth - 16 - 100 - 3, kHeight - 46, 100, 28}; }

    // `back` puts the sign-in page into the window (the main window's way back).
    PersonalInfoViewController(AccountEnvironment env, std::function<void()> back, QWidget* parent = nullptr);
    ~PersonalInfoViewController() override;

    PersonalInfoModel& model() { return *model_; }
    // The user's head icon as the main window fetched it.
    void setHeadIcon(const QIcon& icon);

    // ---- PersonalInfoView
    void fillPersonInfo(const PersonalInfoTexts& texts) override;
    void confirm(const std::string& question, std::function<void(AlertAnswer)> answer) override;
    void backToLogin() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* headIconView_ = nullptr;
    QLabel* userNameLabel_ = nullptr;
    QLabel* orgLabel_ = nullptr;
    QLabel* phoneLabel_ = nullptr;
    QLabel* emailLabel_ = nullptr;
    QLabel* departmentLabel_ = nullptr;
    QLabel* accountValidityLabel_ = nullptr;
    QLabel* passwordValidityLabel_ = nullptr;
    QLabel* lastLoginLabel_ = nullptr;
    QLabel* operateSystemLabel_ = nullptr;
    QPushButton* logOutButton_ = nullptr;
    QPushButton* alterPwdButton_ = nullptr;
    std::function<void()> back_;
    std::unique_ptr<PersonalInfoModel> model_;  // last: gone before the labels
};

}  // namespace zelqa
