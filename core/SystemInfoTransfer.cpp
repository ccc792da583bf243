/*
 * Starts the shared state off with its initial values, turns raw numbers into enums and passes
 * toasts to the window code. The toast callbacks sit in one immutable shared object: a caller
 * takes a copy of the pointer and posts a closure, which keeps that set alive until the main queue
 * runs it, even if another set is installed meanwhile. The port query uses none of this state.
 */
#include "core/SystemInfoTransfer.h"

#include "core/PortCheck.h"
#include "core/VemLogManager.h"
#include "platform/Deployment.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace zelqa {

// Relies on the enumerators being consecutive with BehaviorNextcmd last: 8 converts, 9 gives
// nothing. An enumerator added after it would be refused here.
std::optional<BehaviorType> behaviorTypeFromRaw(std::uint8_t raw) {
    if (raw > static_cast<std::uint8_t>(BehaviorType::BehaviorNextcmd)) return std::nullopt;
    return static_cast<BehaviorType>(raw);
}

std::optional<MultiAuthAlertType> multiAuthAlertTypeFromRaw(std::int64_t raw) {
    if (raw == 0) return MultiAuthAlertType::none;
    if (raw == 1) return MultiAuthAlertType::DeviceUnbind;
    return std::nullopt;
}

SystemInfoTransfer& SystemInfoTransfer::shared() {
    // Never destroyed: network threads may still read it while the process exits.
    static SystemInfoTransfer* const instance = new SystemInfoTransfer();
    return *instance;
}

// The deployment is looked at once, during construction. It has to be current before the first
// call of shared(), or the platform text starts as "linux".
SystemInfoTransfer::SystemInfoTransfer()
    : macInfo(parseMacInfo({})),
      locationInfo(parseLocation({})),
      // The platform text is part of the deployment's wire identity.
      platform(Deployment::hasCurrent() ? Deployment::current().platform : std::string("linux")) {}

void SystemInfoTransfer::loadToastPreference(const UserDefaults& defaults) {
    isShowToast = defaults.boolForKey("isShowToast", false);
}

void SystemInfoTransfer::setToastWindows(ToastWindows windows) {
    toastWindows_.set(std::make_shared<const ToastWindows>(std::move(windows)));
}

void SystemInfoTransfer::showToast(const std::string& message, double seconds, ToastAligenment where) {
    auto windows = toastWindows_.get();
    // Either callback may be unset, and calling an empty std::function throws, so it is tested
    // before anything is posted.
    if (!windows || !windows->present) {
        ZLOG(INFO, "toast:" + message);
        return;
    }
    MainQueue::shared().post(
        [windows, message, seconds, where] { windows->present(message, seconds, where); });
}

void SystemInfoTransfer::showToastIfEnabled(const std::string& message, double seconds,
                                            ToastAligenment where) {
    if (isShowToast) {
        showToast(message, seconds, where);
        return;
    }
    auto windows = toastWindows_.get();
    if (windows && windows->close) MainQueue::shared().post([windows] { windows->close(); });
}

bool SystemInfoTransfer::checkPortWith(std::string_view name) {
    const auto port = parsePortText(name);
    if (!port) {
        ZLOG(WARN, "checkPortWith: not a port: " + std::string(name));
        return false;
    }
    const bool listening = isTcpPortListening(*port);
    ZLOG(DEBUG, "checkPortWith " + std::to_string(*port) + (listening ? " LISTEN" : " not listening"));
    return listening;
}

}  // namespace zelqa
