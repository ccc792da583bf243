// The controller session as the second-factor panel uses it. The window toolkit does not link the
// controller client, so the pages that open the panel (sign-in and main window) make this adapter
// over their session type.
#pragma once

#include <memory>
#include <string>

#include "core/SystemInfoTransfer.h"
#include "ui/SecondFactorLogic.h"

namespace zelqa {

template <class Session>
class SessionSecondFactor final : public SecondFactorSession {
public:
    explicit SessionSecondFactor(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    SecondFactorState state() const override {
        SecondFactorState s;
        s.nextcmd = session_->signInState().nextcmd();
        s.verifyNew = session_->signInState().verifyNew();
        s.status = session_->signInState().status();
        s.username = session_->signInState().username();
        s.sharedKey = session_->signInState().sharedKey();
        s.multiauth = session_->signInState().multiauth();
        s.deviceChange = session_->sysInfo().alertType.load() == MultiAuthAlertType::DeviceUnbind;
        return s;
    }
    std::optional<std::string> sharedKey() const override { return session_->signInState().sharedKey(); }
    void send(CodeRequest request, const std::string& code) override {
        switch (request) {
            case CodeRequest::challenge:
                session_->knockChallengeRequest(code, false, "");
                break;
            case CodeRequest::otp:
                session_->otpRequest(code);
                break;
            case CodeRequest::challengeV2:
                session_->challengeV2Request(code);
                break;
            case CodeRequest::sms:
                session_->smsRequest(code);
                break;
            case CodeRequest::email:
                session_->emailRequest(code);
                break;
            case CodeRequest::devicebindcheck:
                session_->deviceBindChallengeRequest(code);
                break;
        }
    }
    void askSharedKey() override { session_->getSharedKeyRequest(); }
    // Close-all may wait for the tunnel helper to stop: never on the GUI thread.
    void closeCtlSession() override {
        session_->dispatchAsync([session = session_] { session->closeCtlSession(); });
    }
    void resetAuthProcess() override { session_->signInState().clearShownStep(); }
    void endDeviceChange() override { session_->sysInfo().alertType = MultiAuthAlertType::none; }

private:
    std::shared_ptr<Session> session_;
};

template <class Session>
std::shared_ptr<SecondFactorSession> sessionSecondFactor(std::shared_ptr<Session> session) {
    return std::make_shared<SessionSecondFactor<Session>>(std::move(session));
}

}  // namespace zelqa
