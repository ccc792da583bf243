// The second factor and the captcha: the code panel over the sign-in page in each mode (one-time
// password, SMS, e-mail, challenge, the first command set, an authenticator already bound), its
// hints, a web sign-in's panel with the account the controller named (also after a device not
// trusted, the last attempt's failure gone with the new sign-in), the binding popover (inside
// the panel) with the shared key's QR and with the app pictures, the main window's twin, and the
// sign-in page's captcha row.
#include <QApplication>
#include <QPushButton>

#include <iostream>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "home/widgets/RootPage.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "signin/widgets/CaptchaView.h"
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/WebSignInEntry.h"
#include "tools/screens/MainShell.h"
#include "tools/screens/Sheet.h"
#include "tools/screens/SigninShell.h"
#include "ui/AccessPolicyViewController.h"
#include "ui/OtpQrCodePopover.h"
#include "ui/SecondFactorPanel.h"
#include "ui/SystemHintViewController.h"

namespace zelqa::screens {
namespace {

constexpr const char* kSharedKey = "otpauth://totp/Zelqa:alice?secret=JBSWY3DPEHPK3PXP&issuer=Zelqa";

SecondFactorPanel* panelOf(QWidget* page) {
    const auto all = page->findChildren<SecondFactorPanel*>();
    return all.isEmpty() ? nullptr : all.back();
}

// Opens the panel's binding popover (the bind button's or the download button's), drawn inside
// the panel, and saves the page.
void savePopover(Sheet& sheet, QWidget* page, SecondFactorPanel* panel, bool bind, const QString& name,
                 const QString& caption) {
    if (bind)
        panel->logic().bindOtp();
    else
        panel->logic().downloadOtp();
    Sheet::settle(200);
    if (auto* popover = panel->popover()) {
        sheet.save(page, name, caption);
        popover->close();
        Sheet::settle(50);
    }
}

void closePanels(QWidget* page) {
    for (auto* panel : page->findChildren<SecondFactorPanel*>()) panel->close();
    Sheet::settle(50);
}

void shootSigninPanels(Sheet& sheet) {
    SigninShell rig;
    LoginPage* page = rig.launchPage();
    if (!page) return;
    auto& session = *rig.session;
    session.signInState().setUsername("alice");
    session.signInState().setSharedKey(std::string(kSharedKey));

    struct Mode {
        const char* nextcmd;
        bool verifyNew;
        const char* status;
        const char* name;
        const char* caption;
    };
    const Mode modes[] = {
        {"otp", true, "0", "second-factor-otp", "二次认证：动态口令（可下载、绑定令牌）"},
        {"sms", true, "0", "second-factor-sms", "短信认证：短信验证码"},
        {"email", true, "0", "second-factor-email", "二次认证：邮件验证码"},
        {"challengeV2", true, "0", "second-factor-challenge", "二次认证：挑战码"},
        {"otp", true, "1", "second-factor-otp-bound", "二次认证：令牌已绑定"},
        {"otp", false, "0", "second-factor-v1", "二次认证：第一代命令（challenge）"},
    };
    for (const auto& m : modes) {
        session.signInState().setNextcmd(m.nextcmd);
        session.signInState().setVerifyNew(m.verifyNew);
        session.signInState().setStatus(std::string(m.status));
        page->showChallenge("alice", std::string(m.status));
        Sheet::settle(150);
        sheet.save(page, m.name, m.caption);
        closePanels(page);
    }

    // A web (CAS) sign-in: the account field holds nothing of it; the panel shows the account the
    // controller's answer named and the binding it gave.
    session.signInState().setNextcmd("otp");
    session.signInState().setVerifyNew(true);
    page->setAccountText("");
    for (const char* status : {"1", "0"}) {
        session.signInState().setStatus(std::string(status));
        page->logic().showChallenge();
        Sheet::settle(150);
        const bool bound = std::string(status) == "1";
        sheet.save(page, bound ? "second-factor-web-signin-bound" : "second-factor-web-signin",
                   bound ? "网页（CAS）登录的二次认证：控制器告知的账号，令牌已绑定"
                         : "网页（CAS）登录的二次认证：控制器告知的账号，未绑定令牌");
        closePanels(page);
    }
    // Not trusted, then a new web sign-in and 信任: the second factor opens on a page that no
    // longer says why the last attempt ended (no profile here, so the capture sends nothing).
    page->logic().notTrusted();
    Sheet::settle(300);
    page->webEntry().logic().codeCaptured(webLoginProviders()[2], "ST-1");
    for (auto* popover : page->findChildren<PopoverViewController*>()) popover->close();
    session.signInState().setStatus(std::string("0"));
    page->logic().showChallenge();
    Sheet::settle(300);
    sheet.save(page, "second-factor-web-after-not-trusted",
               "网页（CAS）登录：不信任后再次登录并信任，二次认证（上次的失败提示已清除）");
    closePanels(page);
    page->setAccountText("alice");

    session.signInState().setStatus(std::string("0"));
    page->showChallenge("alice", std::string("0"));
    Sheet::settle(150);
    SecondFactorPanel* panel = panelOf(page);
    if (!panel) return;
    panel->logic().ensure();  // no code typed
    Sheet::settle(700);
    sheet.save(page, "second-factor-empty-code", "二次认证：未输入验证码（红色提示，保留到下次尝试）");
    panel->logic().challengeResult(nlohmann::json{{"result", 101}, {"msg", "验证码错误"}});
    Sheet::settle(700);
    sheet.save(page, "second-factor-refused", "二次认证：验证码错误（控制器的说明，替换上一条）");
    // The user tries again: the failure has been read.
    clearFailureHint(page);
    Sheet::settle(100);

    savePopover(sheet, page, panel, true, "second-factor-bind-qr",
                "绑定令牌：共享密钥二维码（在面板内，验证码与按钮不被遮挡；Esc 或点别处关闭）");
    savePopover(sheet, page, panel, false, "second-factor-download",
                "下载令牌：VemOTP（在面板内，验证码与按钮不被遮挡）");
    closePanels(page);
    session.signInState().setMultiauth(std::string("otp-google"));
    page->showChallenge("alice", std::string("0"));
    Sheet::settle(150);
    if ((panel = panelOf(page))) {
        savePopover(sheet, page, panel, true, "second-factor-bind-qr-google",
                    "绑定令牌：Google Authenticator");
        savePopover(sheet, page, panel, false, "second-factor-download-google",
                    "下载令牌：Google Authenticator");
    }
    closePanels(page);
    // An empty key: the QR path shows an empty square rather than failing.
    session.signInState().setMultiauth(std::nullopt);
    session.signInState().setSharedKey(std::nullopt);
    page->showChallenge("alice", std::string("0"));
    Sheet::settle(150);
    if ((panel = panelOf(page)))
        savePopover(sheet, page, panel, true, "second-factor-bind-no-key", "绑定令牌：尚无共享密钥");
    closePanels(page);

    // The captcha row: hidden, shown with a captcha, a long text still inside its picture.
    sheet.save(page, "captcha-hidden", "登录：无验证码（按钮在原位）");
    page->showCaptcha(std::string("x7Kp"));
    Sheet::settle(150);
    sheet.save(page, "captcha-shown", "登录：验证码行（控件下移）");
    page->showCaptcha(std::string("ABCDEFGHJKLM"));
    Sheet::settle(150);
    sheet.save(page, "captcha-long", "登录：十二个字符的验证码（全部在图内）");
    page->showCaptcha(std::nullopt);
    Sheet::settle(100);
}

void shootRootPanel(Sheet& sheet) {
    MainShell rig({{1, "首页", "Home", 1}, {4, "设置", "Settings", 4}}, "alice");
    rig.session->signInState().setNextcmd("otp");
    rig.session->signInState().setStatus(std::string("0"));
    RootPage* page = rig.showMain(rig.withHome());
    if (!page) return;
    NotificationCenter::defaultCenter().post(note::showChallenge);
    Sheet::settle(300);
    sheet.save(page, "second-factor-main-window", "主窗口：二次认证（灰色遮罩 0.5）");
    SecondFactorPanel* panel = panelOf(page);
    if (auto* cancel = panel ? panel->findChild<QPushButton*>("cancelButton") : nullptr) {
        cancel->click();
        Sheet::settle(200);
        sheet.save(withBox(page, page->window()), "second-factor-give-up",
                   "主窗口：二次认证的取消先问（在取消按钮下方）");
    }
    closePanels(page);
}

}  // namespace

void shootSecondFactor(Sheet& sheet) {
    shootSigninPanels(sheet);
    shootRootPanel(sheet);
}

}  // namespace zelqa::screens
