// The sign-in page: a fresh start, the privacy notice, a stored profile; and About.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <tuple>
#include <vector>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/GatewayConfigModel.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/widgets/LoginPage.h"
#include "tools/screens/Sheet.h"
#include "tools/screens/SigninShell.h"
#include "ui/AboutZelqaWinController.h"
#include "ui/Look.h"
#include "ui/SystemHintViewController.h"

namespace zelqa::screens {

void shootSignin(Sheet& sheet) {
    {
        // The window with the sign-in page, its defaults in a folder of its own: a fresh start
        // (placeholders, then the privacy notice over the page), then a stored profile with the
        // remembered password.
        SigninShell rig;
        UserDefaults& defaults = rig.defaults;
        AppDelegate& shell = *rig.shell;
        shell.applicationDidFinishLaunching();
        QWidget* page = shell.window()->centralWidget();
        sheet.save(page, "signin-fresh-start", "登录页：首次启动（占位文字）");
        Sheet::settle(300);
        if (auto* box = qobject_cast<QDialog*>(openAlert(shell.window()))) {
            // The notice is a window-modal box over the page, drawn where it opens.
            const QPixmap shot = withDialog(page, box);
            sheet.save(shot, "signin-privacy-notice", "登录页：隐私提示（首次启动一次）");
            // A scripted sign-in (zelqa --sign-in) that fails while the notice is up: the strip
            // is the page's, above the notice, and stays once 知道了 closes the notice.
            NotificationCenter::defaultCenter().post(
                note::systemHint, nlohmann::json{{"msg", "连接超时"}, {"result", 0}, {"wait", "knock"}});
            Sheet::settle(600);
            sheet.save(withDialog(page, box), "signin-privacy-notice-failed-sign-in",
                       "登录页：隐私提示时登录失败（提示条在登录页上，不在提示框里）");
            box->done(0);
            Sheet::settle(200);
            sheet.save(page, "signin-failed-after-notice", "登录页：关闭隐私提示后，登录失败的提示条仍在");
            clearFailureHint(page);
            Sheet::settle(100);
        } else {
            std::cerr << "zelqa-screens: the privacy notice did not appear\n";
        }
        GatewayConfigModel profile;
        profile.gwTitle = "总部";
        profile.gwHost = "gw.zelqa.example";
        profile.gwPort = "55840";
        profile.gwAccount = "zhangsan";
        profile.isRememberPwd = true;
        profile.gwPassword = crypt3DES(true, "s3cret-密码").value_or("");
        defaults.set("currentModel", encodeGatewayConfigModel(profile));
        shell.showLogin();
        Sheet::settle(200);
        sheet.save(shell.window()->centralWidget(), "signin-stored-profile", "登录页：已存配置，记住密码");
        shell.aboutZelqaAction();
        sheet.save(shell.aboutWindow(), "about-window", "关于Zelqa");
    }
}

}  // namespace zelqa::screens
