// The data plane's start and stop for the headless runner: the product's DataPlane, installed
// before the knock (the network answer starts the gateways), the proxies started after the
// sign-in in socks5 and global modes.
#include "run/DataPlaneStart.h"

#include <unistd.h>

#include <filesystem>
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
// The helper the installed data plane launches; empty when it launches none.
std::filesystem::path& helperPath() {
    static std::filesystem::path path;
    return path;
}
}  // namespace

DataPlaneStatus prepareDataPlane(TunnelServerNIOSession& session, const RunSettings& settings) {
    DataPlaneOptions options;
    // The helper changes the network of the namespace it runs in: the settings may keep it off.
    options.launchHelper = settings.tunnelHelper;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) options.helper.helperPath = self.parent_path().parent_path() / "UTun" / "UTun";
    helperPath() = options.launchHelper ? options.helper.helperPath : std::filesystem::path();
    installed() = DataPlane::install(gatewayControlOf(session), std::move(options));
    return DataPlaneStatus{true, {}, std::nullopt, {}};
}

DataPlaneStatus startDataPlane(TunnelServerNIOSession&, const RunSettings& settings) {
    auto plane = installed();
    if (!plane) return DataPlaneStatus{false, "the data plane was not prepared", std::nullopt, {}};
    if (settings.mode == NetMode::Tunnat) {
        // Nothing but the tunnel carries flows in this mode: a helper that is not there is said.
        const auto& helper = helperPath();
        if (!helper.empty() && ::access(helper.c_str(), X_OK) != 0)
            return DataPlaneStatus{false,
                                   "no tunnel: the tunnel helper UTun is missing (" + helper.string() + ")",
                                   std::nullopt,
                                   {}};
        return DataPlaneStatus{true, {}, std::nullopt, {}};
    }
    Socks5ProxyManager::shared().listenPort = settings.socks5.port;
    const auto started = plane->startSocksProxies(settings.desktopProxy);
    if (!started.socksPort)
        return DataPlaneStatus{false, "the SOCKS5 server could not listen", std::nullopt, {}};
    DataPlaneStatus status{true, {}, HostPort{settings.socks5.host, *started.socksPort}, {}};
    const std::string script = "127.0.0.1:" + std::to_string(started.scriptPort);
    if (started.desktopLeft == SocksProxiesStart::DesktopLeft::scriptPortTaken)
        status.desktopProxyLeft =
            "the proxy script server could not listen on " + script +
            " (another program holds the port); the desktop's proxy setting is left as it was";
    else if (started.desktopLeft == SocksProxiesStart::DesktopLeft::noScript)
        status.desktopProxyLeft =
            "there is no proxy script to serve (the program's template sdp.js is missing); the desktop's "
            "proxy setting is left as it was";
    else if (started.desktopLeft == SocksProxiesStart::DesktopLeft::settingNotKept)
        status.desktopProxyLeft = "the user's proxy setting could not be saved in " +
                                  started.keptCopy.string() +
                                  " first (a full disk, a folder that is not the user's, or another running "
                                  "Zelqa keeping its own); the desktop's proxy setting is left as it was";
    else if (started.desktopLeft == SocksProxiesStart::DesktopLeft::addressNotTaken)
        status.desktopProxyLeft =
            "the desktop did not take the proxy script's address http://" + script +
            "/proxy.pac (gsettings failed, or its settings store kept no change, as dconf without the "
            "session bus); the desktop's proxy setting is left as it was";
    return status;
}

std::optional<int> helperFailureExit() {
    auto plane = installed();
    return plane ? plane->helper().lastFailureExit() : std::nullopt;
}

std::optional<int> helperFailureSignal() {
    auto plane = installed();
    return plane ? plane->helper().lastFailureSignal() : std::nullopt;
}

std::optional<HelperStartRefusal> helperStartRefusal() {
    auto plane = installed();
    return plane ? plane->helper().lastStartRefusal() : std::nullopt;
}

void stopDataPlane(TunnelServerNIOSession&) {
    if (auto plane = std::exchange(installed(), nullptr)) plane->uninstall();
}

}  // namespace zelqa::run
