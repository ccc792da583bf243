/*
 * Turns the session's second-factor state into the panel's look and into the request a typed code
 * goes out with. load() takes the copy of the state that the later handlers decide from, so it
 * comes first; the shared key alone is read afresh. Closing goes through closePanel(), which sets
 * closed_, and the handlers return early on it, so late answers and repeated clicks do nothing. A
 * cancel that signs out closes the panel first, then ends the session and posts the notifications.
 */
#include "ui/SecondFactorLogic.h"

#include <nlohmann/json.hpp>

#include "core/VemLogManager.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"

namespace zelqa {

using nlohmann::json;

const char* toString(CodeRequest request) {
    switch (request) {
        case CodeRequest::challenge:
            return "challenge";
        case CodeRequest::otp:
            return "otp";
        case CodeRequest::challengeV2:
            return "challengeV2";
        case CodeRequest::sms:
            return "sms";
        case CodeRequest::email:
            return "email";
        case CodeRequest::devicebindcheck:
            return "devicebindcheck";
    }
    // Reached only by a value outside the enum; with no default case, compilers can warn about an
    // unhandled enumerator.
    return "";
}

SecondFactorLogic::SecondFactorLogic(SecondFactorView& view, std::shared_ptr<SecondFactorSession> session,
                                     SecondFactorTwin twin, std::optional<std::string> userName,
                                     std::optional<std::string> status)
    : view_(view),
      session_(std::move(session)),
      twin_(twin),
      userName_(std::move(userName)),
      status_(std::move(status)) {}

SecondFactorLook SecondFactorLogic::lookFor(const SecondFactorState& state,
                                            const std::optional<std::string>& userName) {
    SecondFactorLook look;
    look.title = state.nextcmd == "sms" ? kSmsTitle : kTitle;
    look.userName = userName ? *userName : state.username;
    // A missing status equals neither text, so it counts as unbound.
    look.bound = state.status == "1" || state.status == "true";
    // Without verifyNew the option stays unset and the view leaves the area as it is; with it,
    // "sms" hides the area and "otp" shows it.
    if (state.verifyNew) look.bindTokenVisible = state.nextcmd == "otp";
    return look;
}

std::optional<CodeRequest> SecondFactorLogic::requestFor(const SecondFactorState& state,
                                                         SecondFactorTwin twin) {
    // Tested first, so it outranks a device change and nextcmd: "sms" without verifyNew still goes
    // out as challenge.
    if (!state.verifyNew) return CodeRequest::challenge;
    // Must precede the nextcmd tests, or a device change with nextcmd "otp" would go out as otp.
    if (twin == SecondFactorTwin::root && state.deviceChange) return CodeRequest::devicebindcheck;
    if (state.nextcmd == "otp") return CodeRequest::otp;
    if (state.nextcmd == "challengeV2") return CodeRequest::challengeV2;
    if (state.nextcmd == "sms") return CodeRequest::sms;
    if (state.nextcmd == "email") return CodeRequest::email;
    return std::nullopt;
}

OtpPopoverContent SecondFactorLogic::popoverContent(const SecondFactorState& state,
                                                    std::optional<std::string> qrText) {
    OtpPopoverContent c;
    const bool google = state.multiauth == "otp-google";
    c.picture = google ? "下载google" : "下载";
    c.hint = google ? "打开Google Authenticator扫码绑定" : "打开VemOTP扫码绑定";
    c.hintVisible = qrText.has_value();
    // Presence of the text decides, not its content: bindOtp() passes a value even when no key is
    // known yet, downloadOtp() passes none.
    c.askSharedKey = qrText.has_value() && !state.verifyNew;
    c.qrText = std::move(qrText);
    return c;
}

void SecondFactorLogic::load() {
    state_ = session_->state();
    // The binding state handed over by the opener is read again from the session.
    status_ = state_.status;
    view_.present(lookFor(state_, userName_));
    view_.focusCode();
}

void SecondFactorLogic::ensure() {
    if (closed_) return;
    const std::string code = view_.codeText();
    if (code.empty()) {
        view_.showHint(kNeedCode);
        view_.focusCode();
        return;
    }
    // The code goes as typed; each press sends again.
    if (const auto request = requestFor(state_, twin_)) {
        // Sending leaves the panel open; challengeResult() closes it on 100.
        session_->send(*request, code);
    } else {
        ZLOG(DEBUG, "no code request for nextcmd:" + state_.nextcmd);
    }
}

void SecondFactorLogic::cancel() {
    if (closed_) return;
    if (twin_ == SecondFactorTwin::signIn) {
        closePanel();
        signOut(true);
        return;
    }
    if (state_.deviceChange) {
        // Only the confirmation of a device change is abandoned; the user stays signed in.
        closePanel();
        return;
    }
    view_.confirmCancel([this](bool confirmed) {
        // Checked again because an answer from the controller may have closed the panel while the
        // question was open.
        if (!confirmed || closed_) return;
        closePanel();
        signOut(false);
    });
}

void SecondFactorLogic::challengeResult(const json& object) {
    if (closed_ || !object.is_object() || object.empty()) return;
    const auto result = object.find("result");
    // A result sent as text, such as "100", is dropped here without a hint.
    if (result == object.end() || !result->is_number_integer()) return;
    const auto msg = object.find("msg");
    const std::string text =
        msg != object.end() && msg->is_string() ? msg->get<std::string>() : std::string();
    if (result->get<std::int64_t>() == 100) {
        closePanel();
        return;
    }
    // Any other integer keeps the panel open for another try; a missing or non-text msg gives an
    // empty hint.
    view_.showHint(text);
    view_.focusCode();
}

void SecondFactorLogic::challengeRemove() {
    if (!closed_) closePanel();
}

void SecondFactorLogic::downloadOtp() {
    if (closed_) return;
    view_.showOtpPopover(popoverContent(state_, std::nullopt), false);
}

void SecondFactorLogic::bindOtp() {
    if (closed_ || lookFor(state_, userName_).bound) return;
    const OtpPopoverContent content = popoverContent(state_, session_->sharedKey().value_or(""));
    // The popover listens for the key before it is asked for.
    view_.showOtpPopover(content, true);
    if (content.askSharedKey) session_->askSharedKey();
}

// Callers still use this object afterwards, so the view's close() must not destroy it at once; the
// panel uses deleteLater().
void SecondFactorLogic::closePanel() {
    closed_ = true;
    if (twin_ == SecondFactorTwin::root && state_.deviceChange) session_->endDeviceChange();
    view_.close();
}

void SecondFactorLogic::signOut(bool resetProgress) {
    session_->closeCtlSession();
    NotificationCenter::defaultCenter().post(note::autoOffline);
    if (!resetProgress) return;
    session_->resetAuthProcess();
    // Queued, so it is posted after the current handler has returned; the task captures nothing
    // and may outlive the panel.
    MainQueue::shared().post([] { NotificationCenter::defaultCenter().post(note::authProcess); });
}

}  // namespace zelqa
