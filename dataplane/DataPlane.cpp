#include "dataplane/DataPlane.h"

#include <malloc.h>

#include <cerrno>

#include <mutex>

#include "core/PacConfigHelp.h"
#include "core/VemLogManager.h"
#include "dataplane/GatewayFlows.h"
#include "dataplane/Socks5ProxyManager.h"
#include "dataplane/SocksPACProxy.h"
#include "dataplane/TunnelPacketNIOProxy.h"

namespace zelqa {

namespace {

// Relayed data passes through short-lived packet buffers, hundreds of them a second per busy
// flow. By default glibc hands the top of a thread's heap back to the kernel as soon as 128 KiB
// of it are free, and the next packets fault the pages in again; each hand-back is a madvise
// that flushes the TLB of every CPU, which costs more than the relaying itself. Freed memory up
// to this much stays in the process for the next packets instead.
constexpr int kHeapTrimThreshold = 16 << 20;

void keepPacketMemory() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Only a saving of memory: an allocator that does not take the setting (a sanitizer's)
        // changes nothing the user sees.
        if (::mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold) != 1)
            ZLOG(DEBUG, "mallopt M_TRIM_THRESHOLD not taken by this allocator");
    });
}

}  // namespace

std::shared_ptr<DataPlane> DataPlane::install(GatewayControl& controller, DataPlaneOptions options) {
    keepPacketMemory();
    std::shared_ptr<DataPlane> plane(new DataPlane(controller, std::move(options)));
    std::weak_ptr<DataPlane> weak = plane;
    GatewaySessionHooks hooks;
    hooks.stopHelper = [weak] {
        if (auto p = weak.lock()) p->stopHelper();
    };
    hooks.toast = [weak](const std::string& text) {
        if (auto p = weak.lock()) p->showFailureToast(text);
    };
    installDataPlane(controller, std::move(hooks));
    controller.setTunnelLauncher([weak](const NetworkSetting& setting) {
        if (auto p = weak.lock()) p->launchTunnel(setting);
    });
    controller.setCaptureFrontEnds(plane);
    TunnelPacketNIOProxy::shared()->setOrginalDestQuery(TunnelPacketNIOProxy::queryThrough(*plane->helper_));
    SocksPACProxy::shared().setRulesSource([w = controller.weakControl()] {
        auto c = w.lock();
        return c ? c->proxyRules() : std::vector<Socks5Response>{};
    });
    plane->installed_ = true;
    return plane;
}

DataPlane::DataPlane(GatewayControl& controller, DataPlaneOptions options)
    : controller_(controller.weakControl()), options_(std::move(options)) {
    helper_ = std::make_unique<UTunnelProviderManager>(*this, options_.helper);
}

DataPlane::~DataPlane() {
    uninstall();
}

void DataPlane::uninstall() {
    {
        std::lock_guard lock(mutex_);
        if (!installed_) return;
        installed_ = false;
    }
    stopSocksProxies();
    stopTcpListener();
    stopUdpListener();
    stopHelper();
    TunnelPacketNIOProxy::shared()->setOrginalDestQuery({});
    if (auto c = controller_.lock()) {
        c->setTunnelLauncher(nullptr);
        c->setCaptureFrontEnds(nullptr);
        uninstallDataPlane(*c);
    }
}

void DataPlane::launchTunnel(const NetworkSetting& setting) {
    auto c = controller_.lock();
    if (!c) return;
    // The packet link is up before the helper sends its first packet. The redirect listener is
    // bound to the tunnel's addresses before they exist too: the helper's routes capture
    // connections from the moment they are in place, well before the helper has been up long
    // enough to count as started, and a connection redirected before the listener is there would be
    // refused. Its start after the tunnel came up (notifyTunnelState) then finds it listening.
    if (!options_.launchHelper) {
        ZLOG(WARN, "tunnel helper not launched in this run");
        return;
    }
    auto proxy = TunnelPacketNIOProxy::shared();
    if (!proxy->startUdp(c->eventLoop())) {
        // The helper's packets would go to whoever holds the port: no tunnel rather than that.
        ZLOG(ERROR, "本地UDP代理启动失败");
        const auto text = helperRefusalText({HelperStartRefusal::Kind::linkFailed, 0, {}});
        markGwCenterFailed(text);
        showFailureToast(text);
        setTunConnect(false);
        c->notifyTunnelState();
        return;
    }
    if (!proxy->start(c->eventLoop(), TunnelPacketNIOProxy::tunnelAddresses(setting)))
        ZLOG(ERROR, "本地TCP代理启动失败");
    helper_->start(setting, proxy->packetLinkPeer());
    // A helper that did not come up leaves no listener on addresses that no interface carries.
    if (!helper_->helperPid() || !c->tunnelConnected()) proxy->stopTcpListener();
}

SocksProxiesStart DataPlane::startSocksProxies(bool setDesktopProxy) {
    SocksProxiesStart started;
    auto c = controller_.lock();
    if (!c) return started;
    auto& socks = Socks5ProxyManager::shared();
    if (!socks.start(c->eventLoop())) return started;
    // Again here: a server started later in the session (after close-all) finds its channels too.
    c->primeSocksGateways();
    started.socksPort = socks.listenPort.load();
    if (c->proxyRules().empty()) return started;
    auto& pac = SocksPACProxy::shared();
    started.scriptPort = pac.port();
    started.keptCopy = PacConfigHelp::keptSettingFile();
    // The server first: the desktop is pointed only at a port this process holds.
    if (!pac.startHttpServer()) {
        if (!setDesktopProxy) return started;
        started.desktopLeft = SocksProxiesStart::DesktopLeft::scriptPortTaken;
        // Another Zelqa may hold the port with the user's setting: should it end without putting
        // the setting back, this one does.
        pac.watchLeftCopy();
        return started;
    }
    if (!setDesktopProxy) return started;
    switch (pac.setPacPath()) {
        case SocksPACProxy::PacPath::noScript:
            started.desktopLeft = SocksProxiesStart::DesktopLeft::noScript;
            break;
        case SocksPACProxy::PacPath::notKept:
            started.desktopLeft = SocksProxiesStart::DesktopLeft::settingNotKept;
            pac.watchLeftCopy();
            break;
        case SocksPACProxy::PacPath::notTaken:
            started.desktopLeft = SocksProxiesStart::DesktopLeft::addressNotTaken;
            break;
        case SocksPACProxy::PacPath::set:
        case SocksPACProxy::PacPath::notListening:  // it listens: the start above said so
        case SocksPACProxy::PacPath::unreadable:    // a desktop without GNOME's settings: logged
            break;
    }
    return started;
}

// ---- CaptureFrontEnds

void DataPlane::stopTcpListener() {
    TunnelPacketNIOProxy::shared()->stopTcpListener();
}

void DataPlane::stopUdpListener() {
    TunnelPacketNIOProxy::shared()->stopUdpListener();
}

void DataPlane::stopHelper() {
    helper_->stop();
}

void DataPlane::stopSocksProxies() {
    // While the desktop names the script, the script names the SOCKS5 server: each is still there
    // for as long as what points at it is.
    SocksPACProxy::shared().stopHttpServer();
    Socks5ProxyManager::shared().stop();
}

// ---- TunnelSessionHooks

bool DataPlane::tunConnect() const {
    auto c = controller_.lock();
    return c && c->tunnelConnected();
}

void DataPlane::setTunConnect(bool connected) {
    if (auto c = controller_.lock()) c->setTunnelConnected(connected);
}

void DataPlane::notifyTunnelState() {
    auto c = controller_.lock();
    if (!c) return;
    if (c->tunnelConnected()) {
        // The helper has the tunnel's addresses up: redirected connections arrive there now.
        const auto setting = c->networkSettingNow();
        if (setting && !TunnelPacketNIOProxy::shared()->start(
                           c->eventLoop(), TunnelPacketNIOProxy::tunnelAddresses(*setting)))
            ZLOG(ERROR, "本地TCP代理启动失败");
    }
    c->notifyTunnelState();
}

void DataPlane::markGwCenterFailed(const std::string& text) {
    if (auto c = controller_.lock()) c->markGwCenterFailed(text);
}

void DataPlane::showFailureToast(const std::string& text) {
    if (options_.toast) {
        options_.toast(text);
    } else {
        ZLOG(WARN, text);
    }
}

}  // namespace zelqa
