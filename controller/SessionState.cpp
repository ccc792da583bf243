/*
 * Carries out the state calls that touch several values at once: outside logins are found by type
 * through one shared index, and the resets empty chosen values while their neighbours stay.
 */
#include "controller/SessionState.h"

#include <cstddef>
#include <iterator>

namespace zelqa {

namespace {

// Where the outside login `type` stands among the offers; none for another type.
std::optional<std::size_t> webLoginIndex(std::string_view type) {
    // The position here is the slot in webLogins_, so "cas" gives 2; a fifth type needs that
    // four-slot array to grow too.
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
    password_.set(std::string());
    code_.set(std::string());
    type_.set(std::string());
    // One update clears these under a single lock; accesskey becomes empty text, not none, as in a
    // default-made Attempt.
    attempt_.update([](Attempt& a) {
        a.accesskey = std::string();
        a.sharedKey = a.multiauth = a.otpKey = a.mainacctid = a.mainacctmobile = std::nullopt;
        a.apmainacctlist.clear();
    });
}

void SignInState::startAttempt() {
    attempt_.set(Attempt{});
}

// Gateway addresses, ports and the network setting stay.
void GatewayState::forgetAccountRules() {
    socksList_.set({});
    gwCenterList_.set({});
}

}  // namespace zelqa
