/*
 * Stores a testbed profile in the defaults, builds the shell's options from the caller's defaults,
 * shared state and session, and starts the shell. The defaults are written before the shell
 * exists, so the sign-in page can find the profile when it is made.
 */
#include "tests/support/gui/SigninShellLaunch.h"
#include "signin/LoginPageSession.h"

#include "controller/TunnelServerNIOSession.h"
#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "platform/UserDefaults.h"
#include "signin/widgets/LoginPage.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/SignedInPage.h"

namespace zelqa::test {

std::unique_ptr<AppDelegate> launchSigninShell(UserDefaults& defaults, SystemInfoTransfer& sysInfo,
                                               std::shared_ptr<TunnelServerNIOSession> session,
                                               const std::string& address) {
    GatewayConfigModel p;
    p.gwTitle = "测试";
    p.gwHost = address;
    p.gwPort = "55860";
    // An empty profile takes index 0 and the testbed's index 1, so the index and the model stored
    // below name the same entry.
    defaults.set("gatewayList",
                 nlohmann::json::array({encodeGatewayConfigModel({}), encodeGatewayConfigModel(p)}));
    defaults.set("currentIndex", 1);
    defaults.set("currentModel", encodeGatewayConfigModel(p));
    AppOptions o;
    o.quit = [] {};
    auto environment = loginPageEnvironmentOn(defaults, sysInfo, std::move(session));
    environment.deviceFacts = testDeviceFacts;
    o.makeLogin = LoginPage::maker(std::move(environment));
    // Holds the shared state by reference, so that must outlive the shell; an unset user name is
    // shown as empty.
    o.makeMain = [&sysInfo](ContentHost&) -> QWidget* {
        return signedInPage(sysInfo.loginUserName.get().value_or(""));
    };
    auto shell = std::make_unique<AppDelegate>(std::move(o));
    shell->applicationDidFinishLaunching();
    settle(std::chrono::milliseconds(50));
    return shell;
}

}  // namespace zelqa::test
