// The application's shared state: what the controller client, the data plane and the windows
// must all see. One instance (`shared()`), used from the GUI thread and the network threads at
// once: flags and small values are atomics, records and lists are Guarded (copy-out reads,
// whole-value writes). The windows (toast, watermark) keep their own widgets; only their data
// lives here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DeviceRecords.h"
#include "core/GatewayConfigModel.h"
#include "core/Guarded.h"
#include "core/ModelRecords.h"
#include "core/ProtoCodes.h"
#include "core/SoftWareModel.h"

namespace zelqa {

class UserDefaults;

// What the controller session is doing; chooses the first request after the TLS link comes up.
enum class BehaviorType : std::uint8_t {
    BehaviorConnect,
    BehaviorRefresh,
    BehaviorReConnect,
    BehaviorReOnline,
    BehaviorRegister,
    BehaviorOnline,
    BehaviorChallenge,
    BehaviorTestCon,
    BehaviorNextcmd,
};
std::optional<BehaviorType> behaviorTypeFromRaw(std::uint8_t raw);  // 0..8

// Kind of the pending multi-factor step.
enum class MultiAuthAlertType : int { none = 0, DeviceUnbind = 1 };
std::optional<MultiAuthAlertType> multiAuthAlertTypeFromRaw(std::int64_t raw);  // 0 or 1

// Where a toast appears on the screen.
enum class ToastAligenment { Center, TopLeft, TopRight, BottomLeft, BottomRight };

// The window half of the toasts: installed by the application, called on the main queue only.
struct ToastWindows {
    std::function<void(const std::string& message, double seconds, ToastAligenment where)> present;
    std::function<void()> close;  // closes the toast on screen, if any
};

class SystemInfoTransfer {
public:
    // The one instance of the process: created on first use, never destroyed.
    static SystemInfoTransfer& shared();

    // A separate instance with the initial values (tests); the program uses shared().
    SystemInfoTransfer();
    SystemInfoTransfer(const SystemInfoTransfer&) = delete;
    SystemInfoTransfer& operator=(const SystemInfoTransfer&) = delete;

    Guarded<std::optional<GatewayConfigModel>> gwModel;  // the profile in use
    std::atomic<bool> isConnect{false};                  // the controller link is up
    std::atomic<BehaviorType> behaviorType{BehaviorType::BehaviorConnect};
    Guarded<std::optional<ObtainContent>> obtainContent;  // the signed-in user's data
    Guarded<MacInfo> macInfo;                             // device facts sent in knocks and requests
    Guarded<std::optional<std::vector<DeviceModel>>> deviceList{std::vector<DeviceModel>{}};
    Guarded<std::optional<std::string>> loginUserName;
    std::atomic<bool> refreshDeviceList{false};
    Guarded<std::optional<DeviceModel>> selectDeviceModel;
    Guarded<std::string> alertOldPwd;
    Guarded<std::string> alertNewPwd;
    Guarded<Location> locationInfo;  // public address, province, city, coordinates
    Guarded<std::vector<std::string>> v4localaddrs;
    Guarded<std::vector<std::string>> v6localaddrs;
    std::atomic<NetMode> netMode{NetMode::Global};  // capture mode of the network answer
    Guarded<std::string> platform;                  // platform text sent to the controller and gateways
    Guarded<std::string> subVersion{std::string("0033")};
    std::atomic<bool> isShowToast{true};  // data-plane toasts are shown; see loadToastPreference
    std::atomic<bool> isShowToolTip{true};
    std::atomic<bool> tunConnect{false};          // the packet tunnel reports connected
    std::atomic<std::int64_t> tunReconCount{0};   // tunnel rebuilds in this session
    std::atomic<bool> netStatus{true};            // the network is reachable
    std::atomic<bool> manuallyDisconnect{false};  // ended by the user or a policy
    std::atomic<bool> isReonline{false};          // a gateway main channel stopped
    std::atomic<bool> isLogin{false};             // a user is signed in
    Guarded<std::string> waterText;               // the watermark text
    Guarded<std::optional<Watermark>> watermark;  // watermark settings from the controller
    Guarded<std::optional<std::vector<Menu>>> menus{std::vector<Menu>{}};
    Guarded<std::optional<std::vector<SoftWareModel>>> installedAppList{std::vector<SoftWareModel>{}};
    Guarded<std::optional<std::vector<Baseline>>> baseLineList{std::vector<Baseline>{}};
    std::atomic<std::int64_t> gwAliveFailCount{10};  // unanswered gateway keepalives tolerated
    std::atomic<std::int64_t> gwSendIpFailCount{50};
    std::atomic<MultiAuthAlertType> alertType{MultiAuthAlertType::none};

    // At start-up: toasts stay on only when the user defaults hold "isShowToast" true; a missing
    // key (a first run) turns them off.
    void loadToastPreference(const UserDefaults& defaults);

    // Toasts from any thread: each schedules the window work on the main queue and returns at
    // once. Without installed toast windows (headless runs) the message is logged instead.
    void showToast(const std::string& message, double seconds, ToastAligenment where);
    // As showToast while isShowToast holds (read on the calling thread); otherwise the toast on
    // screen, if any, is closed instead.
    void showToastIfEnabled(const std::string& message, double seconds, ToastAligenment where);
    void setToastWindows(ToastWindows windows);

    // Whether some local TCP socket listens on the port named by `name`. The text comes from the
    // controller, so only decimal ports 1..65535 are accepted; anything else is false. Touches
    // no field; blocks while it reads the kernel's socket tables.
    static bool checkPortWith(std::string_view name);

private:
    Guarded<std::shared_ptr<const ToastWindows>> toastWindows_;
};

}  // namespace zelqa
