// The sign-in page's forgotten-password entry: the page's account, profile and last multi-factor
// configuration open the "忘记密码" window; its result comes back to the page's logic.
#include <QPointer>

#include "signin/widgets/ForgetPwdWindow.h"
#include "signin/widgets/LoginPage.h"

namespace zelqa {

void LoginPage::forgetPwdAction() {
    const ForgetPwdOpening opening = MultiAuthLogic::prepareOpening(
        accountText(), logic_->gwModel(), logic_->multiauthNextcmd(), logic_->multiauthContent());
    if (!opening.alert.empty()) {
        showAlertSheet(opening.alert);
        focus(LoginField::account);
        return;
    }
    if (opening.needsProfile) {
        showNoProfilePopover();
        return;
    }
    PasswordResetEnvironment environment;
    environment.flow = logic_->environment().flow;
    environment.defaults = logic_->environment().defaults;
    QPointer<LoginPage> self = this;
    auto* window = new MultiAuthViewController(this, std::move(environment), opening, [self](int result) {
        if (self) self->logic_->passwordResetFinished(result);
    });
    window->open();
}

}  // namespace zelqa
