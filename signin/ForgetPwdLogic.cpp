/*
 * Runs the two pages of a password reset: the first has a code sent and checked, the second sets
 * the new password. Each request is handed to a background runner, which aims the flow at the
 * profile's controller and knocks; the answer returns through a response method or
 * knockUnanswered(). A successful code check passes the controller's token to the reset page,
 * which sends it back with the enciphered password. Each page remembers in awaiting_ what it still
 * waits for, so that a report about another command is ignored.
 */
#include "signin/ForgetPwdLogic.h"

#include <algorithm>
#include <utility>

#include "core/Cipher.h"
#include "core/FailureText.h"
#include "core/GatewayProfileStore.h"
#include "core/JsonRead.h"
#include "core/VemLogManager.h"
#include "platform/Deployment.h"
#include "platform/SystemLog.h"
#include "platform/Timing.h"

namespace zelqa {

using nlohmann::json;

namespace {

// "result" when it is a JSON integer.
std::optional<long long> resultOf(const json& object) {
    const json& r = jsonMember(object, "result");
    // A text such as "0" or a fraction such as 0.0 counts as no result, which callers treat
    // differently from a refusal code.
    if (!r.is_number_integer()) return std::nullopt;
    return r.get<long long>();
}

// The controller's comment, or `otherwise` when it sent no text.
std::string commentOr(const json& object, const char* otherwise) {
    const json& c = jsonMember(object, "comment");
    // An empty comment also gives way to `otherwise`, so the user does not get a blank message.
    if (c.is_string() && !c.get<std::string>().empty()) return c.get<std::string>();
    return otherwise;
}

// What a page says when the controller left its knock unanswered: the server did not answer.
std::string noAnswer() {
    return plainFailure("连接超时").reason;
}

// The knocks go to the profile's controller, whatever the session last knocked.
void aimAt(SignInFlow& flow, const GatewayConfigModel& profile) {
    SignInRequest to;
    to.host = profile.gwHost;
    to.port = profile.gwPort;
    to.user = profile.gwAccount;
    flow.aimAt(to);
}

// The knock resolves the host name: never on the main queue's thread.
template <class Tasks>
void run(const PasswordResetEnvironment& env, const Tasks& tasks, std::function<void()> work) {
    // A runner given in the environment takes precedence over the page's own task queue.
    if (env.inBackground)
        env.inBackground(std::move(work));
    else
        tasks.inBackground(std::move(work));
}

}  // namespace

// ---- Verification page

ForgetPwdOpening MultiAuthLogic::prepareOpening(const std::string& account,
                                                const std::optional<GatewayConfigModel>& profile,
                                                const std::string& nextcmd, const json& content) {
    ForgetPwdOpening o;
    if (account.empty()) {
        o.alert = "请输入账号";
        return o;
    }
    // A profile without a host counts as none, since the knock would have no target. The account
    // is checked first, so an empty account gives the alert even when the profile is missing too.
    if (!profile || profile->gwHost.empty()) {
        o.needsProfile = true;
        return o;
    }
    o.profile = *profile;
    o.profile.gwAccount = account;  // the account being reset (in memory only)
    o.nextcmd = nextcmd;
    // viewDidLoad() can then read its keys from an object whatever the controller sent.
    o.content = content.is_object() ? content : json::object();
    return o;
}

MultiAuthLogic::MultiAuthLogic(MultiAuthView& v, PasswordResetEnvironment environment,
                               ForgetPwdOpening opening)
    : view(v), env(std::move(environment)), opening_(std::move(opening)), tasks(*this) {}

MultiAuthLogic::~MultiAuthLogic() {
    // Cancelled while the page's members still exist, because queued countdown ticks are handed
    // this page by reference.
    tasks.cancel();
    ZLOG_PLAIN("MultiAuthViewController deinit");
}

void MultiAuthLogic::viewDidLoad() {
    const json& content = opening_.content;
    multiauth_ = readText(content, "multiauth");
    // Without a number or text, timeout_ stays unset and the countdown uses kDefaultTimeout.
    // Otherwise the value is clamped before narrowing to int: -5 becomes 0 and 100000 becomes
    // 86400.
    if (jsonMember(content, "timeout").is_number() || jsonMember(content, "timeout").is_string())
        timeout_ = static_cast<int>(std::clamp<std::int64_t>(readInteger(content, "timeout"), 0, 86400));
    name_ = readText(content, "name");
    view.setAccountText(account());
    view.setMethodName(name_);
    // A command containing "otp" means that no code is sent: sendCaptcha() returns at once, and
    // the user is asked for a token instead.
    isShowCaptcha_ = opening_.nextcmd.find("otp") == std::string::npos;
    view.setSendsCode(isShowCaptcha_, isShowCaptcha_ ? kNeedCode : kNeedToken);
    view.setSendButton(kSendCode, true);
    view.focusCode();
}

void MultiAuthLogic::knock(const std::string& command, json content) {
    // The work captures copies and not `this`, so it can still run after the page is gone.
    auto flow = env.flow;
    const GatewayConfigModel profile = opening_.profile;
    run(env, tasks, [flow, profile, command, content = std::move(content)] {
        aimAt(*flow, profile);
        flow->forgottenPasswordRequest(command, content);
    });
}

void MultiAuthLogic::sendCaptcha() {
    // counting_ stays true until the countdown ends or is stopped, which holds back another
    // request in the meantime.
    if (!isShowCaptcha_ || counting_) return;
    view.clearCode();
    // Set before the knock, so that a report of no answer finds the command it belongs to.
    awaiting_ = "requestcode";
    knock("requestcode", json{{"username", account()}, {"multiauth", multiauth_}});
    view.showProgress(kSending);
}

// Names the delivery method unless the comment already does: "Sent by SMS" with method "SMS" stays
// as it is, while with "mail" it gains kLookIn and "mail". An empty comment is replaced by kSent.
std::string MultiAuthLogic::sentNotice(const std::string& comment, const std::string& method) {
    const std::string said = comment.empty() ? std::string(kSent) : comment;
    if (method.empty() || said.find(method) != std::string::npos) return said;
    return said + kLookIn + method;
}

void MultiAuthLogic::nextStep() {
    const std::string code = view.codeText();
    if (code.empty()) {
        view.showAlertSheet(isShowCaptcha_ ? kNeedCode : kNeedToken);
        return;
    }
    awaiting_ = "checkcode";
    knock("checkcode", json{{"username", account()}, {"multiauth", multiauth_}, {"code", code}});
    view.showProgress(kChecking);
}

void MultiAuthLogic::requestCodeResponse(const json& object) {
    // A late answer to this command must not clear the wait for a "checkcode" sent since.
    if (awaiting_ == "requestcode") awaiting_.clear();
    view.dismissProgress();
    const auto result = resultOf(object);
    if (!result) {
        view.showMessage(kSendFailed);
    } else if (*result == kDone) {
        const json& comment = jsonMember(object, "comment");
        view.showSent(sentNotice(comment.is_string() ? comment.get<std::string>() : std::string(), name_));
        // Started only on success, so that a failed sending leaves the button free for another
        // try.
        startCodeCountdown();
    } else {
        view.showMessage(commentOr(object, kSendFailed));
    }
}

void MultiAuthLogic::checkCodeResponse(const json& object) {
    if (awaiting_ == "checkcode") awaiting_.clear();
    view.dismissProgress();
    const auto result = resultOf(object);
    const json& content = jsonMember(object, "content");
    // A refusal is sorted out first because it may carry a comment worth showing. What remains
    // without a result, or without an object as content, gets the general failure text.
    if (result && *result != kDone) {
        view.showMessage(commentOr(object, kCheckFailed));
        return;
    }
    if (!result || !content.is_object()) {
        view.showMessage(kCheckFailed);
        return;
    }
    stopCountdown();
    // Stays unset when the controller sent no text; the reset page opens all the same and handles
    // the absence in ensure().
    std::optional<std::string> token;
    if (const json& t = jsonMember(content, "token"); t.is_string()) token = t.get<std::string>();
    view.showResetPage(token);
}

void MultiAuthLogic::knockUnanswered(const json& object) {
    // While "checkcode" is awaited, an unanswered "requestcode" changes nothing: the overlay
    // belongs to the newer command.
    if (awaiting_.empty() || readText(object, "command") != awaiting_) return;
    awaiting_.clear();
    view.dismissProgress();
    view.showMessage(noAnswer());
}

void MultiAuthLogic::startCodeCountdown() {
    remaining_ = timeout_.value_or(kDefaultTimeout);
    counting_ = true;
    // The new generation makes ticks of an earlier countdown stale, so two chains never count down
    // remaining_ together. The first tick runs at once and puts the number on the button without
    // delay.
    tick(++generation_);
}

// One step of the countdown, which queues the next one itself. From 3 the button shows "3s", "2s"
// and "1s", and the fourth call enables it again; a timeout of 0 enables it on the first call.
void MultiAuthLogic::tick(unsigned generation) {
    if (generation != generation_ || closed_) return;
    if (remaining_ < 1) {
        counting_ = false;
        view.setSendButton(kSendCode, true);
        return;
    }
    view.setSendButton(std::to_string(remaining_) + "s", false);
    // Lowered after the button text is set, so the log shows one less than the button: 59 beside
    // "60s".
    --remaining_;
    ZLOG_PLAIN("倒计时：" + std::to_string(remaining_));
    tasks.postAfter(Timing::current().codeCountdownTick,
                    [generation](MultiAuthLogic& page) { page.tick(generation); });
}

void MultiAuthLogic::stopCountdown() {
    ++generation_;  // a tick already queued finds itself stale
    counting_ = false;
}

std::optional<int> MultiAuthLogic::windowClosed() {
    // Only the first call yields the result, so a repeated close cannot report it twice.
    if (closed_) return std::nullopt;
    closed_ = true;
    stopCountdown();
    ZLOG_PLAIN("MultiAuthViewController close resetPwdResult:" + std::to_string(result_));
    return result_;
}

// ---- Reset page

ForgetPwdLogic::ForgetPwdLogic(ForgetPwdView& v, PasswordResetEnvironment environment,
                               GatewayConfigModel profile, std::optional<std::string> token,
                               std::function<void()> succeeded)
    : view(v),
      env(std::move(environment)),
      profile_(std::move(profile)),
      token_(std::move(token)),
      succeeded_(std::move(succeeded)),
      tasks(*this) {}

ForgetPwdLogic::~ForgetPwdLogic() {
    // Done before the members go, since the tasks were set up with a reference to this page.
    tasks.cancel();
}

void ForgetPwdLogic::viewDidLoad() {
    view.setAccountTitle(profile_.gwAccount);
}

// Checks the fields in order and stops at the first problem, with the focus on the field to
// correct. Nothing is sent unless both entries are equal and the password could be enciphered.
void ForgetPwdLogic::ensure() {
    const std::string password = view.newPasswordText();
    const std::string confirmation = view.confirmPasswordText();
    if (password.empty()) {
        view.showAlertSheet(kNeedNew, ResetField::newPassword);
        return;
    }
    if (confirmation.empty()) {
        view.showAlertSheet(kNeedConfirm, ResetField::confirmPassword);
        return;
    }
    if (password != confirmation) {
        view.showAlertSheet(kDiffer, ResetField::confirmPassword);
        return;
    }
    std::optional<std::string> sealed;
    if (Deployment::hasCurrent()) sealed = crypt3DES(true, password);
    // Covers both a missing deployment and a failed cipher; the plain password is never sent in
    // its place.
    if (!sealed) {
        view.showAlertSheet(kCipherFailed, ResetField::newPassword);
        return;
    }
    auto flow = env.flow;
    const GatewayConfigModel profile = profile_;
    // An absent token goes as the empty text: the controller refuses it.
    json content{{"token", token_.value_or("")}, {"newpwd", *sealed}};
    // Set before the work is handed over, so that knockUnanswered() recognises the report as its
    // own.
    awaiting_ = true;
    run(env, tasks, [flow, profile, content = std::move(content)] {
        aimAt(*flow, profile);
        flow->forgottenPasswordRequest("resetpwd", content);
    });
}

// Ends the wait whatever the answer says. Only kDone goes on to forget the stored password, and
// that step is skipped when the environment has no defaults.
void ForgetPwdLogic::resetpwdResponse(const json& object) {
    awaiting_ = false;
    const auto result = resultOf(object);
    if (!result) return;
    if (*result != MultiAuthLogic::kDone) {
        view.showMessage(commentOr(object, kResetFailed));
        return;
    }
    // The old password is wrong now: the profile forgets it, found by what it is.
    if (env.defaults) GatewayProfileStore(*env.defaults).forgetPassword(profile_);
    if (succeeded_) succeeded_();
    // Comes last, after the success callback, so nothing of the page is used once the window has
    // been told to close.
    view.closeWindow();
}

void ForgetPwdLogic::knockUnanswered(const json& object) {
    // Reports that arrive after an answer, or that concern the verification page's commands, are
    // dropped here.
    if (!awaiting_ || readText(object, "command") != "resetpwd") return;
    awaiting_ = false;
    view.showMessage(noAnswer());
}

}  // namespace zelqa
