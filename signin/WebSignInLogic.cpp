/*
 * Turns notifications about outside logins into calls on the view and the sign-in flow. An offer
 * shows or hides the entry, the button asks the flow again which login is offered before a window
 * opens, and a captured code becomes a request handed to the flow. The flag signingIn_ ties a
 * later answer to the attempt started here. It is raised once the request is handed over and
 * dropped by the first systemHint, isConnected or errorRes, so another attempt's refusal does not
 * end the provider's session.
 */
#include "signin/WebSignInLogic.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "controller/SignInRequest.h"
#include "core/VemLogManager.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"

namespace zelqa {

const std::array<WebLoginProvider, 4>& webLoginProviders() {
    // Static storage keeps the references held by the observers, and the pointer given to the
    // view, valid after the call returns.
    static const std::array<WebLoginProvider, 4> providers{{
        {"wechat", note::getWechatLogin, "企业微信", "微信登录", "code", note::wechatlogin, false, 400, 700},
        {"dingtalk", note::getDingTalkLogin, "钉钉", "钉钉登录", "authCode", note::dingtalklogin, false, 400,
         700},
        {"cas", note::getCasLogin, "CAS", "CAS登录", "ticket", note::caslogin, true, 400, 600},
        {"oauth2", note::getPelmarLogin, "Pelmar", "Pelmar登录", "code", note::pelmarlogin, true, 400, 600},
    }};
    return providers;
}

WebSignInLogic::WebSignInLogic(WebSignInView& view, std::shared_ptr<SignInFlow> flow,
                               std::function<std::optional<GatewayConfigModel>()> profile,
                               std::function<std::optional<bool>()> netstatus,
                               std::function<void()> attemptStarting)
    : view_(view),
      flow_(std::move(flow)),
      profile_(std::move(profile)),
      netstatus_(std::move(netstatus)),
      attemptStarting_(std::move(attemptStarting)) {
    for (const WebLoginProvider& p : webLoginProviders()) {
        // The handlers use this, and observations_ is the last member declared, so it is destroyed
        // first, before the members the handlers touch.
        observations_.on(p.offerNotification, [this, &p](const nlohmann::json&) { offerChanged(p); });
        observations_.on(p.capturedNotification, [this, &p](const nlohmann::json& object) {
            // A payload that is no object, has no "code" or holds a non-string there yields an
            // empty code, which codeCaptured drops.
            const auto code = object.is_object() ? object.find("code") : object.end();
            codeCaptured(
                p, code != object.end() && code->is_string() ? code->get<std::string>() : std::string());
        });
    }
    // The answers that end a sign-in on the sign-in page; a refusal ("refused") is the
    // controller's verdict on the code the provider gave.
    observations_.on(note::systemHint, [this](const nlohmann::json& object) {
        const auto refused = object.is_object() ? object.find("refused") : object.end();
        // The flag is cleared before the hint is examined, so a hint without "refused" also ends
        // the wait, and a repeated refusal posts nothing more. Only the JSON boolean true counts:
        // 1 or "true" does not.
        const bool ours = std::exchange(signingIn_, false);
        if (!ours || refused == object.end() || *refused != true) return;
        ZLOG(INFO, "the controller refused the web sign-in; the provider's sign-in is forgotten");
        NotificationCenter::defaultCenter().post(note::sessionEnded);
    });
    for (const NoteName name : {note::isConnected, note::errorRes})
        observations_.on(name, [this](const nlohmann::json&) { signingIn_ = false; });
}

void WebSignInLogic::offerChanged(const WebLoginProvider& provider) {
    view_.showWebEntry(flow_->webLoginOffer(provider.type) ? &provider : nullptr);
}

void WebSignInLogic::buttonPressed() {
    for (const WebLoginProvider& p : webLoginProviders()) {
        const std::optional<std::string> loginUrl = flow_->webLoginOffer(p.type);
        // Tests whether there is an offer, not its text: an offer with an empty address still
        // opens a window.
        if (!loginUrl) continue;
        view_.openWebLogin(p, *loginUrl);
        return;
    }
}

void WebSignInLogic::codeCaptured(const WebLoginProvider& provider, const std::string& code) {
    // Signed in, or a sign-in under way: the capture starts no attempt.
    const bool idle = !flow_->signedIn() && !view_.progressShowing();
    if (idle && attemptStarting_) attemptStarting_();
    // Compares an optional: no report yet is not equal to false and passes, so only a reported
    // false stops here. This comes before the idle check, so the alert also appears while signed
    // in or in progress.
    if (netstatus_() == false) {
        view_.showAlertSheet(kCheckNetwork);
        return;
    }
    if (!idle) return;
    const std::optional<GatewayConfigModel> profile = profile_();
    if (!profile) {
        view_.showNoProfilePopover();
        return;
    }
    SignInRequest request;
    request.host = profile->gwHost;
    request.port = profile->gwPort;
    request.spareHost = profile->spareHost;
    request.webCode = code;
    request.webType = std::string(provider.type);
    // An empty code ends here without a message, although attemptStarting_ may already have run.
    if (request.webCode.empty()) return;
    ZLOG(DEBUG, "第三方登录: " + request.webType);
    flow_->signIn(request);
    signingIn_ = true;
    view_.showProgress(kSigningIn);
}

}  // namespace zelqa
