// A session signed in to a testbed controller with its data plane installed, as the sign-in page
// leaves it for the main window, and the main page's environment over them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/SystemInfoTransfer.h"
#include "home/widgets/RootPage.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"

namespace zelqa {
class DataPlane;
class UserDefaults;
}  // namespace zelqa

namespace zelqa::test {

struct SignedInSession {
    ControllerTestbed t;
    std::shared_ptr<DataPlane> plane;
};

// Starts the testbed controller at `address` with `scenario` and a testbed gateway on each of
// `gateways`, installs the data plane (SOCKS5 and script servers on any free port; the tunnel
// helper is never launched: a test does not change the machine's network) and signs in in `mode`.
// `prepare` runs on the session before its first knock. True once the session is ready with the
// menu and the proxy rules (socks5) or the gateways' rows (other modes) in; `info.isConnect` is
// then set as the sign-in page would.
bool signInWithDataPlane(SystemInfoTransfer& info, const nlohmann::json& scenario, NetMode mode,
                         const std::string& address, SignedInSession& out,
                         const std::vector<std::string>& gateways = {},
                         const std::function<void(TunnelServerNIOSession&)>& prepare = {});

// The main page over `s`: the test's defaults and shared state, a fixed MAC address, and the data
// plane's front ends (never the desktop's proxy setting).
RootPageEnvironment mainPageEnvironment(UserDefaults& defaults, SystemInfoTransfer& info,
                                        const SignedInSession& s);

}  // namespace zelqa::test
