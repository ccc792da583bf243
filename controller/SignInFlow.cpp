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

    void aimAt(const SignInRequest& question) override { session_->aimAt(question); }
    void askFeatures() override { session_->getFeatureconfig(); }
    void askCaptcha() override { session_->getCaptcha(); }
    void forgottenPasswordRequest(const std::string& command, const nlohmann::json& content) override {
        session_->forgetPwdRequest(command, content);
    }

    std::string userName() const override { return session_->username.get(); }
    std::string sealedPassword() const override { return session_->password.get(); }
    CertificationProess step() const override { return session_->authProcess.load(); }
    std::string failure() const override { return session_->errnotice.get(); }
    void clearSteps() override {
        session_->authProcess = CertificationProess::none;
        TunnelServerNIOSession::postAuthProcess(CertificationProess::none);
    }
    void trustDevice() override { session_->devicebindV2Request(); }
    std::optional<std::string> captcha() const override { return session_->captcha.get(); }
    std::optional<std::string> challengeStatus() const override { return session_->status.get(); }
    void setDeviceFacts(const MacInfo& facts) override { session_->macInfo.set(facts); }
    bool blockingDialogOpen() const override { return session_->alarmShow.load(); }
    void setBlockingDialogOpen(bool open) override { session_->alarmShow = open; }

    void close() override { session_->closeCtlSession(); }
    void closeLater() override {
        session_->dispatchAsync([session = session_] { session->closeCtlSession(); });
    }
    void forgetAndClose() override {
        session_->refreshkey.set(std::nullopt);
        session_->code.set("");
        session_->type.set("");
        session_->closeCtlSession();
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
