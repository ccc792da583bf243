// The sign-in flow, one role of the controller session, as the sign-in windows use it: a sign-in
// starts from one SignInRequest (the session keeps the request's fields as the sign-in's own
// state); the questions asked before signing in (features, captcha, multi-factor configuration)
// are aimed with one too; the sign-in's progress, failure and the controller's captcha and
// second-factor state are read here, and so are the outside logins the feature answer offers.
//
// Threads: the ask* calls knock the controller and wait for the datagram to leave (they resolve
// the host name): never on the GUI thread. The rest may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "controller/SignInRequest.h"
#include "core/DeviceRecords.h"
#include "core/ModelRecords.h"

namespace zelqa {

class TunnelServerNIOSession;

class SignInFlow {
public:
    virtual ~SignInFlow() = default;
    // Whether the session is signed in.
    virtual bool signedIn() const = 0;
    // Starts a sign-in from `request` (TunnelServerNIOSession::signIn).
    virtual void signIn(const SignInRequest& request) = 0;
    // The outside login of `type` ("wechat", "dingtalk", "cas", "oauth2") as the controller's
    // feature answers offered it: its login address (empty when the answer gave none); none when
    // it is not offered.
    virtual std::optional<std::string> webLoginOffer(std::string_view type) const = 0;

    // ---- Questions before signing in
    // Points the session at the controller and user of `question` (host, port, user) for the
    // questions below; nothing else of the session changes.
    virtual void aimAt(const SignInRequest& question) = 0;
    // The feature configuration and the captcha, each answered by its notification.
    virtual void askFeatures() = 0;
    virtual void askCaptcha() = 0;
    // A request of the forgotten-password exchange, `command` ("multiauthconfig", "sendcaptcha",
    // "checkcaptcha", "resetpwd", ...) with its `content`; answered by "multiauthconfig" and the
    // exchange's notifications.
    virtual void forgottenPasswordRequest(const std::string& command, const nlohmann::json& content) = 0;

    // ---- The sign-in under way
    // The user the sign-in names (the controller's name for a QR-code or web sign-in).
    virtual std::string userName() const = 0;
    // The enciphered password the last sign-in carried.
    virtual std::string sealedPassword() const = 0;
    // The step the sign-in shows; the controller's words on its failure.
    virtual CertificationProess step() const = 0;
    virtual std::string failure() const = 0;
    // The furthest step the attempt under way reached, which clearSteps() leaves: a failure that
    // comes now happened past it.
    virtual CertificationProess attemptStep() const = 0;
    // The page starts over with no step reached (and says so with "authProcess").
    virtual void clearSteps() = 0;
    // Answers the controller's trusted-device question: bind this device to the account. The
    // controller's answer carries the sign-in on.
    virtual void trustDevice() = 0;
    // The captcha text the controller asks to answer; the second factor's status.
    virtual std::optional<std::string> captcha() const = 0;
    virtual std::optional<std::string> challengeStatus() const = 0;
    // This device as the knocks describe it.
    virtual void setDeviceFacts(const MacInfo& facts) = 0;
    // Whether one of the sign-in's blocking dialogs (access policy, trusted device, a prompt of
    // the main window) is open; only one shows at a time.
    virtual bool blockingDialogOpen() const = 0;
    virtual void setBlockingDialogOpen(bool open) = 0;

    // ---- Ending
    // Closes the link to the controller: now, on the calling thread, or later on the session's
    // serial worker.
    virtual void close() = 0;
    virtual void closeLater() = 0;
    // Forgets what would sign the user in again without asking (the refresh key, a web sign-in's
    // code and type) and closes the link.
    virtual void forgetAndClose() = 0;
};

std::shared_ptr<SignInFlow> signInFlowOf(std::shared_ptr<TunnelServerNIOSession> session);

}  // namespace zelqa
