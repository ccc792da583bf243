// The data plane assembled on a controller session, which it sees only through its gateway role
// (controller/GatewayControl.h, `gatewayControlOf`): gateway sessions and flows, the packet proxy
// and the tunnel helper for tunnat (and global), the SOCKS5 server and the proxy auto-configuration
// server for socks5 (and global), and the stops that the session's close-all runs. The
// application (and the headless runner) makes one at start-up, before the first sign-in.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controller/GatewayControl.h"
#include "dataplane/UTunnelProviderManager.h"

namespace zelqa {

struct DataPlaneOptions {
    UTunnelProviderOptions helper;
    // A short notice to the user (refused flows, helper failures); logged when not set.
    std::function<void(const std::string& text)> toast;
    // False: the tunnel helper is never launched (a run on a machine whose network must not change);
    // tunnat start-ups then end at the gateways.
    bool launchHelper = true;
};

class DataPlane : public CaptureFrontEnds,
                  public TunnelSessionHooks,
                  public std::enable_shared_from_this<DataPlane> {
public:
    // Installs the data plane on `controller`: its gateway sessions, its tunnel launcher (packet
    // proxy, then helper) and its close-all stops. Replaces an earlier installation.
    static std::shared_ptr<DataPlane> install(GatewayControl& controller, DataPlaneOptions options = {});
    ~DataPlane() override;
    DataPlane(const DataPlane&) = delete;
    DataPlane& operator=(const DataPlane&) = delete;

    // The main window's start of the proxies in socks5 and global modes: the SOCKS5 server on the
    // session's event loop, then (when the controller sent proxy rules) the script server and,
    // once it listens and has a script to serve, the desktop's automatic proxy URL (unless
    // `setDesktopProxy` is false: a run that must leave the desktop alone). When the desktop is not
    // pointed there (the script server cannot serve, the user's setting cannot be kept first, or
    // the desktop did not take the address) the answer says why; a desktop without GNOME's
    // settings is only logged. The SOCKS5 server runs on.
    SocksProxiesStart startSocksProxies(bool setDesktopProxy = true);

    // Stops everything this object started (the session's close-all does the same by mode) and
    // takes the installation off the session.
    void uninstall();

    UTunnelProviderManager& helper() { return *helper_; }

    // ---- CaptureFrontEnds (close-all)
    void stopTcpListener() override;
    void stopUdpListener() override;
    void stopHelper() override;
    void stopSocksProxies() override;

    // ---- TunnelSessionHooks (the helper launcher)
    bool tunConnect() const override;
    void setTunConnect(bool connected) override;
    void notifyTunnelState() override;
    void markGwCenterFailed(const std::string& text) override;
    void showFailureToast(const std::string& text) override;

private:
    DataPlane(GatewayControl& controller, DataPlaneOptions options);
    void launchTunnel(const NetworkSetting& setting);

    std::weak_ptr<GatewayControl> controller_;
    DataPlaneOptions options_;
    std::unique_ptr<UTunnelProviderManager> helper_;
    std::mutex mutex_;
    bool installed_ = false;
};

}  // namespace zelqa
