#include "controller/SessionState.h"

namespace zelqa {

namespace {

// The flag and the address of the outside login `type`, or nulls for a type that is none of them.
template <class State, class Flag, class Url>
std::pair<Flag*, Url*> webLogin(State& s, std::string_view type, Flag State::*wechat, Url State::*wechatUrl,
                                Flag State::*dingtalk, Url State::*dingtalkUrl, Flag State::*cas,
                                Url State::*casUrl, Flag State::*oauth2, Url State::*oauth2Url) {
    if (type == "wechat") return {&(s.*wechat), &(s.*wechatUrl)};
    if (type == "dingtalk") return {&(s.*dingtalk), &(s.*dingtalkUrl)};
    if (type == "cas") return {&(s.*cas), &(s.*casUrl)};
    if (type == "oauth2") return {&(s.*oauth2), &(s.*oauth2Url)};
    return {nullptr, nullptr};
}

}  // namespace

SignInState::WebLoginOffer SignInState::webLoginOffer(std::string_view type) const {
    const auto [flag, url] = webLogin(
        *this, type, &SignInState::showWechatLogin_, &SignInState::wechatLoginUrl_,
        &SignInState::showDingTalkLogin_, &SignInState::dingTalkLoginUrl_, &SignInState::showCasLogin_,
        &SignInState::casLoginUrl_, &SignInState::showPelmarLogin_, &SignInState::pelmarLoginUrl_);
    if (!flag) return {};
    return {flag->load(), url->get()};
}

void SignInState::setWebLoginUrl(std::string_view type, std::optional<std::string> url) {
    const auto [flag, urlField] = webLogin(
        *this, type, &SignInState::showWechatLogin_, &SignInState::wechatLoginUrl_,
        &SignInState::showDingTalkLogin_, &SignInState::dingTalkLoginUrl_, &SignInState::showCasLogin_,
        &SignInState::casLoginUrl_, &SignInState::showPelmarLogin_, &SignInState::pelmarLoginUrl_);
    if (urlField) urlField->set(std::move(url));
}

void SignInState::setWebLoginOffered(std::string_view type, bool offered) {
    const auto [flag, url] = webLogin(
        *this, type, &SignInState::showWechatLogin_, &SignInState::wechatLoginUrl_,
        &SignInState::showDingTalkLogin_, &SignInState::dingTalkLoginUrl_, &SignInState::showCasLogin_,
        &SignInState::casLoginUrl_, &SignInState::showPelmarLogin_, &SignInState::pelmarLoginUrl_);
    if (flag) flag->store(offered);
}

void SignInState::forgetCredentials() {
    accesskey_.set(std::string());
    password_.set(std::string());
    code_.set(std::string());
    type_.set(std::string());
    sharedKey_.set(std::nullopt);
    multiauth_.set(std::nullopt);
    otpKey_.set(std::nullopt);
    mainacctid_.set(std::nullopt);
    mainacctmobile_.set(std::nullopt);
    apmainacctlist_.set({});
}

void AccountState::forget() {
    serviceList_.set({});
    applyServiceList_.set({});
    resgroupsList_.set({});
    resapplyauth_.store(false);
    refreshkey_.set(std::nullopt);
    userId_.set(std::nullopt);
    token_.set(std::nullopt);
    pwdstate_.set(std::nullopt);
    moifyInitialPwd_.store(false);
}

void GatewayState::forgetAccountRules() {
    socksList_.set({});
    gwCenterList_.set({});
}

void PostureState::forget() {
    for (auto* list : {&patch_, &check_, &deskmgr_, &port_, &process_, &install_}) list->set(std::nullopt);
    for (auto* list : {&processLocal_, &installLocal_, &portLocal_, &lastProcessLocal_, &lastInstallLocal_,
                       &lastPortLocal_})
        list->set(std::nullopt);
    loginAccessContent_.set(nlohmann::json::object());
}

}  // namespace zelqa
