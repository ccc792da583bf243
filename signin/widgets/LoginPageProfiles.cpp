// The sign-in page's two windows about the controller: the gateway profile picker behind the
// profile chip, and the connection test.
#include <QLabel>
#include <QLineEdit>
#include "signin/widgets/ConnectTestViewController.h"
#include "signin/widgets/GatewayManagerViewController.h"
#include "signin/widgets/LoginPage.h"

#include "ui/AlertPresenter.h"
#include "ui/DialogFrame.h"

namespace zelqa {

void LoginPage::settingAction() {
    if (!profileDefaults_) return;
    if (!gatewaySetVC_) {
        // The chosen profile comes back when the picker closes; the picker then posts the
        // notifications after which the page asks the controller about it again.
        gatewaySetVC_ = new GatewayManagerViewController(
            this, *profileDefaults_,
            [this](const GatewayConfigModel& profile) { logic_->selectProfile(profile); });
    }
    // Inside the sign-in card it belongs to, whatever the window's size.
    gatewaySetVC_->openInside(loginWhiteBackground_);
}

void LoginPage::connectTestAction() {
    const ConnectTestOpening opening =
        ConnectTestLogic::prepareOpening(accountText(), passwordTF_->text().toStdString());
    if (!opening.alert.empty()) {
        const LoginField field = opening.field;
        zelqa::showAlertSheet(
            this, tr(opening.alert.c_str()), [this, field](AlertAnswer) { focus(field); },
            fieldWidget(field));
        return;
    }
    ConnectTestEnvironment environment;
    if (connectionTests_) environment.tests = connectionTests_();
    auto* window = new ConnectTestViewController(this, std::move(environment), logic_->gwModel(),
                                                 opening.userName, opening.password);
    window->open();
}

}  // namespace zelqa
