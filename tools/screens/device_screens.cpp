// The device page in the main window: no devices, this device alone, thirty devices of every
// platform and state, the unbind question, and the online-terminal panel of an online phone and
// of an offline computer.
#include <QPushButton>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "home/widgets/RootPage.h"
#include "pages/widgets/SDPDeviceViewController.h"
#include "tools/screens/MainShell.h"
#include "tools/screens/Sheet.h"

namespace zelqa::screens {

namespace {

// Shows the device page in a main window and swaps made-up device lists under it, saving a picture
// for each. Lists travel through the shared sysInfo: show stores one there, then has the model
// refresh. This id ties two places together: the environment names it as this device, and
// thisDevice carries it as its entityid. The callbacks that would ask, bind or take offline are
// empty, so answering a question changes no data and later steps can reuse the same list.
constexpr const char* kSelf = "4C4C4544-0051-3510-8052-B3C04F4E3332";

// Draws each trait from a different remainder of i, so that platform, binding, state and name
// length mix. For i = 4: platform 4 (ios), 4 % 4 = 0 gives online, 4 % 3 = 1 gives unbound, and
// the name is the short "终端-5". For i = 3 the name is the long form, on android, bound and
// offline. i must not be negative, and 10 + i stays a valid minute up to i = 49.
DeviceModel sampleDevice(int i) {
    static const char* platforms[] = {"windows", "mac", "linux", "android", "ios"};
    static const char* systems[] = {"Windows10", "macOS14", "Linux6", "Android14", "iOS17"};
    DeviceModel d;
    // One index for both tables keeps platform and system version in step; a new platform needs an
    // entry in each and a larger divisor.
    const int p = i % 5;
    d.name = std::string(i % 7 == 3 ? "研发部-测试机-" : "终端-") + std::to_string(i + 1);
    d.entityid = "E-" + std::to_string(i);
    d.bind = i % 3 != 1;
    d.state = i % 4 == 0 ? OnlineState::Online : OnlineState::Offline;
    d.platform = platforms[p];
    d.osverion = systems[p];
    d.IP = "10.8.0." + std::to_string(10 + i);
    d.mac = "52:54:00:12:34:" + std::to_string(10 + i);
    d.logintime = "2026-12-15 08:" + std::to_string(10 + i) + ":00";
    return d;
}

DeviceModel thisDevice() {
    DeviceModel d;
    d.name = "zhangsan-laptop";
    d.entityid = kSelf;
    d.bind = true;
    d.state = OnlineState::Offline;  // this device follows the connection, not the controller
    d.platform = "linux";
    d.osverion = "Linux6";
    d.IP = "192.168.31.20";
    d.mac = "52:54:00:12:34:56";
    d.logintime = "2026-12-15 09:12:33";
    return d;
}

}  // namespace

void shootDevices(Sheet& sheet) {
    MainShell rig({{1, "首页", "Home", 1}, {2, "设备管理", "Devices", 2}}, "zhangsan");
    SystemInfoTransfer& sysInfo = rig.sysInfo;
    sysInfo.netMode = NetMode::Tunnat;
    sysInfo.isConnect = true;

    DeviceEnvironment devices;
    devices.sysInfo = &sysInfo;
    devices.thisDevice = [] { return std::string(kSelf); };
    devices.askList = [] {};  // nothing leaves this run
    devices.bind = [](const std::string&, bool) {};
    devices.offline = [](const DeviceModel&) {};

    RootPage* page = rig.showMain(
        [&](const Menu& entry, QWidget* parent) -> QWidget* {
            // Only the device entry gets a page here; for any other entry the answer is null.
            if (entry.menuId != Menu::kDevices) return nullptr;
            return new SDPDeviceViewController(devices, parent);
        },
        {}, 400);
    if (!page) return;
    page->menuAction(1);
    auto* view = qobject_cast<SDPDeviceViewController*>(page->pageFor(Menu::kDevices));
    if (!view) return;
    auto show = [&](std::vector<DeviceModel> list) {
        // refreshData takes no argument, so the list has to be in sysInfo before it is called.
        sysInfo.deviceList.set(std::move(list));
        view->model().refreshData();
        Sheet::settle(200);
    };

    show({});
    sheet.save(page, "devices-empty", "设备管理：没有设备");
    // The stored state is offline, yet the row reads online because isConnect is true.
    show({thisDevice()});
    sheet.save(page, "devices-one", "设备管理：只有本机（已连接，显示在线）");
    std::vector<DeviceModel> many;
    // This device takes row 0, so row n holds sampleDevice(n - 1), and 1 + 29 makes the thirty.
    many.push_back(thisDevice());
    for (int i = 0; i < 29; ++i) many.push_back(sampleDevice(i));
    show(many);
    sheet.save(page, "devices-thirty", "设备管理：30 台设备（各平台、在线与离线、已绑定与未绑定）");

    // Looks the row up by object name at each call, so no button pointer is kept across a refresh.
    // Null when the row or its button is missing; callers test for it.
    auto rowButton = [&](int row, const char* name) -> QPushButton* {
        auto* r = view->findChild<QWidget*>(QStringLiteral("deviceRow%1").arg(row));
        return r ? r->findChild<QPushButton*>(name) : nullptr;
    };
    if (auto* bind = rowButton(0, "bindButton")) {
        bind->click();
        Sheet::settle(200);
        sheet.save(withBox(page, page->window(), 1), "devices-unbind-question", "设备管理：是否解绑");
        Sheet::settle(100);
    }
    // An online phone's terminal panel (row 5 is "终端-5", an iPhone, online).
    show(many);
    if (auto* name = rowButton(5, "nameButton")) {
        name->click();
        Sheet::settle(200);
        sheet.save(page, "devices-terminal-online", "在线终端：在线的手机（可下线）");
        if (auto* panel = view->terminalPanel()) {
            panel->findChild<QPushButton*>("offlineButton")->click();
            Sheet::settle(200);
            // withBox also closes the question, which leaves the panel free to be closed after it.
            sheet.save(withBox(page, page->window(), 1), "devices-terminal-offline-question",
                       "在线终端：是否下线设备");
            Sheet::settle(100);
            panel->close();
            Sheet::settle(100);
        }
    }
    // This device after the connection dropped.
    sysInfo.isConnect = false;
    // The list is unchanged; the call is made for its refresh, which redraws row 0 with the
    // connection down.
    show(many);
    if (auto* name = rowButton(0, "nameButton")) {
        name->click();
        Sheet::settle(200);
        sheet.save(page, "devices-terminal-this-offline", "在线终端：本机（连接已断开，离线）");
        if (auto* panel = view->terminalPanel()) panel->close();
        Sheet::settle(100);
    }
    rig.shell->window()->close();
    Sheet::settle(100);
}

}  // namespace zelqa::screens
