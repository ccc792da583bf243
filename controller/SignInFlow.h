// The sign-in flow, one role of the controller session, as the sign-in windows use it: a sign-in
// starts from one SignInRequest (the session keeps the request's fields as the sign-in's own
// state), and the outside logins the controller's feature answer offers are read here.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/SignInRequest.h"
#include "core/Guarded.h"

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
};

std::shared_ptr<SignInFlow> signInFlowOf(std::shared_ptr<TunnelServerNIOSession> session);

// Where `session` keeps the offer of the outside login `type` (the feature answers write it, and
// so do the tools that stand in for one); both null for a type that is not one of the four.
struct WebLoginOfferFields {
    std::atomic<bool>* offered = nullptr;
    Guarded<std::optional<std::string>>* loginUrl = nullptr;
};
WebLoginOfferFields webLoginOfferFields(TunnelServerNIOSession& session, std::string_view type);

}  // namespace zelqa
