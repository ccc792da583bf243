// What every gateway channel does, main or flow: connect, record, TLS and online, reading and
// dispatch of the gateway's frames, stopping, the tables and the gateway-centre row.
#include "dataplane/TunnelGatewayNIOSession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "core/FlowTimeline.h"
#include "core/Socket.h"
#include "core/SocketAsio.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "dataplane/FlowPorts.h"
#include "dataplane/GatewayConnector.h"
#include "dataplane/GatewayPackets.h"
#include "dataplane/GatewaySessionParts.h"
#include "dataplane/GatewayTlsMaterial.h"
#include "platform/Deployment.h"
#include "platform/JsonParse.h"
#include "platform/MainQueue.h"
#include "platform/Timing.h"

namespace zelqa {

namespace asio = boost::asio;
using gateway_session::compact;
using gateway_session::currentHooks;
using gateway_session::textAt;

std::atomic<std::uint64_t> TunnelGatewayNIOSession::foreignDataFrames_{0};

namespace {

std::mutex hooksMutex;
GatewaySessionHooks& hooksSlot() {
    static GatewaySessionHooks& h = *new GatewaySessionHooks;  // never destroyed (used by threads at exit)
    return h;
}

}  // namespace

GatewaySessionHooks gateway_session::currentHooks() {
    std::lock_guard lock(hooksMutex);
    return hooksSlot();
}

void TunnelGatewayNIOSession::setHooks(GatewaySessionHooks hooks) {
    std::lock_guard lock(hooksMutex);
    hooksSlot() = std::move(hooks);
}

std::shared_ptr<TunnelGatewayNIOSession> TunnelGatewayNIOSession::create(
    std::shared_ptr<GatewayControl> controller, std::uint16_t sport, NetMode mode) {
    const bool main = sport < controller->gatewayCount();
    return std::shared_ptr<TunnelGatewayNIOSession>(
        new TunnelGatewayNIOSession(controller, sport, mode, main));
}

TunnelGatewayNIOSession::TunnelGatewayNIOSession(std::shared_ptr<GatewayControl> controller,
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
      openTimer_(io_) {}

TunnelGatewayNIOSession::~TunnelGatewayNIOSession() = default;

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
    connectHost_ = host;
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    connector_ = GatewayConnector::start(
        io_, host, port, Timing::current().connectTimeout,
        [weak, host, type, sport](asio::ip::tcp::socket* socket, const asio::ip::tcp::endpoint& peer,
                                  const char* why) {
            auto self = weak.lock();
            if (!self) return;
            if (!socket) return self->connectEnded(host, why);
            self->markStep(FlowStep::Connect);
            self->peer_ = peer;
            self->gwConnectedSocket(*socket, host, type, sport);
        });
}

void TunnelGatewayNIOSession::connectEnded(const std::string& host, const char* why) {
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
    if (connector_) connector_->cancel();
}

void TunnelGatewayNIOSession::gwConnectedSocket(asio::ip::tcp::socket& socket, const std::string& host,
                                                ConnectType type, std::uint16_t sport) {
    boost::system::error_code ec;
    const auto remotePort = peer_.port();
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
    if (!tlsStarted_) forgetKnock("its record step failed");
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

Result TunnelGatewayNIOSession::sendRecord(std::span<const std::uint8_t> record) {
    std::lock_guard lock(lock_);
    if (!gwClient_) return Result::failure(SocketError::connectionClosed);
    record_.assign(record.begin(), record.end());
    return Result::success();
}

std::shared_ptr<GatewayTlsContext> TunnelGatewayNIOSession::currentTlsContext(bool libraryCertificates) {
    return gatewayTlsMaterial(libraryCertificates);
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
    auto link = GatewayChannel::create(io_, std::move(socket), std::move(tls), serverName, error, peer_);
    std::vector<std::uint8_t> record;
    {
        std::lock_guard lock(lock_);
        record.swap(record_);
    }
    // The record goes first, in the hello's write: where the gateway takes data in its SYN, a
    // connect that completed at once costs no round trip of its own.
    if (link && !link->writeFirst(std::move(record))) {
        link.reset();
        error = "gateway record could not be queued";
    }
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
            self->forgetKnock("its TLS handshake failed");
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
    // The gateway never answered the connect that had completed at once: a connect failure, as
    // it would have been without Fast Open.
    handlers.unreached = [weak](const char* why) {
        if (auto self = weak.lock()) self->connectEnded(self->connectHost_, why);
    };
    link->start(std::move(handlers), Timing::current().connectTimeout);
}

void TunnelGatewayNIOSession::forgetKnock(const char* why) {
    // A gateway that restarted no longer knows this client's knock and refuses it until it knocks
    // again; the knock's validity, still running here, would keep every channel from knocking. One
    // failure drops it once: the next channel to this gateway knocks, and nothing here retries.
    if (connectHost_.empty()) return;
    auto controller = ctl();
    if (!controller) return;
    if (controller->forgetGatewayKnock(connectHost_))
        ZLOG(INFO, "gateway " + connectHost_ + ": " + why + ", its knock is renewed at the next channel");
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
    request.username = controller->userName();
    request.accesskey = accesskey;
    request.userid = controller->userIdText();
    request.entityid = controller->signedInMacInfo().entityid;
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
                c->setTunnelConnected(false);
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
    if (reply.result != 100) forgetKnock("it refused online");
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
    if (controller->tunnelConnected()) {
        // Re-established while the tunnel runs: no address request, straight to running.
        leaveStartGroup(false);
        updateRow("连接成功", 1);
        ch->props.setGwKeepaliveCount(1);
        setupKeepaliveTimer();
        primeReadyChannels();
        return;
    }
    gwWritePacket(ch, addressRequestBody(controller->userIdText()), GatewayProto::ADDRESS);
}

bool TunnelGatewayNIOSession::onOwnLoop() const {
    return io_.get_executor().running_in_this_thread();
}

void TunnelGatewayNIOSession::post(std::function<void()> fn) {
    asio::post(io_, [self = shared_from_this(), fn = std::move(fn)] { fn(); });
}

// ---- Stopping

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
                if (!c->linkReady() && info.netStatus && !info.manuallyDisconnect) {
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

// ---- Tables and rows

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

std::string TunnelGatewayNIOSession::description() {
    std::lock_guard lock(lock_);
    return "gateway session " + std::to_string(key_) + (main_ ? " main " : " flow ") + gwHost_;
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
