// Every notification name of the application, in one place. A name is a `NoteName`, and the
// notification centre, `Observations` and `observe` take nothing else: a text does not turn into
// one by itself, so posters and observers use these constants, and a misspelt name fails to
// compile instead of never firing. The texts are the names the windows and the controller session
// agree on; keep them as they are (their spelling included). A new name goes here first.
#pragma once

#include <compare>
#include <optional>
#include <string_view>

namespace zelqa {

class NoteName {
public:
    // Only for the constants below (and a test's own names): write `note::ctlConnected`, never a
    // text. Made at compile time, so a name can never come from outside input.
    consteval explicit NoteName(std::string_view text) : text_(text) {}
    constexpr std::string_view text() const { return text_; }
    friend constexpr bool operator==(NoteName, NoteName) = default;
    friend constexpr auto operator<=>(NoteName, NoteName) = default;

private:
    std::string_view text_;
};

}  // namespace zelqa

namespace zelqa::note {

// ---- The controller link and the tunnel
inline constexpr NoteName ctlConnected{"ctlConnected"};        // signed in, link up
inline constexpr NoteName ctlDisConnected{"ctlDisConnected"};  // the link closed
inline constexpr NoteName isConnected{"isConnected"};          // the session is ready
inline constexpr NoteName disConnected{"disConnected"};        // the session is not ready
inline constexpr NoteName tunConnected{"tunConnected"};
inline constexpr NoteName tunDisConnected{"tunDisConnected"};
// The controller signed the user out; {"message"}: its words, when it gave any.
inline constexpr NoteName autoOffline{"autoOffline"};
inline constexpr NoteName updateGwCenterStatus{"updateGwCenterStatus"};  // {"status"}
inline constexpr NoteName gatewayRefused{"gatewayRefused"};              // {"host", "msg"}
// A gateway's knock went unanswered to its end: its flows fail until it answers.
inline constexpr NoteName gatewayUnanswered{"gatewayUnanswered"};  // {"host"}

// ---- Sign-in steps and the controller's questions
inline constexpr NoteName authProcess{"authProcess"};  // the sign-in's progress step changed
inline constexpr NoteName errorRes{"errorRes"};        // the session's errnotice says why
// {"msg", "result"}, and "refused" true when the controller refused a sign-in's knock.
inline constexpr NoteName systemHint{"systemHint"};
inline constexpr NoteName dismissHud{"dismissHud"};      // the progress overlay goes
inline constexpr NoteName accesspolicy{"accesspolicy"};  // {"comment", "content"}
inline constexpr NoteName showChallenge{"showChallenge"};
inline constexpr NoteName showGoldChallenge{"showGoldChallenge"};
inline constexpr NoteName challengeRes{"challengeRes"};  // {"msg", "result"}
inline constexpr NoteName challengeRemove{"challengeRemove"};
inline constexpr NoteName devicebind{"devicebind"};
inline constexpr NoteName notBind{"notBind"};
inline constexpr NoteName sharedKey{"sharedKey"};
inline constexpr NoteName registerAccount{"registerAccount"};  // {"msg", "result"}
inline constexpr NoteName registerComplete{"registerComplete"};
inline constexpr NoteName registrationStarted{"registrationStarted"};  // a registration was submitted
inline constexpr NoteName authorityresult{"authorityresult"};          // {"state"}
inline constexpr NoteName qrcode{"qrcode"};
inline constexpr NoteName getCaptcha{"getCaptcha"};
inline constexpr NoteName getAuthmode{"getAuthmode"};
inline constexpr NoteName getWechatLogin{"getWechatLogin"};
inline constexpr NoteName getDingTalkLogin{"getDingTalkLogin"};
inline constexpr NoteName getCasLogin{"getCasLogin"};
inline constexpr NoteName getPelmarLogin{"getPelmarLogin"};
// Posted by a web sign-in window once it stored the provider's code and login type in the session.
inline constexpr NoteName wechatlogin{"wechatlogin"};
inline constexpr NoteName dingtalklogin{"dingtalklogin"};
inline constexpr NoteName caslogin{"caslogin"};
inline constexpr NoteName pelmarlogin{"pelmarlogin"};
inline constexpr NoteName multiauthconfig{"multiauthconfig"};    // {"content" or "comment", "nextcmd"}
inline constexpr NoteName requestcode{"requestcode"};            // {"result", "comment"}
inline constexpr NoteName checkcode{"checkcode"};                // {"result", "comment", "content"}
inline constexpr NoteName resetpwd{"resetpwd"};                  // {"result", "comment"}
inline constexpr NoteName modifypwd{"modifypwd"};                // {"msg", "result"}
inline constexpr NoteName modifyInitialpwd{"modifyInitialpwd"};  // {"msg", "result"}
// A question knocked to the controller (the captcha, the sign-in options, a QR code, a step of
// the password reset, ...) went unanswered to the end of its wait: {"command"}, the question's
// command. Whoever waits for that answer stops waiting.
inline constexpr NoteName knockUnanswered{"knockUnanswered"};

// ---- Questions the sign-in page asks of the controller (posted by the profile picker)
inline constexpr NoteName checkFeatureconfig{"checkFeatureconfig"};
inline constexpr NoteName checkCaptcha{"checkCaptcha"};
inline constexpr NoteName checkMultiauthconfig{"checkMultiauthconfig"};

// ---- The access policy's questions about this machine, and their answers
inline constexpr NoteName queryLocalProcess{"queryLocalProcess"};  // {"processType"}
inline constexpr NoteName terminalQueryLocalProcess{"terminalQueryLocalProcess"};
inline constexpr NoteName queryLocalProcessOKaccesspolicy{"queryLocalProcessOKaccesspolicy"};
inline constexpr NoteName queryLocalProcessOKaccesspolicyV2{"queryLocalProcessOKaccesspolicyV2"};
inline constexpr NoteName queryLocalProcessOKterminfo{"queryLocalProcessOKterminfo"};
// The answer to a question of "processType" `type`: one of the three above, none for another type.
constexpr std::optional<NoteName> queryLocalProcessOK(std::string_view type) {
    if (type == "accesspolicy") return queryLocalProcessOKaccesspolicy;
    if (type == "accesspolicyV2") return queryLocalProcessOKaccesspolicyV2;
    if (type == "terminfo") return queryLocalProcessOKterminfo;
    return std::nullopt;
}

// ---- Connection test
inline constexpr NoteName testCon{"testCon"};  // {"msg"}
inline constexpr NoteName testConOld{"testConOld"};

// ---- The main page
inline constexpr NoteName refreshResourceList{"refreshResourceList"};
inline constexpr NoteName refreshResgroupsList{"refreshResgroupsList"};
inline constexpr NoteName refreshApplyResourceList{"refreshApplyResourceList"};
inline constexpr NoteName refreshDeviceList{"refreshDeviceList"};
inline constexpr NoteName refreshOfflineList{"refreshOfflineList"};
inline constexpr NoteName refreshPersonInfo{"refreshPersonInfo"};
inline constexpr NoteName softList{"softList"};  // {"softList", "result"}
inline constexpr NoteName waterViewManager{"waterViewManager"};
inline constexpr NoteName autoopen{"autoopen"};  // {"type", "value"}
inline constexpr NoteName autoOpenSsoLink{"autoOpenSsoLink"};
inline constexpr NoteName ssoV2{"ssoV2"};    // {"link"}
inline constexpr NoteName search{"search"};  // {"search", "cancel"}
inline constexpr NoteName cancelLogout{"cancelLogout"};
// A session ended: the user signed out, the controller signed the user off (a verdict, a
// refusal), the controller link was lost, or the controller's verdict ended a sign-in. What the
// sign-in kept for its user outside the session goes with it (the web sign-in's cookies).
inline constexpr NoteName sessionEnded{"sessionEnded"};
// A sign-in completed: {"username"}, the account now signed in.
inline constexpr NoteName accountSignedIn{"accountSignedIn"};
inline constexpr NoteName alterPwd{"alterPwd"};

}  // namespace zelqa::note
