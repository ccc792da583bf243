/*
 * Starts a testbed controller, puts a data plane on its session and knocks, then polls until the
 * shared state holds what the chosen mode needs. The started session and plane go out through the
 * caller's SignedInSession. The main page's environment is then built from that same object, so
 * the sign-in has to come first.
 */
#include "tests/support/gui/SignedInMainWindow.h"

#include "controller/TunnelServerNIOSession.h"
#include "dataplane/DataPlane.h"
#include "dataplane/Socks5ProxyManager.h"
#include "dataplane/SocksPACProxy.h"
#include "tests/support/gui/GuiTest.h"

namespace zelqa::test {

bool signInWithDataPlane(SystemInfoTransfer& info, const nlohmann::json& scenario, NetMode mode,
                         const std::string& address, SignedInSession& out,
                         const std::vector<std::string>& gateways,
                         const std::function<void(TunnelServerNIOSession&)>& prepare) {
    info.netMode = mode;
    out.t = startControllerTestbed(info, scenario, address, gateways);
    out.t.session->signInState().setVerifyNew(true);
    DataPlaneOptions options;
    options.launchHelper = false;
    out.plane = DataPlane::install(*out.t.session, options);
    if (prepare) prepare(*out.t.session);
    Socks5ProxyManager::shared().listenPort = 0;  // any free port
    SocksPACProxy::shared().setPortForTesting(0);
    out.t.session->knockController();
    auto session = out.t.session;
    // Link, menu and the mode's own list have to be there together: a page opened on the first of
    // them could find the others empty.
    const bool in = waitUntil(
        [&] {
            const auto menus = info.menus.get();
            return session->linkReady() && menus && !menus->empty() &&
                   (mode == NetMode::Socks5 ? !session->gatewayState().socksList().empty()
                                            : !session->gatewayState().gwCenterList().empty());
        },
        std::chrono::seconds(20));
    // On a timeout the flag stays as it was, though `out` already holds the started testbed and
    // plane.
    if (in) info.isConnect = true;
    return in;
}

RootPageEnvironment mainPageEnvironment(UserDefaults& defaults, SystemInfoTransfer& info,
                                        const SignedInSession& s) {
    RootPageEnvironment e;
    e.defaults = &defaults;
    e.connection.sysInfo = &info;
    e.session = s.t.session;
    e.connection.macAddress = [] { return std::string("02:00:00:00:00:01"); };
    // The callbacks hold the plane by shared pointer, so it lives as long as they do.
    auto p = s.plane;
    e.connection.startSocksProxies = [p] { return p->startSocksProxies(false); };
    e.connection.stopSocksProxies = [p] { p->stopSocksProxies(); };
    e.connection.stopPacketListeners = [p] {
        p->stopTcpListener();
        p->stopUdpListener();
    };
    return e;
}

}  // namespace zelqa::test
