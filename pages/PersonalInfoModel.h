// The personal-information panel apart from its widget: the texts it shows from the signed-in
// user's data, the sign-out with its confirmation, and the hand-over to the change-password page.
//
// Threads: GUI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/ModelRecords.h"
#include "pages/AccountEnvironment.h"
#include "platform/OwnedTasks.h"
#include "ui/AlertAnswer.h"
#include "ui/Words.h"

namespace zelqa {

// What the panel's labels show. The prefixed ones carry their prefix also when the value is
// missing; `phone` is none when the label keeps what it shows.
struct PersonalInfoTexts {
    std::string userName;
    std::string org;
    std::optional<std::string> phone;
    std::string email;  // also the label's tool tip
    std::string department;
    std::string accountValidity;
    std::string passwordValidity;
    std::string lastLogin;
    std::string operateSystem;
    bool operator==(const PersonalInfoTexts&) const = default;
};

class PersonalInfoView {
public:
    virtual ~PersonalInfoView() = default;
    virtual void fillPersonInfo(const PersonalInfoTexts& texts) = 0;
    // The confirmation with `question`, "确定" (confirmed) and "取消" (cancelled).
    virtual void confirm(const std::string& question, std::function<void(AlertAnswer)> answer) = 0;
    // The window's content becomes a new sign-in page.
    virtual void backToLogin() = 0;
};

// The four characters after the first three become "****" (an 11-digit number keeps its first
// three and last four digits); shorter texts are masked from the fourth character to their end.
// Characters, not bytes, are counted.
std::string maskPhoneNumber(std::string_view phone);

class PersonalInfoModel {
public:
    static constexpr const char* kLogoutQuestion = words::kLogoutQuestion;
    static constexpr const char* kAccountPrefix = "账号有效期：";
    static constexpr const char* kPasswordPrefix = "密码有效期：";
    static constexpr const char* kLastLoginPrefix = "上次登录：";
    static constexpr const char* kSystemPrefix = "操作系统：";

    PersonalInfoModel(PersonalInfoView& view, AccountEnvironment env);
    ~PersonalInfoModel();
    PersonalInfoModel(const PersonalInfoModel&) = delete;
    PersonalInfoModel& operator=(const PersonalInfoModel&) = delete;

    // The texts of `user`: the name is the nickname after a web sign-in of type "wechat",
    // "dingtalk" or "cas" (exact letter case), else the account typed at sign-in.
    static PersonalInfoTexts personInfo(const std::optional<ObtainContent>& user,
                                        const std::string& signinType,
                                        const std::optional<std::string>& loginUserName);

    // Fills the panel from the shared state ("refreshPersonInfo" calls it again).
    void fillPersonInfo();
    // 退出登录: asks; "取消" posts "cancelLogout", "确定" signs out and returns to sign-in.
    void logOutAction();
    // 修改密码: leaves "alterPwdAction" for the settings page and posts "alterPwd".
    void alterPwdAction();

private:
    PersonalInfoView& view_;
    AccountEnvironment env_;
    bool leaving_ = false;
    OwnedTasks<PersonalInfoModel> tasks_;
};

}  // namespace zelqa
