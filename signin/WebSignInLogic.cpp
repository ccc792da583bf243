#include "signin/WebSignInLogic.h"

#include "controller/SignInRequest.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/VemLogManager.h"

namespace zelqa {

const std::array<WebLoginProvider, 4>& webLoginProviders() {
    using S = TunnelServerNIOSession;
    static const std::array<WebLoginProvider, 4> providers{{
        {"wechat", &S::showWechatLogin, &S::wechatLoginUrl, note::getWechatLogin, "企业微信", "微信登录",
         "code", note::wechatlogin, false, 400, 700},
        {"dingtalk", &S::showDingTalkLogin, &S::dingTalkLoginUrl, note::getDingTalkLogin, "钉钉", "钉钉登录",
         "authCode", note::dingtalklogin, false, 400, 700},
        {"cas", &S::showCasLogin, &S::casLoginUrl, note::getCasLogin, "CAS", "CAS登录", "ticket",
         note::caslogin, true, 400, 600},
        {"oauth2", &S::showPelmarLogin, &S::pelmarLoginUrl, note::getPelmarLogin, "Pelmar", "Pelmar登录",
         "code", note::pelmarlogin, true, 400, 600},
    }};
    return providers;
}

WebSignInLogic::WebSignInLogic(WebSignInView& view, std::shared_ptr<TunnelServerNIOSession> session,
                               std::function<std::optional<GatewayConfigModel>()> profile,
                               std::function<std::optional<bool>()> netstatus)
    : view_(view),
      session_(std::move(session)),
      profile_(std::move(profile)),
      netstatus_(std::move(netstatus)) {
    for (const WebLoginProvider& p : webLoginProviders()) {
        observations_.on(p.offerNotification, [this, &p](const nlohmann::json&) { offerChanged(p); });
        observations_.on(p.capturedNotification, [this](const nlohmann::json&) { codeCaptured(); });
    }
}

void WebSignInLogic::offerChanged(const WebLoginProvider& provider) {
    view_.showWebEntry(((*session_).*provider.offered).load() ? &provider : nullptr);
}

void WebSignInLogic::buttonPressed() {
    for (const WebLoginProvider& p : webLoginProviders()) {
        if (!((*session_).*p.offered).load()) continue;
        view_.openWebLogin(p, ((*session_).*p.loginUrl).get().value_or(std::string()));
        return;
    }
}

void WebSignInLogic::codeCaptured() {
    if (netstatus_() == false) {
        view_.showAlertSheet(kCheckNetwork);
        return;
    }
    if (session_->ready || view_.progressShowing()) return;  // signed in, or a sign-in under way
    const std::optional<GatewayConfigModel> profile = profile_();
    if (!profile) {
        view_.showNoProfilePopover();
        return;
    }
    SignInRequest request;
    request.host = profile->gwHost;
    request.port = profile->gwPort;
    request.spareHost = profile->spareHost;
    request.webCode = session_->code.get();
    request.webType = session_->type.get();
    if (request.webCode.empty()) return;
    ZLOG(DEBUG, "第三方登录: " + request.webType);
    session_->signIn(request);
    view_.showProgress(kSigningIn);
}

}  // namespace zelqa
