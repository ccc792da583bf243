// The forgotten-password window apart from its widgets: the verification page (how the controller
// verifies the user, the send-code button and its countdown, the code check that yields a reset
// token) and the reset page (the new password, sent with the token). Every request is a knock of
// the sign-in flow (`SignInFlow`) to the sign-in page's profile; the answers arrive as the notifications
// "requestcode", "checkcode" and "resetpwd", which the widgets deliver here on the GUI thread; a
// knock the controller leaves unanswered ends with "knockUnanswered" naming it, and the page that
// waits for it says the server did not answer and takes the next try.
//
// GUI thread only. The knocks are sent off this thread (they resolve the host name); the
// countdown ticks through the main queue at `Timing::codeCountdownTick` and stops with its own
// window, whatever other windows do.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/SignInFlow.h"
#include "core/GatewayConfigModel.h"
#include "platform/OwnedTasks.h"
#include "ui/Words.h"

namespace zelqa {

class UserDefaults;

class MultiAuthView {
public:
    virtual ~MultiAuthView() = default;
    // The account being reset (the field is read-only).
    virtual void setAccountText(const std::string& text) = 0;
    // "获取验证码方式：" followed by the method's name, the name highlighted.
    virtual void setMethodName(const std::string& name) = 0;
    // Whether the user asks for a code (send button shown) or reads one from a token app (no
    // send button); the code field's placeholder.
    virtual void setSendsCode(bool sends, const std::string& placeholder) = 0;
    virtual std::string codeText() const = 0;
    virtual void clearCode() = 0;
    virtual void focusCode() = 0;
    virtual void setSendButton(const std::string& title, bool enabled) = 0;
    // The alert sheet "提示" / "知道了"; the keyboard focus then goes into the code field.
    virtual void showAlertSheet(const std::string& text) = 0;
    // A refusal or failure of the controller, as an alert on the window.
    virtual void showMessage(const std::string& text) = 0;
    // A passing notice that the code went out and where to look for it.
    virtual void showSent(const std::string& text) = 0;
    virtual void showProgress(const std::string& text) = 0;
    virtual void dismissProgress() = 0;
    // The window's content becomes the reset page with the token of the code check.
    virtual void showResetPage(const std::optional<std::string>& token) = 0;
};

enum class ResetField { newPassword, confirmPassword };

class ForgetPwdView {
public:
    virtual ~ForgetPwdView() = default;
    // "请为您的账号 " + account + " 重置密码", the account highlighted.
    virtual void setAccountTitle(const std::string& account) = 0;
    // The texts of the fields currently shown (plain or secure, by each field's switch).
    virtual std::string newPasswordText() const = 0;
    virtual std::string confirmPasswordText() const = 0;
    // The alert sheet "提示" / "知道了"; the keyboard focus then goes into `field`.
    virtual void showAlertSheet(const std::string& text, ResetField field) = 0;
    virtual void showMessage(const std::string& text) = 0;
    // Closes the window (the reset is done).
    virtual void closeWindow() = 0;
};

struct PasswordResetEnvironment {
    // The controller session as the window sees it: its sign-in flow.
    std::shared_ptr<SignInFlow> flow;
    UserDefaults* defaults = nullptr;  // the profile store
    // Runs a knock away from the GUI thread; empty: on the process's workers.
    std::function<void(std::function<void()>)> inBackground;
};

// What the sign-in page's forgotten-password button makes of its state: an alert, the need for a
// profile, or what the window opens with.
struct ForgetPwdOpening {
    std::string alert;          // not empty: shown instead, the account field gets the focus
    bool needsProfile = false;  // no profile: the knocks would have nowhere to go
    GatewayConfigModel profile;
    std::string nextcmd;
    nlohmann::json content = nlohmann::json::object();
};

class MultiAuthLogic {
public:
    static constexpr const char* kTitle = "忘记密码";
    static constexpr const char* kMethodCaption = "获取验证码方式：";
    static constexpr const char* kSendCode = "发送验证码";
    static constexpr const char* kNeedCode = words::kNeedCode;
    static constexpr const char* kNeedToken = "请输入令牌";
    static constexpr const char* kSending = "正在发送验证码...";
    static constexpr const char* kChecking = "正在验证...";
    static constexpr const char* kSendFailed = "发送验证码失败";
    static constexpr const char* kSent = "验证码已发送";
    static constexpr const char* kLookIn = "，请查看";
    // What the window says once a code went out: the controller's words (kSent without them),
    // followed by where to look when they do not name the method.
    static std::string sentNotice(const std::string& comment, const std::string& method);
    static constexpr const char* kCheckFailed = "校验验证码失败";
    static constexpr int kDefaultTimeout = 60;
    // The forgotten-password knocks report success with this result.
    static constexpr int kDone = 110;

    // `account` is the sign-in page's account field; `profile` its profile (none: the popover);
    // `nextcmd` and `content` the page's last multi-factor configuration.
    static ForgetPwdOpening prepareOpening(const std::string& account,
                                           const std::optional<GatewayConfigModel>& profile,
                                           const std::string& nextcmd, const nlohmann::json& content);

    MultiAuthLogic(MultiAuthView& view, PasswordResetEnvironment environment, ForgetPwdOpening opening);
    ~MultiAuthLogic();
    MultiAuthLogic(const MultiAuthLogic&) = delete;
    MultiAuthLogic& operator=(const MultiAuthLogic&) = delete;

    void viewDidLoad();
    // The send-code button.
    void sendCaptcha();
    // The next-step button (and Return in the code field).
    void nextStep();
    void requestCodeResponse(const nlohmann::json& object);
    void checkCodeResponse(const nlohmann::json& object);
    // "knockUnanswered": the step under way ends when it is the question that went unanswered.
    void knockUnanswered(const nlohmann::json& object);
    // The reset page reports a done reset.
    void resetSucceeded() { result_ = 1; }
    // The window itself closed (by its close control or after the reset): the countdown stops.
    // The result for the sign-in page, 1 after a done reset, else 0; once (later calls: none).
    std::optional<int> windowClosed();

    bool sendsCode() const { return isShowCaptcha_; }
    bool counting() const { return counting_; }
    // The command whose answer the page waits for ("requestcode", "checkcode"); empty: none.
    const std::string& awaiting() const { return awaiting_; }
    const GatewayConfigModel& profile() const { return opening_.profile; }
    PasswordResetEnvironment& environment() { return env; }

private:
    void knock(const std::string& command, nlohmann::json content);
    void startCodeCountdown();
    void tick(unsigned generation);
    void stopCountdown();
    std::string account() const { return opening_.profile.gwAccount; }

    MultiAuthView& view;
    PasswordResetEnvironment env;
    ForgetPwdOpening opening_;
    std::string multiauth_;
    std::optional<int> timeout_;
    std::string name_;
    bool isShowCaptcha_ = true;
    bool counting_ = false;
    int remaining_ = 0;
    unsigned generation_ = 0;
    int result_ = 0;
    bool closed_ = false;
    std::string awaiting_;
    OwnedTasks<MultiAuthLogic> tasks;
};

class ForgetPwdLogic {
public:
    static constexpr const char* kTitleBefore = "请为您的账号 ";
    static constexpr const char* kTitleAfter = " 重置密码";
    static constexpr const char* kNeedNew = "请输入新密码";
    static constexpr const char* kNeedConfirm = "请确认新密码";
    static constexpr const char* kDiffer = words::kPasswordsDiffer;
    static constexpr const char* kCipherFailed = words::kCipherFailed;
    static constexpr const char* kResetFailed = "重置密码失败";

    // `succeeded` runs once the controller has reset the password (before the window closes).
    ForgetPwdLogic(ForgetPwdView& view, PasswordResetEnvironment environment, GatewayConfigModel profile,
                   std::optional<std::string> token, std::function<void()> succeeded);
    ~ForgetPwdLogic();
    ForgetPwdLogic(const ForgetPwdLogic&) = delete;
    ForgetPwdLogic& operator=(const ForgetPwdLogic&) = delete;

    void viewDidLoad();
    // The confirm button.
    void ensure();
    void resetpwdResponse(const nlohmann::json& object);
    void knockUnanswered(const nlohmann::json& object);
    bool awaiting() const { return awaiting_; }

private:
    ForgetPwdView& view;
    PasswordResetEnvironment env;
    GatewayConfigModel profile_;
    std::optional<std::string> token_;
    std::function<void()> succeeded_;
    bool awaiting_ = false;  // a "resetpwd" went out and nothing ended it yet
    OwnedTasks<ForgetPwdLogic> tasks;
};

}  // namespace zelqa
