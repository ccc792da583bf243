/*
 * Answers account questions and forwards account actions to a controller session that it holds
 * only weakly, so a page keeping this object does not keep the session alive. Each call locks the
 * session for its own duration; once the session is gone, queries return empty or false and the
 * session actions do nothing. Sign-off clears the same list of state immediately and, through a
 * second call, again after queued work.
 */
#include "controller/AccountSession.h"

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"

namespace zelqa {

namespace {

class SessionAccount final : public AccountSession {
public:
    SessionAccount(std::shared_ptr<TunnelServerNIOSession> session, std::function<void()> closeAll)
        : session_(session), closeAll_(std::move(closeAll)) {
        // An empty function selects the default. It captures a weak pointer rather than this
        // object, so a copy of it stays valid after the object is destroyed.
        if (!closeAll_)
            closeAll_ = [weak = session_] {
                if (auto s = weak.lock())
                    s->dispatchAsync([weak] {
                        // Locked again because the session may have ended while the task waited in
                        // the queue.
                        if (auto alive = weak.lock()) alive->closeCtlSession();
                    });
            };
    }

    std::string userName() const override {
        auto s = session_.lock();
        return s ? s->signInState().username() : std::string();
    }
    std::string webSignInType() const override {
        auto s = session_.lock();
        return s ? s->signInState().type() : std::string();
    }
    std::vector<std::optional<std::string>> gatewayHosts() const override {
        auto s = session_.lock();
        return s ? s->gatewayState().gwHost() : std::vector<std::optional<std::string>>{};
    }
    bool initialPasswordPending() const override {
        auto s = session_.lock();
        // An unset state compares unequal to "1", so both no value and "0" mean nothing is
        // pending.
        return s && s->accountState().pwdstate() == std::optional<std::string>("1");
    }
    void changePassword(const std::string& oldSealed, const std::string& newSealed, bool initial) override {
        auto s = session_.lock();
        if (!s) return;
        // The session clears the flag when it posts the answer.
        if (initial) s->accountState().setMoifyInitialPwd(true);
        s->modifyPwdRequest(oldSealed, newSealed);
    }
    void initialPasswordReplaced() override {
        if (auto s = session_.lock()) s->accountState().setPwdstate(std::string("0"));
    }
    void closeAll() override { closeAll_(); }
    void forget() override {
        if (auto s = session_.lock()) forgetAccount(*s, s->sysInfo());
    }
    void forgetBehindClose() override {
        auto s = session_.lock();
        if (!s) return;
        // Behind close-all on the serial worker, then behind the link's close on the event loop,
        // where the controller's answers are handled.
        s->dispatchAsync([weak = session_] {
            // The worker keeps order only for tasks already queued, so closeAll() has to be called
            // before this. The second hop is posted from inside the worker task; posting it
            // directly from the caller could let it run before the close.
            if (auto alive = weak.lock())
                alive->postToEventLoop([weak] {
                    if (auto last = weak.lock()) forgetAccount(*last, last->sysInfo());
                });
        });
    }
    void nextSignInConnects() override {
        if (auto s = session_.lock()) s->signInState().setCurBehaviorType(BehaviorType::BehaviorConnect);
    }

private:
    std::weak_ptr<TunnelServerNIOSession> session_;
    std::function<void()> closeAll_;
};

}  // namespace

std::shared_ptr<AccountSession> accountSessionOf(std::shared_ptr<TunnelServerNIOSession> session,
                                                 std::function<void()> closeAll) {
    return std::make_shared<SessionAccount>(std::move(session), std::move(closeAll));
}

void forgetAccount(TunnelServerNIOSession& s, SystemInfoTransfer& info) {
    s.accountState().forget();
    s.signInState().forgetCredentials();
    s.gatewayState().forgetAccountRules();
    s.postureState().forget();

    // Optional fields become unset, while texts and lists become empty. These are fixed values, so
    // the second pass at sign-off can repeat them.
    info.obtainContent.set(std::nullopt);
    info.loginUserName.set(std::nullopt);
    info.deviceList.set(std::vector<DeviceModel>{});
    info.selectDeviceModel.set(std::nullopt);
    info.alertOldPwd.set(std::string());
    info.alertNewPwd.set(std::string());
    info.watermark.set(std::nullopt);
    info.waterText.set(std::string());
    info.menus.set(std::vector<Menu>{});
    info.baseLineList.set(std::vector<Baseline>{});
}

}  // namespace zelqa
