#include "dataplane/TunnelGatewayNIOSession.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "core/FlowTimeline.h"
#include "core/Redact.h"
#include "core/RouteLists.h"
#include "core/Socket.h"
#include "core/SocketAsio.h"
#include "core/VemLogManager.h"
#include "dataplane/FlowPorts.h"
#include "dataplane/GatewayPackets.h"
#include "platform/Deployment.h"
#include "platform/JsonParse.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Timing.h"

namespace zelqa {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

struct TunnelGatewayNIOSession::Channel {
    std::shared_ptr<GatewayChannel> link;
    GatewayReader reader;
    ChannelProperties props;
    std::uint16_t key = 0;
    bool main = false;
    std::int64_t inFlight = 0;           // event loop only; mirrored into props at set-up
    bool closedByFrontEnd = false;       // the front end asked for the close: it is not told again
    std::uint64_t foreignFrames = 0;     // event loop only; stream data for another key, dropped
    std::vector<GatewayPacket> packets;  // scratch of one read
};

std::atomic<std::uint64_t> TunnelGatewayNIOSession::foreignDataFrames_{0};

namespace {

std::mutex hooksMutex;
GatewaySessionHooks& hooksSlot() {
    static GatewaySessionHooks& h = *new GatewaySessionHooks;  // never destroyed (used by threads at exit)
    return h;
}
GatewaySessionHooks currentHooks() {
    std::lock_guard lock(hooksMutex);
    return hooksSlot();
}

// Gateway TLS material rarely changes: one loaded context is shared by every channel made from the
// same three files while none of them changes.
std::shared_ptr<GatewayTlsContext> cachedContext(const GatewayTlsContext::Files& files, std::string& failed) {
    static std::mutex& m = *new std::mutex;
    static std::map<std::string, std::pair<std::string, std::shared_ptr<GatewayTlsContext>>> cache;
    std::string stamp;
    for (const auto* p : {&files.rootCa, &files.clientCert, &files.clientKey}) {
        struct stat st {};
        if (::stat(p->c_str(), &st) != 0) st = {};
        stamp += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                 std::to_string(st.st_size) + ";";
    }
    const std::string key =
        files.rootCa.string() + "|" + files.clientCert.string() + "|" + files.clientKey.string();
    std::lock_guard lock(m);
    auto it = cache.find(key);
    if (it != cache.end() && it->second.first == stamp) return it->second.second;
    auto ctx = GatewayTlsContext::load(files, failed);
    if (ctx) cache[key] = {stamp, ctx};
    return ctx;
}

// The certificate files are looked at again at most this often: a new flow normally touches no
// file, and a changed certificate is still taken up within this time.
constexpr auto kCertificateRecheck = std::chrono::seconds(1);

// The context last handed out for the Library's (1) or the bundle's (0) material.
struct RecentContext {
    std::string folders;  // Paths::folderKey() when it was loaded
    std::shared_ptr<GatewayTlsContext> ctx;
    std::chrono::steady_clock::time_point checked;
};
std::mutex& recentMutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}
RecentContext& recentSlot(bool library) {
    static RecentContext* slots = new RecentContext[2];
    return slots[library ? 1 : 0];
}
std::shared_ptr<GatewayTlsContext> recentContext(bool library) {
    const std::string folders = Paths::folderKey();
    std::lock_guard lock(recentMutex());
    const auto& r = recentSlot(library);
    if (!r.ctx || r.folders != folders || std::chrono::steady_clock::now() - r.checked >= kCertificateRecheck)
        return nullptr;
    return r.ctx;
}
void rememberContext(bool library, std::shared_ptr<GatewayTlsContext> ctx) {
    const std::string folders = Paths::folderKey();
    std::lock_guard lock(recentMutex());
    recentSlot(library) = {folders, std::move(ctx), std::chrono::steady_clock::now()};
}

std::string compact(const json& j) {
    try {
        return redactSecrets(j).dump();
    } catch (...) {
        return "unknown";
    }
}

std::optional<std::string> textAt(const json& obj, const char* outer, const char* inner) {
    if (!obj.is_object()) return std::nullopt;
    auto o = obj.find(outer);
    if (o == obj.end() || !o->is_object()) return std::nullopt;
    auto i = o->find(inner);
    if (i == o->end() || !i->is_string()) return std::nullopt;
    return i->get<std::string>();
}

std::optional<std::int64_t> sportOf(const json& reply) {
    auto c = reply.find("content");
    if (c == reply.end() || !c->is_object()) return std::nullopt;
    auto s = c->find("sport");
    if (s == c->end()) return std::nullopt;
    if (s->is_boolean()) return s->get<bool>() ? 1 : 0;
    if (s->is_number_integer()) return s->get<std::int64_t>();
    if (s->is_number_float()) return static_cast<std::int64_t>(s->get<double>());
    return std::nullopt;
}

}  // namespace

void TunnelGatewayNIOSession::setHooks(GatewaySessionHooks hooks) {
    std::lock_guard lock(hooksMutex);
    hooksSlot() = std::move(hooks);
}

std::shared_ptr<TunnelGatewayNIOSession> TunnelGatewayNIOSession::create(
    std::shared_ptr<TunnelServerNIOSession> controller, std::uint16_t sport, NetMode mode) {
    const bool main = sport < controller->gwHost.get().size();
    return std::shared_ptr<TunnelGatewayNIOSession>(
        new TunnelGatewayNIOSession(controller, sport, mode, main));
}

TunnelGatewayNIOSession::TunnelGatewayNIOSession(std::shared_ptr<TunnelServerNIOSession> controller,
                                                 std::uint16_t sport, NetMode mode, bool main)
    : ctl_(controller),
      // A flow runs on its key's lane, beside its local connection (SOCKS5 or packet proxy); the
      // main channels on the controller session's loop.
      io_(main ? controller->eventLoop() : FlowLanes::shared().loopFor(sport)),
      key_(sport),
      mode_(mode),
      main_(main),
      keepaliveTimer_(io_),
      flowTimer_(io_),
      openTimer_(io_),
      connectTimer_(io_) {}

TunnelGatewayNIOSession::~TunnelGatewayNIOSession() = default;

std::shared_ptr<TunnelGatewayNIOSession> TunnelGatewayNIOSession::createStandby(
    std::shared_ptr<TunnelServerNIOSession> controller, std::uint16_t key, NetMode mode, StandbyHooks hooks) {
    auto session = create(std::move(controller), key, mode);
    if (session->main_) return nullptr;
    session->standby_ = true;
    session->standbyHooks_ = std::move(hooks);
    return session;
}

void TunnelGatewayNIOSession::markStep(FlowStep step) {
    if (!main_ && !standby_) FlowTimeline::mark(key_, step);
}

// ---- Connect and authorise (event loop)

void TunnelGatewayNIOSession::gwCreateSocket(const std::string& host, std::int32_t port, ConnectType type,
                                             std::uint16_t sport) {
    // The connect waits on the session's own loop without blocking it: a gateway that does not
    // answer holds up only its own sessions, never the flows to other gateways.
    if (!onOwnLoop()) return post([=, this] { gwCreateSocket(host, port, type, sport); });
    if (stopped_) {
        // Stopped (close-all, or replaced) before its connect began: nothing goes to the gateway.
        if (!main_) connectFailed(std::string());
        return;
    }
    {
        std::lock_guard lock(lock_);
        if (main_) gwHost_ = host;
    }
    connectDone_ = false;
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    // One limit for the lookup and every address tried.
    connectTimer_.expires_after(Timing::current().connectTimeout);
    connectTimer_.async_wait([weak, host](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->connectDone_) return;
        self->connectEnded(host, "connectionTimeout");
    });
    if (port < 1 || port > 65535) return connectEnded(host, "queryFailed");
    const auto service = static_cast<std::uint16_t>(port);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) return connectNext({asio::ip::tcp::endpoint(address, service)}, 0, host, type, sport);
    resolver_ = std::make_shared<asio::ip::tcp::resolver>(io_);
    resolver_->async_resolve(host, std::to_string(service),
                             [weak, host, type, sport](boost::system::error_code error,
                                                       asio::ip::tcp::resolver::results_type found) {
                                 auto self = weak.lock();
                                 if (!self || self->connectDone_) return;
                                 self->resolver_.reset();
                                 std::vector<asio::ip::tcp::endpoint> endpoints;
                                 if (!error)
                                     for (const auto& entry : found) endpoints.push_back(entry.endpoint());
                                 if (endpoints.empty()) return self->connectEnded(host, "queryFailed");
                                 self->connectNext(std::move(endpoints), 0, host, type, sport);
                             });
}

void TunnelGatewayNIOSession::connectNext(std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                                          std::size_t index, const std::string& host, ConnectType type,
                                          std::uint16_t sport) {
    if (connectDone_) return;
    if (index >= endpoints.size()) return connectEnded(host, "connectionFail");
    const auto endpoint = endpoints[index];
    auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
    // Close-on-exec from the start: no child process ever inherits a gateway connection.
    const int fd =
        ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    boost::system::error_code ec;
    if (fd < 0) return connectEnded(host, "createFdFail");
    socket->assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return connectEnded(host, "createFdFail");
    }
    connecting_ = socket;
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    socket->async_connect(endpoint, [weak, socket, endpoints = std::move(endpoints), index, host, type,
                                     sport](boost::system::error_code error) mutable {
        auto self = weak.lock();
        if (!self || self->connectDone_ || self->connecting_ != socket) return;
        self->connecting_.reset();
        if (error == asio::error::operation_aborted) return self->connectEnded(host, "connectionClosed");
        if (error) {
            ZLOG(DEBUG, "gateway connect " + endpoints[index].address().to_string() + ": " + error.message());
            boost::system::error_code ignored;
            socket->close(ignored);
            return self->connectNext(std::move(endpoints), index + 1, host, type, sport);
        }
        self->connectDone_ = true;
        self->connectTimer_.cancel();
        self->markStep(FlowStep::Connect);
        self->gwConnectedSocket(*socket, host, type, sport);
    });
}

void TunnelGatewayNIOSession::connectEnded(const std::string& host, const char* why) {
    connectDone_ = true;
    connectTimer_.cancel();
    if (resolver_) resolver_->cancel();
    resolver_.reset();
    if (auto socket = std::exchange(connecting_, nullptr)) {
        boost::system::error_code ignored;
        socket->close(ignored);
    }
    if (stopped_) {
        // Given up or closed while connecting: the row says nothing of this gateway.
        if (!main_) connectFailed(std::string());
        return;
    }
    ZLOG(ERROR, why);
    // A flow that cannot reach its gateway says so on the gateway's row at once, as its main
    // channel would, rather than at the next status check.
    if (!main_ && !standby_)
        if (auto c = ctl()) c->updateGwCenterEntry(host, "创建spa包socket连接超时", 2);
    connectFailed("创建spa包socket连接超时");
}

void TunnelGatewayNIOSession::cancelConnect() {
    if (!connectDone_) connectEnded(std::string(), "connectionClosed");
}

void TunnelGatewayNIOSession::gwConnectedSocket(asio::ip::tcp::socket& socket, const std::string& host,
                                                ConnectType type, std::uint16_t sport) {
    boost::system::error_code ec;
    const auto remotePort = socket.remote_endpoint(ec).port();
    const int fd = socket.release(ec);
    if (ec || fd < 0) return connectEnded(host, "connectionFail");
    auto client = std::make_shared<TCPClient>(host, remotePort, fd);
    {
        std::lock_guard lock(lock_);
        gwClient_ = client;
    }
    auto controller = ctl();
    if (!controller) return;
    // A standby session is in no table yet: its record goes on its own socket.
    controller->sendSPA(type, host, sport, standby_ ? shared_from_this() : nullptr);
    // The record could not go out (the controller session said why): the flow has no channel.
    if (!tlsStarted_ && !main_) connectFailed(std::string());
}

void TunnelGatewayNIOSession::connectFailed(const std::string& row) {
    if (main_) {
        leaveStartGroup();
        if (!row.empty()) updateRow(row, 2);
        return;
    }
    auto self = shared_from_this();
    asio::post(io_, [self] { self->closeFlow(self->key_, true); });
}

std::shared_ptr<TCPClient> TunnelGatewayNIOSession::gwClient() {
    std::lock_guard lock(lock_);
    return gwClient_;
}

std::shared_ptr<GatewayTlsContext> TunnelGatewayNIOSession::lookAtCertificates(bool libraryCertificates) {
    GatewayTlsContext::Files files;
    if (libraryCertificates) {
        const fs::path library = TunnelServerNIOSession::libraryFolders().front();
        files = {library / "gatewayca.crt", library / "client.crt", library / "client.key"};
    } else {
        const fs::path bundle = Paths::resources();
        files = {bundle / "gatewayca.crt", bundle / "client.crt", bundle / "client.key"};
        std::error_code ec;
        const std::pair<const fs::path*, const char*> missing[] = {{&files.rootCa, "获取gwcrt路径"},
                                                                   {&files.clientCert, "获取client路径"},
                                                                   {&files.clientKey, "获取client key路径"}};
        for (const auto& [path, text] : missing)
            if (!fs::exists(*path, ec)) {
                ZLOG(WARN, text);
                return nullptr;
            }
    }
    std::string failed;
    auto tls = cachedContext(files, failed);
    if (!tls) {
        if (failed == "rootca")
            ZLOG(WARN, libraryCertificates ? "获取crt证书" : "获取gwcrt证书");
        else if (failed == "clientcert")
            ZLOG(WARN, "获取clica证书");
        else if (failed == "clientkey")
            ZLOG(WARN, "获取client key密钥");
        else
            ZLOG(ERROR, failed);
        return nullptr;
    }
    rememberContext(libraryCertificates, tls);
    return tls;
}

std::shared_ptr<GatewayTlsContext> TunnelGatewayNIOSession::currentTlsContext(bool libraryCertificates) {
    auto tls = recentContext(libraryCertificates);
    return tls ? tls : lookAtCertificates(libraryCertificates);
}

std::shared_ptr<GatewayTlsContext> TunnelGatewayNIOSession::tlsContext() {
    std::lock_guard lock(lock_);
    return tls_;
}

void TunnelGatewayNIOSession::connectGateway(bool libraryCertificates, const std::string& accesskey,
                                             std::uint16_t sport) {
    tlsStarted_ = true;
    auto tls = currentTlsContext(libraryCertificates);
    if (!tls) return connectFailed(std::string());
    {
        std::lock_guard lock(lock_);
        tls_ = tls;
    }
    auto client = gwClient();
    if (!client || !client->fd()) {
        ZLOG(ERROR, "gwClient fd is nil");
        return connectFailed(std::string());
    }
    (void)sport;  // the session's own key: a session serves exactly one channel
    std::string serverName;
    try {
        serverName = Deployment::current().serverName;
    } catch (const Deployment::Error& e) {
        ZLOG(ERROR, std::string("no deployment settings: ") + e.what());
        return connectFailed(std::string());
    }
    // Called from the connect's own completion on this loop: TLS starts at once, with no hop.
    if (onOwnLoop()) return startTls(std::move(tls), serverName, accesskey);
    auto self = shared_from_this();
    asio::post(io_, [self, tls, serverName, accesskey] { self->startTls(tls, serverName, accesskey); });
}

void TunnelGatewayNIOSession::startTls(std::shared_ptr<GatewayTlsContext> tls, const std::string& serverName,
                                       const std::string& accesskey) {
    if (stopped_) return;
    auto client = gwClient();
    asio::ip::tcp::socket socket(io_);
    boost::system::error_code ec;
    if (!client || !handOver(*client, socket, ec)) {
        ZLOG(ERROR, "gwClient fd is nil");
        return connectFailed(std::string());
    }
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    std::string error;
    auto link = GatewayChannel::create(io_, std::move(socket), std::move(tls), serverName, error);
    if (!link) {
        ZLOG(ERROR, error);
        connectFailed(std::string());
        stopSession(key_);
        return;
    }
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    GatewayChannel::Handlers handlers;
    std::weak_ptr<GatewayChannel> weakLink = link;
    handlers.connected = [weak, weakLink, accesskey](const std::string& err) {
        auto self = weak.lock();
        if (!self) return;
        // A failed handshake is reported after its channel is gone: the failure must still end
        // the session (and its flow), or the flow would wait for good.
        if (!err.empty()) {
            ZLOG(ERROR, "网关TLS失败: " + err);
            if (self->main_) {
                // The start must not wait for a gateway whose channel never came up, and the
                // gateway is stopped, which knocks again while the user is online.
                self->leaveStartGroup();
                self->updateRow("连接已被关闭", 2);
                self->stopSession(self->key_);
                return;
            }
            self->connectFailed(std::string());
            return;
        }
        if (auto up = weakLink.lock()) self->gwConnected(up, accesskey);
    };
    link->start(std::move(handlers), Timing::current().connectTimeout);
}

// ---- Channel set-up (event loop)

void TunnelGatewayNIOSession::gwConnected(std::shared_ptr<GatewayChannel> link,
                                          const std::string& accesskey) {
    if (stopped_) {
        link->close();
        return;
    }
    ZLOG(DEBUG, "开启会话成功:" + std::to_string(key_));
    markStep(FlowStep::Tls);
    auto ch = std::make_shared<Channel>();
    ch->link = link;
    ch->key = key_;
    ch->main = main_;
    ch->props.setGwBufModel(makeGwBuffModel());
    ch->props.setChannelSport(key_);
    ch->props.setInFlightCount(0);
    ch->props.setChannelMode(mode_);
    if (main_) ch->props.setRemoteHost(link->remoteAddress());
    {
        std::lock_guard lock(lock_);
        accesskey_ = accesskey;
        if (main_)
            gwChannel_ = ch;
        else
            sessionTable_[key_] = ch;
    }
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    std::weak_ptr<Channel> weakCh = ch;
    // Replace the set-up handlers: the channel now feeds this session's reader.
    GatewayChannel::Handlers handlers;
    handlers.received = [weak, weakCh](std::span<const std::uint8_t> bytes) {
        auto self = weak.lock();
        auto c = weakCh.lock();
        if (self && c) self->onBytes(c, bytes);
    };
    handlers.closed = [weak, weakCh](const std::string& reason) {
        auto self = weak.lock();
        auto c = weakCh.lock();
        if (self && c) self->channelEnded(c, reason);
    };
    link->setHandlers(std::move(handlers));
    link->setReading(true);

    auto controller = ctl();
    if (!controller) return;
    OnlineRequest request;
    request.username = controller->username.get();
    request.accesskey = accesskey;
    request.userid = controller->userId.get().value_or("");
    request.entityid = controller->macInfo.get().entityid;
    ZLOG(DEBUG, "online:" + std::to_string(key_));
    auto body = onlineRequestBody(request);
    if (!body) {
        ZLOG(ERROR, "封装失败");
        stopSession(key_);
        return;
    }
    gwWritePacket(ch, std::move(body), GatewayProto::ONLINE);
    if (standby_)
        armStandbyLifetime();
    else if (!main_)
        armOpenDeadline();
    startFlowKeepaliveTimer();
}

void TunnelGatewayNIOSession::armStandbyLifetime() {
    // From its online request: a gateway that never answers it ends the channel too.
    openTimer_.expires_after(Timing::current().readyChannelIdle);
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    openTimer_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->stopped_ || !self->standby_) return;
        self->standbyExpired_ = true;
        self->closeFlow(self->key_, false);
    });
}

void TunnelGatewayNIOSession::endStandby(StandbyEnd how) {
    if (!standby_.exchange(false)) return;
    auto hooks = std::exchange(standbyHooks_, {});
    if (hooks.ended) hooks.ended(this, how);
}

void TunnelGatewayNIOSession::settle() {
    auto settled = std::exchange(settled_, nullptr);
    if (!settled) return;
    // The data that settled the flow woke its application (and the gateway, the flow's next
    // answer), usually onto this thread's processor: the replacement's knock, connect and
    // handshake wait a moment so that they run after those, not ahead of them. The lane's other
    // ready channel serves a flow meanwhile. The wait is the lane's, not this session's: a flow
    // that ends at once still has its channel replaced.
    auto wait = std::make_shared<boost::asio::steady_timer>(io_, Timing::current().readyChannelRefill);
    wait->async_wait([wait, settled = std::move(settled)](boost::system::error_code) { settled(); });
}

bool TunnelGatewayNIOSession::adoptFlow(std::uint16_t sport, std::function<void()> settled) {
    if (!standby_ || !standbyReady_ || stopped_ || main_) return false;
    const std::uint16_t old = key_;
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard lock(lock_);
        auto it = sessionTable_.find(old);
        if (it == sessionTable_.end() || it->second->link->closed()) return false;
        ch = it->second;
        sessionTable_.erase(it);
        ch->key = sport;
        ch->props.setChannelSport(sport);
        sessionTable_[sport] = ch;
        key_ = sport;
    }
    standby_ = false;
    standbyHooks_ = {};
    settled_ = std::move(settled);
    // The steps this flow did not have to wait for, all passed now.
    for (auto step : {FlowStep::Knock, FlowStep::Connect, FlowStep::Tls, FlowStep::Online})
        FlowTimeline::mark(sport, step);
    armOpenDeadline();
    ZLOG(DEBUG, std::string(mode_ == NetMode::Socks5 ? "open flow 端口:" : "tun open flow 端口:") +
                    std::to_string(sport));
    if (auto frontEnd = FlowFrontEnds::shared().forMode(mode_))
        frontEnd->openStream(sport);
    else
        closeFlow(sport, false);
    return true;
}

void TunnelGatewayNIOSession::armOpenDeadline() {
    openTimer_.expires_after(Timing::current().openflowAnswer);
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    openTimer_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->stopped_) return;
        ZLOG(WARN, "网关未应答openflow，关闭流:" + std::to_string(self->key_));
        self->closeFlow(self->key_, true, FlowFailure::General);
    });
}

void TunnelGatewayNIOSession::gwWritePacket(const std::shared_ptr<Channel>& ch,
                                            std::optional<std::string> body, GatewayProto proto) {
    if (!ch || !body) return;
    auto packet = gatewayPacket(proto, *body);
    if (!packet) {
        ZLOG(ERROR, "封装失败");
        return;
    }
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    ch->link->write(std::move(*packet), [weak](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        if (ok) {
            ZLOG(DEBUG, "发送成功");
            return;
        }
        ZLOG(ERROR, "发送失败: channel closed");
        self->stopSession(self->key_);
        if (self->main_) {
            if (auto c = self->ctl()) {
                c->tunConnect = false;
                c->notifyTunnelState();
            }
        }
    });
}

void TunnelGatewayNIOSession::channelEnded(const std::shared_ptr<Channel>& ch, const std::string& reason) {
    ZLOG(DEBUG, "会话已被对方关闭");
    ZLOG(DEBUG, reason);
    if (ch->main) {
        ZLOG(DEBUG, "host:" + ch->props.remoteHost().value_or(""));
        ZLOG(DEBUG, "连接已被关闭:" + description());
        updateRow("连接已被关闭", 2);
        if (auto c = ctl()) MainQueue::shared().post([c] { c->updateGwCenterStatus(); });
        return;
    }
    // A flow channel that ended under the front end: its local side goes too.
    closeFlow(ch->key, !ch->closedByFrontEnd);
}

// ---- Reading and dispatch (event loop)

void TunnelGatewayNIOSession::onBytes(const std::shared_ptr<Channel>& ch,
                                      std::span<const std::uint8_t> bytes) {
    ch->packets.clear();
    const auto error = ch->reader.feed(bytes, ch->packets);
    for (auto& packet : ch->packets) {
        if (ch->link->closed()) break;
        handleGwPacket(ch, packet);
    }
    ch->packets.clear();
    if (error) {
        ZLOG(ERROR, "网关报文过长，关闭连接");
        stopSession(ch->key);
        return;
    }
    // The credit: a flow whose front end holds kFlowCredit unreleased packets stops reading.
    if (ch->inFlight >= kFlowCredit) ch->link->setReading(false);
}

void TunnelGatewayNIOSession::release(const std::shared_ptr<Channel>& ch) {
    if (!ch) return;
    if (ch->inFlight > 0) --ch->inFlight;
    if (ch->inFlight < kFlowCredit && !ch->link->closed()) ch->link->setReading(true);
}

void TunnelGatewayNIOSession::dropForeignData(const std::shared_ptr<Channel>& ch, std::uint16_t key) {
    const auto total = foreignDataFrames_.fetch_add(1, std::memory_order_relaxed) + 1;
    // The first of a channel is logged; the rest only counted, so a gateway cannot flood the log.
    if (ch->foreignFrames++ == 0)
        ZLOG(WARN, "data for key " + std::to_string(key) + " on the channel of " + std::to_string(ch->key) +
                       " dropped (" + std::to_string(total) + " so far)");
    release(ch);
}

std::uint64_t TunnelGatewayNIOSession::foreignDataFrames() {
    return foreignDataFrames_.load(std::memory_order_relaxed);
}

void TunnelGatewayNIOSession::handleGwPacket(const std::shared_ptr<Channel>& ch, GatewayPacket& packet) {
    ++ch->inFlight;
    switch (packet.type) {
        case GatewayProto::KEEPALIVE: {
            release(ch);
            const auto count = ch->props.gwKeepaliveCount();
            if (count && *count >= 1) ch->props.setGwKeepaliveCount(1);
            break;
        }
        case GatewayProto::ONLINE:
        case GatewayProto::ADDRESS:
        case GatewayProto::TCP_CLOSEFLOW:
            gwUnmarshal(ch, packet.body);
            release(ch);
            break;
        case GatewayProto::TCP_OPENFLOW:
            // Released by the front end when it starts reading its local side (or below on refusal).
            gwUnmarshal(ch, packet.body);
            break;
        case GatewayProto::TCP_DATAFLOW: {
            const auto split = splitDataflowBody(packet.body);
            // Stream data belongs to the flow of the channel it came on and to no other: a frame
            // naming any other key (another flow's, or none at all) is dropped, and its credit
            // comes back at once, so a gateway can neither write into other flows nor stall this one.
            if (ch->main || packet.body.size() < 2 || split.sport != ch->key) {
                dropForeignData(ch, split.sport);
                break;
            }
            ch->props.setRecentData(1);
            auto frontEnd = FlowFrontEnds::shared().forMode(mode_);
            if (!frontEnd) {
                release(ch);
                break;
            }
            // The front end releases the credit once its local write is done. The packet's own
            // buffer goes on as it is, the data behind the flow key: no allocation or copy per packet.
            const auto keyBytes = packet.body.size() - split.data.size();
            frontEnd->sendStreamDataAt(split.sport, std::move(packet.body), keyBytes);
            settle();
            break;
        }
        case GatewayProto::IP_DATAFLOW: {
            auto packetProxy = FlowFrontEnds::shared().forMode(NetMode::Tunnat);
            if (!packetProxy || !ch->main) {
                release(ch);
                break;
            }
            packetProxy->sendIpData(ch->key, std::move(packet.body));
            break;
        }
        case GatewayProto::PUSH_MESSAGE: {
            auto parsed = parseOutsideJson(packet.body);
            if (parsed.is_discarded()) {
                ZLOG(ERROR, "解析失败");
            } else {
                ZLOG(DEBUG, "gw push msg:" + compact(parsed));
                if (auto notice = pushMessageNotice(packet.body)) toast(*notice);
            }
            release(ch);
            break;
        }
        case GatewayProto::UDPV4_DATAFLOW:
        case GatewayProto::UDPV6_DATAFLOW:
            release(ch);
            break;
        case GatewayProto::NONE:
        default:
            ZLOG(WARN, "不支持的包类型");
            release(ch);
            break;
    }
}

void TunnelGatewayNIOSession::gwUnmarshal(const std::shared_ptr<Channel>& ch,
                                          std::span<const std::uint8_t> body) {
    auto reply = parseGatewayReply(body);
    if (!reply) {
        ZLOG(ERROR, "解析失败");
        leaveStartGroup();
        updateRow("JOSN解析失败", 2);
        return;
    }
    ZLOG(DEBUG, "json:" + compact(reply->reply));
    if (reply->command == "online")
        onOnline(ch, *reply);
    else if (reply->command == "address")
        onAddress(ch, *reply);
    else if (reply->command == "openflow")
        onOpenflow(*reply);
    else if (reply->command == "closeflow")
        onCloseflow(*reply);
}

void TunnelGatewayNIOSession::onOnline(const std::shared_ptr<Channel>& ch, const GatewayReply& reply) {
    if (standby_) {
        // No flow asked for this channel yet: a refusal ends it quietly, a success parks it.
        if (reply.result != 100) return closeFlow(ch->key, false);
        standbyReady_ = true;
        if (auto ready = standbyHooks_.ready) ready(shared_from_this());
        return;
    }
    if (reply.result != 100) {
        toast(reply.comment);
        leaveStartGroup();
        updateRow(reply.comment, 2);
        // A flow the gateway will not serve must not leave its local side waiting forever.
        if (!ch->main) closeFlow(ch->key, true);
        return;
    }
    if (auto id = textAt(reply.reply, "content", "sessionid")) {
        std::lock_guard lock(lock_);
        sessionid_ = *id;
    }
    ZLOG(INFO, "sessionid received:" + std::to_string(key_));
    if (!ch->main) {
        markStep(FlowStep::Online);
        ZLOG(DEBUG, std::string(mode_ == NetMode::Socks5 ? "open flow 端口:" : "tun open flow 端口:") +
                        std::to_string(ch->key));
        if (auto frontEnd = FlowFrontEnds::shared().forMode(mode_))
            frontEnd->openStream(ch->key);
        else
            closeFlow(ch->key, false);
        return;
    }
    auto controller = ctl();
    if (!controller) return;
    if (controller->tunConnect) {
        // Re-established while the tunnel runs: no address request, straight to running.
        leaveStartGroup(false);
        updateRow("连接成功", 1);
        ch->props.setGwKeepaliveCount(1);
        setupKeepaliveTimer();
        return;
    }
    gwWritePacket(ch, addressRequestBody(controller->userId.get().value_or("")), GatewayProto::ADDRESS);
}

void TunnelGatewayNIOSession::onAddress(const std::shared_ptr<Channel>& ch, const GatewayReply& reply) {
    ZLOG(DEBUG, "Address " + compact(reply.reply));
    if (reply.result != 100) {
        // A refused address request delivers no address: nothing is written.
        ZLOG(WARN, "获取地址失败: " + reply.comment);
        updateRow(reply.comment.empty() ? "获取地址失败" : reply.comment, 2);
        leaveStartGroup();
        return;
    }
    const auto found = reply.reply.find("content");
    const json content = found != reply.reply.end() ? *found : json();
    const auto inet = textAt(content, "vaddr", "inet");
    const auto gate = textAt(content, "vgate", "inet");
    const auto inet6 = textAt(content, "vaddr", "inet6");
    const auto gate6 = textAt(content, "vgate", "inet6");
    const VRoute v4 = inet ? parseVRoute(*inet) : VRoute{};
    const VRoute6 v6 = inet6 ? parseVRoute6(*inet6) : VRoute6{};

    const auto raddr = ch->link->remoteAddress();
    if (!raddr || raddr->empty()) {
        ZLOG(WARN, "获取远端地址为空");
        stopSession(key_);
        leaveStartGroup();
        updateRow("获取远端地址raddr为空", 2);
        return;
    }
    auto controller = ctl();
    if (!controller) return;
    const std::size_t gateways = controller->gwHost.get().size();
    const std::size_t index = key_;
    controller->networkSetting.update([&](std::optional<NetworkSetting>& s) {
        if (!s) return;
        s->raddr = *raddr;
        // Stored at the gateway's own index, so the helper pairs each address with its
        // gateway's routes whatever the order of the answers.
        const std::size_t size = std::max({gateways, index + 1, s->vaddr.size()});
        for (auto* list : {&s->vaddr, &s->vmask, &s->vaddr6, &s->vPrefixLengths}) list->resize(size);
        s->vaddr[index] = v4.addr;
        s->vmask[index] = v4.mask;
        s->vaddr6[index] = v6.addr;
        s->vPrefixLengths[index] = v6.prefixLengths;
        if (gate)
            s->vgate[*raddr] = *gate;
        else
            s->vgate.erase(*raddr);
        if (gate6)
            s->vgate6[*raddr] = *gate6;
        else
            s->vgate6.erase(*raddr);
    });
    updateRow("连接成功", 1);
    ch->props.setGwKeepaliveCount(1);
    setupKeepaliveTimer();
    leaveStartGroup();
}

void TunnelGatewayNIOSession::onOpenflow(const GatewayReply& reply) {
    const auto sport = sportOf(reply.reply);
    auto ch =
        sport && *sport >= 0 && *sport <= 0xFFFF ? flowChannel(static_cast<std::uint16_t>(*sport)) : nullptr;
    if (ch && ch->key == key_) openTimer_.cancel();  // answered, either way
    if (reply.result == 100 && ch) {
        FlowTimeline::mark(ch->key, FlowStep::OpenReply);
        if (auto frontEnd = FlowFrontEnds::shared().forMode(mode_)) {
            frontEnd->flowOpened(ch->key);  // releases the reply's credit
            return;
        }
        release(ch);
        closeFlow(ch->key, false);
        return;
    }
    if (reply.result != 100) toast(reply.comment);
    if (ch) {
        release(ch);
        closeFlow(ch->key, true, openflowFailure(reply.result));
    } else if (auto own = flowChannel(key_)) {
        release(own);
    }
}

void TunnelGatewayNIOSession::onCloseflow(const GatewayReply& reply) {
    const auto sport = sportOf(reply.reply);
    if (!sport || *sport < 0 || *sport > 0xFFFF) return;
    closeFlow(static_cast<std::uint16_t>(*sport), true);
}

// ---- Flow operations (event loop)

void TunnelGatewayNIOSession::writeOpenflow(std::uint16_t sport, const OpenflowRequest& request,
                                            const char* okText, const char* failText) {
    auto body = openflowRequestBody(request);
    if (!body) {
        ZLOG(ERROR, "封装失败");
        stopSession(sport);
        return;
    }
    auto ch = flowChannel(sport);
    if (!ch) return;
    auto packet = gatewayPacket(GatewayProto::TCP_OPENFLOW, *body);
    if (!packet) return;
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    FlowTimeline::mark(sport, FlowStep::OpenRequest);
    ch->link->write(std::move(*packet), [weak, sport, okText, failText](bool ok) {
        if (ok) {
            ZLOG(DEBUG, okText);
            return;
        }
        ZLOG(ERROR, std::string(failText) + "channel closed");
        if (auto self = weak.lock()) self->stopSession(sport);
    });
}

namespace {
// The destination part of an OPENFLOW request; the caller adds the device's address and names.
OpenflowRequest openflowRequest(TunnelServerNIOSession& controller, std::uint16_t sport,
                                const std::string& daddr, std::uint16_t dport, SendAddrType atype) {
    OpenflowRequest r;
    r.addrtype = atype;
    r.dhost = daddr;
    r.dport = dport;
    r.sport = sport;
    r.platform = controller.sysInfo().platform.get();
    return r;
}
}  // namespace

void TunnelGatewayNIOSession::openStream(std::uint16_t sport, const std::string& daddr, std::uint16_t dport,
                                         const std::vector<std::string>& dnames, SendAddrType atype) {
    if (!onOwnLoop()) {
        return post([=, this] { openStream(sport, daddr, dport, dnames, atype); });
    }
    auto controller = ctl();
    if (!controller) return;
    OpenflowRequest r = openflowRequest(*controller, sport, daddr, dport, atype);
    r.mac = controller->macInfo.get().mac;
    r.dname = dnames;
    writeOpenflow(sport, r, "tun open flow 发送成功", "tun open flow 发送失败: ");
}

void TunnelGatewayNIOSession::socksOpenStream(std::uint16_t sport, const std::string& daddr,
                                              std::uint16_t dport, SendAddrType atype) {
    if (!onOwnLoop()) return post([=, this] { socksOpenStream(sport, daddr, dport, atype); });
    auto controller = ctl();
    if (!controller) return;
    OpenflowRequest r = openflowRequest(*controller, sport, daddr, dport, atype);
    r.mac = controller->sysInfo().macInfo.get().mac;
    writeOpenflow(sport, r, "open flow 发送成功", "open flow 发送失败: ");
}

void TunnelGatewayNIOSession::closeStream(std::uint16_t sport) {
    if (!onOwnLoop()) return post([=, this] { closeStream(sport); });
    auto ch = flowChannel(sport);
    if (!ch) {
        if (sport == key_ && !main_ && !stopped_) {
            // Given up while its knock, connect or TLS is still out: that work ends where it
            // finds the session stopped, and the front end is not told again.
            abandoned_ = true;
            closeFlow(sport, false);
        }
        return;
    }
    ch->closedByFrontEnd = true;
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    auto packet = gatewayPacket(GatewayProto::TCP_CLOSEFLOW, closeflowRequestBody(sport));
    if (!packet) return;
    ch->link->write(std::move(*packet), [weak, sport](bool ok) {
        if (ok)
            ZLOG(DEBUG, "关闭session发送成功");
        else
            ZLOG(ERROR, "关闭session发送失败: channel closed");
        if (auto self = weak.lock()) self->closeFlow(sport, false);
    });
}

void TunnelGatewayNIOSession::sendStreamData(std::uint16_t sport, std::span<const std::uint8_t> body) {
    if (!onOwnLoop()) {
        return post([this, sport, copy = std::vector<std::uint8_t>(body.begin(), body.end())] {
            sendStreamData(sport, copy);
        });
    }
    auto ch = flowChannel(sport);
    if (!ch) return;
    auto packet = tcpDataflowPacket(sport, body);
    if (!packet) {
        ZLOG(ERROR, "session stream 过长");
        return;
    }
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    ch->link->write(std::move(*packet), [weak, sport](bool ok) {
        if (ok) return;
        ZLOG(ERROR, "session stream 发送失败: channel closed");
        if (auto self = weak.lock()) self->stopSession(sport);
    });
}

void TunnelGatewayNIOSession::halfCloseStream(std::uint16_t sport) {
    if (!onOwnLoop()) return post([=, this] { halfCloseStream(sport); });
    auto ch = flowChannel(sport);
    if (!ch) return;
    auto packet = gatewayPacket(GatewayProto::TCP_CLOSEFLOW, closeflowRequestBody(sport));
    if (!packet) return;
    ch->link->write(std::move(*packet), [](bool ok) {
        if (ok)
            ZLOG(DEBUG, "关闭session发送成功");
        else
            ZLOG(ERROR, "关闭session发送失败: channel closed");
    });
}

void TunnelGatewayNIOSession::whenStreamWritable(std::uint16_t sport, std::function<void()> ready) {
    if (!onOwnLoop()) {
        return post([this, sport, ready = std::move(ready)]() mutable {
            whenStreamWritable(sport, std::move(ready));
        });
    }
    auto ch = flowChannel(sport);
    if (!ch) return;
    ch->link->whenQueuedAtMost(kFlowWriteLowWater, std::move(ready));
}

void TunnelGatewayNIOSession::releaseFlowCredit(std::uint16_t sport) {
    releaseFlowCredits(sport, 1);
}

void TunnelGatewayNIOSession::releaseFlowCredits(std::uint16_t sport, std::size_t count) {
    if (!onOwnLoop()) return post([=, this] { releaseFlowCredits(sport, count); });
    const auto ch = channelFor(sport);
    for (std::size_t i = 0; i < count; ++i) release(ch);
}

void TunnelGatewayNIOSession::writeIpDataPacket(std::span<const std::uint8_t> packet) {
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard lock(lock_);
        ch = gwChannel_;
    }
    if (!ch || !ch->link->remoteAddress() || ch->link->closed()) {
        ZLOG(DEBUG, "===gwChannel is invalid");
        if (auto c = ctl()) c->closeCtlSession();
        return;
    }
    auto frame = ipDataflowPacket(packet);
    if (!frame) return;
    std::weak_ptr<TunnelServerNIOSession> weakCtl = ctl_;
    ch->link->write(std::move(*frame), [weakCtl](bool ok) {
        if (ok) return;
        ZLOG(ERROR, "IP data 发送失败: channel closed");
        if (auto c = weakCtl.lock()) c->IoOnClosed = true;
    });
}

bool TunnelGatewayNIOSession::onOwnLoop() const {
    return io_.get_executor().running_in_this_thread();
}

void TunnelGatewayNIOSession::post(std::function<void()> fn) {
    asio::post(io_, [self = shared_from_this(), fn = std::move(fn)] { fn(); });
}

// ---- Stopping

void TunnelGatewayNIOSession::closeFlow(std::uint16_t sport, bool tellFrontEnd,
                                        std::optional<FlowFailure> why) {
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard lock(lock_);
        auto it = sessionTable_.find(sport);
        if (it != sessionTable_.end()) {
            ch = it->second;
            sessionTable_.erase(it);
        }
    }
    if (ch) {
        ch->link->close();
        ZLOG(DEBUG, "关闭gateway channel" + std::to_string(sport) + "成功");
    }
    if (tellFrontEnd && (ch || sport == key_) && !abandoned_ && !standby_) tellFrontEndClosed(sport, why);
    if (sport == key_ && !main_) {
        settle();
        if (standby_)
            endStandby(!standbyReady_ ? StandbyEnd::Failed
                                      : (standbyExpired_ ? StandbyEnd::Expired : StandbyEnd::Closed));
        // The flow is over: the session leaves the controller's table and stops its timer.
        stopped_ = true;
        keepaliveTimer_.cancel();
        flowTimer_.cancel();
        openTimer_.cancel();
        cancelConnect();
        if (auto c = ctl()) c->eraseGwSession(key_, this);
    }
}

void TunnelGatewayNIOSession::tellFrontEndClosed(std::uint16_t sport, std::optional<FlowFailure> why) {
    auto frontEnd = FlowFrontEnds::shared().forMode(mode_);
    if (!frontEnd) return;
    if (why)
        frontEnd->flowFailed(sport, *why);
    else
        frontEnd->closeStream(sport);
}

void TunnelGatewayNIOSession::stopSession(std::uint16_t sport) {
    if (main_ && sport == key_) {
        ZLOG(DEBUG, "关闭网关长连接");
        stop();
        return;
    }
    auto self = shared_from_this();
    asio::post(io_, [self, sport] {
        auto ch = self->flowChannel(sport);
        self->closeFlow(sport, ch ? !ch->closedByFrontEnd : sport == self->key_);
    });
}

void TunnelGatewayNIOSession::stop() {
    const bool first = !stopped_.exchange(true);
    auto self = shared_from_this();
    asio::post(io_, [self, first] {
        std::shared_ptr<Channel> main;
        {
            std::lock_guard lock(self->lock_);
            main = self->gwChannel_;
        }
        if (main) {
            main->link->close();
            ZLOG(DEBUG, "关闭gwChannel成功");
        }
        if (first && self->main_) {
            if (auto c = self->ctl()) {
                auto& info = c->sysInfo();
                if (!c->ready && info.netStatus && !info.manuallyDisconnect) {
                    ZLOG(DEBUG, "重连");
                    c->knockReconnect();
                }
                info.isReonline = true;
            }
        }
        self->cancelConnect();
        self->removeSessionTable();
        self->keepaliveTimer_.cancel();
        self->flowTimer_.cancel();
        self->openTimer_.cancel();
        ++self->keepaliveGeneration_;
        ++self->flowGeneration_;
    });
}

void TunnelGatewayNIOSession::removeSessionTable() {
    std::map<std::uint16_t, std::shared_ptr<Channel>> table;
    {
        std::lock_guard lock(lock_);
        table.swap(sessionTable_);
    }
    auto self = shared_from_this();
    asio::post(io_, [self, table = std::move(table)] {
        for (auto& [key, ch] : table) {
            ch->link->close();
            ZLOG(DEBUG, "sessionTable关闭channel成功");
            if (!ch->closedByFrontEnd && !self->standby_) self->tellFrontEndClosed(key);
        }
        if (!self->main_) {
            self->endStandby(StandbyEnd::Failed);
            if (auto c = self->ctl()) c->eraseGwSession(self->key_, self.get());
        }
    });
}

// ---- Keepalives (event loop)

void TunnelGatewayNIOSession::setupKeepaliveTimer() {
    const std::uint64_t generation = ++keepaliveGeneration_;
    keepaliveTimer_.expires_after(Timing::current().gatewayKeepalive);
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    keepaliveTimer_.async_wait([weak, generation](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->keepaliveGeneration_ != generation || self->stopped_) return;
        self->keepaliveTick(generation);
    });
}

void TunnelGatewayNIOSession::keepaliveTick(std::uint64_t generation) {
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard lock(lock_);
        ch = gwChannel_;
    }
    if (!ch) return;
    if (!ch->link->active()) {
        ZLOG(DEBUG, "channel isActive:false,gwHost:" + description() + ")");
        return;
    }
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    std::weak_ptr<Channel> weakCh = ch;
    ch->link->write(keepalivePacket(), [weak, weakCh, generation](bool ok) {
        auto self = weak.lock();
        auto c = weakCh.lock();
        if (!self || !c || self->keepaliveGeneration_ != generation) return;
        if (!ok) {
            ZLOG(ERROR, "gwchannel alive error:channel closed");
            self->keepaliveLost();
            return;
        }
        ZLOG(DEBUG, "gwchannel alive success");
        const std::int64_t count = c->props.gwKeepaliveCount().value_or(1) + 1;
        c->props.setGwKeepaliveCount(count);
        auto controller = self->ctl();
        const std::int64_t limit = controller ? controller->sysInfo().gwAliveFailCount.load() : 10;
        if (count > limit) {
            ZLOG(DEBUG, "gwchannel alive error:gwKeepaliveCount>SystemInfoTransfer.shared.gwAliveFailCount");
            self->keepaliveLost();
            return;
        }
        self->setupKeepaliveTimer();
    });
}

void TunnelGatewayNIOSession::keepaliveLost() {
    ++keepaliveGeneration_;
    keepaliveTimer_.cancel();
    removeSessionTable();
    if (auto stopHelper = currentHooks().stopHelper) stopHelper();
}

void TunnelGatewayNIOSession::startFlowKeepaliveTimer() {
    const std::uint64_t generation = ++flowGeneration_;
    checkFlowAlive(generation);
}

void TunnelGatewayNIOSession::checkFlowAlive(std::uint64_t generation) {
    if (stopped_ || generation != flowGeneration_) return;
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard lock(lock_);
        for (auto& [key, ch] : sessionTable_) channels.push_back(ch);
    }
    for (auto& ch : channels) {
        if (ch->props.recentData().value_or(0) != 1 || !ch->link->active()) continue;
        ch->props.setRecentData(0);
        std::weak_ptr<Channel> weakCh = ch;
        ch->link->write(keepalivePacket(), [weakCh](bool ok) {
            if (ok) {
                ZLOG(DEBUG, "channel alive success");
                return;
            }
            ZLOG(ERROR, "channel alive fail:channel closed");
            if (auto c = weakCh.lock()) c->link->close();
        });
    }
    flowTimer_.expires_after(Timing::current().flowKeepalive);
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    flowTimer_.async_wait([weak, generation](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!ec && self) self->checkFlowAlive(generation);
    });
}

// ---- Tables and rows

std::shared_ptr<TunnelGatewayNIOSession::Channel> TunnelGatewayNIOSession::flowChannel(std::uint16_t sport) {
    std::lock_guard lock(lock_);
    auto it = sessionTable_.find(sport);
    return it == sessionTable_.end() ? nullptr : it->second;
}

std::shared_ptr<TunnelGatewayNIOSession::Channel> TunnelGatewayNIOSession::channelFor(std::uint16_t sport) {
    std::lock_guard lock(lock_);
    auto it = sessionTable_.find(sport);
    if (it != sessionTable_.end()) return it->second;
    if (main_ && sport == key_) return gwChannel_;
    return nullptr;
}

std::optional<std::int64_t> TunnelGatewayNIOSession::inFlightCount(std::uint16_t sport) {
    auto ch = channelFor(sport);
    if (!ch) return std::nullopt;
    return ch->inFlight;
}

bool TunnelGatewayNIOSession::mainChannelOpen() {
    std::lock_guard lock(lock_);
    return gwChannel_ && !stopped_;
}

std::optional<std::string> TunnelGatewayNIOSession::mainRemoteAddress() {
    std::lock_guard lock(lock_);
    if (!gwChannel_) return std::nullopt;
    return gwChannel_->link->remoteAddress();
}

std::string TunnelGatewayNIOSession::description() {
    std::lock_guard lock(lock_);
    return "gateway session " + std::to_string(key_) + (main_ ? " main " : " flow ") + gwHost_;
}

void TunnelGatewayNIOSession::leaveStartGroup(bool onlyBeforeTunnel) {
    if (!main_) return;
    auto controller = ctl();
    if (!controller) return;
    if (onlyBeforeTunnel && controller->tunConnect) return;
    if (controller->groupEnterCount() < 1) return;
    // One leave per gateway and start-up, whichever of its events comes first.
    if (leftGroup_.exchange(true)) return;
    controller->incrementGroupLeaveCount();
}

void TunnelGatewayNIOSession::updateRow(const std::string& result, std::int64_t status) {
    std::string host;
    {
        std::lock_guard lock(lock_);
        host = gwHost_;
    }
    if (host.empty()) return;
    if (auto controller = ctl()) controller->updateGwCenterEntry(host, result, status);
}

void TunnelGatewayNIOSession::toast(const std::string& text) {
    if (text.empty()) return;
    if (auto show = currentHooks().toast)
        show(text);
    else
        ZLOG(INFO, "toast:" + text);
}

}  // namespace zelqa
