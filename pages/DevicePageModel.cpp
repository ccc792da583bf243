/*
 * Turns the session's device list into table rows and the user's clicks into requests, which pass
 * through the functions of DeviceEnvironment. A request raises a waiting flag; the next list or
 * the next refusal lowers it, and a refusal's text is shown only while it is raised. Row numbers
 * index the list copied at the last refresh. The terminal panel works on its own copy of one
 * device and derives that device's state again at each use.
 */
#include "pages/DevicePageModel.h"

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "pages/DevicePageSession.h"
#include "platform/NotificationNames.h"

namespace zelqa {

namespace {

bool isOnline(const std::optional<OnlineState>& state) {
    return state == OnlineState::Online;
}

}  // namespace

DeviceEnvironment DeviceEnvironment::standard() {
    return deviceEnvironmentOn(SystemInfoTransfer::shared(),
                               TunnelServerNIOSession::shared().shared_from_this());
}

DeviceEnvironment deviceEnvironmentOn(SystemInfoTransfer& sysInfo,
                                      std::shared_ptr<TunnelServerNIOSession> session) {
    DeviceEnvironment e;
    // Holds a plain pointer to sysInfo, which must therefore outlive the environment and its
    // copies.
    e.sysInfo = &sysInfo;
    // The identity read at start-up and stored for the sign-in: no disk on the GUI thread.
    e.thisDevice = [info = &sysInfo] { return info->macInfo.get().entityid; };
    // Once the session is gone the lock fails and each request quietly does nothing; no answer
    // follows.
    std::weak_ptr<TunnelServerNIOSession> weak = session;
    e.askList = [weak] {
        if (auto s = weak.lock()) s->deviceBindList();
    };
    e.bind = [weak](const std::string& entityid, bool bind) {
        if (auto s = weak.lock()) s->deviceBindRequest(entityid, bind);
    };
    e.offline = [weak](const DeviceModel& device) {
        if (auto s = weak.lock()) s->deviceOfflineRequest(device);
    };
    return e;
}

// ---- Rows

DeviceModel DevicePageModel::withOwnState(DeviceModel device, const std::string& thisDevice, bool connected,
                                          bool connectedIsOnline) {
    // An identity missing on either side matches nothing. Without the empty test, a device with an
    // empty entityid would pass for this computer whenever its own identity is unknown.
    if (!device.entityid || thisDevice.empty() || *device.entityid != thisDevice) return device;
    if (!connected)
        device.state = OnlineState::Offline;
    else if (connectedIsOnline)
        device.state = OnlineState::Online;
    return device;
}

DeviceRow DevicePageModel::rowOf(const DeviceModel& device, const std::string& thisDevice, bool connected) {
    DeviceRow row;
    // With connectedIsOnline true, this computer shows as online during a connection even if the
    // list still says offline. Other devices keep the listed state.
    const DeviceModel shown = withOwnState(device, thisDevice, connected, true);
    row.thisDevice = device.entityid && !thisDevice.empty() && *device.entityid == thisDevice;
    row.title = "    " + device.name.value_or("") + (row.thisDevice ? kThisDeviceMark : "");
    row.stateImage = isOnline(shown.state) ? "信号上线" : "信号下线";
    row.platformImage = device.platform.value_or("other");
    row.osText = device.osverion.value_or("");
    row.bindTitle = device.bind == false ? "绑定" : "解绑";
    return row;
}

std::string DevicePageModel::bindQuestion(const DeviceModel& device, const std::string& thisDevice) {
    // For a bound device named PC1 that is not this computer, the result is "是否解绑设备“PC1”？"; for
    // this computer "本机" replaces "设备".
    const bool self = device.entityid && !thisDevice.empty() && *device.entityid == thisDevice;
    const std::string name = device.name && !device.name->empty() ? *device.name : kUnnamedDevice;
    return std::string(bindKindOf(device) == BindKind::unbind ? kUnbindQuestion : kBindQuestion) +
           (self ? "本机" : "设备") + "“" + name + "”？";
}

BindKind DevicePageModel::bindKindOf(const DeviceModel& device) {
    return device.bind == true ? BindKind::unbind : BindKind::bind;
}

TerminalRow DevicePageModel::terminalRowOf(const std::optional<DeviceModel>& device) {
    TerminalRow row;
    row.online = device && isOnline(device->state);
    // A platform that is unset equals neither text, so unknown devices get the pc image. An online
    // android device gives "phone0", an offline one "phone1".
    const bool phone = device && (device->platform == "ios" || device->platform == "android");
    row.typeImage = std::string(phone ? "phone" : "pc") + (row.online ? "0" : "1");
    row.offlineTitle = row.online ? "下线" : "离线";
    if (device) {
        row.mac = device->mac.value_or("");
        row.ip = device->IP.value_or("");
        row.osText = device->osverion.value_or("");
        row.accessTime = device->logintime.value_or("");
    }
    return row;
}

// ---- Page

DevicePageModel::DevicePageModel(DevicePageView& view, DeviceEnvironment env)
    : view_(view), env_(std::move(env)) {
    // The handlers capture this. observations_ is the last member declared, so it is destroyed
    // first, while the members the handlers use still exist.
    observations_.on(note::refreshDeviceList, [this](const nlohmann::json&) { refreshData(); });
    observations_.on(note::systemHint, [this](const nlohmann::json& object) { systemHint(object); });
}

void DevicePageModel::pageShown() {
    if (!env_.askList) return;
    // Raised before the request, so that an answer arriving during the call still counts as
    // awaited.
    awaiting_ = true;
    env_.askList();
}

void DevicePageModel::systemHint(const nlohmann::json& object) {
    if (!awaiting_) return;
    // One hint uses up the waiting flag, even when it carries no text to show. Later hints are
    // ignored until the page asks for something again.
    awaiting_ = false;
    // An object that is not a JSON object takes the same path as one without "msg"; the type test
    // then keeps get from throwing on a value that is not a string.
    const auto msg = object.is_object() ? object.find("msg") : object.end();
    if (msg != object.end() && msg->is_string() && !msg->get<std::string>().empty())
        view_.showFailure(msg->get<std::string>());
}

DeviceEnvironment DevicePageModel::panelEnvironment() {
    DeviceEnvironment e = env_;
    // The wrapper captures this page model, so the model must outlive every copy of the returned
    // environment. The original function is copied, which leaves env_ itself unwrapped.
    e.offline = [this, offline = env_.offline](const DeviceModel& device) {
        awaiting_ = true;
        if (offline) offline(device);
    };
    return e;
}

void DevicePageModel::refreshData() {
    awaiting_ = false;
    // A list not yet set counts as empty, so the table is cleared rather than left with old rows.
    devices_ = env_.sysInfo->deviceList.get().value_or(std::vector<DeviceModel>{});
    const std::string self = env_.thisDevice ? env_.thisDevice() : std::string();
    // Identity and connection are read once before the loop, so all rows of one refresh agree even
    // if the connection changes meanwhile.
    const bool connected = env_.sysInfo->isConnect.load();
    std::vector<DeviceRow> rows;
    rows.reserve(devices_.size());
    for (const DeviceModel& d : devices_) rows.push_back(rowOf(d, self, connected));
    view_.showRows(std::move(rows));
}

std::optional<DeviceModel> DevicePageModel::deviceAt(int row) const {
    // The sign is tested first, because a negative row cast to size_t would become a huge index.
    if (row < 0 || static_cast<std::size_t>(row) >= devices_.size()) return std::nullopt;
    // Returns a copy, since the next refresh replaces devices_ and would invalidate a reference
    // into it.
    return devices_[static_cast<std::size_t>(row)];
}

void DevicePageModel::openTerminal(int row) {
    auto device = deviceAt(row);
    if (!device) return;
    const std::string self = env_.thisDevice ? env_.thisDevice() : std::string();
    view_.openTerminalPanel(withOwnState(*device, self, env_.sysInfo->isConnect.load(), true));
}

void DevicePageModel::bindAction(int row) {
    auto device = deviceAt(row);
    if (!device) return;
    const std::string self = env_.thisDevice ? env_.thisDevice() : std::string();
    const BindKind kind = bindKindOf(*device);
    // The answer may come after a refresh has moved or removed the row, so the callback keeps the
    // device itself and not the row number. It also captures this, so the model must still exist
    // when the answer arrives.
    view_.confirm(bindQuestion(*device, self), kind, [this, device = *device](AlertAnswer answer) {
        if (answer != AlertAnswer::confirmed) return;
        // The connection counts as it is when the user answers, not when the question opened.
        if (!env_.sysInfo->isConnect.load()) {
            view_.showFailure(kDisconnected);
            return;
        }
        if (!device.entityid || !device.bind) {
            // Without an identifier and a flag to invert there is nothing to ask the controller.
            ZLOG(WARN, "device without entityid or bind flag; nothing sent");
            return;
        }
        if (!env_.bind) return;
        awaiting_ = true;
        // Sends the opposite of the flag seen when the question opened: bound (true) sends false,
        // which unbinds.
        env_.bind(*device.entityid, !*device.bind);
    });
}

std::string DevicePageModel::offlineQuestion(const std::string& name) {
    return "是否下线设备“" + name + "”？";
}

// ---- Terminal panel

TerminalPanelModel::TerminalPanelModel(TerminalPanelView& view, DeviceEnvironment env, DeviceModel device)
    : view_(view), env_(std::move(env)), device_(std::move(device)) {
    observations_.on(note::refreshOfflineList, [this](const nlohmann::json&) { refreshList(); });
}

DeviceModel TerminalPanelModel::current() const {
    const std::string self = env_.thisDevice ? env_.thisDevice() : std::string();
    // Passes false, so a connection does not force the state to online: the state given to the
    // panel stands. device_ itself is never changed, so after a reconnection its stored state
    // shows again.
    return DevicePageModel::withOwnState(device_, self, env_.sysInfo->isConnect.load(), false);
}

void TerminalPanelModel::refreshList() {
    view_.showRow(DevicePageModel::terminalRowOf(current()));
}

void TerminalPanelModel::offlineAction() {
    const DeviceModel device = current();
    // The state is derived afresh at the press, so a row drawn as online before the connection
    // dropped asks nothing.
    if (device.state != OnlineState::Online) return;
    view_.confirm(DevicePageModel::offlineQuestion(device.name.value_or("")),
                  [this, device](AlertAnswer answer) {
                      if (answer != AlertAnswer::confirmed) return;
                      // Tested again at the answer, as the connection may have dropped while the
                      // question was open. The panel then stays open.
                      if (!env_.sysInfo->isConnect.load()) {
                          view_.showFailure(DevicePageModel::kDisconnected);
                          return;
                      }
                      if (env_.offline) env_.offline(device);
                      // Comes last, after the request: closing may take the panel away, and
                      // nothing here uses the model afterwards.
                      view_.close();
                  });
}

}  // namespace zelqa
