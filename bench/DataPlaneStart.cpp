// The data plane's start and stop for the headless runner: the product's DataPlane, installed
// before the knock (the network answer starts the gateways), the proxies started after the
// sign-in in socks5 and global modes.
#include "bench/DataPlaneStart.h"

#include <memory>
#include <utility>

#include "controller/TunnelServerNIOSession.h"
#include "dataplane/DataPlane.h"
#include "dataplane/Socks5ProxyManager.h"

namespace zelqa::run {

namespace {
std::shared_ptr<DataPlane>& installed() {
    static std::shared_ptr<DataPlane> plane;
    return plane;
}
}  // namespace

DataPlaneStatus prepareDataPlane(TunnelServerNIOSession& session, const RunSettings&) {
    installed() = DataPlane::install(session);
    return DataPlaneStatus{true, {}, std::nullopt};
}

DataPlaneStatus startDataPlane(TunnelServerNIOSession&, const RunSettings& settings) {
    auto plane = installed();
    if (!plane) return DataPlaneStatus{false, "the data plane was not prepared", std::nullopt};
    if (settings.mode == NetMode::Tunnat) return DataPlaneStatus{true, {}, std::nullopt};
    Socks5ProxyManager::shared().listenPort = settings.socks5.port;
    const auto port = plane->startSocksProxies();
    if (!port) return DataPlaneStatus{false, "the SOCKS5 server could not listen", std::nullopt};
    return DataPlaneStatus{true, {}, HostPort{settings.socks5.host, *port}};
}

void stopDataPlane(TunnelServerNIOSession&) {
    if (auto plane = std::exchange(installed(), nullptr)) plane->uninstall();
}

}  // namespace zelqa::run
