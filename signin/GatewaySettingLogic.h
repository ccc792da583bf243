// The gateway profile editor apart from its widget: one profile added to or changed in the
// stored list, after the checks of its fields. The widget implements GatewaySettingView.
//
// GUI thread only (main queue's thread), like every writer of the profile store.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/GatewayConfigModel.h"
#include "ui/Words.h"

namespace zelqa {

class UserDefaults;

enum class GatewayField { title, host, port, account, spareHost };

class GatewaySettingView {
public:
    virtual ~GatewaySettingView() = default;
    virtual void setPlaceholder(GatewayField field, const std::string& text) = 0;
    virtual std::string fieldText(GatewayField field) const = 0;
    virtual void setFieldText(GatewayField field, const std::string& text) = 0;
    virtual void setWindowTitle(const std::string& title) = 0;
    // The alert sheet "提示" / "知道了"; the keyboard focus then goes into `field`.
    virtual void showAlertSheet(const std::string& text, GatewayField field) = 0;
    // The editor ends (saved or not).
    virtual void dismiss() = 0;
};

class GatewaySettingLogic {
public:
    static constexpr const char* kAddTitle = "添加网关";
    static constexpr const char* kEditTitle = "修改网关";
    // The knock port a new profile is offered: the controller's knock port, the one the port
    // migration gives every stored profile (55860 is its TLS port, which the connection test
    // offers for the TCP test).
    static constexpr const char* kProposedPort = "55840";
    static constexpr const char* kInvalidPort = words::kPortRange;

    // Called after a save with the saved profile and its index in the stored list.
    using Saved = std::function<void(const GatewayConfigModel& profile, std::size_t index)>;

    // `configList` is the picker's list (element 0 the placeholder); `editIndex` names the
    // profile to change, none adds one. An index that names no profile of the list (the
    // placeholder included) opens the editor for adding.
    GatewaySettingLogic(GatewaySettingView& view, UserDefaults& defaults,
                        std::vector<GatewayConfigModel> configList, std::optional<std::size_t> editIndex,
                        Saved configBlock);

    // Placeholders, the fields of the edited profile (or the proposed port) and the title.
    void setupFields();
    // Checks title, host and port in that order (one alert for the first that fails); stores the
    // list with the profile appended or replaced, tells the picker, dismisses the editor.
    void saveConfig();
    void cancel();

    bool isEdit() const { return selIndex.has_value(); }
    std::string windowTitle() const;

private:
    GatewaySettingView& view;
    UserDefaults& defaults;
    std::vector<GatewayConfigModel> configList;
    std::optional<std::size_t> selIndex;
    GatewayConfigModel configModel;
    Saved configBlock;
};

}  // namespace zelqa
