// Every notification name of the application, in one place: posters and observers use these
// constants, never a name written out, so a misspelt name fails to compile instead of never
// firing. The texts are the names the windows and the controller session agree on; keep them as
// they are (their spelling included). A new name goes here first.
#pragma once

#include <string>
#include <string_view>

namespace zelqa::note {

// ---- The controller link and the tunnel
inline constexpr std::string_view ctlConnected = "ctlConnected";        // signed in, link up
inline constexpr std::string_view ctlDisConnected = "ctlDisConnected";  // the link closed
inline constexpr std::string_view isConnected = "isConnected";          // the session is ready
inline constexpr std::string_view disConnected = "disConnected";        // the session is not ready
inline constexpr std::string_view tunConnected = "tunConnected";
inline constexpr std::string_view tunDisConnected = "tunDisConnected";
// The controller signed the user out; {"message"}: its words, when it gave any.
inline constexpr std::string_view autoOffline = "autoOffline";
inline constexpr std::string_view updateGwCenterStatus = "updateGwCenterStatus";  // {"status"}
inline constexpr std::string_view gatewayRefused = "gatewayRefused";              // {"host", "msg"}
// A gateway's knock went unanswered to its end: its flows fail until it answers.
inline constexpr std::string_view gatewayUnanswered = "gatewayUnanswered";  // {"host"}

// ---- Sign-in steps and the controller's questions
inline constexpr std::string_view authProcess = "authProcess";    // the sign-in's progress step changed
inline constexpr std::string_view errorRes = "errorRes";          // the session's errnotice says why
inline constexpr std::string_view systemHint = "systemHint";      // {"msg", "result"}
inline constexpr std::string_view dismissHud = "dismissHud";      // the progress overlay goes
inline constexpr std::string_view accesspolicy = "accesspolicy";  // {"comment", "content"}
inline constexpr std::string_view showChallenge = "showChallenge";
inline constexpr std::string_view showGoldChallenge = "showGoldChallenge";
inline constexpr std::string_view challengeRes = "challengeRes";  // {"msg", "result"}
inline constexpr std::string_view challengeRemove = "challengeRemove";
inline constexpr std::string_view devicebind = "devicebind";
inline constexpr std::string_view notBind = "notBind";
inline constexpr std::string_view sharedKey = "sharedKey";
inline constexpr std::string_view registerAccount = "registerAccount";  // {"msg", "result"}
inline constexpr std::string_view registerComplete = "registerComplete";
inline constexpr std::string_view authorityresult = "authorityresult";  // {"state"}
inline constexpr std::string_view qrcode = "qrcode";
inline constexpr std::string_view getCaptcha = "getCaptcha";
inline constexpr std::string_view getAuthmode = "getAuthmode";
inline constexpr std::string_view getWechatLogin = "getWechatLogin";
inline constexpr std::string_view getDingTalkLogin = "getDingTalkLogin";
inline constexpr std::string_view getCasLogin = "getCasLogin";
inline constexpr std::string_view getPelmarLogin = "getPelmarLogin";
// Posted by a web sign-in window once it stored the provider's code and login type in the session.
inline constexpr std::string_view wechatlogin = "wechatlogin";
inline constexpr std::string_view dingtalklogin = "dingtalklogin";
inline constexpr std::string_view caslogin = "caslogin";
inline constexpr std::string_view pelmarlogin = "pelmarlogin";
inline constexpr std::string_view multiauthconfig = "multiauthconfig";  // {"content" or "comment", "nextcmd"}
inline constexpr std::string_view requestcode = "requestcode";          // {"result", "comment"}
inline constexpr std::string_view checkcode = "checkcode";              // {"result", "comment", "content"}
inline constexpr std::string_view resetpwd = "resetpwd";                // {"result", "comment"}
inline constexpr std::string_view modifypwd = "modifypwd";              // {"msg", "result"}
inline constexpr std::string_view modifyInitialpwd = "modifyInitialpwd";  // {"msg", "result"}

// ---- Questions the sign-in page asks of the controller (posted by the profile picker)
inline constexpr std::string_view checkFeatureconfig = "checkFeatureconfig";
inline constexpr std::string_view checkCaptcha = "checkCaptcha";
inline constexpr std::string_view checkMultiauthconfig = "checkMultiauthconfig";

// ---- The access policy's questions about this machine, and their answers
inline constexpr std::string_view queryLocalProcess = "queryLocalProcess";  // {"processType"}
inline constexpr std::string_view terminalQueryLocalProcess = "terminalQueryLocalProcess";
inline constexpr std::string_view queryLocalProcessOKaccesspolicy = "queryLocalProcessOKaccesspolicy";
inline constexpr std::string_view queryLocalProcessOKaccesspolicyV2 = "queryLocalProcessOKaccesspolicyV2";
inline constexpr std::string_view queryLocalProcessOKterminfo = "queryLocalProcessOKterminfo";
// The answer to a question of "processType" `type` (one of the three above).
inline std::string queryLocalProcessOK(std::string_view type) {
    return "queryLocalProcessOK" + std::string(type);
}

// ---- Connection test
inline constexpr std::string_view testCon = "testCon";  // {"msg"}
inline constexpr std::string_view testConOld = "testConOld";

// ---- The main page
inline constexpr std::string_view refreshResourceList = "refreshResourceList";
inline constexpr std::string_view refreshResgroupsList = "refreshResgroupsList";
inline constexpr std::string_view refreshApplyResourceList = "refreshApplyResourceList";
inline constexpr std::string_view refreshDeviceList = "refreshDeviceList";
inline constexpr std::string_view refreshOfflineList = "refreshOfflineList";
inline constexpr std::string_view refreshPersonInfo = "refreshPersonInfo";
inline constexpr std::string_view softList = "softList";  // {"softList", "result"}
inline constexpr std::string_view waterViewManager = "waterViewManager";
inline constexpr std::string_view autoopen = "autoopen";  // {"type", "value"}
inline constexpr std::string_view autoOpenSsoLink = "autoOpenSsoLink";
inline constexpr std::string_view ssoV2 = "ssoV2";    // {"link"}
inline constexpr std::string_view search = "search";  // {"search", "cancel"}
inline constexpr std::string_view cancelLogout = "cancelLogout";
// The user signed out (the personal panel, or after a password change).
inline constexpr std::string_view signedOut = "signedOut";
// A sign-in completed: {"username"}, the account now signed in.
inline constexpr std::string_view accountSignedIn = "accountSignedIn";
inline constexpr std::string_view alterPwd = "alterPwd";

}  // namespace zelqa::note
