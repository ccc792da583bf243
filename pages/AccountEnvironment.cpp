#include "pages/AccountEnvironment.h"

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/SystemInfoTransfer.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/UserDefaults.h"

namespace zelqa {

AccountEnvironment AccountEnvironment::standard() {
    AccountEnvironment e;
    e.sysInfo = &SystemInfoTransfer::shared();
    e.session = TunnelServerNIOSession::shared().shared_from_this();
    e.defaults = &UserDefaults::standard();
    e.completed();
    return e;
}

AccountEnvironment& AccountEnvironment::completed() {
    std::weak_ptr<TunnelServerNIOSession> weak = session;
    if (!closeAll)
        closeAll = [weak] {
            if (auto s = weak.lock())
                s->dispatchAsync([weak] {
                    if (auto alive = weak.lock()) alive->closeCtlSession();
                });
        };
    if (!encrypt) encrypt = [](std::string_view plain) { return crypt3DES(true, plain); };
    if (!modifyPwd)
        modifyPwd = [weak](const std::string& oldPwd, const std::string& newPwd) {
            if (auto s = weak.lock()) s->modifyPwdRequest(oldPwd, newPwd);
        };
    if (!localAddresses) localAddresses = [] { return MacInfoTool::localAddresses(); };
    if (!deviceCode)
        deviceCode = [] { return MacInfoTool::platformIdentifier(PlatformIdentifierKind::uuid); };
    if (!appVersion) appVersion = [] { return MacInfoTool::appVersion(); };
    return *this;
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

void signOut(const AccountEnvironment& env) {
    if (env.session && env.sysInfo) forgetAccount(*env.session, *env.sysInfo);
    auto& center = NotificationCenter::defaultCenter();
    center.post(note::refreshResourceList);
    center.post(note::refreshResgroupsList);
    // What the sign-in kept for this user outside the session goes too (the web sign-in's cookies).
    center.post(note::signedOut);
    if (env.sysInfo) env.sysInfo->manuallyDisconnect = true;
    if (env.closeAll) env.closeAll();
    if (!env.session) return;
    // Behind close-all on the serial worker, then behind the link's close on the event loop, where
    // the controller's answers are handled.
    std::weak_ptr<TunnelServerNIOSession> weak = env.session;
    env.session->dispatchAsync([weak] {
        if (auto s = weak.lock())
            s->postToEventLoop([weak] {
                if (auto alive = weak.lock()) forgetAccount(*alive, alive->sysInfo());
            });
    });
}

}  // namespace zelqa
