// The second-factor panel apart from its widget: what it shows for the controller's current second
// factor, which request a typed code goes out with, the answers that close it or keep it open, the
// cancel of each twin (over the sign-in page, over the main window) and the one-time-password
// binding popover's content. The panel widget implements SecondFactorView and forwards here.
//
// Threads: every member runs on the GUI thread; the session is read through copies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ui/Words.h"
namespace zelqa {

// Which window the panel lies over.
enum class SecondFactorTwin { signIn, root };

// The requests a typed code can go out with.
enum class CodeRequest { challenge, otp, challengeV2, sms, email, devicebindcheck };
const char* toString(CodeRequest request);

// What the panel reads of the controller session when it is laid over a window.
struct SecondFactorState {
    std::string nextcmd;  // the second factor the controller asks for
    bool verifyNew = true;
    std::optional<std::string> status;  // the token binding: "1" or "true" is bound
    std::string username;
    std::optional<std::string> sharedKey;
    std::optional<std::string> multiauth;
    bool deviceChange = false;  // a change of trusted devices waits for its confirmation
};

// The controller session as the panel uses it (the program's: sessionSecondFactor in
// SecondFactorSession.h; tests record).
class SecondFactorSession {
public:
    virtual ~SecondFactorSession() = default;
    virtual SecondFactorState state() const = 0;
    virtual std::optional<std::string> sharedKey() const = 0;
    // Sends `code` with `request`; the answer arrives as "challengeRes" or as a system hint.
    virtual void send(CodeRequest request, const std::string& code) = 0;
    // Asks the controller for the shared key; the answer arrives as "sharedKey".
    virtual void askSharedKey() = 0;
    virtual void closeCtlSession() = 0;
    // The sign-in progress back to none (the page redraws on "authProcess").
    virtual void resetAuthProcess() = 0;
    // The device change the panel was confirming is over (confirmed or abandoned): later codes
    // go out with the request of their own next command again.
    virtual void endDeviceChange() = 0;
};

// What the panel shows, fixed when it is laid over the window.
struct SecondFactorLook {
    std::string title;     // "短信认证" or "二次认证"
    std::string userName;  // the account shown
    bool bound = false;    // the bind button reads "已绑定" and does nothing
    // Whether the binding area shows; none: as laid out (shown).
    std::optional<bool> bindTokenVisible;
};

// The one-time-password popover's content.
struct OtpPopoverContent {
    std::string picture;  // "下载" or "下载google"
    std::string hint;     // names the authenticator app
    bool hintVisible = false;
    std::optional<std::string> qrText;  // none: the picture alone
    bool askSharedKey = false;          // the key is asked for, and the QR follows its answer
};

class SecondFactorView {
public:
    virtual ~SecondFactorView() = default;
    virtual void present(const SecondFactorLook& look) = 0;
    virtual std::string codeText() const = 0;
    // The red hint on the window the panel lies over.
    virtual void showHint(const std::string& text) = 0;
    virtual void focusCode() = 0;
    // Removes the panel and its scrim; nothing of it stays over the window.
    virtual void close() = 0;
    // The root twin's cancel question "取消将退出到登录页面" ("确定"/"取消").
    virtual void confirmCancel(std::function<void(bool confirmed)> answer) = 0;
    virtual void showOtpPopover(const OtpPopoverContent& content, bool fromBindButton) = 0;
};

class SecondFactorLogic {
public:
    static constexpr const char* kSmsTitle = "短信认证";
    static constexpr const char* kTitle = "二次认证";
    static constexpr const char* kNeedCode = words::kNeedCode;
    static constexpr const char* kCancelQuestion = "取消将退出到登录页面";

    // `userName` and `status` as the opener hands them over.
    SecondFactorLogic(SecondFactorView& view, std::shared_ptr<SecondFactorSession> session,
                      SecondFactorTwin twin, std::optional<std::string> userName,
                      std::optional<std::string> status);

    // The panel is laid over the window: the session is read and the look presented.
    void load();
    // The confirm button and Return in the code field.
    void ensure();
    // The cancel button and the close cross.
    void cancel();
    // "challengeRes": {"result": integer, "msg": text}.
    void challengeResult(const nlohmann::json& object);
    // "challengeRemove": the session was torn down during sign-in.
    void challengeRemove();
    // The binding area's two buttons.
    void downloadOtp();
    void bindOtp();
    // Whether the panel was closed (after which nothing more is sent or shown).
    bool closed() const { return closed_; }

    static SecondFactorLook lookFor(const SecondFactorState& state,
                                    const std::optional<std::string>& userName);
    // The request a code goes out with; none: the controller's next command has no request.
    static std::optional<CodeRequest> requestFor(const SecondFactorState& state, SecondFactorTwin twin);
    static OtpPopoverContent popoverContent(const SecondFactorState& state,
                                            std::optional<std::string> qrText);

private:
    void closePanel();
    void signOut(bool resetProgress);

    SecondFactorView& view_;
    std::shared_ptr<SecondFactorSession> session_;
    SecondFactorTwin twin_;
    std::optional<std::string> userName_;
    std::optional<std::string> status_;
    SecondFactorState state_;
    bool closed_ = false;
};

}  // namespace zelqa
