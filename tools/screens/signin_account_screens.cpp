// The forgotten-password window (verification page by a sent code and by a token, a code request
// left unanswered, the countdown, a wrong code, the reset page and its checks, the page after a done reset)
// and the registration window (empty, its checks, two alerts closed oldest first, a taken name, a knock
// unanswered, no profile, done, and the next window after a registration, named by title and address). The
// controller's answers are handed to the windows as the session would deliver them; nothing is
// sent.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/Timing.h"
#include "signin/widgets/ForgetPwdWindow.h"
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/RegisterViewController.h"
#include "tools/screens/Sheet.h"
#include "tools/screens/SigninShell.h"
#include "ui/AlertPresenter.h"

namespace zelqa::screens {
namespace {

using nlohmann::json;

GatewayConfigModel sampleProfile() {
    GatewayConfigModel p;
    p.gwTitle = "总部";
    p.gwHost = "gw.zelqa.example";
    p.gwPort = "55840";
    p.gwAccount = "alice";
    return p;
}

void type(QWidget* w, const char* field, const QString& text) {
    if (auto* f = w->findChild<QLineEdit*>(field)) f->setText(text);
}

void click(QWidget* w, const char* button) {
    if (auto* b = w->findChild<QPushButton*>(button)) b->click();
}

void shootForgetPwd(Sheet& sheet, SigninShell& rig, LoginPage* page) {
    PasswordResetEnvironment e{signInFlowOf(rig.session), &rig.defaults, [](std::function<void()>) {}};
    const json sms{{"multiauth", "mfa-reset-sms"}, {"name", "短信"}, {"timeout", 60}};
    {
        auto* window = new MultiAuthViewController(
            page, e, MultiAuthLogic::prepareOpening("alice", sampleProfile(), "sms", sms), [](int) {});
        window->show();
        sheet.save(window, "forgetpwd-verify", "忘记密码：短信验证码");
        click(window, "NextStepButton");
        saveWithAlert(sheet, window, "forgetpwd-verify-empty", "忘记密码：未输入验证码");
        click(window, "sendCaptchaButton");
        Sheet::settle(150);
        sheet.save(window->grab(), "forgetpwd-sending", "忘记密码：正在发送验证码");
        window->logic().knockUnanswered(json{{"command", "requestcode"}});
        saveWithAlert(sheet, window, "forgetpwd-unanswered", "忘记密码：发送验证码无应答（服务器没有响应）");
        click(window, "sendCaptchaButton");
        Sheet::settle(150);
        window->logic().requestCodeResponse(json{{"result", 110}, {"comment", "验证码已发送"}});
        Sheet::settle(1100);  // the notice has slid down
        sheet.save(window, "forgetpwd-countdown", "忘记密码：发送后倒计时，提示验证码已发送，请查看短信");
        type(window, "captchaTF", "000000");
        window->logic().checkCodeResponse(json{{"result", 101}, {"comment", "验证码错误"}});
        saveWithAlert(sheet, window, "forgetpwd-wrong-code", "忘记密码：验证码错误（控制器的说明）");
        window->logic().checkCodeResponse(json{{"result", 110}, {"content", {{"token", "reset-1"}}}});
        Sheet::settle(150);
        if (QWidget* reset = window->resetPage()) {
            sheet.save(window, "forgetpwd-reset", "重置密码：新密码与确认");
            type(reset, "NewPwdTF", "N3wpass");
            type(reset, "ConfigPwdTF", "N3wpasz");
            click(reset, "ensureButton");
            saveWithAlert(sheet, window, "forgetpwd-reset-differ", "重置密码：两次输入的密码不相同");
            if (auto* toggle = reset->findChild<QPushButton*>("showNewPwdButton")) toggle->click();
            Sheet::settle(100);
            sheet.save(window, "forgetpwd-reset-shown", "重置密码：显示新密码");
        }
        window->close();
        Sheet::settle(150);
    }
    {
        auto* window = new MultiAuthViewController(
            page, e,
            MultiAuthLogic::prepareOpening("alice", sampleProfile(), "otp",
                                           json{{"multiauth", "mfa-reset-otp"}, {"name", "令牌"}}),
            [](int) {});
        window->show();
        sheet.save(window, "forgetpwd-verify-token", "忘记密码：令牌（无发送按钮）");
        window->close();
        Sheet::settle(150);
    }
    page->logic().passwordResetFinished(1);
    Sheet::settle(1200);  // the hint's slide-in
    sheet.save(page, "forgetpwd-done", "登录页：重置密码成功");
}

void shootRegister(Sheet& sheet, SigninShell& rig, QWidget* parent) {
    RegisterEnvironment e{registrationSessionsApartFrom(rig.session), &rig.defaults,
                          [](const SignInRequest&) {}};  // nothing is sent
    Timing timing = Timing::current();
    timing.registerCloseDelay = std::chrono::hours(1);
    Timing::setCurrent(timing);
    auto* window = new RegisterViewController(parent, e, [](const GatewayConfigModel&) {});
    window->show();
    sheet.save(window, "register-empty", "注册：空表单");
    type(window, "userNameTF", "new_user");
    type(window, "passwordTF", "abc123");
    type(window, "ensurePasswordTF", "abc123");
    click(window, "registSubmitButton");
    saveWithAlert(sheet, window, "register-bad-name", "注册：用户名不合规则");
    type(window, "userNameTF", "newbie");
    type(window, "ensurePasswordTF", "abc124");
    click(window, "registSubmitButton");
    saveWithAlert(sheet, window, "register-differ", "注册：两次输入的密码不一致");
    // Two alerts over the window, the older closed first: the newer stays inside the window,
    // and the window has its own size once both have gone.
    const QSize own = window->size();
    click(window, "registSubmitButton");
    Sheet::settle(200);
    if (auto* older = qobject_cast<QDialog*>(openAlert(window))) {
        AlertPresenter::present(
            window, makeNotice(QStringLiteral("用户名已存在\n（控制器的拒绝，在第一个提示仍打开时到来）")),
            {}, window->findChild<QLineEdit*>("userNameTF"));
        older->done(0);
        saveWithAlert(sheet, window, "register-two-alerts-older-closed",
                      "注册：两个提示，先关闭较早的一个：较晚的仍在窗口内");
        if (window->size() != own) std::cerr << "zelqa-screens: the registration window kept its growth\n";
        sheet.save(window, "register-two-alerts-closed", "注册：两个提示都已关闭：窗口恢复原来的大小");
    }
    type(window, "ensurePasswordTF", "abc123");
    click(window, "registSubmitButton");
    saveWithAlert(sheet, window, "register-no-profile", "注册：未选择网关配置");
    rig.defaults.set("currentModel", encodeGatewayConfigModel(sampleProfile()));
    type(window, "userNameTF", "alice");
    click(window, "registSubmitButton");
    window->logic().systemHint(json{{"msg", "用户名已存在"}, {"result", 0}, {"refused", true}});
    saveWithAlert(sheet, window, "register-taken", "注册：用户名已存在（控制器的拒绝）");
    click(window, "registSubmitButton");
    window->logic().systemHint(json{{"msg", "连接超时"}, {"result", 0}, {"wait", "knock"}});
    saveWithAlert(sheet, window, "register-unanswered", "注册：敲门无应答（客户端的失败，不是拒绝）");
    type(window, "userNameTF", "newbie");
    click(window, "registSubmitButton");
    window->logic().registerResult(json{{"msg", "注册成功"}, {"result", 100}});
    Sheet::settle(1200);  // the hint's slide-in (the window stays for the shot)
    sheet.save(window->grab(), "register-done", "注册：注册成功（随后关闭）");
    window->close();
    Sheet::settle(150);
    // The profile the registration stored is titled after its user: the next window names the
    // organisation by that title and its address.
    auto* next = new RegisterViewController(parent, e, [](const GatewayConfigModel&) {});
    next->show();
    sheet.save(next, "register-after-registering", "注册：上次注册的配置以用户命名（标题与地址）");
    next->close();
    Sheet::settle(150);
}

}  // namespace

void shootAccountWindows(Sheet& sheet) {
    SigninShell rig;
    rig.defaults.set("isFirstLoad", "isFirstLoad");
    rig.defaults.set("gatewayList",
                     json::array({encodeGatewayConfigModel({}), encodeGatewayConfigModel(sampleProfile())}));
    rig.defaults.set("currentIndex", 1);
    rig.defaults.set("currentModel", encodeGatewayConfigModel(sampleProfile()));
    rig.shell->applicationDidFinishLaunching();
    auto* page = qobject_cast<LoginPage*>(rig.shell->window()->centralWidget());
    if (!page) return;
    Sheet::settle(200);
    shootForgetPwd(sheet, rig, page);
    rig.defaults.remove("currentModel");
    shootRegister(sheet, rig, rig.shell->window());
}

}  // namespace zelqa::screens
