// The settings page apart from its widgets: which of its two pages shows (change password,
// system information), the hand-over from the personal panel, the system information's texts and
// the toast preference.
//
// Threads: GUI thread only, except systemInfo(), which may run anywhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/MacInfoTool.h"

namespace zelqa {

class SystemInfoTransfer;
class UserDefaults;

class SettingsView {
public:
    virtual ~SettingsView() = default;
    // 0: the change-password page, 1: the system information; the menu button of `index` selected.
    virtual void showPage(int index) = 0;
};

// What the system-information page shows; `ipaddr` none: the label keeps its text.
struct SystemInfoTexts {
    std::optional<std::string> ipaddr;
    std::string deviceName;
    std::string deviceCode;
    bool operator==(const SystemInfoTexts&) const = default;
};

class SettingsModel {
public:
    static constexpr int kPasswordPage = 0;
    static constexpr int kSystemInfoPage = 1;
    static constexpr const char* kHandOverKey = "alterPwdAction";
    static constexpr const char* kToastKey = "isShowToast";

    SettingsModel(SettingsView& view, UserDefaults* defaults);

    // The page is shown (again): a pending hand-over from the personal panel selects the
    // password page and is used up; otherwise the last choice stays.
    void viewDidAppear();
    void alertPwdAction() { select(kPasswordPage); }
    void systemInfoAction() { select(kSystemInfoPage); }
    int currentIndex() const { return currentIndex_; }

    // The address of the family the gateways are reached over (IPv6 when a gateway host holds a
    // colon), the product and version ("<product> <appVersion>.<subVersion>") and the device code.
    static SystemInfoTexts systemInfo(const LocalAddresses& addresses,
                                      const std::vector<std::optional<std::string>>& gwHost,
                                      const std::string& product, const std::string& appVersion,
                                      const std::string& subVersion, const std::string& deviceCode);

    // The toast switch: on only while the defaults hold "isShowToast" true (absent counts as off,
    // as at start-up).
    static bool toastSwitchOn(const UserDefaults& defaults);
    // Stores the switch's state for this run and the next ones.
    static void setToastPreference(UserDefaults& defaults, SystemInfoTransfer& sysInfo, bool on);

private:
    void select(int index);
    SettingsView& view_;
    UserDefaults* defaults_;
    int currentIndex_ = kPasswordPage;
};

}  // namespace zelqa
