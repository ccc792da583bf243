// The two password pages apart from their widgets: the change-password page of the settings
// (checks with a hint under the offending field, the controller's verdict) and the overlay that
// makes a user on an initial password set a new one before anything else (checks as toasts,
// success ends it for good, giving up signs out).
//
// Threads: GUI thread only; the widgets forward the session's answers ("modifypwd",
// "modifyInitialpwd") here on the GUI thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "pages/AccountEnvironment.h"
#include "platform/OwnedTasks.h"
#include "ui/AlertAnswer.h"
#include "ui/Words.h"

namespace zelqa {

// The three fields of both pages, in their order on screen.
enum class PasswordField { oldPwd = 0, newPwd = 1, confirmPwd = 2 };

// A field's border: grey at rest, blue while edited, orange when a check refused it (strong for
// a repetition that differs), red when the controller refused the current password.
enum class BorderLook { plain, editing, warning, strongWarning, refused };
using Borders = std::array<BorderLook, 3>;

// A complaint about the input: the text, the field it concerns (none: the page as a whole) and
// whether that field takes the keyboard focus.
struct PasswordComplaint {
    std::string text;
    std::optional<PasswordField> field;
    bool focus = false;
    bool operator==(const PasswordComplaint&) const = default;
};

// The controller's answer to "modifypwd": none when the object is not one (ignored).
struct PasswordVerdict {
    bool success = false;
    std::string msg;
};
std::optional<PasswordVerdict> readPasswordVerdict(const nlohmann::json& object);

class AlertPwdView {
public:
    virtual ~AlertPwdView() = default;
    // The hint under `field`: a complaint about the input (orange, "input_hint"), or the
    // controller's refusal (red, "input_err", which empties the current password when clicked).
    virtual void showHint(PasswordField field, const std::string& text, bool refusal) = 0;
    virtual void hideHint() = 0;
    virtual void showBorders(const Borders& borders) = 0;
    virtual void focusField(PasswordField field) = 0;
    virtual void clearField(PasswordField field) = 0;
    // The bar at the top of the main window: green on success, red otherwise.
    virtual void showToast(const std::string& text, bool success) = 0;
};

// The change-password page.
class AlertPwdModel {
public:
    static constexpr const char* kDisconnected = "您已断开连接";
    static constexpr const char* kTooShort = "输入密码不足6位数";
    static constexpr const char* kMismatch = words::kPasswordsDiffer;
    static constexpr const char* kSuccess = "密码修改成功";
    static constexpr const char* kCipherFailed = words::kCipherFailed;
    static constexpr const char* kRefusedWithoutText = "密码修改失败";
    static constexpr std::size_t kMinimumLength = 6;  // characters, every field

    AlertPwdModel(AlertPwdView& view, AccountEnvironment env);

    // The first complaint about the input, with the borders it leaves (`borders` are the ones
    // shown); none when the change may be sent.
    struct Check {
        PasswordComplaint complaint;
        Borders borders;
        bool toast = false;  // shown as a toast rather than as a hint
    };
    static std::optional<Check> check(bool connected, const std::string& oldPwd, const std::string& newPwd,
                                      const std::string& confirmPwd, const Borders& borders);

    void confirmAlertPwdAction(const std::string& oldPwd, const std::string& newPwd,
                               const std::string& confirmPwd);
    void alertPwdResult(const nlohmann::json& object);
    // The user typed in `field`.
    void controlTextDidChange(PasswordField field);
    // The red hint icon: the current password is emptied and takes the focus.
    void clearOldTF();
    const Borders& borders() const { return borders_; }

private:
    void setBorders(const Borders& borders);
    AlertPwdView& view_;
    AccountEnvironment env_;
    std::string sentPassword_;  // the new password of the change under way, sealed
    Borders borders_{BorderLook::plain, BorderLook::plain, BorderLook::plain};
};

class InitialPwdView {
public:
    virtual ~InitialPwdView() = default;
    // Red on the overlay itself; green on the main window, where it stays after the overlay.
    virtual void showToast(const std::string& text, bool success) = 0;
    virtual void focusField(PasswordField field) = 0;
    // The confirmation with `question`, "确定" (confirmed) and "取消" (cancelled).
    virtual void confirm(const std::string& question, std::function<void(AlertAnswer)> answer) = 0;
    // The overlay goes; the main window is usable again.
    virtual void closeOverlay() = 0;
    // The window's content becomes a new sign-in page.
    virtual void backToLogin() = 0;
};

// The initial-password overlay.
class InitialPwdModel {
public:
    static constexpr const char* kDisconnected = "您已断开连接，请退出重新登录";
    static constexpr const char* kMismatch = words::kPasswordsDiffer;
    static constexpr const char* kGiveUpQuestion = "若取消修改初始密码，则将退出到登录页";

    InitialPwdModel(InitialPwdView& view, AccountEnvironment env);
    ~InitialPwdModel();
    InitialPwdModel(const InitialPwdModel&) = delete;
    InitialPwdModel& operator=(const InitialPwdModel&) = delete;

    // The first complaint about the input; none when the change may be sent. No length rule here.
    static std::optional<PasswordComplaint> check(bool connected, const std::string& oldPwd,
                                                  const std::string& newPwd, const std::string& confirmPwd);

    void confirmAlertPwdAction(const std::string& oldPwd, const std::string& newPwd,
                               const std::string& confirmPwd);
    void alertPwdResult(const nlohmann::json& object);
    // 取消 and the close button: asks, then signs out.
    void cancelAction();
    bool confirming() const { return confirming_; }

private:
    InitialPwdView& view_;
    AccountEnvironment env_;
    std::string sentPassword_;  // the new password of the change under way, sealed
    bool confirming_ = false;
    bool finished_ = false;
    OwnedTasks<InitialPwdModel> tasks_;
};

// The hint of an empty field on both pages.
const char* emptyFieldHint(PasswordField field);

}  // namespace zelqa
