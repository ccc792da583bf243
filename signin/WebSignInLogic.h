// The sign-in page's web sign-in entry: which outside login the controller offers (one button for
// all four kinds, the last offer to arrive deciding what it shows), the window the button opens,
// and the sign-in started once a web window has captured the provider's code (handed over with the
// provider's notification, {"code": ...}). It sees the session only as its sign-in flow
// (`SignInFlow`): whether it is signed in, the offers, and the sign-in it starts. When the
// controller refuses the sign-in it started, what the provider's page kept of its user goes
// ("sessionEnded"): the next person at the window is not signed in to the provider as that user.
//
// Threads: every member runs on the main queue's thread; the offers and captures are observed
// through Observations, so they arrive there and stop with the logic.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/SignInFlow.h"
#include "core/GatewayConfigModel.h"
#include "platform/Observations.h"
#include "ui/Words.h"

namespace zelqa {

// One kind of outside login and everything that differs between the kinds.
struct WebLoginProvider {
    std::string_view type;       // the login type the knock carries as "mode"; names its offer
    NoteName offerNotification;  // posted with the flag by the feature answer
    std::string_view title;      // the button's title and the label image's name
    std::string_view windowTitle;
    std::string_view marker;        // the query item the code comes back in
    NoteName capturedNotification;  // posted by the window after a capture, with {"code"}
    bool resizable;                 // CAS and OAuth2 windows; 400 x 600 at least
    int webWidth;
    int webHeight;
};

// In the order the button looks at them.
const std::array<WebLoginProvider, 4>& webLoginProviders();

class WebSignInView {
public:
    virtual ~WebSignInView() = default;
    // Shows the entry (caption, the provider's label image and button title, the taller form
    // background "登录背景透明框2") or, with none, hides it and restores "登录背景透明框".
    virtual void showWebEntry(const WebLoginProvider* provider) = 0;
    // Opens the provider's window on `loginUrl` (possibly empty: the window stays blank).
    virtual void openWebLogin(const WebLoginProvider& provider, const std::string& loginUrl) = 0;
    virtual void showAlertSheet(const std::string& text) = 0;
    virtual void showNoProfilePopover() = 0;
    virtual void showProgress(const std::string& text) = 0;
    virtual bool progressShowing() const = 0;
};

class WebSignInLogic {
public:
    static constexpr const char* kCheckNetwork = words::kCheckNetwork;
    static constexpr const char* kSigningIn = "正在登录...";

    // `profile` gives the chosen gateway profile, `netstatus` the network monitor's last report
    // (none before the first, which counts as usable: the knock then tells); `attemptStarting`
    // (may be empty) runs when a captured code starts a new attempt, before its checks.
    WebSignInLogic(WebSignInView& view, std::shared_ptr<SignInFlow> flow,
                   std::function<std::optional<GatewayConfigModel>()> profile,
                   std::function<std::optional<bool>()> netstatus,
                   std::function<void()> attemptStarting = {});

    // The offer of `provider` arrived: the entry shows it when its flag is set and hides otherwise.
    void offerChanged(const WebLoginProvider& provider);
    // The entry's button: the first offered provider's window; nothing when none is offered.
    void buttonPressed();
    // The window of `provider` captured `code`: a sign-in with it and the provider's type.
    void codeCaptured(const WebLoginProvider& provider, const std::string& code);

private:
    WebSignInView& view_;
    std::shared_ptr<SignInFlow> flow_;
    std::function<std::optional<GatewayConfigModel>()> profile_;
    std::function<std::optional<bool>()> netstatus_;
    // A sign-in this entry started has had no answer yet.
    bool signingIn_ = false;
    std::function<void()> attemptStarting_;
    Observations observations_;
};

}  // namespace zelqa
