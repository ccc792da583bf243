/*
 * Keeps the number of the page on show and passes it to the view, with the menu actions and the
 * hand-over flag both going through select(); the static functions work from their arguments
 * alone.
 */
#include "pages/SettingsModel.h"

#include "core/SystemInfoTransfer.h"
#include "platform/UserDefaults.h"

namespace zelqa {

SettingsModel::SettingsModel(SettingsView& view, UserDefaults* defaults) : view_(view), defaults_(defaults) {}

void SettingsModel::select(int index) {
    // Stored before the view is told, so a view that asks currentIndex() inside showPage() gets
    // the new page.
    currentIndex_ = index;
    view_.showPage(index);
}

void SettingsModel::viewDidAppear() {
    if (!defaults_ || !defaults_->hasKey(kHandOverKey)) return;
    select(kPasswordPage);
    defaults_->remove(kHandOverKey);
}

SystemInfoTexts SettingsModel::systemInfo(const LocalAddresses& addresses,
                                          const std::vector<std::optional<std::string>>& gwHost,
                                          const std::string& product, const std::string& appVersion,
                                          const std::string& subVersion, const std::string& deviceCode) {
    bool v6 = false;
    // One gateway host with a colon, such as fe80::1, is enough to choose the IPv6 list. If the
    // chosen list is empty, ipaddr stays none; the other family is not tried.
    for (const auto& host : gwHost)
        if (host && host->find(':') != std::string::npos) v6 = true;
    const auto& list = v6 ? addresses.ipv6 : addresses.ipv4;
    SystemInfoTexts t;
    if (!list.empty()) t.ipaddr = list.front();
    t.deviceName = product + " " + appVersion + "." + subVersion;
    t.deviceCode = deviceCode;
    return t;
}

bool SettingsModel::toastSwitchOn(const UserDefaults& defaults) {
    return defaults.boolForKey(kToastKey, false);
}

void SettingsModel::setToastPreference(UserDefaults& defaults, SystemInfoTransfer& sysInfo, bool on) {
    defaults.set(kToastKey, on);
    sysInfo.isShowToast = on;
}

}  // namespace zelqa
