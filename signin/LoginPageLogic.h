// What the sign-in page decides at start-up, apart from its widgets: the current profile and the
// remembered password, the device facts for the controller session and the shared state, the
// one-time port migration, the first-start privacy notice, the network watch, the public-address
// and place lookups, and the checks asked of the controller 1, 2 and 3 seconds after loading.
// The page's widget implements LoginPageView and forwards its events here. The controller session
// is seen only as its sign-in flow (`SignInFlow`) and the answer to its process question.
//
// Threads: every member runs on the main queue's thread (the GUI thread in the application).
// Answers from other threads (the network monitor, HTTP lookups, device queries, notifications)
// are queued onto the main queue and dropped once the logic is gone, so a late answer never
// reaches a destroyed page; the shared state is written only through its locked accessors.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/LocalProcessAnswer.h"
#include "controller/SignInFlow.h"
#include "controller/SignInRequest.h"
#include "core/DeviceRecords.h"
#include "core/FailureText.h"
#include "core/GatewayConfigModel.h"
#include "core/MacInfoTool.h"
#include "core/ModelRecords.h"
#include "platform/Observations.h"
#include "platform/OwnedTasks.h"
#include "platform/ReachabilityMonitor.h"
#include "signin/QrLoginLogic.h"
#include "ui/AccessPolicyNotice.h"
#include "ui/Words.h"

namespace zelqa {

class ConnectionTests;
class NetworkManager;
class SecondFactorSession;
class SystemInfoTransfer;
class UserDefaults;

// What a hint says of itself; the widget gives each kind its colour.
enum class HintKind { failure, success };

enum class LoginField { none, account, password };

// The sign-in page as its logic sees it.
class LoginPageView {
public:
    virtual ~LoginPageView() = default;
    virtual void setPlaceholders(const std::string& account, const std::string& password,
                                 const std::string& code) = 0;
    virtual std::string accountText() const = 0;
    virtual void setAccountText(const std::string& text) = 0;
    virtual void setPasswordText(const std::string& text) = 0;
    // Gives the field the keyboard focus; `none` takes it from both text fields.
    virtual void focus(LoginField field) = 0;
    // Whether 记住密码 is on (the widget shows its check box and image).
    virtual void showRemembered(bool remembered) = 0;
    // A logo file with content replaces the built-in logo.
    virtual void showLogo(const std::filesystem::path& file) = 0;
    // The alert sheet titled "提示" with the one button "知道了".
    virtual void showAlertSheet(const std::string& text) = 0;
    // The same alert for a failure: its plain reason, and the system's own text on a details line.
    virtual void showFailureAlert(const FailureText& failure) = 0;
    // The transient hint strip at the top of the page.
    virtual void showViewToast(const std::string& text, HintKind kind) = 0;
    // The chosen profile's name where the user signs in; empty: no profile is chosen.
    virtual void showProfileName(const std::string& title) = 0;

    // ---- Password sign-in and the controller's answers
    virtual std::string passwordText() const = 0;
    // The captcha answer (empty while no captcha is asked for).
    virtual std::string codeText() const = 0;
    // The transient popover below the profile chip: sign-in needs a profile first.
    virtual void showNoProfilePopover() = 0;
    // Progress step 1..4 shows its tick and a black title (done) or its number and a secondary
    // title.
    virtual void setStepDone(int step, bool done) = 0;
    // Progress step 1..4 is where the attempt failed: it shows a failure mark until the step is
    // set again or clearFailure() (the next attempt) takes it away.
    virtual void setStepFailed(int step) = 0;
    // The shared progress overlay over the page, and whether it is up (a sign-in under way).
    virtual void showProgress(const std::string& text) = 0;
    virtual void dismissProgress() = 0;
    virtual bool progressShowing() const = 0;
    // Swaps the window's content for the signed-in main content (this page goes).
    virtual void showMainContent() = 0;
    // Raises the application's window above the others.
    virtual void bringToFront() = 0;
    // A failure the user must act on, on the page itself (a dialog in front of it does not take
    // it): it stays until the user closes it or clearFailure() (the next attempt, a sign-in that
    // succeeds) takes it away.
    virtual void showFailure(const FailureText& failure) = 0;
    virtual void clearFailure() = 0;
    // The access-policy sheet as a modal window of the page; `closed` runs once when it closes.
    virtual void showAccessPolicy(const AccessPolicyNotice& notice, std::function<void()> closed) = 0;
    // The trusted-device prompt as a modal window of the page; `closed` runs once when it closes.
    // False when no prompt was opened.
    virtual bool showDeviceBind(std::function<void()> closed) = 0;
    // Lays the second-factor panel over the window, replacing an earlier one.
    virtual void showChallenge(const std::string& userName, const std::optional<std::string>& status) = 0;
    virtual void setForgetPwdVisible(bool visible) = 0;
    // The captcha row: the picture of `text` and the code field, the controls below moved down to
    // make room; none hides the row and moves them back.
    virtual void showCaptcha(const std::optional<std::string>& text) = 0;
};

// Where the logic reads and writes; standard() gives the process's own.
struct LoginPageEnvironment {
    UserDefaults* defaults = nullptr;
    SystemInfoTransfer* sysInfo = nullptr;
    // The controller session as the logic sees it: its sign-in flow.
    std::shared_ptr<SignInFlow> flow;
    // The facts about this machine the controller asks for: the answer to its question about
    // running processes ("queryLocalProcess"). Empty: the question goes unanswered here.
    std::shared_ptr<LocalFacts> localFacts;
    // The session's other roles, for the page's widget (the logic never reads them): the QR tab's,
    // the second-factor panel's, and the connection tests, a fresh set for each test window.
    QrLoginSession qr;
    std::shared_ptr<SecondFactorSession> secondFactor;
    std::function<std::shared_ptr<ConnectionTests>()> connectionTests;
    NetworkManager* http = nullptr;
    // Lookup endpoints of the deployment; absent: that lookup is never sent.
    std::optional<std::string> publicAddressUrl;
    std::optional<std::string> geolocationUrl;
    std::optional<std::string> geolocationKey;  // sent as "ak"; never logged
    std::filesystem::path logoFile;
    // Opens the network monitor; null result: the page runs without one.
    MakeReachabilityMonitor makeMonitor;
    // Device queries; they run on background threads.
    std::function<std::string()> macAddress;
    std::function<LocalAddresses()> localAddresses;
    std::function<TextDictionary()> deviceFacts;  // the facts known at once (no MAC)
    // Asks whether desktop notifications reach the user (the answer is kept where the
    // notifications are sent); may be empty.
    std::function<void()> requestNotificationPermission;
    // Ends a tunnel helper left running by an earlier sign-in (the data plane's); may be empty.
    std::function<void()> stopLeftoverHelper;

    // The process's session and shared state (loginPageEnvironmentOn, in
    // signin/LoginPageSession.h, gives the environment over another session).
    static LoginPageEnvironment standard();
};

class LoginPageLogic {
public:
    // Texts of the page.
    static constexpr const char* kAccountPlaceholder = "请输入账号";
    static constexpr const char* kPasswordPlaceholder = "请输入密码";
    static constexpr const char* kCodePlaceholder = "请输入验证码";
    static constexpr const char* kNetworkDown = "网络不可用";
    static const char* const kPrivacyNotice;
    static constexpr const char* kPlaceholderMac = "00:00:00:00:00:00";
    static constexpr const char* kSigningIn = "正在登录...";
    static constexpr const char* kNeedAccount = "请输入账号";
    static constexpr const char* kNeedPassword = words::kNeedPassword;
    static constexpr const char* kCheckNetwork = words::kCheckNetwork;
    static constexpr const char* kCipherFailed = words::kCipherFailed;
    static constexpr const char* kPasswordReset = "重置密码成功";
    static constexpr const char* kNotTrusted =
        "您没有信任此设备，本次登录已取消。需要登录时请再次登录并选择“信任”";

    LoginPageLogic(LoginPageView& view, LoginPageEnvironment environment);
    // Stops the network monitor and the observers; answers still under way are dropped.
    ~LoginPageLogic();
    LoginPageLogic(const LoginPageLogic&) = delete;
    LoginPageLogic& operator=(const LoginPageLogic&) = delete;

    // The page was built: texts, timed checks, logo, migration, current profile, device facts,
    // network monitor, observers, first-start notice.
    void viewDidLoad();
    // The page is about to show: the notification permission is asked for and a helper left over
    // from an earlier session is stopped.
    void viewWillAppear();
    // The page is shown: focus, lookups, remembered password, local addresses, not signed in.
    void viewDidAppear();

    // The profile chosen in the picker (its placeholder, with an empty host, means none).
    void selectProfile(const GatewayConfigModel& profile);
    // The remember-password check box changed.
    void rememberPasswordChanged(bool on);
    // Editing of the account field ended.
    void accountEditingEnded();

    // The sign-in button or Return in the password field: checks the form and hands the sign-in
    // flow one request. Ignored while a sign-in is under way.
    void loginAction();
    // A new attempt starts, by whichever road (the password form, a web sign-in's captured code,
    // the QR tab asking for a code, a registration's submit): what the last attempt said, its
    // lasting failure and its failed step, goes. Every road starts here.
    void attemptStarting();

    // Answers of the controller session (also reached through the notifications of the same names).
    // Redraws the progress steps for `step`, which ticks the steps before it as well; `none`
    // clears them. Without a step, the session's current one.
    void showAuthProcess(std::optional<CertificationProess> step = std::nullopt);
    // The step an attempt that got as far as `reached` failed at: the first one not ticked (0
    // once it succeeded). A knock the controller `refused` was answered: its refusal is of the
    // identity it carried, whatever step the session had reached. The page asks it of the
    // attempt's own furthest step, not of the steps shown: the trusted-device prompt and a
    // cancelled second factor clear those half-way through, and a code refused after them is
    // still a failure of 身份认证.
    static int failedStep(CertificationProess reached, bool refused = false);
    void isConnected();
    void disConnected();
    void errorResult();
    void systemHint(const nlohmann::json& object);
    void accesspolicy(const nlohmann::json& object);
    void devicebind();
    void showChallenge();
    void registerComplete(const nlohmann::json& object);
    void multiauthConfig(const nlohmann::json& object);
    // The forgotten-password window closed: 1 after a done reset (the page forgets the
    // remembered password and says so), else the multi-factor configuration is asked again.
    void passwordResetFinished(int result);
    // "getCaptcha": the session's captcha text shows the captcha row, an empty one hides it.
    void getCaptcha();
    // "knockUnanswered": a question the page asks (the feature configuration, the captcha, the
    // multi-factor configuration, the QR code) went unanswered; the page says the server did not
    // answer. What the question would have changed stays as it was, and the next one is asked
    // as ever.
    void questionUnanswered(const nlohmann::json& object);
    // "autoOffline" (the second-factor panel's cancel, the controller's sign-off): the attempt is
    // over, and an answer to it that arrives late signs nobody in.
    void signInAbandoned();
    // "notBind": the user did not trust this device, which ends the attempt; the page says so.
    void notTrusted();
    // The QR tab's word on the sign-in its code starts: false when an authorisation arrived for a
    // code the tab no longer shows (that sign-in is closed once up), true when it asks anew (the
    // next sign-in is then the QR code's, which keeps the stored account and password as they are;
    // a new attempt starts).
    void qrSignInWanted(bool wanted);
    // Stores the current profile after a successful sign-in, with `pwd3des` (the enciphered
    // password) only while remember-password is on.
    void archiverPwd(const std::string& pwd3des);

    // Questions to the controller about the chosen profile; nothing while signed in or without a
    // profile. They run after loading and again when the profile picker closes.
    void checkFeatureconfig();
    void checkCaptcha();
    void checkMultiauth();

    // The state of the network monitor's last report; none before the first.
    void reachabilityChanged(bool usable);

    const std::optional<GatewayConfigModel>& gwModel() const { return gwModel_; }
    const LoginPageEnvironment& environment() const { return env; }
    // The last multi-factor configuration answer, for the forgotten-password entry.
    const std::string& multiauthNextcmd() const { return multiauthNextcmd_; }
    const nlohmann::json& multiauthContent() const { return multiauthContent_; }
    std::optional<bool> netstatus() const { return netstatus_; }
    bool hasMonitor() const { return monitor_ != nullptr; }

    // The address and place lookups (the public address, then the place of that address).
    void lookUpLocation();

private:
    void setupLoginViews();
    void loadProfileAndDeviceInfo();
    void startNetworkMonitor();
    void observeNotifications();
    void showLogoIfPresent();
    void storeDeviceFacts();
    void refreshMacAddress();
    void refreshLocalAddresses();
    void getLocationInfo(const std::string& ip);
    void showAccessPolicySheet(const nlohmann::json& content);
    // Marks `step` (1..4, 0: none) as where the attempt failed, the steps before it as passed.
    void markFailedStep(int step);
    // The current profile's controller with `user`, for a question or a sign-in (a profile is set).
    SignInRequest question(const std::string& user) const;
    // Runs `fn` on the main queue later, unless the logic is gone by then.
    void onMain(std::function<void(LoginPageLogic&)> fn);
    void onMainAfter(std::chrono::milliseconds delay, std::function<void(LoginPageLogic&)> fn);
    std::function<void(std::function<void(LoginPageLogic&)>)> mainPoster();

    LoginPageView& view;
    LoginPageEnvironment env;
    std::optional<GatewayConfigModel> gwModel_;
    std::optional<bool> netstatus_;
    TextDictionary facts;
    std::unique_ptr<ReachabilityMonitor> monitor_;
    bool swapScheduled_ = false;  // this connection swapped to the main content, or will
    bool abandoned_ = false;      // the attempt under way was given up (until the next one starts)
    bool qrDeclined_ = false;     // a late QR authorisation's sign-in must not stand
    bool qrAttempt_ = false;      // the attempt under way is the QR tab's (no password was typed)
    std::string multiauthNextcmd_;
    nlohmann::json multiauthContent_ = nlohmann::json::object();
    // Tasks queued for later: once this is gone they do nothing.
    OwnedTasks<LoginPageLogic> tasks;
    Observations observations_;
};

}  // namespace zelqa
