/*
 * Fills the personal-information panel and handles sign-out and the way to the password page.
 * fillPersonInfo collects the shared state, personInfo turns it into label texts, and the view
 * receives the result. Sign-out waits for a confirmation, signs out at once and returns to the
 * sign-in page after a delay; leaving_ stays set from then on and blocks a second sign-out.
 */
#include "pages/PersonalInfoModel.h"

#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"

namespace zelqa {

namespace {

// Byte offsets of the characters of UTF-8 `text`, and its length as the last entry.
std::vector<std::size_t> characterStarts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    // The extra entry lets callers cut at the end of the text: "中a" gives {0, 3, 4}, and empty
    // text gives {0}.
    starts.push_back(text.size());
    return starts;
}

}  // namespace

std::string maskPhoneNumber(std::string_view phone) {
    const auto starts = characterStarts(phone);
    const std::size_t count = starts.size() - 1;
    if (count <= 3) return std::string(phone);
    // At most four characters are masked, fewer when the text is short: "12345678901" becomes
    // "123****8901", "12345" becomes "123**". 3 + masked never exceeds count, so the index below
    // stays valid.
    const std::size_t masked = std::min<std::size_t>(4, count - 3);
    std::string out(phone.substr(0, starts[3]));
    out.append(masked, '*');
    out.append(phone.substr(starts[3 + masked]));
    return out;
}

PersonalInfoTexts PersonalInfoModel::personInfo(const std::optional<ObtainContent>& user,
                                                const std::string& signinType,
                                                const std::optional<std::string>& loginUserName) {
    // A missing user and a missing value both give empty text.
    auto field = [&](std::optional<std::string> ObtainContent::*member) {
        return user && (*user).*member ? *((*user).*member) : std::string();
    };
    PersonalInfoTexts t;
    const bool web = signinType == "wechat" || signinType == "dingtalk" || signinType == "cas";
    t.userName = web ? field(&ObtainContent::nickname) : loginUserName.value_or("");
    t.org = field(&ObtainContent::org);
    if (user && user->phonenumber) t.phone = maskPhoneNumber(*user->phonenumber);
    t.email = field(&ObtainContent::email);
    t.department = field(&ObtainContent::dept);
    t.accountValidity = kAccountPrefix + field(&ObtainContent::expiretime);
    t.passwordValidity = kPasswordPrefix + field(&ObtainContent::pwdexpire);
    t.lastLogin = kLastLoginPrefix + field(&ObtainContent::lastlogintime);
    t.operateSystem = kSystemPrefix + field(&ObtainContent::lastloginos);
    return t;
}

PersonalInfoModel::PersonalInfoModel(PersonalInfoView& view, AccountEnvironment env)
    : view_(view), env_(std::move(env)), tasks_(*this) {}

PersonalInfoModel::~PersonalInfoModel() {
    // Keeps the delayed return to sign-in from running on a destroyed model.
    tasks_.cancel();
}

void PersonalInfoModel::fillPersonInfo() {
    if (!env_.sysInfo) return;
    const std::string type = env_.account ? env_.account->webSignInType() : std::string();
    view_.fillPersonInfo(
        personInfo(env_.sysInfo->obtainContent.get(), type, env_.sysInfo->loginUserName.get()));
}

void PersonalInfoModel::logOutAction() {
    if (leaving_) return;
    view_.confirm(kLogoutQuestion, [this, weak = tasks_.weak()](AlertAnswer answer) {
        if (weak.expired()) return;
        if (answer == AlertAnswer::cancelled) {
            NotificationCenter::defaultCenter().post(note::cancelLogout);
            return;
        }
        // leaving_ is set only on confirmation, so two questions can be open at once; the second
        // confirmation stops here.
        if (leaving_) return;
        leaving_ = true;
        ZLOG(DEBUG, "退出登录");
        signOut(env_);
        tasks_.postAfter(Timing::current().backToLoginDelay, [](PersonalInfoModel& m) {
            if (m.env_.account) m.env_.account->nextSignInConnects();
            m.view_.backToLogin();
        });
    });
}

void PersonalInfoModel::alterPwdAction() {
    // Stored before the notification is posted, so an observer can already read it.
    if (env_.defaults) env_.defaults->set("alterPwdAction", "alter");
    NotificationCenter::defaultCenter().post(note::alterPwd);
}

}  // namespace zelqa
