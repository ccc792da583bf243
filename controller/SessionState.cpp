#include "controller/SessionState.h"

namespace zelqa {

template <class Self>
auto SignInState::webLogin(Self& self, std::string_view type) {
    using Fields = std::pair<decltype(&self.showWechatLogin_), decltype(&self.wechatLoginUrl_)>;
    if (type == "wechat") return Fields{&self.showWechatLogin_, &self.wechatLoginUrl_};
    if (type == "dingtalk") return Fields{&self.showDingTalkLogin_, &self.dingTalkLoginUrl_};
    if (type == "cas") return Fields{&self.showCasLogin_, &self.casLoginUrl_};
    if (type == "oauth2") return Fields{&self.showPelmarLogin_, &self.pelmarLoginUrl_};
    return Fields{nullptr, nullptr};
}

SignInState::WebLoginOffer SignInState::webLoginOffer(std::string_view type) const {
    const auto [flag, url] = webLogin(*this, type);
    if (!flag) return {};
    return {flag->load(), url->get()};
}

void SignInState::setWebLoginUrl(std::string_view type, std::optional<std::string> url) {
    if (const auto fields = webLogin(*this, type); fields.second) fields.second->set(std::move(url));
}

void SignInState::setWebLoginOffered(std::string_view type, bool offered) {
    if (const auto fields = webLogin(*this, type); fields.first) fields.first->store(offered);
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
