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
        attempt_.set(&Attempt::attemptStep, v);
    }
    void clearShownStep() { authProcess_.store(CertificationProess::none); }
    CertificationProess attemptStep() const { return attempt_.get(&Attempt::attemptStep); }
    // A new attempt starts from what a fresh session knows of one: every value of `Attempt`
    // (where the last attempt got to, what it was doing and would have asked next, its failure
    // text, the second factor's keys and state it was given) goes back to how a fresh session has
    // it. The endpoints, the device facts, the outside logins offered and a captcha handed out to
    // answer are not the attempt's and stay. The steps shown are the caller's (a QR code's sign-in
    // keeps them).
    void startAttempt();
    BehaviorType curBehaviorType() const { return attempt_.get(&Attempt::curBehaviorType); }
    void setCurBehaviorType(BehaviorType v) { attempt_.set(&Attempt::curBehaviorType, v); }
    std::string nextcmd() const { return attempt_.get(&Attempt::nextcmd); }
    void setNextcmd(std::string v) { attempt_.set(&Attempt::nextcmd, std::move(v)); }
    bool secondTry() const { return attempt_.get(&Attempt::secondTry); }
    void setSecondTry(bool v) { attempt_.set(&Attempt::secondTry, v); }
    bool secondReConnect() const { return attempt_.get(&Attempt::secondReConnect); }
    void setSecondReConnect(bool v) { attempt_.set(&Attempt::secondReConnect, v); }
    std::string errnotice() const { return attempt_.get(&Attempt::errnotice); }
    void setErrnotice(std::string v) { attempt_.set(&Attempt::errnotice, std::move(v)); }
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
    std::optional<std::string> method() const { return attempt_.get(&Attempt::method); }
    void setMethod(std::optional<std::string> v) { attempt_.set(&Attempt::method, std::move(v)); }
    std::optional<std::string> accesskey() const { return attempt_.get(&Attempt::accesskey); }
    void setAccesskey(std::optional<std::string> v) { attempt_.set(&Attempt::accesskey, std::move(v)); }
    std::optional<std::string> otpKey() const { return attempt_.get(&Attempt::otpKey); }
    void setOtpKey(std::optional<std::string> v) { attempt_.set(&Attempt::otpKey, std::move(v)); }
    std::optional<std::string> captcha() const { return captcha_.get(); }
    void setCaptcha(std::optional<std::string> v) { captcha_.set(std::move(v)); }
    std::optional<std::string> triggergoldbank() const { return attempt_.get(&Attempt::triggergoldbank); }
    void setTriggergoldbank(std::optional<std::string> v) {
        attempt_.set(&Attempt::triggergoldbank, std::move(v));
    }
    std::optional<std::string> goldbankmethod() const { return attempt_.get(&Attempt::goldbankmethod); }
    void setGoldbankmethod(std::optional<std::string> v) {
        attempt_.set(&Attempt::goldbankmethod, std::move(v));
    }
    std::optional<std::string> remain() const { return attempt_.get(&Attempt::remain); }
    void setRemain(std::optional<std::string> v) { attempt_.set(&Attempt::remain, std::move(v)); }
    std::optional<std::string> mainacctid() const { return attempt_.get(&Attempt::mainacctid); }
    void setMainacctid(std::optional<std::string> v) { attempt_.set(&Attempt::mainacctid, std::move(v)); }
    std::optional<std::string> mainacctmobile() const { return attempt_.get(&Attempt::mainacctmobile); }
    void setMainacctmobile(std::optional<std::string> v) {
        attempt_.set(&Attempt::mainacctmobile, std::move(v));
    }
    std::optional<std::string> state() const { return attempt_.get(&Attempt::state); }
    void setState(std::optional<std::string> v) { attempt_.set(&Attempt::state, std::move(v)); }
    std::optional<std::string> cmethod() const { return attempt_.get(&Attempt::cmethod); }
    void setCmethod(std::optional<std::string> v) { attempt_.set(&Attempt::cmethod, std::move(v)); }
    std::optional<std::string> sharedKey() const { return attempt_.get(&Attempt::sharedKey); }
    void setSharedKey(std::optional<std::string> v) { attempt_.set(&Attempt::sharedKey, std::move(v)); }
    std::optional<std::string> multiauth() const { return attempt_.get(&Attempt::multiauth); }
    void setMultiauth(std::optional<std::string> v) { attempt_.set(&Attempt::multiauth, std::move(v)); }
    std::optional<std::string> status() const { return attempt_.get(&Attempt::status); }
    void setStatus(std::optional<std::string> v) { attempt_.set(&Attempt::status, std::move(v)); }
    std::optional<std::int64_t> authmode() const { return authmode_.get(); }
    void setAuthmode(std::optional<std::int64_t> v) { authmode_.set(std::move(v)); }
    bool alarmShow() const { return alarmShow_.load(); }
    void setAlarmShow(bool v) { alarmShow_.store(v); }
    std::vector<apmainacctlistContent> apmainacctlist() const {
        return attempt_.get(&Attempt::apmainacctlist);
    }
    void setApmainacctlist(std::vector<apmainacctlistContent> v) {
        attempt_.set(&Attempt::apmainacctlist, std::move(v));
    }

private:
    // Everything one attempt builds up, as a fresh session has it: startAttempt() puts back a
    // default-made one, so a value added here is an attempt's and goes with it.
    struct Attempt {
        CertificationProess attemptStep = CertificationProess::none;
        BehaviorType curBehaviorType = BehaviorType::BehaviorConnect;
        std::string nextcmd;
        bool secondTry = false;
        bool secondReConnect = false;
        std::string errnotice;
        std::optional<std::string> method{""};
        std::optional<std::string> accesskey{""};
        std::optional<std::string> otpKey;
        std::optional<std::string> triggergoldbank;
        std::optional<std::string> goldbankmethod;
        std::optional<std::string> remain;
        std::optional<std::string> mainacctid;
        std::optional<std::string> mainacctmobile;
        std::optional<std::string> state;
        std::optional<std::string> cmethod;
        std::optional<std::string> sharedKey;
        std::optional<std::string> multiauth;
        std::optional<std::string> status;
        std::vector<apmainacctlistContent> apmainacctlist;
    };
    Guarded<Attempt> attempt_;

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
    Guarded<MacInfo> macInfo_;
    Guarded<std::string> username_;
    Guarded<std::string> password_;
    Guarded<std::string> captchaUser_;
    Guarded<std::string> type_;
    Guarded<std::string> code_;
    Guarded<std::string> entityid_;
    Guarded<std::string> clienttime_;
    Guarded<std::optional<std::string>> captcha_;
    Guarded<std::optional<std::int64_t>> authmode_;
    std::atomic<bool> alarmShow_{false};
};

// What the controller said of the signed-in account: its ids and keys, the password state and
// the resource lists it is granted.
class AccountState {
public:
    // The "result" of a controller-link answer that reports success.
    static constexpr std::int64_t kSuccessResult = 100;

    // Forgets the account: every value below goes back to how a fresh session has it.
    void forget() { values_.set(Values{}); }

    std::optional<std::string> userId() const { return values_.get(&Values::userId); }
    void setUserId(std::optional<std::string> v) { values_.set(&Values::userId, std::move(v)); }
    std::optional<std::string> refreshkey() const { return values_.get(&Values::refreshkey); }
    void setRefreshkey(std::optional<std::string> v) { values_.set(&Values::refreshkey, std::move(v)); }
    std::optional<std::string> pwdstate() const { return values_.get(&Values::pwdstate); }
    void setPwdstate(std::optional<std::string> v) { values_.set(&Values::pwdstate, std::move(v)); }
    std::optional<std::string> token() const { return values_.get(&Values::token); }
    void setToken(std::optional<std::string> v) { values_.set(&Values::token, std::move(v)); }
    bool resapplyauth() const { return values_.get(&Values::resapplyauth); }
    void setResapplyauth(bool v) { values_.set(&Values::resapplyauth, v); }
    bool moifyInitialPwd() const { return values_.get(&Values::moifyInitialPwd); }
    void setMoifyInitialPwd(bool v) { values_.set(&Values::moifyInitialPwd, v); }
    // Reads and clears it in one step: one answer acts on it once.
    bool takeMoifyInitialPwd() {
        return values_.update([](Values& v) { return std::exchange(v.moifyInitialPwd, false); });
    }
    std::vector<ServiceContent> serviceList() const { return values_.get(&Values::serviceList); }
    void setServiceList(std::vector<ServiceContent> v) { values_.set(&Values::serviceList, std::move(v)); }
    std::vector<ServiceContent> applyServiceList() const { return values_.get(&Values::applyServiceList); }
    void setApplyServiceList(std::vector<ServiceContent> v) {
        values_.set(&Values::applyServiceList, std::move(v));
    }
    std::vector<ResGroupContent> resgroupsList() const { return values_.get(&Values::resgroupsList); }
    void setResgroupsList(std::vector<ResGroupContent> v) {
        values_.set(&Values::resgroupsList, std::move(v));
    }

private:
    // All of it is the signed-in account's: a value added here is forgotten with it.
    struct Values {
        std::optional<std::string> userId;
        std::optional<std::string> refreshkey;
        std::optional<std::string> pwdstate;
        std::optional<std::string> token;
        bool resapplyauth = false;
        bool moifyInitialPwd = false;
        std::vector<ServiceContent> serviceList;
        std::vector<ServiceContent> applyServiceList;
        std::vector<ResGroupContent> resgroupsList;
    };
    Guarded<Values> values_;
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
// was last answered, the file-share and screen-lock states and the access notice.
class PostureState {
public:
    // Forgets what the account was asked and answered, and its access notice: every value of
    // `Asked` goes back to how a fresh session has it. The local facts stay.
    void forget() { asked_.set(Asked{}); }

    using Questions = std::optional<std::vector<nlohmann::json>>;
    using Answers = std::optional<std::vector<std::string>>;
    Questions patch() const { return asked_.get(&Asked::patch); }
    void setPatch(Questions v) { asked_.set(&Asked::patch, std::move(v)); }
    Questions check() const { return asked_.get(&Asked::check); }
    void setCheck(Questions v) { asked_.set(&Asked::check, std::move(v)); }
    Questions deskmgr() const { return asked_.get(&Asked::deskmgr); }
    void setDeskmgr(Questions v) { asked_.set(&Asked::deskmgr, std::move(v)); }
    Questions port() const { return asked_.get(&Asked::port); }
    void setPort(Questions v) { asked_.set(&Asked::port, std::move(v)); }
    Questions process() const { return asked_.get(&Asked::process); }
    void setProcess(Questions v) { asked_.set(&Asked::process, std::move(v)); }
    Questions install() const { return asked_.get(&Asked::install); }
    void setInstall(Questions v) { asked_.set(&Asked::install, std::move(v)); }
    Answers processLocal() const { return asked_.get(&Asked::processLocal); }
    void setProcessLocal(Answers v) { asked_.set(&Asked::processLocal, std::move(v)); }
    Answers installLocal() const { return asked_.get(&Asked::installLocal); }
    void setInstallLocal(Answers v) { asked_.set(&Asked::installLocal, std::move(v)); }
    Answers portLocal() const { return asked_.get(&Asked::portLocal); }
    void setPortLocal(Answers v) { asked_.set(&Asked::portLocal, std::move(v)); }
    Answers lastProcessLocal() const { return asked_.get(&Asked::lastProcessLocal); }
    void setLastProcessLocal(Answers v) { asked_.set(&Asked::lastProcessLocal, std::move(v)); }
    Answers lastInstallLocal() const { return asked_.get(&Asked::lastInstallLocal); }
    void setLastInstallLocal(Answers v) { asked_.set(&Asked::lastInstallLocal, std::move(v)); }
    Answers lastPortLocal() const { return asked_.get(&Asked::lastPortLocal); }
    void setLastPortLocal(Answers v) { asked_.set(&Asked::lastPortLocal, std::move(v)); }
    bool fileshare() const { return fileshare_.load(); }
    void setFileshare(bool v) { fileshare_.store(v); }
    bool lastFileshare() const { return lastFileshare_.load(); }
    void setLastFileshare(bool v) { lastFileshare_.store(v); }
    bool screenlock() const { return screenlock_.load(); }
    void setScreenlock(bool v) { screenlock_.store(v); }
    // The access notice an access answer left, shown once the sign-in has finished.
    bool loginAccessNotifi() const { return asked_.get(&Asked::loginAccessNotifi); }
    void setLoginAccessNotifi(bool v) { asked_.set(&Asked::loginAccessNotifi, v); }
    nlohmann::json loginAccessContent() const { return asked_.get(&Asked::loginAccessContent); }
    void setLoginAccessContent(nlohmann::json v) { asked_.set(&Asked::loginAccessContent, std::move(v)); }
    std::string loginAccessAction() const { return asked_.get(&Asked::loginAccessAction); }
    void setLoginAccessAction(std::string v) { asked_.set(&Asked::loginAccessAction, std::move(v)); }
    // The notice still raised, as (action, content), which it lowers at once; none when it is
    // not raised (it was said, or forgotten with the account).
    std::optional<std::pair<std::string, nlohmann::json>> takeLoginAccessNotice() {
        return asked_.update([](Asked& a) -> std::optional<std::pair<std::string, nlohmann::json>> {
            if (!std::exchange(a.loginAccessNotifi, false)) return std::nullopt;
            return std::pair{a.loginAccessAction, a.loginAccessContent};
        });
    }

private:
    // The signed-in account's: the controller's questions, what was answered, the access notice.
    // A value added here is forgotten with the account.
    struct Asked {
        Questions patch;
        Questions check;
        Questions deskmgr;
        Questions port;
        Questions process;
        Questions install;
        Answers processLocal;
        Answers installLocal;
        Answers portLocal;
        Answers lastProcessLocal;
        Answers lastInstallLocal;
        Answers lastPortLocal;
        bool loginAccessNotifi = false;
        nlohmann::json loginAccessContent = nlohmann::json::object();
        std::string loginAccessAction;
    };
    Guarded<Asked> asked_;
    // This machine's own facts: not the account's.
    std::atomic<bool> fileshare_{false};
    std::atomic<bool> lastFileshare_{false};
    std::atomic<bool> screenlock_{false};
};

}  // namespace zelqa
