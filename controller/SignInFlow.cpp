/*
 * Puts the sign-in windows' interface in front of a controller session. Calls go on to the session
 * itself or to the state objects it holds, and the adapter keeps nothing but its shared pointer to
 * that session. The pointer keeps the session alive as long as the adapter lives, and it must not
 * be null, since the methods dereference it directly. Reads ask the session anew, so two reads in
 * a row can give different answers while a sign-in moves on.
 */
#include "controller/SignInFlow.h"

#include <utility>

#include "controller/TunnelServerNIOSession.h"

namespace zelqa {

namespace {

class SessionSignInFlow : public SignInFlow {
public:
    explicit SessionSignInFlow(std::shared_ptr<TunnelServerNIOSession> session)
        : session_(std::move(session)) {}

    bool signedIn() const override { return session_->linkReady(); }
    void signIn(const SignInRequest& request) override { session_->signIn(request); }
    std::optional<std::string> webLoginOffer(std::string_view type) const override {
        // The offer is fetched once, so the flag and the address tested below belong to the same
        // reading.
        const auto offer = session_->signInState().webLoginOffer(type);
        if (!offer.offered) return std::nullopt;
        return offer.url.value_or(std::string());
    }

    void aimAt(const SignInRequest& question) override { session_->aimAt(question); }
    void askFeatures() override { session_->getFeatureconfig(); }
    void askCaptcha() override { session_->getCaptcha(); }
    void forgottenPasswordRequest(const std::string& command, const nlohmann::json& content) override {
        session_->forgetPwdRequest(command, content);
    }

    std::string userName() const override { return session_->signInState().username(); }
    std::string sealedPassword() const override { return session_->signInState().password(); }
    CertificationProess step() const override { return session_->signInState().authProcess(); }
    std::string failure() const override { return session_->signInState().errnotice(); }
    CertificationProess attemptStep() const override { return session_->signInState().attemptStep(); }
    void clearSteps() override {
        // Cleared before posting, so that an observer that calls step() on the notification does
        // not find the old step.
        session_->signInState().clearShownStep();
        TunnelServerNIOSession::postAuthProcess(CertificationProess::none);
    }
    void trustDevice() override { session_->devicebindV2Request(); }
    std::optional<std::string> captcha() const override { return session_->signInState().captcha(); }
    std::optional<std::string> challengeStatus() const override { return session_->signInState().status(); }
    void setDeviceFacts(const MacInfo& facts) override { session_->signInState().setMacInfo(facts); }
    bool blockingDialogOpen() const override { return session_->signInState().alarmShow(); }
    void setBlockingDialogOpen(bool open) override { session_->signInState().setAlarmShow(open); }

    void close() override { session_->closeCtlSession(); }
    void closeLater() override {
        // The closure holds its own shared pointer: the session survives until the queued close
        // has run, even when the window drops this adapter first.
        session_->dispatchAsync([session = session_] { session->closeCtlSession(); });
    }
    void forgetAndClose() override {
        // The key, code and type go before the link closes, so that nothing reacting to the close
        // can still sign in with them.
        session_->accountState().setRefreshkey(std::nullopt);
        session_->signInState().setCode("");
        session_->signInState().setType("");
        session_->closeCtlSession();
    }

private:
    std::shared_ptr<TunnelServerNIOSession> session_;
};

}  // namespace

std::shared_ptr<SignInFlow> signInFlowOf(std::shared_ptr<TunnelServerNIOSession> session) {
    return std::make_shared<SessionSignInFlow>(std::move(session));
}

}  // namespace zelqa
