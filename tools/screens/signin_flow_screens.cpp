// The password sign-in on the sign-in page: the progress overlay and the four steps as a sign-in
// goes on, every alert of the sign-in button, a refused password and an unanswered knock (each
// with the step it marks), a connection error, the no-profile popover, the access-policy sheet
// with and without its details, the trusted-device prompt, and the page shown once signed in.
#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <iostream>

#include "app/AppDelegate.h"
#include "controller/SignInFlow.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/GatewayConfigModel.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/widgets/DevicebindViewController.h"
#include "signin/widgets/GatewayManagerViewController.h"
#include "signin/widgets/LoginPage.h"
#include "tools/screens/Sheet.h"
#include "tools/screens/SigninShell.h"
#include "ui/AccessPolicyViewController.h"
#include "ui/KProgressHUD.h"
#include "ui/Look.h"

namespace zelqa::screens {
namespace {

// Saves the page with the alert it shows now over it, then closes the alert.
void saveAlert(Sheet& sheet, QWidget* window, QWidget* page, const QString& name, const QString& caption) {
    Sheet::settle(200);
    auto* box = qobject_cast<QDialog*>(openAlert(window));
    if (!box) {
        std::cerr << "zelqa-screens: no alert for " << name.toStdString() << "\n";
        return;
    }
    sheet.save(withDialog(page, box), name, caption);
    box->done(0);
    Sheet::settle(100);
}

}  // namespace

void shootSigninFlow(Sheet& sheet) {
    SigninShell rig([](ContentHost&) -> QWidget* { return AppDelegate::emptyPage("SDPRootViewController"); });
    rig.defaults.set("isFirstLoad", "isFirstLoad");
    const auto& session = rig.session;
    AppDelegate& shell = *rig.shell;
    shell.applicationDidFinishLaunching();
    auto* page = qobject_cast<LoginPage*>(shell.window()->centralWidget());
    if (!page) return;
    Sheet::settle(200);

    // Sign-in without a profile: the popover below the profile chip.
    page->logic().loginAction();
    Sheet::settle(150);
    if (auto* popover = QApplication::activePopupWidget()) {
        sheet.save(withDialog(page, popover, false), "signin-no-profile-popover",
                   "登录：未配置网关（弹出提示）");
        popover->close();
    } else {
        std::cerr << "zelqa-screens: the popover did not appear\n";
    }
    Sheet::settle(100);

    // The profile picker and its editor open inside the sign-in card, each with its title and ×.
    if (auto* chip = page->findChild<QPushButton*>("profileNameButton")) chip->click();
    Sheet::settle(150);
    if (auto* picker = page->findChild<GatewayManagerViewController*>()) {
        sheet.save(withDialog(page, picker), "signin-picker-in-card",
                   "登录：网关配置在登录卡片内（标题与关闭）");
        picker->logic().rowSelected(0);
        Sheet::settle(150);
        if (auto* editor = picker->editor()) {
            sheet.save(withDialog(page, editor), "signin-editor-in-card",
                       "登录：添加网关在登录卡片内（标题与关闭）");
            editor->close();
        }
        picker->close();
        Sheet::settle(100);
    }

    GatewayConfigModel profile;
    profile.gwTitle = "总部";
    profile.gwHost = "127.0.0.1";
    profile.gwPort = "9";
    profile.gwAccount = "zhangsan";
    page->logic().selectProfile(profile);
    page->setAccountText("");
    page->logic().loginAction();
    saveAlert(sheet, shell.window(), page, "signin-alert-account", "登录：未输入账号");
    page->setAccountText("zhangsan");
    page->setPasswordText("");
    page->logic().loginAction();
    saveAlert(sheet, shell.window(), page, "signin-alert-password", "登录：未输入密码");

    // The progress: the overlay, then each step as the session reports it.
    page->setPasswordText("s3cret");
    page->showProgress(LoginPageLogic::kSigningIn);
    Sheet::settle(400);
    sheet.save(page, "signin-progress-overlay", "登录中：正在登录...（步骤未开始）");
    page->dismissProgress();
    Sheet::settle(300);
    struct Step {
        CertificationProess process;
        const char* name;
        const char* caption;
    };
    const Step steps[] = {
        {CertificationProess::AuthSPA, "signin-step-spa", "登录进度：单包授权、SPA认证完成"},
        {CertificationProess::AuthIdentity, "signin-step-identity", "登录进度：身份认证完成"},
        {CertificationProess::AuthSuccess, "signin-step-success", "登录进度：认证成功"}};
    for (const auto& s : steps) {
        session->signInState().setAuthProcess(s.process);
        page->logic().showAuthProcess();
        sheet.save(page, s.name, s.caption);
    }

    // A refused password: the controller refuses the knock that carries it before any step is
    // reached; the knock was answered, so the bar marks 身份认证, and the controller's comment
    // stands in the red banner.
    session->signInState().setAuthProcess(CertificationProess::none);
    page->logic().showAuthProcess();
    page->logic().systemHint(nlohmann::json{{"msg", "用户名或密码错误"}, {"result", 0}, {"refused", true}});
    Sheet::settle(1500);
    sheet.save(page, "signin-refused-password",
               "登录失败：密码被拒绝，身份认证标记失败；控制器的说明（红色提示条，保留到下次尝试）");
    // The next attempt's knock gets no answer: the bar marks 单包授权; the client's own short
    // text, its plain reason, the text itself on the details line.
    page->clearFailure();
    page->logic().showAuthProcess(CertificationProess::none);
    page->logic().systemHint(nlohmann::json{{"msg", "连接超时"}, {"result", 0}});
    Sheet::settle(300);
    sheet.save(page, "signin-failure-details",
               "登录失败：敲门无应答，单包授权标记失败；原因和系统原文（详情行）");
    // Not trusting the device ends the attempt, and the page says so.
    page->logic().notTrusted();
    Sheet::settle(300);
    sheet.save(page, "signin-not-trusted", "信任设备：选择不信任后的说明");
    page->clearFailure();
    Sheet::settle(100);

    session->signInState().setErrnotice("连接服务器失败: Connection refused");
    page->logic().errorResult();
    saveAlert(sheet, shell.window(), page, "signin-alert-connection", "登录失败：连接错误");

    session->signInState().setAuthProcess(CertificationProess::none);
    page->logic().showAuthProcess();
    page->logic().reachabilityChanged(false);
    page->logic().loginAction();
    saveAlert(sheet, shell.window(), page, "signin-alert-network", "登录：网络不可用");
    page->logic().reachabilityChanged(true);
    Sheet::settle(2500);  // the network banner goes

    // The access-policy sheet, with the details and without.
    AccessPolicyNotice notice;
    notice.prompttitle =
        "您的设备不符合《终端安全策略》，已被强制下线。请按照以下说明处理后重新登录，详情见 "
        "https://help.example.com/policy/terminal?id=12。如有疑问请联系管理员 "
        "(file:///etc/passwd 不会成为链接)。";
    notice.nonconformity = {"未安装杀毒软件", "操作系统补丁未更新（KB5034441）", 5, "防火墙未开启"};
    notice.solution = "安装杀毒软件并更新系统补丁后，重新登录即可。";
    notice.policyname = "终端安全策略";
    for (const bool detail : {true, false}) {
        notice.showDetail = detail;
        auto* policy = new AccessPolicyViewController(notice, page);
        policy->placeOver(page);
        policy->open();
        policy->showPolicyDetail();
        Sheet::settle(150);
        sheet.save(policy, detail ? "access-policy-detail" : "access-policy-no-detail",
                   detail ? "访问策略：提示、不符合项与解决方法" : "访问策略：不显示详情");
        if (detail)
            sheet.save(withDialog(page, policy), "access-policy-over-page", "访问策略：登录页上的模态窗口");
        policy->done(0);
        Sheet::settle(100);
    }
    {
        AccessPolicyNotice bare = notice;
        bare.nonconformity.clear();
        bare.policyname.clear();
        auto* policy = new AccessPolicyViewController(bare, page);
        policy->open();
        Sheet::settle(150);
        sheet.save(policy, "access-policy-no-items", "访问策略：无名称、未列出不符合项");
        policy->done(0);
        Sheet::settle(100);
    }

    // The controller asks whether this computer is to be trusted.
    auto* trust = new DevicebindViewController(signInFlowOf(session), page);
    trust->placeOver(page);
    trust->open();
    Sheet::settle(150);
    sheet.save(trust, "trusted-device-prompt", "信任设备：是否将本机设为受信任设备");
    sheet.save(withDialog(page, trust), "trusted-device-over-page", "信任设备：登录页上的模态窗口");
    trust->done(0);
    Sheet::settle(100);
    // Signed in, the main window follows: its states are the main window's screens.
}

}  // namespace zelqa::screens
