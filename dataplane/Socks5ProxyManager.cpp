#include "dataplane/Socks5ProxyManager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio.hpp>

#include "core/FlowTimeline.h"
#include "core/VemLogManager.h"
#include "dataplane/AcceptRetry.h"
#include "dataplane/ChannelProperties.h"
#include "dataplane/Socks5Request.h"
#include "dataplane/SocksPACProxy.h"
#include "dataplane/TunnelPacketNIOProxy.h"
#include "platform/Timing.h"

namespace zelqa {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One scratch buffer per lane serves the reads of every connection on that lane's thread, so an
// idle connection holds no read buffer at all.
constexpr std::size_t kScratchSize = 64 * 1024;
// Handshake reads stay small: what follows a CONNECT waits in the connection until the flow
// opens, and the rest stays in the kernel until the connection reads again.
constexpr std::size_t kHandshakeRead = 4 * 1024;
// Most bytes relayed from one client per readiness event before the others get their turn.
constexpr std::size_t kBytesPerTurn = 4 * kScratchSize;
// The system's maximum: a page opening many connections at once must not lose SYNs to a short queue.
constexpr int kBacklog = boost::asio::socket_base::max_listen_connections;
constexpr auto kStopWait = std::chrono::seconds(5);

// Each connection in set-up may come to hold a gateway channel too: a quarter of what the packet
// proxy allows itself leaves room for the flows that are open and for the rest of the process.
// A configured limit (not 0) stands as it is.
std::size_t settingUpLimitFor(std::size_t configured) {
    if (configured != 0) return configured;
    return std::max<std::size_t>(16, redirectConnectionLimit(openFileLimit()) / 4);
}

std::string typeText(SendAddrType type) {
    return std::string(toString(type));
}

}  // namespace

class Socks5Connection;

// The connections that live on one of the flow lanes; touched only on that lane's thread.
struct Socks5Lane {
    Socks5Lane(asio::io_context& loop, std::size_t laneIndex)
        : io(loop), index(laneIndex), scratch(kScratchSize) {}
    asio::io_context& io;
    const std::size_t index;
    std::unordered_map<Socks5Connection*, std::shared_ptr<Socks5Connection>> connections;
    // Connections that sent a CONNECT, by flow key.
    std::unordered_map<std::uint16_t, std::shared_ptr<Socks5Connection>> channelTable;
    std::vector<std::uint8_t> scratch;

    std::shared_ptr<Socks5Connection> find(std::uint16_t key) const {
        auto it = channelTable.find(key);
        return it == channelTable.end() ? nullptr : it->second;
    }
};

// The listeners run on the event loop given to start(); each accepted connection moves to the
// lane of its source port, where its flow will live with the flow's gateway channel.
class Socks5ProxyTCP : public FlowFrontEnd, public std::enable_shared_from_this<Socks5ProxyTCP> {
public:
    Socks5ProxyTCP(asio::io_context& io, std::size_t setupLimit);

    // Opens the listeners on the caller's thread, before anything runs on the loop; the bound port.
    std::optional<std::uint16_t> bind(std::uint16_t firstPort);
    void startAccepting();
    // Closes the listeners and then, on every lane, the connections; waits for that (bounded)
    // unless it runs on the thread concerned.
    void stopAndWait();

    void openStream(std::uint16_t key) override;
    void flowOpened(std::uint16_t key) override;
    void closeStream(std::uint16_t key) override;
    void flowFailed(std::uint16_t key, FlowFailure why) override;
    void sendStreamData(std::uint16_t key, std::vector<std::uint8_t> body) override;
    void sendStreamDataAt(std::uint16_t key, std::vector<std::uint8_t> packet, std::size_t offset) override;
    bool moveFlow(std::uint16_t key, std::size_t lane, std::function<void()> arrived) override;

    // Bookkeeping of the connections (their lane's thread).
    void enterFlow(Socks5Lane& lane, std::uint16_t key, std::shared_ptr<Socks5Connection> connection);
    void forget(Socks5Lane& lane, Socks5Connection* connection, std::optional<std::uint16_t> key);

    // A connection is being set up from its accept until its success reply is on its way or it
    // closes; it then leaves the count (once), and a listener paused at the limit accepts again.
    void leaveSetup();
    std::size_t settingUp() const;
    const std::size_t setupLimit;
    bool halted() const { return halted_; }

    std::atomic<std::size_t> connectionCount{0};
    std::atomic<std::size_t> clientWrites{0};
    std::atomic<std::size_t> packetsToClient{0};

private:
    // Runs `fn` with the lane of `key` on that lane's thread.
    template <typename F>
    void onLane(std::uint16_t key, F&& fn);
    void acceptOn(std::size_t index);
    void adopt(tcp::socket socket, std::chrono::steady_clock::time_point acceptedAt);
    void closeListeners();
    void closeLane(Socks5Lane& lane);

    asio::io_context& io_;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
    std::vector<std::unique_ptr<Socks5Lane>> lanes_;
    std::atomic<bool> halted_{false};
    // Listener loop only: whether an acceptor's last accept failed (its failures are logged once),
    // and its timer for the next try. The timers exist from the start: a process out of
    // descriptors runs nothing on this path that it has not run before.
    std::vector<bool> acceptFailing_;
    std::vector<std::unique_ptr<asio::steady_timer>> acceptRetry_;

    mutable std::mutex setupMutex_;
    std::size_t settingUp_ = 0;
    std::vector<std::size_t> paused_;  // acceptors that wait for a connection to leave set-up
};

// One client connection. It owns its socket and its per-channel properties; it holds bytes only
// while it has them to deliver: the handshake (at most one message plus what arrived with it) and
// the gateway packets waiting for their write to the client.
class Socks5Connection : public std::enable_shared_from_this<Socks5Connection> {
public:
    Socks5Connection(std::shared_ptr<Socks5ProxyTCP> server, Socks5Lane& lane, tcp::socket socket)
        : server_(std::move(server)), lane_(lane), socket_(std::move(socket)), deadline_(lane.io) {}

    // `acceptedAt`: when the listener took it, kept for the flow timeline (only while it records).
    // `early`: what the listener read from the client already; `greeted`: the listener answered
    // the greeting that began it (and took it out).
    void start(std::chrono::steady_clock::time_point acceptedAt, std::vector<std::uint8_t> early,
               bool greeted) {
        // Unused until a side of the flow has finished: it holds the accept time until the
        // flow's key is known.
        lastActivity_ = acceptedAt;
        props_.setSocksStep(greeted ? SocksStep::auth : SocksStep::begin);
        armDeadline(Timing::current().socksHandshake);
        inbox_ = std::move(early);
        if (inbox_.empty())
            readHandshake();
        else
            processHandshake();
    }
    void onOpenStream();
    void onFlowOpened();
    // `body`'s bytes from `offset` on are the flow's data.
    void onGatewayData(std::vector<std::uint8_t> body, std::size_t offset = 0);
    // The gateway side ended the flow; before it opened, the client hears a general failure.
    void onGatewayClosed();
    // The flow could not be opened: the client hears why, then the connection closes.
    void onFlowFailed(FlowFailure why);
    // Ends the connection: closes the socket, leaves the tables and gives back the flow key;
    // `tellGateway` sends the flow's end to the gateway side.
    void close(bool tellGateway);
    // Between its CONNECT and the gateway's answer: the connection goes on on lane `to` as a new
    // object, this one is done (nothing of it runs again). False when it cannot move now (a reply
    // still being written).
    bool moveTo(Socks5Lane& to, std::function<void()> arrived);

private:
    struct Outgoing {
        std::vector<std::uint8_t> bytes;
        bool credited;           // a gateway packet: one credit is released when its write completes
        std::size_t offset = 0;  // what goes to the client starts here (a packet's flow key is before)
    };

    void armRead();
    // One timer serves the set-up deadline and, once a side has finished, the idle limit.
    void armDeadline(std::chrono::milliseconds after);
    void onDeadline();
    void leaveSetup();
    // While the client waits for its CONNECT: the failure reply with `rep`, then the close.
    void replyFailure(std::uint8_t rep);
    // The connection's last reply: it closes once the reply is written.
    void lastReply(std::span<const std::uint8_t> reply);
    static void logTarget(const Socks5Target& target);
    void touch() {
        if (localEof_ || gatewayClosed_) lastActivity_ = std::chrono::steady_clock::now();
    }
    // The gateway side's readiness call, which may come from another thread.
    void armReadOnLane();
    void onReadable(const error_code& ec);
    void readHandshake();
    void readStream();
    void processHandshake();
    void handleConnect(const Socks5Target& target);
    void relay(std::span<const std::uint8_t> bytes);
    void queueWrite(std::vector<std::uint8_t> bytes, bool credited);
    void flushLater();
    void flush();
    void onWritten(const error_code& ec);
    void releaseCredits(std::size_t count);
    // The state of `from`, a connection that moved here, with `deadlineLeft` of its set-up time.
    void takeOver(Socks5Connection& from, std::chrono::steady_clock::duration deadlineLeft);

    std::shared_ptr<Socks5ProxyTCP> server_;
    Socks5Lane& lane_;
    tcp::socket socket_;
    ChannelProperties props_;
    asio::steady_timer deadline_;
    std::chrono::steady_clock::time_point lastActivity_;  // once a side finished: bytes last moved
    std::vector<std::uint8_t> inbox_;  // handshake bytes, then those that followed the CONNECT
    std::optional<std::uint16_t> key_;
    std::vector<Outgoing> queued_;
    std::vector<Outgoing> writing_;
    bool reading_ = false;
    bool waitingForFlow_ = false;    // CONNECT sent on, no answer yet: the client is not read
    bool localEof_ = false;          // the client half-closed: it is not read again
    bool gatewayClosed_ = false;     // the flow ended on the gateway side: close once written
    bool closeAfterWrites_ = false;  // a final reply is on its way
    bool writingNow_ = false;
    bool flushPosted_ = false;  // a flush of the gateway data of this turn of the loop is on its way
    bool closed_ = false;
    bool inSetup_ = true;           // counted by the server until the success reply or the close
    bool firstByteMarked_ = false;  // the flow timeline has this flow's first byte
};

// ---- Socks5ProxyTCP

Socks5ProxyTCP::Socks5ProxyTCP(asio::io_context& io, std::size_t limit) : setupLimit(limit), io_(io) {
    auto& flowLanes = FlowLanes::shared();
    for (std::size_t i = 0; i < flowLanes.count(); ++i)
        lanes_.push_back(std::make_unique<Socks5Lane>(flowLanes.loop(i), i));
}

std::optional<std::uint16_t> Socks5ProxyTCP::bind(std::uint16_t firstPort) {
    std::uint32_t port = firstPort;
    std::optional<std::uint16_t> bound;
    while (!bound) {
        auto acceptor = std::make_unique<tcp::acceptor>(io_);
        error_code ec;
        acceptor->open(tcp::v4(), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)),
                           ec);
        if (!ec) acceptor->listen(kBacklog, ec);
        if (!ec) {
            bound = acceptor->local_endpoint(ec).port();
            if (ec) return std::nullopt;
            acceptors_.push_back(std::move(acceptor));
            ZLOG(DEBUG, "开启本地socks5 TCP监听成功 " + std::to_string(*bound));
            break;
        }
        ZLOG(ERROR, "开启本地socks5 TCP监听失败:" + std::to_string(port) + " " + ec.message());
        // The next port is tried after each failure, up to the last port there is.
        if (port == 0 || port >= 65535) return std::nullopt;
        ++port;
    }

    // IPv6 loopback on the same port where the machine has it; IPv4 alone serves otherwise.
    auto acceptor6 = std::make_unique<tcp::acceptor>(io_);
    error_code ec;
    acceptor6->open(tcp::v6(), ec);
    if (!ec) acceptor6->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor6->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor6->bind(tcp::endpoint(asio::ip::address_v6::loopback(), *bound), ec);
    if (!ec) acceptor6->listen(kBacklog, ec);
    if (!ec) {
        acceptors_.push_back(std::move(acceptor6));
    } else {
        ZLOG(DEBUG, "socks5 [::1]:" + std::to_string(*bound) + " 未监听: " + ec.message());
    }
    return bound;
}

void Socks5ProxyTCP::startAccepting() {
    acceptFailing_.assign(acceptors_.size(), false);
    for (std::size_t i = 0; i < acceptors_.size(); ++i) {
        acceptRetry_.push_back(std::make_unique<asio::steady_timer>(io_));
        acceptOn(i);
    }
}

void Socks5ProxyTCP::acceptOn(std::size_t index) {
    if (halted_) return;
    {
        // At the limit the listener rests; leaveSetup() wakes it. Each listener may take one
        // connection beyond the limit (the accept it has out).
        std::lock_guard lock(setupMutex_);
        if (settingUp_ >= setupLimit) {
            if (std::find(paused_.begin(), paused_.end(), index) == paused_.end()) paused_.push_back(index);
            return;
        }
    }
    acceptors_[index]->async_accept(
        [self = shared_from_this(), index](const error_code& ec, tcp::socket socket) {
            if (self->halted_ || ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors and the like: the listener pauses and tries again shortly, and
                // serves again once descriptors are free; the failure is logged once per run.
                if (!self->acceptFailing_[index]) ZLOG(ERROR, "socks5 accept: " + ec.message());
                self->acceptFailing_[index] = true;
                auto& timer = *self->acceptRetry_[index];
                timer.expires_after(kAcceptRetry);
                timer.async_wait([self, index](const error_code& e) {
                    if (!e) self->acceptOn(index);
                });
                return;
            }
            const auto acceptedAt = FlowTimeline::on() ? std::chrono::steady_clock::now()
                                                       : std::chrono::steady_clock::time_point{};
            if (self->acceptFailing_[index]) ZLOG(INFO, "socks5 accept: serving again");
            self->acceptFailing_[index] = false;
            {
                std::lock_guard lock(self->setupMutex_);
                ++self->settingUp_;
            }
            self->adopt(std::move(socket), acceptedAt);
            self->acceptOn(index);
        });
}

void Socks5ProxyTCP::leaveSetup() {
    std::vector<std::size_t> resume;
    {
        std::lock_guard lock(setupMutex_);
        if (settingUp_ > 0) --settingUp_;
        if (settingUp_ < setupLimit) resume.swap(paused_);
    }
    if (resume.empty() || halted_) return;
    asio::post(io_, [self = shared_from_this(), resume] {
        for (const auto index : resume) self->acceptOn(index);
    });
}

std::size_t Socks5ProxyTCP::settingUp() const {
    std::lock_guard lock(setupMutex_);
    return settingUp_;
}

void Socks5ProxyTCP::adopt(tcp::socket socket, std::chrono::steady_clock::time_point acceptedAt) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) {
        leaveSetup();  // already gone
        return;
    }
    const auto protocol = remote.protocol();
    // A client sends its greeting right behind its connect. Answered here, the client's next step
    // does not wait for the connection's move to its lane; anything else read stays for the lane.
    std::vector<std::uint8_t> early;
    bool greeted = false;
    socket.non_blocking(true, ec);
    if (!ec) {
        std::array<std::uint8_t, kHandshakeRead> first{};
        const std::size_t n = socket.read_some(asio::buffer(first), ec);
        if (!ec) early.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n));
        const Socks5Parse p = parseSocks5(SocksStep::begin, early);
        if (p.verdict == Socks5Verdict::Greeting) {
            const auto reply = socks5MethodReply();
            error_code writeFailed;
            if (socket.write_some(asio::buffer(reply), writeFailed) == reply.size()) {
                early.erase(early.begin(), early.begin() + static_cast<std::ptrdiff_t>(p.consumed));
                greeted = true;
            }
        }
        // A client that is gone shows on the lane, as it would without the early read.
        ec.clear();
    }
    // The connection moves to its lane: the descriptor leaves this loop and joins the lane's.
    const int fd = socket.release(ec);
    if (ec) {
        ZLOG(ERROR, "socks5 accept: " + ec.message());
        leaveSetup();
        return;
    }
    // The least loaded lane; the flow's key is put on it once the client asks for a flow.
    const std::size_t laneIndex = FlowLanes::shared().enterLeastLoaded();
    auto& lane = *lanes_.at(laneIndex);
    asio::post(lane.io, [self = shared_from_this(), &lane, protocol, fd, acceptedAt, early = std::move(early),
                         greeted]() mutable {
        tcp::socket moved(lane.io);
        error_code e;
        moved.assign(protocol, fd, e);
        if (e) {
            ::close(fd);
            ZLOG(ERROR, "socks5 accept: " + e.message());
            FlowLanes::shared().leave(lane.index);
            self->leaveSetup();
            return;
        }
        if (!self->halted_) moved.non_blocking(true, e);
        if (self->halted_ || e) {
            // Stopped meanwhile, or unusable: the socket closes here.
            if (e) ZLOG(ERROR, "socks5 accept: " + e.message());
            FlowLanes::shared().leave(lane.index);
            self->leaveSetup();
            return;
        }
        moved.set_option(tcp::no_delay(true), e);  // replies and relayed packets go out at once
        auto connection = std::make_shared<Socks5Connection>(self, lane, std::move(moved));
        lane.connections.emplace(connection.get(), connection);
        self->connectionCount.fetch_add(1);
        connection->start(acceptedAt, std::move(early), greeted);
    });
}

void Socks5ProxyTCP::enterFlow(Socks5Lane& lane, std::uint16_t key,
                               std::shared_ptr<Socks5Connection> connection) {
    lane.channelTable[key] = std::move(connection);
}

void Socks5ProxyTCP::forget(Socks5Lane& lane, Socks5Connection* connection,
                            std::optional<std::uint16_t> key) {
    if (key) {
        auto it = lane.channelTable.find(*key);
        if (it != lane.channelTable.end() && it->second.get() == connection) lane.channelTable.erase(it);
    }
    if (lane.connections.erase(connection) != 0) {
        connectionCount.fetch_sub(1);
        FlowLanes::shared().leave(lane.index);
    }
}

template <typename F>
void Socks5ProxyTCP::onLane(std::uint16_t key, F&& fn) {
    auto& lane = *lanes_.at(FlowLanes::shared().laneOf(key));
    if (lane.io.get_executor().running_in_this_thread()) {
        fn(lane);
    } else {
        asio::post(lane.io,
                   [self = shared_from_this(), &lane, fn = std::forward<F>(fn)]() mutable { fn(lane); });
    }
}

void Socks5ProxyTCP::closeListeners() {
    // The timers go with the listeners, on their loop: the server itself may outlive that loop.
    for (auto& timer : acceptRetry_) timer->cancel();
    acceptRetry_.clear();
    bool closedAll = true;
    for (auto& acceptor : acceptors_) {
        error_code ec;
        acceptor->close(ec);
        if (ec) {
            closedAll = false;
            ZLOG(ERROR, "关闭本地socks5 TCP监听失败: " + ec.message());
        }
    }
    if (closedAll) ZLOG(DEBUG, "关闭本地socks5 TCP监听成功");
}

void Socks5ProxyTCP::closeLane(Socks5Lane& lane) {
    std::vector<std::shared_ptr<Socks5Connection>> all;
    all.reserve(lane.connections.size());
    for (auto& [raw, connection] : lane.connections) all.push_back(connection);
    for (auto& connection : all) connection->close(true);
    lane.channelTable.clear();
    if (const auto left = lane.connections.size(); left != 0) connectionCount.fetch_sub(left);
    lane.connections.clear();
}

void Socks5ProxyTCP::stopAndWait() {
    if (halted_.exchange(true)) return;
    // Each part runs on its own thread: here when that is this thread (or a loop that no longer
    // runs anything), posted and waited for otherwise.
    std::vector<std::future<void>> waits;
    const auto run = [&](asio::io_context& loop, std::function<void()> part) {
        if (loop.get_executor().running_in_this_thread() || loop.stopped()) {
            part();
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        waits.push_back(done->get_future());
        asio::post(loop, [self = shared_from_this(), part = std::move(part), done] {
            part();
            done->set_value();
        });
    };
    run(io_, [this] { closeListeners(); });
    for (auto& lane : lanes_) run(lane->io, [this, &l = *lane] { closeLane(l); });
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    for (auto& wait : waits) {
        if (wait.wait_until(until) != std::future_status::ready) {
            // That loop does not run now; its connections close whenever it runs again.
            ZLOG(WARN, "socks5 stop: event loop did not answer");
            return;
        }
    }
}

void Socks5ProxyTCP::openStream(std::uint16_t key) {
    onLane(key, [key](Socks5Lane& lane) {
        if (auto connection = lane.find(key)) {
            connection->onOpenStream();
        } else if (auto gateway = FlowFrontEnds::shared().gateway()) {
            gateway->closeStream(key);  // the client is gone: the flow's channel goes too
        }
    });
}

void Socks5ProxyTCP::flowOpened(std::uint16_t key) {
    onLane(key, [key](Socks5Lane& lane) {
        if (auto connection = lane.find(key)) {
            connection->onFlowOpened();
        } else if (auto gateway = FlowFrontEnds::shared().gateway()) {
            gateway->releaseFlowCredit(key);
        }
    });
}

void Socks5ProxyTCP::closeStream(std::uint16_t key) {
    onLane(key, [key](Socks5Lane& lane) {
        auto connection = lane.find(key);
        if (!connection) return;
        lane.channelTable.erase(key);
        connection->onGatewayClosed();
    });
}

void Socks5ProxyTCP::flowFailed(std::uint16_t key, FlowFailure why) {
    onLane(key, [key, why](Socks5Lane& lane) {
        auto connection = lane.find(key);
        if (!connection) return;
        lane.channelTable.erase(key);
        connection->onFlowFailed(why);
    });
}

void Socks5ProxyTCP::sendStreamData(std::uint16_t key, std::vector<std::uint8_t> body) {
    sendStreamDataAt(key, std::move(body), 0);
}

void Socks5ProxyTCP::sendStreamDataAt(std::uint16_t key, std::vector<std::uint8_t> packet,
                                      std::size_t offset) {
    offset = std::min(offset, packet.size());
    onLane(key, [key, body = std::move(packet), offset](Socks5Lane& lane) mutable {
        if (auto connection = lane.find(key)) {
            connection->onGatewayData(std::move(body), offset);
        } else if (auto gateway = FlowFrontEnds::shared().gateway()) {
            gateway->releaseFlowCredit(key);
        }
    });
}

bool Socks5ProxyTCP::moveFlow(std::uint16_t key, std::size_t lane, std::function<void()> arrived) {
    auto& from = *lanes_.at(FlowLanes::shared().laneOf(key));
    if (halted_ || lane >= lanes_.size() || !from.io.get_executor().running_in_this_thread()) return false;
    auto connection = from.find(key);
    return connection && connection->moveTo(*lanes_[lane], std::move(arrived));
}

// ---- Socks5Connection

bool Socks5Connection::moveTo(Socks5Lane& to, std::function<void()> arrived) {
    if (closed_ || !key_ || !waitingForFlow_ || &to == &lane_ || reading_ || writingNow_ || !queued_.empty())
        return false;
    error_code ec;
    const auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return false;
    const int fd = socket_.release(ec);
    if (ec) return false;
    // This object is done: its timer and its places in the tables go, its set-up count, key and
    // lane place pass to the one made on `to`.
    closed_ = true;
    const auto deadlineLeft = deadline_.expiry() - std::chrono::steady_clock::now();
    deadline_.cancel();
    const auto self = shared_from_this();
    lane_.channelTable.erase(*key_);
    lane_.connections.erase(this);
    auto& lanes = FlowLanes::shared();
    lanes.leave(lane_.index);
    lanes.enter(to.index);
    lanes.assign(*key_, to.index);
    asio::post(to.io, [self, &to, fd, protocol, deadlineLeft, arrived = std::move(arrived)] {
        const std::uint16_t key = *self->key_;
        tcp::socket moved(to.io);
        error_code e;
        moved.assign(protocol, fd, e);
        if (e) ::close(fd);
        if (!e) moved.non_blocking(true, e);  // the descriptor is; the new object must know it
        if (e || self->server_->halted()) {
            // Not taken over here (or the server stopped meanwhile): the flow ends as a closed
            // connection's does.
            if (e) ZLOG(ERROR, "socks5 move: " + e.message());
            FlowLanes::shared().leave(to.index);
            self->server_->leaveSetup();
            self->server_->connectionCount.fetch_sub(1);
            if (const auto gateway = FlowFrontEnds::shared().gateway()) gateway->closeStream(key);
            FlowKeys::shared().release(key);
            return;
        }
        auto connection = std::make_shared<Socks5Connection>(self->server_, to, std::move(moved));
        connection->takeOver(*self, deadlineLeft);
        to.connections.emplace(connection.get(), connection);
        to.channelTable[key] = connection;
        arrived();
    });
    return true;
}

void Socks5Connection::takeOver(Socks5Connection& from, std::chrono::steady_clock::duration deadlineLeft) {
    // What the handshake stored; the rest of the properties are not used before the flow opens.
    props_.setSocksStep(from.props_.socksStep());
    props_.setDestAddress(from.props_.destAddress());
    props_.setDestPort(from.props_.destPort());
    props_.setChannelSport(from.props_.channelSport());
    props_.setAddressType(from.props_.addressType());
    inbox_ = std::move(from.inbox_);
    key_ = from.key_;
    lastActivity_ = from.lastActivity_;
    waitingForFlow_ = from.waitingForFlow_;
    inSetup_ = from.inSetup_;
    from.inSetup_ = false;  // counted once, by this one from now on
    firstByteMarked_ = from.firstByteMarked_;
    armDeadline(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadlineLeft),
                         std::chrono::milliseconds(1)));
}

namespace {
std::uint8_t replyCode(FlowFailure why) {
    switch (why) {
        case FlowFailure::NotAllowed:
            return Socks5::kRepNotAllowed;
        case FlowFailure::HostUnreachable:
            return Socks5::kRepHostUnreachable;
        case FlowFailure::ConnectionRefused:
            return Socks5::kRepConnectionRefused;
        case FlowFailure::General:
            break;
    }
    return Socks5::kRepGeneralFailure;
}
}  // namespace

void Socks5Connection::armDeadline(std::chrono::milliseconds after) {
    deadline_.expires_after(after);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->onDeadline();
    });
}

void Socks5Connection::onDeadline() {
    if (closed_) return;
    if (inSetup_) {
        ZLOG(WARN,
             "socks5: not set up in time, closing " + std::to_string(props_.channelSport().value_or(0)));
        if (!waitingForFlow_) {
            close(false);
            return;
        }
        // The gateway side has not answered: it is told that the flow is abandoned, and the
        // client hears a general failure.
        if (const auto gateway = FlowFrontEnds::shared().gateway(); gateway && key_)
            gateway->closeStream(*key_);
        gatewayClosed_ = true;
        replyFailure(Socks5::kRepGeneralFailure);
        return;
    }
    const auto idle = Timing::current().halfClosedIdle;
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - lastActivity_);
    if (quiet < idle) {
        armDeadline(idle - quiet);
        return;
    }
    ZLOG(DEBUG, "socks5: half-closed flow idle, closing " + std::to_string(key_.value_or(0)));
    close(true);
}

void Socks5Connection::leaveSetup() {
    if (!inSetup_) return;
    inSetup_ = false;
    server_->leaveSetup();
}

void Socks5Connection::replyFailure(std::uint8_t rep) {
    waitingForFlow_ = false;
    lastReply(socks5Reply(rep));
}

void Socks5Connection::lastReply(std::span<const std::uint8_t> reply) {
    closeAfterWrites_ = true;
    queueWrite({reply.begin(), reply.end()}, false);
}

void Socks5Connection::logTarget(const Socks5Target& target) {
    ZLOG(INFO, typeText(target.type) + "访问:" + target.host + ":" + std::to_string(target.port));
}

void Socks5Connection::armRead() {
    if (closed_ || reading_ || localEof_ || gatewayClosed_ || waitingForFlow_ || closeAfterWrites_) return;
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        self->reading_ = false;
        self->onReadable(ec);
    });
}

void Socks5Connection::armReadOnLane() {
    if (lane_.io.get_executor().running_in_this_thread()) {
        armRead();
    } else {
        asio::post(lane_.io, [self = shared_from_this()] { self->armRead(); });
    }
}

void Socks5Connection::onReadable(const error_code& ec) {
    if (closed_ || gatewayClosed_) return;
    if (ec) {
        if (ec != asio::error::operation_aborted) {
            ZLOG(ERROR, "socks5 read: " + ec.message());
            close(true);
        }
        return;
    }
    if (props_.socksStep() == SocksStep::ready) {
        readStream();
    } else {
        readHandshake();
    }
}

void Socks5Connection::readHandshake() {
    const auto scratch = std::span<std::uint8_t>(lane_.scratch).first(kHandshakeRead);
    error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        armRead();
        return;
    }
    if (ec) {
        // Nothing was asked of a gateway yet: there is no flow to end.
        ZLOG(DEBUG, ec == asio::error::eof ? "socks5 会话已被对方关闭" : "socks5 已脱离队列");
        close(false);
        return;
    }
    inbox_.insert(inbox_.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
    processHandshake();
}

void Socks5Connection::processHandshake() {
    while (!closed_) {
        const Socks5Parse p = parseSocks5(props_.socksStep().value_or(SocksStep::begin), inbox_);
        const auto consume = [&] {
            inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(p.consumed));
        };
        switch (p.verdict) {
            case Socks5Verdict::NeedMore:
                // A client that does not take its replies is not read further until it does, so
                // replies cannot pile up.
                if (!writingNow_) armRead();
                return;
            case Socks5Verdict::Greeting: {
                consume();
                const auto reply = socks5MethodReply();
                queueWrite({reply.begin(), reply.end()}, false);
                props_.setSocksStep(SocksStep::auth);
                continue;
            }
            case Socks5Verdict::NoMethod:
                consume();
                ZLOG(WARN, p.reason);
                lastReply(socks5NoMethodReply());
                return;
            case Socks5Verdict::Unreachable:
                consume();
                logTarget(p.target);
                ZLOG(WARN, p.reason);
                lastReply(socks5Reply(p.rep));
                return;
            case Socks5Verdict::Refused: {
                consume();
                logTarget(p.target);
                if (!p.reason.empty()) ZLOG(ERROR, p.reason);
                const auto reply = socks5Reply(p.rep);
                queueWrite({reply.begin(), reply.end()}, false);
                continue;  // the connection stays open for another request
            }
            case Socks5Verdict::BadAddressType:
                ZLOG(WARN, p.reason);
                lastReply(socks5Reply(p.rep));
                return;
            case Socks5Verdict::Close:
                ZLOG(WARN, p.reason);
                close(false);
                return;
            case Socks5Verdict::Connect:
                consume();
                logTarget(p.target);
                // Whatever else came with the request is the client's first stream data: it stays
                // in `inbox_` and is relayed once the flow is open.
                handleConnect(p.target);
                return;
        }
    }
}

void Socks5Connection::handleConnect(const Socks5Target& target) {
    error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (ec) {
        close(false);
        return;
    }
    // The flow's key is put on this connection's lane, where its gateway channel will run too.
    const auto key = FlowKeys::shared().allocate(remote.port());
    if (key) FlowLanes::shared().assign(*key, lane_.index);
    const auto gateway = FlowFrontEnds::shared().gateway();
    if (!key || !gateway) {
        ZLOG(ERROR, !key ? "socks5: 无可用的流标识" : "socks5: 网关未就绪");
        if (key) FlowKeys::shared().release(*key);
        lastReply(socks5Reply(Socks5::kRepGeneralFailure));
        return;
    }
    key_ = key;
    if (FlowTimeline::on()) {
        FlowTimeline::mark(*key, FlowStep::Accept, lastActivity_);
        FlowTimeline::mark(*key, FlowStep::Request);
    }
    props_.setDestAddress(target.host);
    props_.setDestPort(target.port);
    props_.setChannelSport(*key);
    props_.setAddressType(target.type);
    server_->enterFlow(lane_, *key, shared_from_this());
    ZLOG(DEBUG, "创建session sport：" + std::to_string(*key));
    waitingForFlow_ = true;
    gateway->createGwSession(*key, target.host, NetMode::Socks5);
}

void Socks5Connection::onOpenStream() {
    if (closed_ || !key_) return;
    const auto gateway = FlowFrontEnds::shared().gateway();
    if (!gateway) return;
    gateway->socksOpenStream(*key_, props_.destAddress().value_or(std::string()),
                             props_.destPort().value_or(0),
                             props_.addressType().value_or(SendAddrType::FQDN));
}

void Socks5Connection::onFlowOpened() {
    if (closed_ || !waitingForFlow_) {
        // Nothing waits for this answer; its credit goes back at once.
        if (key_) releaseCredits(1);
        return;
    }
    waitingForFlow_ = false;
    props_.setSocksStep(SocksStep::ready);
    deadline_.cancel();
    leaveSetup();
    const auto reply = socks5Reply(Socks5::kRepSucceeded);
    queueWrite({reply.begin(), reply.end()}, true);  // returns the open answer's credit when written
    if (closed_) return;                             // the reply could not be written
    if (!inbox_.empty()) {
        relay(inbox_);
        std::vector<std::uint8_t>().swap(inbox_);
    }
    if (closed_ || gatewayClosed_) return;
    const auto gateway = FlowFrontEnds::shared().gateway();
    if (gateway) {
        gateway->whenStreamWritable(*key_, [self = shared_from_this()] { self->armReadOnLane(); });
    } else {
        armRead();
    }
}

void Socks5Connection::onGatewayData(std::vector<std::uint8_t> body, std::size_t offset) {
    if (closed_) {
        releaseCredits(1);
        return;
    }
    touch();
    if (key_ && !firstByteMarked_ && FlowTimeline::on()) {
        firstByteMarked_ = true;
        FlowTimeline::mark(*key_, FlowStep::FirstByte);
    }
    // The packets of one read of the gateway channel leave together, in one gathered write after
    // that read has been handed over.
    queued_.push_back(Outgoing{std::move(body), true, offset});
    flushLater();
}

void Socks5Connection::onGatewayClosed() {
    onFlowFailed(FlowFailure::General);
}

void Socks5Connection::onFlowFailed(FlowFailure why) {
    if (closed_) return;
    gatewayClosed_ = true;
    if (waitingForFlow_) {
        replyFailure(replyCode(why));
        return;
    }
    // What the gateway sent before it closed still reaches the client, unless the client stops
    // taking it for longer than the idle limit.
    if (!writingNow_ && queued_.empty()) {
        close(false);
        return;
    }
    touch();
    if (!inSetup_) armDeadline(Timing::current().halfClosedIdle);
}

void Socks5Connection::readStream() {
    const std::span<std::uint8_t> scratch(lane_.scratch);
    std::size_t total = 0;
    while (total < kBytesPerTurn) {
        error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::eof) {
            // The client finished sending. Its answer may still be on the way: keep writing until
            // the gateway closes the flow.
            ZLOG(DEBUG, "socks5 会话已被对方关闭");
            localEof_ = true;
            if (auto gateway = FlowFrontEnds::shared().gateway(); gateway && key_)
                gateway->halfCloseStream(*key_);
            // A gateway side that never ends the flow does not hold it for good.
            touch();
            armDeadline(Timing::current().halfClosedIdle);
            return;
        }
        if (ec) {
            ZLOG(DEBUG, "socks5 已脱离队列: " + ec.message());
            close(true);
            return;
        }
        relay(scratch.first(n));
        if (closed_ || gatewayClosed_) return;  // the flow ended while its data was handed over
        total += n;
    }
    const auto gateway = FlowFrontEnds::shared().gateway();
    if (gateway && total > 0) {
        gateway->whenStreamWritable(*key_, [self = shared_from_this()] { self->armReadOnLane(); });
    } else {
        armRead();
    }
}

void Socks5Connection::relay(std::span<const std::uint8_t> bytes) {
    const auto gateway = FlowFrontEnds::shared().gateway();
    if (!gateway || !key_) return;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kSocksChunk);
        gateway->sendStreamData(*key_, bytes.first(n));
        bytes = bytes.subspan(n);
    }
}

void Socks5Connection::queueWrite(std::vector<std::uint8_t> bytes, bool credited) {
    queued_.push_back(Outgoing{std::move(bytes), credited});
    flush();
}

void Socks5Connection::flushLater() {
    if (writingNow_ || flushPosted_ || closed_) return;
    flushPosted_ = true;
    asio::post(lane_.io, [self = shared_from_this()] {
        self->flushPosted_ = false;
        self->flush();
    });
}

void Socks5Connection::flush() {
    if (writingNow_ || closed_) return;
    if (queued_.empty()) {
        if (gatewayClosed_ || closeAfterWrites_) close(false);
        return;
    }
    // Everything queued leaves in one gathered write.
    writing_.swap(queued_);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(writing_.size());
    std::size_t total = 0;
    for (const auto& out : writing_) {
        const auto bytes = asio::buffer(out.bytes) + out.offset;
        buffers.emplace_back(bytes);
        total += bytes.size();
    }
    writingNow_ = true;
    server_->clientWrites.fetch_add(1, std::memory_order_relaxed);
    // Relayed data: the socket is non-blocking, so most writes complete right here, without a
    // trip through the event loop; what the kernel does not take now goes out asynchronously.
    // Handshake replies always complete through the loop: the handshake goes on reading only
    // after the message in hand has been dealt with.
    error_code ec;
    std::size_t sent = 0;
    while (props_.socksStep() == SocksStep::ready && sent < total) {
        const std::size_t n = socket_.write_some(buffers, ec);
        if (ec || n == 0) break;
        sent += n;
        // Drop what went out from the front of the list.
        std::size_t skip = n;
        auto it = buffers.begin();
        while (it != buffers.end() && skip >= it->size()) {
            skip -= it->size();
            ++it;
        }
        buffers.erase(buffers.begin(), it);
        if (skip > 0) buffers.front() += skip;
    }
    if (sent == total || (ec && ec != asio::error::would_block && ec != asio::error::try_again)) {
        onWritten(sent == total ? error_code() : ec);
        return;
    }
    asio::async_write(socket_, buffers,
                      [self = shared_from_this()](const error_code& e, std::size_t) { self->onWritten(e); });
}

void Socks5Connection::onWritten(const error_code& ec) {
    writingNow_ = false;
    const auto credits = static_cast<std::size_t>(
        std::count_if(writing_.begin(), writing_.end(), [](const Outgoing& o) { return o.credited; }));
    writing_.clear();
    if (writing_.capacity() > 64) std::vector<Outgoing>().swap(writing_);  // an idle flow keeps little
    touch();
    // Once closed the flow is gone on both sides, and its key may already serve another flow.
    if (closed_) return;
    server_->packetsToClient.fetch_add(credits, std::memory_order_relaxed);
    // A failed write returns its credits too.
    releaseCredits(credits);
    if (ec) {
        ZLOG(ERROR, "发送失败: " + ec.message());
        close(true);
        return;
    }
    if (closed_) return;
    flush();
    if (!writingNow_ && props_.socksStep() != SocksStep::ready) armRead();  // the handshake goes on
}

void Socks5Connection::releaseCredits(std::size_t count) {
    if (!key_ || count == 0) return;
    const auto gateway = FlowFrontEnds::shared().gateway();
    if (!gateway) return;
    gateway->releaseFlowCredits(*key_, count);
}

void Socks5Connection::close(bool tellGateway) {
    if (closed_) return;
    closed_ = true;
    const auto self = shared_from_this();  // the tables may hold the last reference
    deadline_.cancel();
    leaveSetup();
    error_code ec;
    socket_.close(ec);
    if (ec) ZLOG(ERROR, "发送失败: " + ec.message());
    queued_.clear();
    std::vector<std::uint8_t>().swap(inbox_);
    server_->forget(lane_, this, key_);
    if (key_) {
        if (tellGateway && !gatewayClosed_) {
            if (const auto gateway = FlowFrontEnds::shared().gateway()) gateway->closeStream(*key_);
        }
        FlowKeys::shared().release(*key_);
    }
}

// ---- Socks5ProxyManager

Socks5ProxyManager& Socks5ProxyManager::shared() {
    static auto* instance = new Socks5ProxyManager();  // never destroyed: lives as long as the program
    return *instance;
}

Socks5ProxyManager::~Socks5ProxyManager() {
    stop();
}

bool Socks5ProxyManager::start(asio::io_context& eventLoop) {
    std::lock_guard lock(mutex_);
    if (tcpSocksProxy_) return true;
    auto server = std::make_shared<Socks5ProxyTCP>(eventLoop, settingUpLimitFor(maxSettingUp.load()));
    const auto port = server->bind(listenPort.load());
    if (!port) return false;
    listenPort = *port;
    SocksPACProxy::shared().setSocksPort(*port);
    tcpSocksProxy_ = server;
    FlowFrontEnds::shared().set(NetMode::Socks5, server);
    asio::post(eventLoop, [server] { server->startAccepting(); });
    return true;
}

void Socks5ProxyManager::stop() {
    std::shared_ptr<Socks5ProxyTCP> server;
    {
        std::lock_guard lock(mutex_);
        server = std::move(tcpSocksProxy_);
        tcpSocksProxy_.reset();
    }
    if (!server) return;
    FlowFrontEnds::shared().clear(NetMode::Socks5, server.get());
    server->stopAndWait();
}

std::size_t Socks5ProxyManager::settingUpLimit() const {
    std::lock_guard lock(mutex_);
    if (tcpSocksProxy_) return tcpSocksProxy_->setupLimit;
    return settingUpLimitFor(maxSettingUp.load());
}

bool Socks5ProxyManager::isListening() const {
    std::lock_guard lock(mutex_);
    return tcpSocksProxy_ != nullptr;
}

Socks5ProxyManager::Counters Socks5ProxyManager::counters() const {
    std::lock_guard lock(mutex_);
    Counters c;
    if (!tcpSocksProxy_) return c;
    c.connections = tcpSocksProxy_->connectionCount.load();
    c.settingUp = tcpSocksProxy_->settingUp();
    c.clientWrites = tcpSocksProxy_->clientWrites.load();
    c.packetsToClient = tcpSocksProxy_->packetsToClient.load();
    return c;
}

}  // namespace zelqa
