// The controller session as the data plane sees it: the one role through which gateway sessions,
// flows, the ready channels and the data plane's start-up reach the controller session. It carries
// the identity the gateways' records need, the gateway choice for a flow, the gateways' knocks and
// records, the gateway table, the gateway-centre rows, the tunnel's state and the hooks the data
// plane installs. The controller session implements it (gatewayControlOf); the data plane holds it
// as it held the session, weakly, so no gateway session keeps the controller session alive.
// Threads: every call is safe from any thread, as the session's own are.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/DeviceRecords.h"
#include "core/HelperRecords.h"
#include "core/ModelRecords.h"
#include "core/ProtoCodes.h"
#include "core/Result.h"

namespace boost::asio {
class io_context;
}

namespace zelqa {

class SystemInfoTransfer;
class TCPClient;
class TunnelServerNIOSession;

// The data plane's capture front ends as close-all sees them. Installed by the data plane; while
// none is installed, close-all has nothing of the data plane to stop.
class CaptureFrontEnds {
public:
    virtual ~CaptureFrontEnds() = default;
    virtual void stopTcpListener() = 0;  // local packet proxy, TCP
    virtual void stopUdpListener() = 0;  // local packet proxy, UDP
    virtual void stopHelper() = 0;       // the tunnel helper program
    // The socks5 front ends, in the reverse order of their start: the desktop's proxy setting put
    // back and the script server closed, then the SOCKS5 server the script names.
    virtual void stopSocksProxies() = 0;
};

// What a start of the socks5 and global front ends came to (the main window's and the runner's).
struct SocksProxiesStart {
    std::optional<std::uint16_t> socksPort;  // the SOCKS5 server's port; none: it could not listen
    // Why the desktop's automatic proxy was left as it was when it was to point at the proxy
    // script; none when it points there, or was not to.
    enum class DesktopLeft {
        scriptPortTaken,  // the script server could not listen on its port (another program holds it)
        noScript,         // there is no script to serve: the program's template is missing
        settingNotKept,   // the user's setting could not be kept on disk first (a full disk, a
                          // folder that is not the user's, another Zelqa keeping its own)
        addressNotTaken,  // the desktop can be read but did not take the script's address (its
                          // settings store keeps no change); the stop puts back what it took
    };
    std::optional<DesktopLeft> desktopLeft;
    std::uint16_t scriptPort = 0;  // the port the script server listens on, or would
    // The file that keeps the user's setting while the desktop points at the script, in the
    // user's configuration folder; set with the script's port.
    std::filesystem::path keptCopy;
};

// One gateway main channel or captured flow, as the controller session sees it.
class GatewaySession {
public:
    virtual ~GatewaySession() = default;
    virtual void stop() = 0;
    // The connected socket on which the gateway's authorisation record goes out; null when none.
    virtual std::shared_ptr<TCPClient> gwClient() = 0;
    // Sends the record on gwClient's connection. A session may keep it instead, for its TLS link
    // to send with its first bytes in one write (so both can leave in the connection's first
    // packet); the record still goes before anything else.
    virtual Result sendRecord(std::span<const std::uint8_t> record);
    // Starts the gateway's TLS link over gwClient's descriptor with the Library folder's
    // certificates (`libraryCertificates`) or the bundle's.
    virtual void connectGateway(bool libraryCertificates, const std::string& accesskey,
                                std::uint16_t sport) = 0;
    // Connects to the gateway and sends its authorisation record (which goes on to
    // connectGateway through the controller session).
    virtual void gwCreateSocket(const std::string& /*host*/, std::int32_t /*port*/, ConnectType /*type*/,
                                std::uint16_t /*sport*/) {}
    // Whether the main channel's link is up.
    virtual bool mainChannelOpen() { return false; }
    virtual std::string description() { return {}; }
    // Numeric text of the main channel's remote address; none on flow sessions and before the
    // main channel is up.
    virtual std::optional<std::string> mainRemoteAddress() { return std::nullopt; }
    // One whole IP packet for the main channel (dropped by sessions without one).
    virtual void writeIpDataPacket(std::span<const std::uint8_t> /*packet*/) {}
};

// Flow channels brought up to "online answered" before any flow asks for them, so that a new flow
// to a gateway needs only its open request. Installed by the data plane.
class ReadyChannels {
public:
    virtual ~ReadyChannels() = default;
    // Finds the new flow `sport` (front end of `mode`) a channel to gateway host:port: true when
    // one is the flow's now (under its key in the gateway table, its open under way) or will be
    // (one still coming up, or one on another flow lane, where the flow is moved first); should
    // that channel end before the flow has it, `ownWay` runs on the flow's lane. False when there
    // is none: the caller takes the flow's own way (knock, connect, TLS, online), and the gateway
    // is warmed for the flows after it. Called on the flow's lane.
    virtual bool adopt(std::uint16_t sport, const std::string& host, std::int32_t port,
                       std::optional<std::int32_t> kport, NetMode mode, std::function<void()> ownWay) = 0;
    // The session is online with gateway host:port: channels to it for flows of `mode` are made
    // ahead of any flow (the gateway is knocked when its knock is not valid) and kept until clear().
    virtual void prime(const std::string& host, std::int32_t port, std::optional<std::int32_t> kport,
                       NetMode mode) = 0;
    // The front end gave up flow `key` before it had a channel: one it waits for is given back.
    virtual void abandon(std::uint16_t key) = 0;
    // Closes every ready channel and every one still coming up, telling nobody (close-all,
    // sign-out); they are not replaced until a flow goes to their gateway again. Flows still
    // waiting for one take their own way.
    virtual void clear() = 0;
};

// The gateway a flow goes to, as the network answer or the proxy rules give it.
struct ChosenGateway {
    std::string host;
    std::string port;                   // the gateway's TLS port, as the answer gives it
    std::optional<std::int32_t> kport;  // its knock port; none: the default one
    bool operator==(const ChosenGateway&) const = default;
};

class GatewayControl {
public:
    virtual ~GatewayControl() = default;

    // This role, weakly: what the data plane keeps of it.
    virtual std::weak_ptr<GatewayControl> weakControl() = 0;

    // ---- Who is signed in, for the gateways' records
    virtual std::string userName() const = 0;
    // The user's id; empty before the sign-in answer brought one.
    virtual std::string userIdText() const = 0;
    // The device record the session signed in with (entity id, MAC).
    virtual MacInfo signedInMacInfo() const = 0;
    virtual SystemInfoTransfer& sysInfo() = 0;
    // Whether the controller link is signed in and ready.
    virtual bool linkReady() const = 0;
    // Whether the certificates issued by an activation (in the Library folder) serve the gateways'
    // TLS, rather than the bundle's.
    virtual bool libraryCertificates() const = 0;
    // The Library folder list: its first entry holds the certificate files.
    static std::vector<std::filesystem::path> libraryFolders();

    // ---- Gateways of the network answer and the choice for a flow
    // How many gateways the network answer named: the keys below it are their main channels.
    virtual std::size_t gatewayCount() const = 0;
    // The gateway serving a captured flow to `addr` from the front end of `mode`: by the routes of
    // the network answer, or in socks5 mode by the proxy rule naming it (the first gateway for what
    // no rule names). None (the reason logged) when there is no usable one.
    virtual std::optional<ChosenGateway> chooseGateway(const std::string& addr, NetMode mode) const = 0;
    // Opens the flow `sport`'s session with `gateway`: a ready channel when one is there or on its
    // way, else the flow's own (knock when needed, connect, record, TLS, online) on the flow's lane.
    // `failed` runs (on any thread) when no session can be made.
    virtual void openFlowSession(std::uint16_t sport, const ChosenGateway& gateway, NetMode mode,
                                 std::function<void()> failed) = 0;
    // The two in one: the flow's gateway chosen and its session opened, or `failed` run (when set)
    // if there is no usable gateway.
    void createGwSession(std::uint16_t sport, const std::string& addr, NetMode mode,
                         std::function<void()> failed = {});
    // The proxy rules of the socks5 mode.
    virtual std::vector<Socks5Response> proxyRules() const = 0;
    // The settings handed to the tunnel helper; none before a network answer.
    virtual std::optional<NetworkSetting> networkSettingNow() const = 0;
    // Changes the settings handed to the tunnel helper in one step (a gateway's address reply).
    virtual void updateNetworkSetting(const std::function<void(std::optional<NetworkSetting>&)>& change) = 0;
    // One whole IP packet to the main channel of the gateway whose DNS servers list `addr`
    // (gateway 0 for any other address).
    virtual void gwSendIpData(std::span<const std::uint8_t> body, const std::string& addr) = 0;

    // ---- Knocks and records
    // Knocks gateway `host` for the flow channel of `sport` (a flow's, or one made ready ahead of
    // a flow): `knocked` runs with the knocked host and key once the knock allows the connect (at
    // once when the gateway was knocked recently), `failed` (on any thread) when the gateway
    // refused or did not answer; exactly one of them runs. `renewWithin`: a knock valid for no
    // longer than that is renewed by this one.
    using KnockedFn = std::function<void(std::optional<std::string>, std::optional<std::uint16_t>)>;
    virtual void knockFlowGateway(std::uint16_t sport, const std::string& host,
                                  std::optional<std::int32_t> kport, KnockedFn knocked,
                                  std::function<void()> failed, std::chrono::seconds renewWithin = {}) = 0;
    // Forgets that gateway `host` was knocked, so the next channel to it knocks first; true when
    // it had been.
    virtual bool forgetGatewayKnock(const std::string& host) = 0;
    // A gateway channel's record goes out on `session`'s socket when given, else on that of the
    // session found under `sport` in the gateway table.
    virtual void sendSPA(ConnectType type, const std::string& host, std::optional<std::uint16_t> sport,
                         std::shared_ptr<GatewaySession> session = nullptr) = 0;
    // A gateway's main channel closed while the link was not signed in: knock the controller again.
    virtual void knockReconnect() = 0;
    // Gateway `index` (whose main channel is online) gets its ready flow channels; so do the
    // gateways SOCKS5 flows can go to.
    virtual void primeTunnelGateway(std::size_t index) = 0;
    virtual void primeSocksGateways() = 0;

    // ---- The gateway table: each gateway's main channel and each flow's session, by key.
    // Plain calls (no dispatch), for they run for every packet of a flow.
    std::shared_ptr<GatewaySession> gwSession(std::uint16_t key);
    void setGwSession(std::uint16_t key, std::shared_ptr<GatewaySession> session);
    // Forgets the session of `key` when it is still `session` (an ended flow).
    void eraseGwSession(std::uint16_t key, const GatewaySession* session);
    std::size_t gwSessionCount();
    // Counts the runs of close-all over the table: work scheduled before one of them makes no
    // gateway session after it.
    std::uint64_t gatewayGeneration() const;

    // ---- What the user and close-all see of the gateways
    virtual void updateGwCenterEntry(const std::string& host, const std::string& result,
                                     std::int64_t gwStatus) = 0;
    virtual void markGwCenterFailed(const std::string& result) = 0;
    virtual void updateGwCenterStatus() = 0;
    virtual bool tunnelConnected() const = 0;
    virtual void setTunnelConnected(bool connected) = 0;
    virtual void notifyTunnelState() = 0;
    // A write on a gateway's main channel failed: the channel is gone under the tunnel.
    virtual void markIoClosed() = 0;
    // Close-all: capture front ends, helper, gateways, link.
    virtual void closeCtlSession() = 0;
    // The wait of a start-up for the gateways' address answers: entered once per gateway, left
    // once per answer or failure.
    virtual std::int64_t groupEnterCount() const = 0;
    virtual void incrementGroupLeaveCount() = 0;

    // ---- Threads
    // The session's one-thread event loop: the gateways' main channels and the local front ends
    // run on it.
    virtual boost::asio::io_context& eventLoop() = 0;
    virtual void postToEventLoop(std::function<void()> fn) = 0;

    // ---- What the data plane installs
    // Makes the data plane's session for gateway channel `sport` serving the front end of `mode`
    // (a gateway's main channel always gets the configured capture mode).
    using GatewaySessionFactory =
        std::function<std::shared_ptr<GatewaySession>(std::uint16_t sport, NetMode mode)>;
    virtual void setGatewaySessionFactory(GatewaySessionFactory factory) = 0;
    // Runs a flow's work (`fn`) on the thread that carries flow `sport`: at once when called
    // there, else queued to it. Until one is installed a flow's session is made on the serial worker.
    using FlowExecutor = std::function<void(std::uint16_t sport, std::function<void()> fn)>;
    virtual void setFlowExecutor(FlowExecutor executor) = 0;
    virtual void setReadyChannels(std::shared_ptr<ReadyChannels> channels) = 0;
    virtual std::shared_ptr<ReadyChannels> readyChannels() const = 0;
    // Starts the local packet listener and the tunnel helper with the network setting, once every
    // gateway has answered or failed and at least one delivered its address.
    using TunnelLauncher = std::function<void(const NetworkSetting&)>;
    virtual void setTunnelLauncher(TunnelLauncher launcher) = 0;
    virtual void setCaptureFrontEnds(std::shared_ptr<CaptureFrontEnds> frontEnds) = 0;

protected:
    GatewayControl() = default;
    mutable std::mutex gwLock_;  // guards gwSessions_ and gwGeneration_ only
    std::map<std::uint16_t, std::shared_ptr<GatewaySession>> gwSessions_;
    std::uint64_t gwGeneration_ = 0;
};

// The gateway role of `session` (the session itself: the same object and lifetime).
GatewayControl& gatewayControlOf(TunnelServerNIOSession& session);
std::shared_ptr<GatewayControl> gatewayControlOf(std::shared_ptr<TunnelServerNIOSession> session);

}  // namespace zelqa
