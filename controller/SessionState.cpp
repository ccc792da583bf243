#include "controller/SessionState.h"

#include <cstddef>
#include <iterator>

namespace zelqa {

namespace {

// Where the outside login `type` stands among the offers; none for another type.
std::optional<std::size_t> webLoginIndex(std::string_view type) {
    constexpr std::string_view types[] = {"wechat", "dingtalk", "cas", "oauth2"};
    for (std::size_t i = 0; i < std::size(types); ++i)
        if (types[i] == type) return i;
    return std::nullopt;
}

}  // namespace

SignInState::WebLoginOffer SignInState::webLoginOffer(std::string_view type) const {
    const auto i = webLoginIndex(type);
    if (!i) return {};
    return {webLogins_[*i].offered.load(), webLogins_[*i].url.get()};
}

void SignInState::setWebLoginUrl(std::string_view type, std::optional<std::string> url) {
    if (const auto i = webLoginIndex(type)) webLogins_[*i].url.set(std::move(url));
}

void SignInState::setWebLoginOffered(std::string_view type, bool offered) {
    if (const auto i = webLoginIndex(type)) webLogins_[*i].offered.store(offered);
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

void SignInState::startAttempt() {
    attemptStep_.store(CertificationProess::none);
    curBehaviorType_.store(BehaviorType::BehaviorConnect);
    nextcmd_.set(std::string());
    secondTry_.store(false);
    secondReConnect_.store(false);
    errnotice_.set(std::string());
    method_.set(std::string());
    accesskey_.set(std::string());
    for (auto* value : {&otpKey_, &triggergoldbank_, &goldbankmethod_, &remain_, &mainacctid_,
                        &mainacctmobile_, &state_, &cmethod_, &sharedKey_, &multiauth_, &status_})
        value->set(std::nullopt);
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
