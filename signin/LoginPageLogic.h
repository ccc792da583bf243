// What the sign-in page decides at start-up, apart from its widgets: the current profile and the
// remembered password, the device facts for the controller session and the shared state, the
// one-time port migration, the first-start privacy notice, the network watch, the public-address
// and place lookups, and the checks asked of the controller 1, 2 and 3 seconds after loading.
// The page's widget implements LoginPageView and forwards its events here.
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

#include "core/DeviceRecords.h"
#include "core/GatewayConfigModel.h"
#include "core/MacInfoTool.h"
#include "platform/OwnedTasks.h"

namespace zelqa {

class NetworkManager;
class ReachabilityMonitor;
class SystemInfoTransfer;
class TunnelServerNIOSession;
class UserDefaults;

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const Rgb&) const = default;
};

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
    // "remember_on" or "remember_off".
    virtual void setRememberImage(const std::string& imageName) = 0;
    // A logo file with content replaces the built-in logo.
    virtual void showLogo(const std::filesystem::path& file) = 0;
    // The alert sheet titled "提示" with the one button "知道了".
    virtual void showAlertSheet(const std::string& text) = 0;
    // The transient hint strip at the top of the page.
    virtual void showViewToast(const std::string& text, Rgb colour) = 0;
};

// Where the logic reads and writes; standard() gives the process's own.
struct LoginPageEnvironment {
    UserDefaults* defaults = nullptr;
    SystemInfoTransfer* sysInfo = nullptr;
    std::shared_ptr<TunnelServerNIOSession> session;
    NetworkManager* http = nullptr;
    // Lookup endpoints of the deployment; absent: that lookup is never sent.
    std::optional<std::string> publicAddressUrl;
    std::optional<std::string> geolocationUrl;
    std::optional<std::string> geolocationKey;  // sent as "ak"; never logged
    std::filesystem::path logoFile;
    // Opens the network monitor; null result: the page runs without one.
    std::function<std::unique_ptr<ReachabilityMonitor>(std::error_code&)> makeMonitor;
    // Device queries; they run on background threads.
    std::function<std::string()> macAddress;
    std::function<LocalAddresses()> localAddresses;
    std::function<TextDictionary()> deviceFacts;  // the facts known at once (no MAC)
    // Ends a tunnel helper left running by an earlier sign-in (the data plane's); may be empty.
    std::function<void()> stopLeftoverHelper;

    static LoginPageEnvironment standard();
};

class LoginPageLogic {
public:
    // Texts of the page.
    static constexpr const char* kAccountPlaceholder = "请输入账号";
    static constexpr const char* kPasswordPlaceholder = "请输入密码";
    static constexpr const char* kCodePlaceholder = "请输入验证码";
    static constexpr const char* kNetworkDown = "网络不可用";
    static constexpr Rgb kHintRed{202, 84, 86};
    static const char* const kPrivacyNotice;
    static constexpr const char* kPlaceholderMac = "00:00:00:00:00:00";

    LoginPageLogic(LoginPageView& view, LoginPageEnvironment environment);
    // Stops the network monitor and the observers; answers still under way are dropped.
    ~LoginPageLogic();
    LoginPageLogic(const LoginPageLogic&) = delete;
    LoginPageLogic& operator=(const LoginPageLogic&) = delete;

    // The page was built: texts, timed checks, logo, migration, current profile, device facts,
    // network monitor, observers, first-start notice.
    void viewDidLoad();
    // The page is about to show: a helper left over from an earlier session is stopped.
    void viewWillAppear();
    // The page is shown: focus, lookups, remembered password, local addresses, not signed in.
    void viewDidAppear();

    // The profile chosen in the picker (its placeholder, with an empty host, means none).
    void selectProfile(const GatewayConfigModel& profile);
    // The remember-password check box changed.
    void rememberPasswordChanged(bool on);
    // Editing of the account field ended.
    void accountEditingEnded();

    // Questions to the controller about the chosen profile; nothing while signed in or without a
    // profile. They run after loading and again when the profile picker closes.
    void checkFeatureconfig();
    void checkCaptcha();
    void checkMultiauth();

    // The state of the network monitor's last report; none before the first.
    void reachabilityChanged(bool usable);

    const std::optional<GatewayConfigModel>& gwModel() const { return gwModel_; }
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
    // Tasks queued for later: once this is gone they do nothing.
    OwnedTasks<LoginPageLogic> tasks;
};

}  // namespace zelqa
