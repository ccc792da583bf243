// The shell's window with the sign-in page for the screens, everything it writes kept apart:
// its own defaults file, shared state and controller session, a deployment key of its own when
// none is loaded (remembered passwords are enciphered with it), and no questions to a controller.
#pragma once

#include <QRandomGenerator>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/LoginPageSession.h"
#include "signin/widgets/LoginPage.h"
#include "tools/screens/Sheet.h"
#include "tools/screens/ShellState.h"

namespace zelqa::screens {

struct SigninShell : ShellState {
    // `makeMain` gives the signed-in content (none: the shell's empty page).
    explicit SigninShell(std::function<QWidget*(ContentHost&)> makeMain = {}) {
        if (!Deployment::hasCurrent()) {
            Deployment d;
            for (auto& b : d.des.key) b = static_cast<std::uint8_t>(QRandomGenerator::system()->generate());
            for (auto& b : d.des.iv) b = static_cast<std::uint8_t>(QRandomGenerator::system()->generate());
            Deployment::setCurrent(std::move(d));
        }
        Timing timing = Timing::current();
        timing.signinFeatureCheck = timing.signinCaptchaCheck = timing.signinMultiauthCheck =
            std::chrono::hours(1);
        Timing::setCurrent(timing);
        AppOptions o;
        o.quit = [] {};
        o.makeLogin = LoginPage::maker(loginPageEnvironmentOn(defaults, sysInfo, session));
        o.makeMain = std::move(makeMain);
        shell = std::make_unique<AppDelegate>(std::move(o));
    }

    // Past the privacy notice (shown once), the window launched with the sign-in page, once it has
    // settled; null when the page is not there.
    LoginPage* launchPage() {
        defaults.set("isFirstLoad", "isFirstLoad");
        shell->applicationDidFinishLaunching();
        auto* page = qobject_cast<LoginPage*>(shell->window()->centralWidget());
        if (page) Sheet::settle(200);
        return page;
    }
};

}  // namespace zelqa::screens
