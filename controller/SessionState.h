// The controller session's state, in four parts with one job each. The session owns one of each
// and hands them out by role (TunnelServerNIOSession::signInState() and the others); every value
// is private to its part and read or written through a typed call. Each value is an atomic or a
// Guarded value, so a single call is safe from any thread; a call that reads and writes in one
// step (the update... calls) holds the value's lock for the step.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/DeviceRecords.h"
#include "core/Guarded.h"
#include "core/HelperRecords.h"
#include "core/ModelRecords.h"
#include "core/ProtoCodes.h"
#include "core/SystemInfoTransfer.h"

namespace zelqa {

// What one sign-in knows: the controller's endpoints, the step it is at, the credentials and
// second factors being answered, the web-login offers and the activations of this run.
class SignInState {
public:
    // The offer of the outside login `type` ("wechat", "dingtalk", "cas", "oauth2"): whether the
    // controller offers it and where it signs in. Other types are never offered.
    struct WebLoginOffer {
        bool offered = false;
        std::optional<std::string> url;
    };
    WebLoginOffer webLoginOffer(std::string_view type) const;
    void setWebLoginUrl(std::string_view type, std::optional<std::string> url);
    void setWebLoginOffered(std::string_view type, bool offered);
    // Forgets what signed this user in (the access key, password, web sign-in code and type, the
    // second factor's keys and the main accounts offered): part of signing off.
    void forgetCredentials();

    std::string knockaddr() const { return knockaddr_.get(); }
    void setKnockaddr(std::string v) { knockaddr_.set(std::move(v)); }
    std::string knockport() const { return knockport_.get(); }
    void setKnockport(std::string v) { knockport_.set(std::move(v)); }
    std::string secondhost() const { return secondhost_.get(); }
    void setSecondhost(std::string v) { secondhost_.set(std::move(v)); }
    std::string secondport() const { return secondport_.get(); }
    void setSecondport(std::string v) { secondport_.set(std::move(v)); }
    std::string svrhost() const { return svrhost_.get(); }
    void setSvrhost(std::string v) { svrhost_.set(std::move(v)); }
    std::string svrport() const { return svrport_.get(); }
    void setSvrport(std::string v) { svrport_.set(std::move(v)); }
    std::uint64_t activeAnswers() const { return activeAnswers_.load(); }
    void countActiveAnswers() { ++activeAnswers_; }
    bool verifyNew() const { return verifyNew_.load(); }
    void setVerifyNew(bool v) { verifyNew_.store(v); }
    // The step the sign-in shows (none: no step reached), and the furthest step the attempt under
    // way got to; setAuthProcess sets both. The windows set the shown step back to none on their
    // own (the trusted-device prompt closing, a second factor cancelled, another profile chosen)
    // with clearShownStep, which leaves the attempt's: a failure that comes after such a reset
    // still happened where the attempt had got to.
    CertificationProess authProcess() const { return authProcess_.load(); }
    void setAuthProcess(CertificationProess v) {
        authProcess_.store(v);
        attemptStep_.store(v);
    }
    void clearShownStep() { authProcess_.store(CertificationProess::none); }
    CertificationProess attemptStep() const { return attemptStep_.load(); }
    // A new attempt starts from what a fresh session knows: where the last attempt got to, what
    // it was doing and would have asked next, its failure text and the second factor's keys and
    // state it was given all go. The endpoints, the device facts, the outside logins offered and
    // a captcha handed out to answer stay. The steps shown are the caller's (a QR code's sign-in
    // keeps them).
    void startAttempt();
    BehaviorType curBehaviorType() const { return curBehaviorType_.load(); }
    void setCurBehaviorType(BehaviorType v) { curBehaviorType_.store(v); }
    std::string nextcmd() const { return nextcmd_.get(); }
    void setNextcmd(std::string v) { nextcmd_.set(std::move(v)); }
    bool secondTry() const { return secondTry_.load(); }
    void setSecondTry(bool v) { secondTry_.store(v); }
    bool secondReConnect() const { return secondReConnect_.load(); }
    void setSecondReConnect(bool v) { secondReConnect_.store(v); }
    std::string errnotice() const { return errnotice_.get(); }
    void setErrnotice(std::string v) { errnotice_.set(std::move(v)); }
    MacInfo macInfo() const { return macInfo_.get(); }
    void setMacInfo(MacInfo v) { macInfo_.set(std::move(v)); }
    std::string username() const { return username_.get(); }
    void setUsername(std::string v) { username_.set(std::move(v)); }
    std::string password() const { return password_.get(); }
    void setPassword(std::string v) { password_.set(std::move(v)); }
    std::string captchaUser() const { return captchaUser_.get(); }
    void setCaptchaUser(std::string v) { captchaUser_.set(std::move(v)); }
    std::string type() const { return type_.get(); }
    void setType(std::string v) { type_.set(std::move(v)); }
    std::string code() const { return code_.get(); }
    void setCode(std::string v) { code_.set(std::move(v)); }
    std::string entityid() const { return entityid_.get(); }
    void setEntityid(std::string v) { entityid_.set(std::move(v)); }
    std::string clienttime() const { return clienttime_.get(); }
    void setClienttime(std::string v) { clienttime_.set(std::move(v)); }
    std::optional<std::string> method() const { return method_.get(); }
    void setMethod(std::optional<std::string> v) { method_.set(std::move(v)); }
    std::optional<std::string> accesskey() const { return accesskey_.get(); }
    void setAccesskey(std::optional<std::string> v) { accesskey_.set(std::move(v)); }
    std::optional<std::string> otpKey() const { return otpKey_.get(); }
    void setOtpKey(std::optional<std::string> v) { otpKey_.set(std::move(v)); }
    std::optional<std::string> captcha() const { return captcha_.get(); }
    void setCaptcha(std::optional<std::string> v) { captcha_.set(std::move(v)); }
    std::optional<std::string> triggergoldbank() const { return triggergoldbank_.get(); }
    void setTriggergoldbank(std::optional<std::string> v) { triggergoldbank_.set(std::move(v)); }
    std::optional<std::string> goldbankmethod() const { return goldbankmethod_.get(); }
    void setGoldbankmethod(std::optional<std::string> v) { goldbankmethod_.set(std::move(v)); }
    std::optional<std::string> remain() const { return remain_.get(); }
    void setRemain(std::optional<std::string> v) { remain_.set(std::move(v)); }
    std::optional<std::string> mainacctid() const { return mainacctid_.get(); }
    void setMainacctid(std::optional<std::string> v) { mainacctid_.set(std::move(v)); }
    std::optional<std::string> mainacctmobile() const { return mainacctmobile_.get(); }
    void setMainacctmobile(std::optional<std::string> v) { mainacctmobile_.set(std::move(v)); }
    std::optional<std::string> state() const { return state_.get(); }
    void setState(std::optional<std::string> v) { state_.set(std::move(v)); }
    std::optional<std::string> cmethod() const { return cmethod_.get(); }
    void setCmethod(std::optional<std::string> v) { cmethod_.set(std::move(v)); }
    std::optional<std::string> sharedKey() const { return sharedKey_.get(); }
    void setSharedKey(std::optional<std::string> v) { sharedKey_.set(std::move(v)); }
    std::optional<std::string> multiauth() const { return multiauth_.get(); }
    void setMultiauth(std::optional<std::string> v) { multiauth_.set(std::move(v)); }
    std::optional<std::string> status() const { return status_.get(); }
    void setStatus(std::optional<std::string> v) { status_.set(std::move(v)); }
    std::optional<std::int64_t> authmode() const { return authmode_.get(); }
    void setAuthmode(std::optional<std::int64_t> v) { authmode_.set(std::move(v)); }
    bool alarmShow() const { return alarmShow_.load(); }
    void setAlarmShow(bool v) { alarmShow_.store(v); }
    std::vector<apmainacctlistContent> apmainacctlist() const { return apmainacctlist_.get(); }
    void setApmainacctlist(std::vector<apmainacctlistContent> v) { apmainacctlist_.set(std::move(v)); }

private:
    // The outside logins' offers, in the order of their types ("wechat", "dingtalk", "cas",
    // "oauth2").
    struct WebLogin {
        std::atomic<bool> offered{false};
        Guarded<std::optional<std::string>> url;
    };
    WebLogin webLogins_[4];

    Guarded<std::string> knockaddr_;
    Guarded<std::string> knockport_;
    Guarded<std::string> secondhost_;
    Guarded<std::string> secondport_;
    Guarded<std::string> svrhost_;
    Guarded<std::string> svrport_;
    std::atomic<std::uint64_t> activeAnswers_{0};
    std::atomic<bool> verifyNew_{true};
    std::atomic<CertificationProess> authProcess_{CertificationProess::none};
    std::atomic<CertificationProess> attemptStep_{CertificationProess::none};
    std::atomic<BehaviorType> curBehaviorType_{BehaviorType::BehaviorConnect};
    Guarded<std::string> nextcmd_;
    std::atomic<bool> secondTry_{false};
    std::atomic<bool> secondReConnect_{false};
    Guarded<std::string> errnotice_;
    Guarded<MacInfo> macInfo_;
    Guarded<std::string> username_;
    Guarded<std::string> password_;
    Guarded<std::string> captchaUser_;
    Guarded<std::string> type_;
    Guarded<std::string> code_;
    Guarded<std::string> entityid_;
    Guarded<std::string> clienttime_;
    Guarded<std::optional<std::string>> method_{std::optional<std::string>("")};
    Guarded<std::optional<std::string>> accesskey_{std::optional<std::string>("")};
    Guarded<std::optional<std::string>> otpKey_;
    Guarded<std::optional<std::string>> captcha_;
    Guarded<std::optional<std::string>> triggergoldbank_;
    Guarded<std::optional<std::string>> goldbankmethod_;
    Guarded<std::optional<std::string>> remain_;
    Guarded<std::optional<std::string>> mainacctid_;
    Guarded<std::optional<std::string>> mainacctmobile_;
    Guarded<std::optional<std::string>> state_;
    Guarded<std::optional<std::string>> cmethod_;
    Guarded<std::optional<std::string>> sharedKey_;
    Guarded<std::optional<std::string>> multiauth_;
    Guarded<std::optional<std::string>> status_;
    Guarded<std::optional<std::int64_t>> authmode_;
    std::atomic<bool> alarmShow_{false};
    Guarded<std::vector<apmainacctlistContent>> apmainacctlist_;
};

// What the controller said of the signed-in account: its ids and keys, the password state and
// the resource lists it is granted.
class AccountState {
public:
    // Forgets the account: its ids and keys, the password state and the granted resources.
    void forget();

    std::optional<std::string> userId() const { return userId_.get(); }
    void setUserId(std::optional<std::string> v) { userId_.set(std::move(v)); }
    std::optional<std::string> refreshkey() const { return refreshkey_.get(); }
    void setRefreshkey(std::optional<std::string> v) { refreshkey_.set(std::move(v)); }
    std::optional<std::string> pwdstate() const { return pwdstate_.get(); }
    void setPwdstate(std::optional<std::string> v) { pwdstate_.set(std::move(v)); }
    std::optional<std::string> token() const { return token_.get(); }
    void setToken(std::optional<std::string> v) { token_.set(std::move(v)); }
    std::int64_t successResult() const { return successResult_.load(); }
    void setSuccessResult(std::int64_t v) { successResult_.store(v); }
    bool resapplyauth() const { return resapplyauth_.load(); }
    void setResapplyauth(bool v) { resapplyauth_.store(v); }
    bool moifyInitialPwd() const { return moifyInitialPwd_.load(); }
    void setMoifyInitialPwd(bool v) { moifyInitialPwd_.store(v); }
    // Reads and clears it in one step: one answer acts on it once.
    bool takeMoifyInitialPwd() { return moifyInitialPwd_.exchange(false); }
    std::vector<ServiceContent> serviceList() const { return serviceList_.get(); }
    void setServiceList(std::vector<ServiceContent> v) { serviceList_.set(std::move(v)); }
    std::vector<ServiceContent> applyServiceList() const { return applyServiceList_.get(); }
    void setApplyServiceList(std::vector<ServiceContent> v) { applyServiceList_.set(std::move(v)); }
    std::vector<ResGroupContent> resgroupsList() const { return resgroupsList_.get(); }
    void setResgroupsList(std::vector<ResGroupContent> v) { resgroupsList_.set(std::move(v)); }

private:
    Guarded<std::optional<std::string>> userId_;
    Guarded<std::optional<std::string>> refreshkey_;
    Guarded<std::optional<std::string>> pwdstate_;
    Guarded<std::optional<std::string>> token_;
    std::atomic<std::int64_t> successResult_{100};
    std::atomic<bool> resapplyauth_{false};
    std::atomic<bool> moifyInitialPwd_{false};
    Guarded<std::vector<ServiceContent>> serviceList_;
    Guarded<std::vector<ServiceContent>> applyServiceList_;
    Guarded<std::vector<ResGroupContent>> resgroupsList_;
};

// The gateways of this account: their addresses and knock ports, the gateway-centre rows, the
// capture mode, the tunnel helper's setting and the SOCKS5 proxy rules.
class GatewayState {
public:
    // Forgets what the account's network answer granted for flows: the proxy rules and the
    // gateway-centre rows.
    void forgetAccountRules();

    std::vector<std::optional<std::string>> gwHost() const { return gwHost_.get(); }
    void setGwHost(std::vector<std::optional<std::string>> v) { gwHost_.set(std::move(v)); }
    std::vector<std::optional<std::string>> gwPort() const { return gwPort_.get(); }
    void setGwPort(std::vector<std::optional<std::string>> v) { gwPort_.set(std::move(v)); }
    std::vector<std::optional<std::string>> gwKnockPort() const { return gwKnockPort_.get(); }
    void setGwKnockPort(std::vector<std::optional<std::string>> v) { gwKnockPort_.set(std::move(v)); }
    std::vector<GwCenterModel> gwCenterList() const { return gwCenterList_.get(); }
    void setGwCenterList(std::vector<GwCenterModel> v) { gwCenterList_.set(std::move(v)); }
    template <class Fn>
    decltype(auto) updateGwCenterList(Fn&& fn) {
        return gwCenterList_.update(std::forward<Fn>(fn));
    }
    std::map<std::string, std::string> knockGwHostRemainTime() const { return knockGwHostRemainTime_.get(); }
    void setKnockGwHostRemainTime(std::map<std::string, std::string> v) {
        knockGwHostRemainTime_.set(std::move(v));
    }
    template <class Fn>
    decltype(auto) updateKnockGwHostRemainTime(Fn&& fn) {
        return knockGwHostRemainTime_.update(std::forward<Fn>(fn));
    }
    template <class Fn>
    decltype(auto) readKnockGwHostRemainTime(Fn&& fn) const {
        return knockGwHostRemainTime_.read(std::forward<Fn>(fn));
    }
    NetMode netMode() const { return netMode_.load(); }
    void setNetMode(NetMode v) { netMode_.store(v); }
    std::optional<NetworkSetting> networkSetting() const { return networkSetting_.get(); }
    void setNetworkSetting(std::optional<NetworkSetting> v) { networkSetting_.set(std::move(v)); }
    template <class Fn>
    decltype(auto) updateNetworkSetting(Fn&& fn) {
        return networkSetting_.update(std::forward<Fn>(fn));
    }
    std::vector<Socks5Response> socksList() const { return socksList_.get(); }
    void setSocksList(std::vector<Socks5Response> v) { socksList_.set(std::move(v)); }

private:
    Guarded<std::vector<std::optional<std::string>>> gwHost_;
    Guarded<std::vector<std::optional<std::string>>> gwPort_;
    Guarded<std::vector<std::optional<std::string>>> gwKnockPort_;
    Guarded<std::vector<GwCenterModel>> gwCenterList_;
    Guarded<std::map<std::string, std::string>> knockGwHostRemainTime_;
    std::atomic<NetMode> netMode_{NetMode::Global};
    Guarded<std::optional<NetworkSetting>> networkSetting_;
    Guarded<std::vector<Socks5Response>> socksList_;
};

// The local facts the controller asks about (patches, checks, processes, ports, installs), what
// was last answered, the file-share and screen-lock policies and the access notice.
class PostureState {
public:
    // Forgets the controller's questions, what was answered and the access notice.
    void forget();

    std::optional<std::vector<nlohmann::json>> patch() const { return patch_.get(); }
    void setPatch(std::optional<std::vector<nlohmann::json>> v) { patch_.set(std::move(v)); }
    std::optional<std::vector<nlohmann::json>> check() const { return check_.get(); }
    void setCheck(std::optional<std::vector<nlohmann::json>> v) { check_.set(std::move(v)); }
    std::optional<std::vector<nlohmann::json>> deskmgr() const { return deskmgr_.get(); }
    void setDeskmgr(std::optional<std::vector<nlohmann::json>> v) { deskmgr_.set(std::move(v)); }
    std::optional<std::vector<nlohmann::json>> port() const { return port_.get(); }
    void setPort(std::optional<std::vector<nlohmann::json>> v) { port_.set(std::move(v)); }
    std::optional<std::vector<nlohmann::json>> process() const { return process_.get(); }
    void setProcess(std::optional<std::vector<nlohmann::json>> v) { process_.set(std::move(v)); }
    std::optional<std::vector<nlohmann::json>> install() const { return install_.get(); }
    void setInstall(std::optional<std::vector<nlohmann::json>> v) { install_.set(std::move(v)); }
    std::optional<std::vector<std::string>> processLocal() const { return processLocal_.get(); }
    void setProcessLocal(std::optional<std::vector<std::string>> v) { processLocal_.set(std::move(v)); }
    std::optional<std::vector<std::string>> installLocal() const { return installLocal_.get(); }
    void setInstallLocal(std::optional<std::vector<std::string>> v) { installLocal_.set(std::move(v)); }
    std::optional<std::vector<std::string>> portLocal() const { return portLocal_.get(); }
    void setPortLocal(std::optional<std::vector<std::string>> v) { portLocal_.set(std::move(v)); }
    std::optional<std::vector<std::string>> lastProcessLocal() const { return lastProcessLocal_.get(); }
    void setLastProcessLocal(std::optional<std::vector<std::string>> v) {
        lastProcessLocal_.set(std::move(v));
    }
    std::optional<std::vector<std::string>> lastInstallLocal() const { return lastInstallLocal_.get(); }
    void setLastInstallLocal(std::optional<std::vector<std::string>> v) {
        lastInstallLocal_.set(std::move(v));
    }
    std::optional<std::vector<std::string>> lastPortLocal() const { return lastPortLocal_.get(); }
    void setLastPortLocal(std::optional<std::vector<std::string>> v) { lastPortLocal_.set(std::move(v)); }
    bool fileshare() const { return fileshare_.load(); }
    void setFileshare(bool v) { fileshare_.store(v); }
    bool lastFileshare() const { return lastFileshare_.load(); }
    void setLastFileshare(bool v) { lastFileshare_.store(v); }
    bool screenlock() const { return screenlock_.load(); }
    void setScreenlock(bool v) { screenlock_.store(v); }
    bool loginAccessNotifi() const { return loginAccessNotifi_.load(); }
    void setLoginAccessNotifi(bool v) { loginAccessNotifi_.store(v); }
    nlohmann::json loginAccessContent() const { return loginAccessContent_.get(); }
    void setLoginAccessContent(nlohmann::json v) { loginAccessContent_.set(std::move(v)); }
    std::string loginAccessAction() const { return loginAccessAction_.get(); }
    void setLoginAccessAction(std::string v) { loginAccessAction_.set(std::move(v)); }

private:
    Guarded<std::optional<std::vector<nlohmann::json>>> patch_;
    Guarded<std::optional<std::vector<nlohmann::json>>> check_;
    Guarded<std::optional<std::vector<nlohmann::json>>> deskmgr_;
    Guarded<std::optional<std::vector<nlohmann::json>>> port_;
    Guarded<std::optional<std::vector<nlohmann::json>>> process_;
    Guarded<std::optional<std::vector<nlohmann::json>>> install_;
    Guarded<std::optional<std::vector<std::string>>> processLocal_;
    Guarded<std::optional<std::vector<std::string>>> installLocal_;
    Guarded<std::optional<std::vector<std::string>>> portLocal_;
    Guarded<std::optional<std::vector<std::string>>> lastProcessLocal_;
    Guarded<std::optional<std::vector<std::string>>> lastInstallLocal_;
    Guarded<std::optional<std::vector<std::string>>> lastPortLocal_;
    std::atomic<bool> fileshare_{false};
    std::atomic<bool> lastFileshare_{false};
    std::atomic<bool> screenlock_{false};
    std::atomic<bool> loginAccessNotifi_{false};
    Guarded<nlohmann::json> loginAccessContent_{nlohmann::json::object()};
    Guarded<std::string> loginAccessAction_;
};

}  // namespace zelqa
