// The account pages in the main window: the personal panel with a full profile and with none,
// the sign-out question, the settings page's change-password page with a complaint, the
// controller's refusal and the success, its system information with the toast switch on and
// off, and the initial-password overlay with a refusal and the give-up question.
#include <QLineEdit>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "home/widgets/RootPage.h"
#include "pages/widgets/InitialPwdSettingsViewController.h"
#include "pages/widgets/PersonalInfoViewController.h"
#include "pages/widgets/SDPSettingsViewController.h"
#include "tools/screens/MainShell.h"
#include "tools/screens/Sheet.h"
#include "ui/AlertPresenter.h"

namespace zelqa::screens {

namespace {

// Puts one main window through the account pages in a fixed sequence and saves a picture at each
// stop. The controller's side is played by hand: the sending callback is empty, and replies go
// straight into the models through alertPwdResult, where 102 stands for a refusal and 100 for
// success. Session, shared state and defaults belong to the rig and serve all steps, so each step
// has to leave the window as the next one expects it: the overlay answered, the panel shut, then
// the settings page.
ObtainContent sampleUser() {
    ObtainContent user;
    user.nickname = "张三";
    user.org = "示例科技有限公司";
    user.dept = "研发中心 / 平台组";
    user.phonenumber = "13812345678";
    user.email = "zhangsan@example.invalid";
    user.expiretime = "2027-12-31 23:59:59";
    user.pwdexpire = "2026-06-30";
    user.lastlogintime = "2026-12-14 09:12:33";
    user.lastloginos = "linux";
    return user;
}

}  // namespace

void shootAccount(Sheet& sheet) {
    MainShell rig({{1, "首页", "Home", 1}, {4, "设置", "Settings", 2}}, "zhangsan");
    SystemInfoTransfer& sysInfo = rig.sysInfo;
    const auto session = rig.session;
    sysInfo.netMode = NetMode::Tunnat;
    sysInfo.isConnect = true;
    sysInfo.obtainContent.set(sampleUser());
    // Set before showMain, because the overlay is looked up as soon as the page exists; when none
    // is found, the initial-password pictures are skipped and the run goes on.
    session->accountState().setPwdstate("1");
    fillSampleResources(*session, 8, 2);

    AccountEnvironment account;
    account.sysInfo = &sysInfo;
    account.account = accountSessionOf(session, [] {});  // nothing leaves this run
    account.defaults = &rig.defaults;
    // Hands the password back unchanged, so no key is needed; the optional always holds a value,
    // and the path of a failed encryption is not taken here.
    account.encrypt = [](std::string_view p) { return std::optional<std::string>(std::string(p)); };
    // Fixed addresses and a fixed device code keep the system information picture independent of
    // the machine that draws it.
    account.localAddresses = [] { return LocalAddresses{{"192.168.31.20"}, {"fd00::20"}}; };
    account.deviceCode = [] { return std::string("4C4C4544-0051-3510-8052-B3C04F4E3332"); };

    const auto settingsPage = [&](const Menu& entry, QWidget* parent) -> QWidget* {
        if (entry.menuId != Menu::kSettings) return nullptr;
        return new SDPSettingsViewController(account, parent);
    };
    RootPage* page = rig.showMain(rig.withHome(settingsPage), {}, 400);
    if (!page) return;

    // The overlay of an account on its initial password.
    auto* overlay = page->findChild<InitialPwdSettingsViewController*>();
    if (overlay) {
        sheet.save(page, "account-initial-password", "修改初始密码（遮住主窗口）");
        // All three fields are filled and only the two new ones differ ("a" and "b"), so the click
        // draws the mismatch complaint and not the one for a missing old password.
        overlay->field(PasswordField::oldPwd)->setText("init");
        overlay->field(PasswordField::newPwd)->setText("a");
        overlay->field(PasswordField::confirmPwd)->setText("b");
        overlay->findChild<QPushButton*>("confirmAlertButton")->click();
        Sheet::settle(1300);
        sheet.save(page, "account-initial-mismatch", "修改初始密码：两次输入的密码不一致");
        overlay->model().alertPwdResult(nlohmann::json{{"result", 102}, {"msg", "原密码错误"}});
        Sheet::settle(1300);
        sheet.save(page, "account-initial-refused", "修改初始密码：控制器拒绝（原密码错误）");
        overlay->findChild<QPushButton*>("cancelButton")->click();
        Sheet::settle(200);
        // withBox closes the question with the given result after drawing it. The overlay is used
        // again below, so that result must be an answer that keeps the page standing.
        sheet.save(withBox(page, page->window(), 1), "account-initial-give-up",
                   "修改初始密码：取消将退出到登录页");
        Sheet::settle(100);
        overlay->model().alertPwdResult(nlohmann::json{{"result", 100}, {"msg", ""}});
        Sheet::settle(1300);
        sheet.save(page, "account-initial-done", "修改初始密码成功：主窗口可用");
        Sheet::settle(2500);  // the bar has gone
    }

    // The personal panel.
    auto openPanel = [&] {
        // The same click opens and shuts the panel, so each call flips whatever state the panel is
        // in.
        if (auto* head = page->findChild<QPushButton*>("headIconView")) head->click();
        Sheet::settle(200);
    };
    openPanel();
    sheet.save(page, "account-panel", "个人信息面板：账号资料（手机号已隐藏中间四位）");
    if (auto* panel = page->findChild<PersonalInfoViewController*>()) {
        panel->findChild<QPushButton*>("logOutButton")->click();
        Sheet::settle(200);
        sheet.save(withBox(page, page->window(), 1), "account-logout-question", "个人信息面板：是否退出登录");
        Sheet::settle(100);
    }
    // Answering the sign-out question may already have shut the panel, and a blind click would
    // then open it again; hence the test first.
    if (page->personalPanelOpen()) openPanel();  // closes it
    // The profile is taken away while the panel is shut, so the next picture shows a panel opened
    // without one.
    sysInfo.obtainContent.set(std::nullopt);
    openPanel();
    sheet.save(page, "account-panel-empty", "个人信息面板：没有账号资料");
    openPanel();

    // The settings page.
    page->menuAction(1);
    Sheet::settle(200);
    // menuAction counts positions in the menu, so 1 is the second entry, while pageFor goes by the
    // menu id.
    auto* settings = qobject_cast<SDPSettingsViewController*>(page->pageFor(Menu::kSettings));
    if (!settings) return;
    sheet.save(page, "account-settings-password", "设置：修改密码");
    AlertPwdViewController* pwd = settings->alertPwdPage();
    // Clicked while the fields are still empty; once they are filled below, this complaint can no
    // longer be drawn.
    pwd->findChild<QPushButton*>("confirmAlertButton")->click();
    Sheet::settle(100);
    sheet.save(page, "account-settings-empty", "设置：修改密码，未输入原密码");
    pwd->field(PasswordField::oldPwd)->setText("secret1");
    pwd->field(PasswordField::newPwd)->setText("newpass1");
    pwd->field(PasswordField::confirmPwd)->setText("newpass2");
    pwd->findChild<QPushButton*>("confirmAlertButton")->click();
    Sheet::settle(100);
    sheet.save(page, "account-settings-mismatch", "设置：修改密码，两次输入不一致");
    pwd->model().alertPwdResult(nlohmann::json{{"result", 102}, {"msg", "原密码错误"}});
    Sheet::settle(100);
    sheet.save(page, "account-settings-refused", "设置：修改密码，控制器拒绝（点红色图标清空原密码）");
    // The user types the right old password (the edit takes the refusal away) and sends again.
    pwd->model().controlTextDidChange(PasswordField::oldPwd);
    pwd->model().alertPwdResult(nlohmann::json{{"result", 100}, {"msg", ""}});
    Sheet::settle(1300);
    sheet.save(page, "account-settings-success", "设置：修改密码成功");
    Sheet::settle(2500);

    settings->model().systemInfoAction();
    // Polls in steps of 50 ms, at most 60 times, and stops as soon as the page is filled. After
    // 3000 ms the picture is saved in whatever state the page has reached.
    for (int waited = 0; waited < 3000 && !settings->systemInfoPage()->filled(); waited += 50)
        Sheet::settle(50);
    sheet.save(page, "account-settings-system-off", "设置：系统信息，消息提示关闭（首次运行）");
    // A single click turns the switch on, so the picture with it off has to be saved before this.
    settings->systemInfoPage()->toastSwitch()->click();
    Sheet::settle(100);
    sheet.save(page, "account-settings-system-on", "设置：系统信息，消息提示开启");

    // account is declared after rig and so is destroyed before it; the window leaves the main page
    // here, while account still exists.
    rig.shell->showLogin();
    Sheet::settle(100);
}

}  // namespace zelqa::screens
