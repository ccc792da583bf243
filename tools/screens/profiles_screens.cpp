// The gateway profile picker (empty, with profiles, the list open, the delete confirmation), the
// profile editor (adding, changing, a refused port) and the connection test window (fresh, with a
// profile, a test under way, results).
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>

#include <fstream>
#include <iostream>

#include "controller/TunnelServerNIOSession.h"
#include "core/GatewayConfigModel.h"
#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "platform/UserDefaults.h"
#include "signin/LoginPageSession.h"
#include "signin/widgets/ConnectTestViewController.h"
#include "signin/widgets/GatewayManagerViewController.h"
#include "tools/screens/Sheet.h"
#include "tools/screens/SigninShell.h"
#include "ui/KProgressHUD.h"
#include "ui/Look.h"

namespace zelqa::screens {

// `window` with the alert box it opened drawn over it where a window-modal box opens.
void saveWithAlert(Sheet& sheet, QWidget* window, const QString& name, const QString& caption) {
    // The pause lets an alert that the preceding click opened become visible, because openAlert
    // passes over hidden boxes.
    Sheet::settle(200);
    auto* box = qobject_cast<QDialog*>(openAlert(window));
    // With no visible alert the picture is skipped and the name goes to stderr, while the run
    // carries on with the remaining states.
    if (!box) {
        std::cerr << "zelqa-screens: no alert over " << name.toStdString() << "\n";
        return;
    }
    // The false leaves out the scrim, so the window under the box keeps its normal colours.
    const QPixmap shot = withDialog(window, box, false);
    sheet.save(shot, name, caption);
    // The box has to be gone before the next picture: openAlert returns the first visible one it
    // meets, and a leftover would be taken for the new alert. The short pause lets the closing
    // take effect.
    box->done(0);
    Sheet::settle(100);
}

namespace {

GatewayConfigModel sampleProfile(const char* title, const char* host) {
    GatewayConfigModel p;
    p.gwTitle = title;
    p.gwHost = host;
    p.gwPort = "55840";
    p.gwAccount = "zhangsan";
    return p;
}

// Two pickers run one after the other on the same defaults. The first starts with nothing stored;
// the profiles are written only after it has closed, and the second is built on top of them.
void shootPicker(Sheet& sheet) {
    QTemporaryDir home;
    // The settings file sits in a temporary folder, so the run leaves the user's own profiles
    // alone. The folder is declared first and therefore outlives the defaults that use it.
    UserDefaults defaults(std::filesystem::path(home.path().toStdString()) / "defaults.json");
    {
        GatewayManagerViewController picker(nullptr, defaults, [](const GatewayConfigModel&) {});
        picker.show();
        sheet.save(&picker, "profiles-picker-empty", "网关配置：尚无配置");
        picker.findChild<QPushButton*>("gwTitleButton")->click();
        sheet.save(&picker, "profiles-picker-empty-list", "网关配置：列表只有“新建连接”");
        picker.findChild<QPushButton*>("ensureButton")->click();
        saveWithAlert(sheet, &picker, "profiles-picker-no-profile",
                      "网关配置：确定时尚无配置（请先添加网关配置）");
        // Row 0 is the “新建连接” entry, so choosing it opens an editor for a new profile. The call
        // goes straight to the logic, without a click on the list.
        picker.logic().rowSelected(0);
        Sheet::settle(100);
        // If no editor opened, both editor pictures are left out without a message.
        if (auto* editor = picker.editor()) {
            sheet.save(editor, "profiles-editor-add", "添加网关：建议的敲门端口");
            editor->findChild<QLineEdit*>("gwTitleTF")->setText(QStringLiteral("总部"));
            editor->findChild<QLineEdit*>("gwHostTF")->setText(QStringLiteral("gw.zelqa.example"));
            // A port out of range, so the picture shows why the alert refuses it.
            editor->findChild<QLineEdit*>("gwPortTF")->setText(QStringLiteral("70000"));
            editor->findChild<QPushButton*>("saveButton")->click();
            // The refusal belongs to the editor, so the editor is the window searched and pictured
            // here, not the picker behind it.
            saveWithAlert(sheet, editor, "profiles-editor-bad-port", "添加网关：无效的端口");
            editor->close();
        }
        picker.close();
        Sheet::settle(100);
    }
    GatewayProfileStore store(defaults);
    // The empty model takes index 0, the place of the “新建连接” row, so real profiles count from 1.
    // One empty and three filled entries make the four rows of the list picture.
    store.writeList({GatewayConfigModel{}, sampleProfile("总部", "gw.zelqa.example"),
                     sampleProfile("上海分公司（备用线路）", "sh.zelqa.example"),
                     sampleProfile("研发测试环境", "10.8.0.1")});
    // Index 1 is “总部”, the profile that the next picture's caption names as current.
    store.setStoredIndex(1);
    {
        GatewayManagerViewController picker(nullptr, defaults, [](const GatewayConfigModel&) {});
        picker.show();
        sheet.save(&picker, "profiles-picker-current", "网关配置：当前配置“总部”");
        picker.findChild<QPushButton*>("gwTitleButton")->click();
        sheet.save(&picker, "profiles-picker-list", "网关配置：列表（四行，120 高，可滚动）");
        // Counting the empty entry as 0, index 2 is “上海分公司（备用线路）”.
        picker.logic().deleteGatewayConfig(2);
        saveWithAlert(sheet, &picker, "profiles-picker-delete", "网关配置：删除确认");
        picker.logic().editGateway();
        Sheet::settle(100);
        if (auto* editor = picker.editor()) {
            sheet.save(editor, "profiles-editor-edit", "修改网关：已有配置");
            editor->close();
        }
        picker.close();
        Sheet::settle(100);
    }
}

void shootConnectTest(Sheet& sheet) {
    SystemInfoTransfer sysInfo;
    // The session is built on sysInfo, so sysInfo is declared before it and destroyed after it.
    // Both outlast the two windows, which live in inner scopes.
    const auto session = TunnelServerNIOSession::create(sysInfo);
    {
        ConnectTestViewController window(nullptr, ConnectTestEnvironment{connectionTestsOf(session), {}},
                                         std::nullopt, "zhangsan", "");
        window.show();
        sheet.save(&window, "connect-test-fresh", "连接测试：无配置");
        window.findChild<QPushButton*>("tcpButton")->click();
        saveWithAlert(sheet, &window, "connect-test-no-address", "连接测试：请输入地址");
    }
    {
        ConnectTestViewController window(nullptr, ConnectTestEnvironment{connectionTestsOf(session), {}},
                                         sampleProfile("总部", "gw.zelqa.example"), "zhangsan", "");
        window.show();
        sheet.save(&window, "connect-test-profile", "连接测试：当前配置的地址，TCP 端口 55860");
        // The overlay is raised directly instead of through a test button, so the picture needs no
        // real connection attempt.
        KProgressHUD::showHud(QStringLiteral("TCP测试"), &window);
        Sheet::settle(400);
        sheet.save(&window, "connect-test-running", "连接测试：TCP测试进行中");
        // The overlay is taken down before the results arrive, otherwise it could still cover them
        // in the last picture.
        KProgressHUD::dismissHud();
        Sheet::settle(300);
        // The newest result stands on top, so the order of these calls is the reverse of the
        // picture: the refused connection, fed last, comes first with its details beneath it.
        window.logic().testConResult(nlohmann::json{{"msg", "连接成功"}});
        window.logic().testConResult(nlohmann::json{{"msg", "未收到敲门回复"}});
        window.logic().testConResult(nlohmann::json{
            {"msg", "连接失败，SDP采用单包授权技术，先认证，后连接！"}, {"details", "Connection refused"}});
        Sheet::settle(300);
        sheet.save(&window, "connect-test-results", "连接测试：结果（最新在上，失败的原因在其下）");
    }
}

// The first start after the stored profiles were damaged: the window says so once, over the
// sign-in page, with where the old file is kept.
void shootDamagedStore(Sheet& sheet) {
    SigninShell shell;  // the keys and times the sign-in page needs, its own defaults aside
    QTemporaryDir home;
    const std::filesystem::path file = std::filesystem::path(home.path().toStdString()) / "defaults.json";
    // The JSON breaks off inside the array, which makes it unparsable. The unnamed stream closes
    // at the end of this statement, so the text is on disk before UserDefaults is given the file.
    std::ofstream(file) << "{\"gatewayList\": [ trunc";
    UserDefaults defaults(file);
    AppOptions o;
    // Quitting does nothing here, so the delegate cannot end the run before the remaining screens
    // are drawn.
    o.quit = [] {};
    o.defaults = &defaults;
    // The sign-in page reads the same damaged defaults as the delegate, while its system info and
    // session come from the shell.
    o.makeLogin = LoginPage::maker(loginPageEnvironmentOn(defaults, shell.sysInfo, shell.session));
    AppDelegate app(std::move(o));
    app.applicationDidFinishLaunching();
    saveWithAlert(sheet, app.window(), "signin-store-unreadable",
                  "存储的网关配置无法读取：启动时说一次，并说原文件保存在哪里");
}

}  // namespace

void shootProfiles(Sheet& sheet) {
    shootPicker(sheet);
    shootConnectTest(sheet);
    shootDamagedStore(sheet);
}

}  // namespace zelqa::screens
