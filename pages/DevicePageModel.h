// The device page and its online-terminal panel apart from their widgets: the rows the table
// shows for the account's devices (this device marked "（本机）" and following the connection),
// the bind and unbind with their confirmation, and the terminal panel's row with its offline
// confirmation.
//
// Threads: GUI thread only. The session's list is copied here, on the GUI thread, when
// "refreshDeviceList" arrives; the view gets the rows as a copy of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ModelRecords.h"
#include "platform/Observations.h"
#include "ui/AlertAnswer.h"

namespace zelqa {

class SystemInfoTransfer;

// What a row's bind button asks about. Binding can be undone; unbinding takes the device's trust
// away.
enum class BindKind { bind, unbind };

// What one row of the device table shows.
struct DeviceRow {
    std::string title;          // four spaces, the name, "（本机）" on this device
    std::string stateImage;     // "信号上线" or "信号下线"
    std::string platformImage;  // the platform as the controller spells it, or "other"
    std::string osText;
    std::string bindTitle;  // "解绑" (bound or unknown) or "绑定"
    bool thisDevice = false;
    bool operator==(const DeviceRow&) const = default;
};

// What the terminal panel's row shows.
struct TerminalRow {
    std::string typeImage;     // "pc0" / "phone0" online, "pc1" / "phone1" otherwise
    std::string offlineTitle;  // "下线" online, "离线" otherwise
    bool online = false;       // the offline button can be pressed
    std::string mac;
    std::string ip;
    std::string osText;
    std::string accessTime;
    bool operator==(const TerminalRow&) const = default;
};

class DevicePageView {
public:
    virtual ~DevicePageView() = default;
    // The table shows these rows (its own copy), in order.
    virtual void showRows(std::vector<DeviceRow> rows) = 0;
    // The confirmation of a bind or an unbind with `question`, "确定" (confirmed) and "取消"
    // (cancelled).
    virtual void confirm(const std::string& question, BindKind kind,
                         std::function<void(AlertAnswer)> answer) = 0;
    // A failure the user must see, in the failure colour on the main window.
    virtual void showFailure(const std::string& text) = 0;
    // The terminal panel over the window for `device` (a new one replaces an open one).
    virtual void openTerminalPanel(const DeviceModel& device) = 0;
};

// What the page reads and asks for.
struct DeviceEnvironment {
    SystemInfoTransfer* sysInfo = nullptr;
    // This device's entity id: the platform UUID the client signs in with.
    std::function<std::string()> thisDevice;
    std::function<void()> askList;                                     // "devicelist"
    std::function<void(const std::string& entityid, bool bind)> bind;  // "devicebind"
    std::function<void(const DeviceModel& device)> offline;            // "offline"

    // The process's shared state and controller session (deviceEnvironmentOn, in
    // pages/DevicePageSession.h, gives the environment over another session).
    static DeviceEnvironment standard();
};

class DevicePageModel {
public:
    static constexpr const char* kUnbindQuestion = "是否解绑";
    static constexpr const char* kBindQuestion = "是否绑定";
    static constexpr const char* kDisconnected = "您已断开连接";
    static constexpr const char* kThisDeviceMark = "（本机）";
    // "是否下线设备“<name>”？"
    static std::string offlineQuestion(const std::string& name);
    static constexpr const char* kUnnamedDevice = "未命名设备";

    DevicePageModel(DevicePageView& view, DeviceEnvironment env);
    DevicePageModel(const DevicePageModel&) = delete;
    DevicePageModel& operator=(const DevicePageModel&) = delete;

    // The question before a row's bind button acts: "是否解绑" or "是否绑定" with the device's
    // name, and "本机" in place of "设备" when the row is this computer.
    static std::string bindQuestion(const DeviceModel& device, const std::string& thisDevice);
    // What that button does: unbinds a device the controller says is bound, else binds.
    static BindKind bindKindOf(const DeviceModel& device);
    // The row of `device`; this device's state follows `connected`, whatever the controller said.
    static DeviceRow rowOf(const DeviceModel& device, const std::string& thisDevice, bool connected);
    // The terminal row of `device` (none: the empty row of an absent model).
    static TerminalRow terminalRowOf(const std::optional<DeviceModel>& device);
    // `device` with this device's state derived from the connection: offline while disconnected,
    // online while connected when `connectedIsOnline`, else as the controller said.
    static DeviceModel withOwnState(DeviceModel device, const std::string& thisDevice, bool connected,
                                    bool connectedIsOnline);

    // Every appearance of the page asks for a fresh list.
    void pageShown();
    // Copies the session's list and shows its rows ("refreshDeviceList" calls it); whatever the
    // page asked for is answered then.
    void refreshData();
    // A row's name: the terminal panel for that device.
    void openTerminal(int row);
    // A row's bind button: asks, then binds or unbinds while connected.
    void bindAction(int row);
    const std::vector<DeviceModel>& devices() const { return devices_; }
    // The environment for this page's terminal panel: its offline request, too, waits for an
    // answer whose failure the page shows.
    DeviceEnvironment panelEnvironment();

private:
    std::optional<DeviceModel> deviceAt(int row) const;
    // A refusal of the controller ("systemHint") while one of the page's requests waits for its
    // answer: the page shows the controller's text.
    void systemHint(const nlohmann::json& object);
    bool awaiting_ = false;
    DevicePageView& view_;
    DeviceEnvironment env_;
    std::vector<DeviceModel> devices_;
    Observations observations_;
};

class TerminalPanelView {
public:
    virtual ~TerminalPanelView() = default;
    virtual void showRow(const TerminalRow& row) = 0;
    virtual void confirm(const std::string& question, std::function<void(AlertAnswer)> answer) = 0;
    virtual void showFailure(const std::string& text) = 0;
    // The panel goes away (its blocker with it).
    virtual void close() = 0;
};

// The online-terminal panel of one device.
class TerminalPanelModel {
public:
    TerminalPanelModel(TerminalPanelView& view, DeviceEnvironment env, DeviceModel device);
    TerminalPanelModel(const TerminalPanelModel&) = delete;
    TerminalPanelModel& operator=(const TerminalPanelModel&) = delete;

    // Shows the row again, this device's state derived anew ("refreshOfflineList" calls it).
    void refreshList();
    // The offline button of an online terminal: asks, then takes it offline and closes while
    // connected.
    void offlineAction();
    const DeviceModel& device() const { return device_; }

private:
    DeviceModel current() const;
    TerminalPanelView& view_;
    DeviceEnvironment env_;
    DeviceModel device_;
    Observations observations_;
};

}  // namespace zelqa
