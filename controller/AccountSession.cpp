#include "controller/AccountSession.h"

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"

namespace zelqa {

namespace {

class SessionAccount final : public AccountSession {
public:
    SessionAccount(std::shared_ptr<TunnelServerNIOSession> session, std::function<void()> closeAll)
        : session_(session), closeAll_(std::move(closeAll)) {
        if (!closeAll_)
            closeAll_ = [weak = session_] {
                if (auto s = weak.lock())
                    s->dispatchAsync([weak] {
                        if (auto alive = weak.lock()) alive->closeCtlSession();
                    });
            };
    }

    std::string userName() const override {
        auto s = session_.lock();
        return s ? s->username.get() : std::string();
    }
    std::string webSignInType() const override {
        auto s = session_.lock();
        return s ? s->type.get() : std::string();
    }
    std::vector<std::optional<std::string>> gatewayHosts() const override {
        auto s = session_.lock();
        return s ? s->gwHost.get() : std::vector<std::optional<std::string>>{};
    }
    bool initialPasswordPending() const override {
        auto s = session_.lock();
        return s && s->pwdstate.get() == std::optional<std::string>("1");
    }
    void changePassword(const std::string& oldSealed, const std::string& newSealed, bool initial) override {
        auto s = session_.lock();
        if (!s) return;
        // The session clears the flag when it posts the answer.
        if (initial) s->moifyInitialPwd = true;
        s->modifyPwdRequest(oldSealed, newSealed);
    }
    void initialPasswordReplaced() override {
        if (auto s = session_.lock()) s->pwdstate.set(std::string("0"));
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
            if (auto alive = weak.lock())
                alive->postToEventLoop([weak] {
                    if (auto last = weak.lock()) forgetAccount(*last, last->sysInfo());
                });
        });
    }
    void nextSignInConnects() override {
        if (auto s = session_.lock()) s->curBehaviorType = BehaviorType::BehaviorConnect;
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
    s.serviceList.set({});
    s.applyServiceList.set({});
    s.resgroupsList.set({});
    s.resapplyauth = false;
    s.refreshkey.set(std::nullopt);
    s.accesskey.set(std::string());
    s.userId.set(std::nullopt);
    s.password.set(std::string());
    s.code.set(std::string());
    s.type.set(std::string());
    s.token.set(std::nullopt);
    s.sharedKey.set(std::nullopt);
    s.multiauth.set(std::nullopt);
    s.otpKey.set(std::nullopt);
    s.mainacctid.set(std::nullopt);
    s.mainacctmobile.set(std::nullopt);
    s.apmainacctlist.set({});
    s.pwdstate.set(std::nullopt);
    s.moifyInitialPwd = false;
    s.socksList.set({});
    s.gwCenterList.set({});
    for (auto* list : {&s.patch, &s.check, &s.deskmgr, &s.port, &s.process, &s.install})
        list->set(std::nullopt);
    for (auto* list : {&s.processLocal, &s.installLocal, &s.portLocal, &s.lastProcessLocal,
                       &s.lastInstallLocal, &s.lastPortLocal})
        list->set(std::nullopt);
    s.loginAccessContent.set(nlohmann::json::object());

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
