#include "controller/SignInFlow.h"

#include <utility>

#include "controller/TunnelServerNIOSession.h"

namespace zelqa {

namespace {

class SessionSignInFlow : public SignInFlow {
public:
    explicit SessionSignInFlow(std::shared_ptr<TunnelServerNIOSession> session)
        : session_(std::move(session)) {}

    bool signedIn() const override { return session_->ready.load(); }
    void signIn(const SignInRequest& request) override { session_->signIn(request); }
    std::optional<std::string> webLoginOffer(std::string_view type) const override {
        const WebLoginOfferFields fields = webLoginOfferFields(*session_, type);
        if (!fields.offered || !fields.offered->load()) return std::nullopt;
        return fields.loginUrl->get().value_or(std::string());
    }

private:
    std::shared_ptr<TunnelServerNIOSession> session_;
};

}  // namespace

std::shared_ptr<SignInFlow> signInFlowOf(std::shared_ptr<TunnelServerNIOSession> session) {
    return std::make_shared<SessionSignInFlow>(std::move(session));
}

WebLoginOfferFields webLoginOfferFields(TunnelServerNIOSession& s, std::string_view type) {
    if (type == "wechat") return {&s.showWechatLogin, &s.wechatLoginUrl};
    if (type == "dingtalk") return {&s.showDingTalkLogin, &s.dingTalkLoginUrl};
    if (type == "cas") return {&s.showCasLogin, &s.casLoginUrl};
    if (type == "oauth2") return {&s.showPelmarLogin, &s.pelmarLoginUrl};
    return {};
}

}  // namespace zelqa
