// A registration's session: a controller session apart, made by TunnelServerNIOSession::createApart.
#include "signin/RegistrationSession.h"

#include <utility>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"

namespace zelqa {

namespace {

// Shares ownership of the apart session, so that session lives at least as long as this wrapper
// does.
class SessionApart : public RegistrationSession {
public:
    explicit SessionApart(std::shared_ptr<TunnelServerNIOSession> own) : own_(std::move(own)) {}

    void registerAccount(const SignInRequest& request) override { own_->registerAccount(request); }
    std::string failure() const override { return own_->signInState().errnotice(); }
    void close() override { own_->closeCtlSession(); }

private:
    std::shared_ptr<TunnelServerNIOSession> own_;
};

}  // namespace

OpenRegistrationSession registrationSessionsApartFrom(std::shared_ptr<TunnelServerNIOSession> session) {
    // The closure holds session, so it stays alive while the opener or a copy of it exists.
    // createApart and sysInfo() run on each call, not when the opener is made: two submits get two
    // sessions, each with the device facts as they stand then.
    return [session = std::move(session)](std::shared_ptr<NotificationCenter> notices) {
        return std::make_shared<SessionApart>(TunnelServerNIOSession::createApart(
            session ? session->sysInfo() : SystemInfoTransfer::shared(), std::move(notices)));
    };
}

}  // namespace zelqa
