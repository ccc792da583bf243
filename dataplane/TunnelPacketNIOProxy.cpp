#include "dataplane/TunnelPacketNIOProxy.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <map>

#include <boost/asio.hpp>

#include "core/FlowTimeline.h"
#include "core/IPHeaders.h"
#include "core/VemLogManager.h"
#include "dataplane/AcceptRetry.h"
#include "dataplane/ChannelProperties.h"
#include "dataplane/UTunnelProviderManager.h"
#include "platform/Timing.h"

namespace zelqa {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// How long start and stop from another thread wait for an event loop.
constexpr auto kLoopWait = std::chrono::seconds(5);
// Buffers gathered into one write when several gateway packets wait for the same connection.
constexpr std::size_t kMaxGather = 64;
// One read of a connection: room for several chunks, shared by every connection of a lane (they
// all run on its thread), so an idle connection holds no buffer of its own.
constexpr std::size_t kLaneReadBuffer = 16 * kPacketProxyChunk;
// Reads per readiness before the connection waits again, so one busy client cannot starve others.
constexpr int kReadsPerWake = 4;
// Descriptors kept free for the rest of the process: an eighth of the limit, within these bounds.
constexpr std::uint64_t kMinSpareFiles = 64;
constexpr std::uint64_t kMaxSpareFiles = 1024;

// Runs `fn` on `io`'s thread and returns its result; directly when already there. When the loop
// does not run `fn` in time, `fallback` is returned and `fn` may still run later.
template <class F>
auto onLoop(asio::io_context& io, F fn, std::invoke_result_t<F> fallback) {
    using R = std::invoke_result_t<F>;
    if (io.get_executor().running_in_this_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    asio::post(io, [task] { (*task)(); });
    if (result.wait_for(kLoopWait) != std::future_status::ready) {
        ZLOG(ERROR, "the packet proxy's event loop did not answer");
        return fallback;
    }
    return result.get();
}

std::shared_ptr<FlowGateway> gateway() {
    return FlowFrontEnds::shared().gateway();
}

std::string commaJoined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

std::string dottedIpv4(std::uint32_t addr) {
    return asio::ip::address_v4(addr).to_string();
}

std::string compactIpv6(std::uint32_t a1, std::uint32_t a2, std::uint32_t a3, std::uint32_t a4) {
    asio::ip::address_v6::bytes_type bytes{};
    const std::uint32_t words[4] = {a1, a2, a3, a4};
    for (std::size_t i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(words[i / 4] >> (24 - 8 * (i % 4)));
    return asio::ip::address_v6(bytes).to_string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCP side

// The TCP side's own types, in a namespace of their own rather than an anonymous one: the
// proxy's State (a class with linkage) holds them.
namespace tcp_proxy {

struct PacketLane;

struct Connection : std::enable_shared_from_this<Connection> {
    enum class Phase {
        querying,   // waiting for the helper's answer
        requested,  // gateway flow asked for, not open yet
        open,       // relaying
        draining,   // the gateway closed the flow; the queued data still goes out
        closed,
    };

    Connection(PacketLane& l, tcp::socket s, std::uint16_t k)
        : lane(l), socket(std::move(s)), timer(socket.get_executor()), key(k) {}

    PacketLane& lane;
    tcp::socket socket;
    asio::steady_timer timer;  // the query wait, then the half-closed idle limit or the drain limit
    const std::uint16_t key;
    // The query this connection waits on: an answer meant for an earlier holder of the key is not
    // taken for its own.
    std::uint64_t ticket = 0;
    Phase phase = Phase::querying;
    bool flowRequested = false;  // the gateway knows the key: it hears closeflow at the end
    bool waitingRead = false;
    bool inputClosed = false;
    bool firstByteMarked = false;  // the flow timeline has this flow's first byte
    // Once the client has finished sending: when bytes last moved towards it.
    std::chrono::steady_clock::time_point lastActivity;
    void touch() {
        if (inputClosed) lastActivity = std::chrono::steady_clock::now();
    }
    ChannelProperties properties;
    // Gateway data not written yet, each packet as it came with the offset its stream data starts
    // at; the first `inFlight` entries belong to the write under way.
    struct Pending {
        std::vector<std::uint8_t> bytes;
        std::size_t offset = 0;
    };
    std::deque<Pending> queue;
    std::size_t inFlight = 0;
};

// The helper's answer for a connection still on its way to its lane.
struct EarlyAnswer {
    std::mutex mutex;
    bool arrived = false;   // the connection has reached its lane: answers go there from now on
    bool answered = false;  // an answer came before that, held in `answer` (empty: none known)
    std::optional<OrginalDest> answer;
};

// The connections that live on one of the flow lanes, by flow key; touched only on that lane's
// thread. One read buffer serves every connection of the lane, so an idle connection holds none.
struct PacketLane {
    explicit PacketLane(asio::io_context& loop) : io(loop) {}
    asio::io_context& io;
    std::map<std::uint16_t, std::shared_ptr<Connection>> channelTable;
    std::vector<std::uint8_t> readBuffer;

    bool onThread() const { return io.get_executor().running_in_this_thread(); }
    std::shared_ptr<Connection> find(std::uint16_t key) const {
        auto it = channelTable.find(key);
        return it == channelTable.end() ? nullptr : it->second;
    }
};

}  // namespace tcp_proxy

struct TunnelPacketProxyTCP::State : std::enable_shared_from_this<TunnelPacketProxyTCP::State> {
    using Connection = tcp_proxy::Connection;
    using EarlyAnswer = tcp_proxy::EarlyAnswer;
    using PacketLane = tcp_proxy::PacketLane;

    explicit State(PacketProxyOptions o) : options(o) {
        auto& flowLanes = FlowLanes::shared();
        for (std::size_t i = 0; i < flowLanes.count(); ++i)
            lanes.push_back(std::make_unique<PacketLane>(flowLanes.loop(i)));
    }

    const PacketProxyOptions options;
    std::atomic<asio::io_context*> io{nullptr};  // set by the first start, fixed from then on
    // The listener's loop only.
    OrginalDestQuery query;
    std::vector<std::shared_ptr<tcp::acceptor>> listener;
    std::vector<std::unique_ptr<PacketLane>> lanes;
    std::atomic<std::size_t> limit{0};
    // Bumped by every stop: a connection accepted before it and not yet on its lane is closed
    // there.
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<std::uint64_t> tickets{0};  // numbers the original-destination questions

    // Copies for other threads.
    mutable std::mutex snapshotMutex;
    std::vector<std::pair<std::string, std::uint16_t>> endpoints;
    // Connections held on every lane, counted from their accept to their end.
    std::atomic<std::size_t> connections{0};

    bool start(const std::vector<std::string>& addresses, OrginalDestQuery q);
    void accept(const std::shared_ptr<tcp::acceptor>& acceptor);
    void onAccepted(tcp::socket socket);
    void adopt(PacketLane& lane, tcp::socket socket, std::uint16_t key, std::uint64_t ticket, bool asked);
    // The answer to question `ticket`, for the connection of `key` if it is still the one asking.
    void takeAnswer(PacketLane& lane, std::uint16_t key, std::uint64_t ticket,
                    std::optional<OrginalDest> answer);
    void onAnswer(const std::shared_ptr<Connection>& conn, std::optional<OrginalDest> answer);
    void openStream(std::uint16_t key);
    void readChannel(std::uint16_t key);
    void waitReadable(const std::shared_ptr<Connection>& conn);
    void onReadable(const std::shared_ptr<Connection>& conn);
    // The client finished sending: the flow ends once nothing has moved for the idle limit.
    void armHalfClosed(const std::shared_ptr<Connection>& conn, std::chrono::milliseconds after);
    void sendStreamData(std::uint16_t key, std::vector<std::uint8_t> packet, std::size_t offset);
    void write(const std::shared_ptr<Connection>& conn);
    void closeStream(std::uint16_t key);
    bool moveFlow(std::uint16_t key, std::size_t lane, std::function<void()> arrived);
    void finish(const std::shared_ptr<Connection>& conn, bool tellGateway);
    void closeListeners();
    void closeLane(PacketLane& lane);
    void stopAndWait();
    PacketLane& laneOf(std::uint16_t key) { return *lanes.at(FlowLanes::shared().laneOf(key)); }
    // Runs `fn` with the lane of `key` on that lane's thread.
    template <typename F>
    void onLane(std::uint16_t key, F&& fn) {
        auto& lane = laneOf(key);
        if (lane.onThread()) {
            fn(lane);
        } else {
            asio::post(lane.io,
                       [self = shared_from_this(), &lane, fn = std::forward<F>(fn)]() mutable { fn(lane); });
        }
    }
};

bool TunnelPacketProxyTCP::State::start(const std::vector<std::string>& addresses, OrginalDestQuery q) {
    if (!listener.empty()) return true;
    query = std::move(q);
    std::vector<std::pair<std::string, std::uint16_t>> bound;
    for (const auto& text : addresses) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        if (ec) {
            ZLOG(ERROR, "开启本地TCP监听失败: not an address: " + text);
            continue;
        }
        const tcp::endpoint endpoint(address, options.tcpPort);
        auto acceptor = std::make_shared<tcp::acceptor>(*io.load());
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec) {
            // The listener starts before the helper has put the address on its interface.
            const int on = 1;
            const bool freebind =
                address.is_v6()
                    ? ::setsockopt(acceptor->native_handle(), SOL_IPV6, IPV6_FREEBIND, &on, sizeof on) == 0 ||
                          ::setsockopt(acceptor->native_handle(), SOL_IP, IP_FREEBIND, &on, sizeof on) == 0
                    : ::setsockopt(acceptor->native_handle(), SOL_IP, IP_FREEBIND, &on, sizeof on) == 0;
            if (!freebind) ZLOG(WARN, "IP_FREEBIND not set on the redirect listener");
        }
        if (!ec) acceptor->bind(endpoint, ec);
        // A burst of new connections (a browser opening a page) must not overflow the queue.
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            ZLOG(ERROR, "开启本地TCP监听失败: " + text + " " + ec.message());
            continue;
        }
        bound.emplace_back(text, acceptor->local_endpoint().port());
        listener.push_back(acceptor);
        accept(acceptor);
    }
    if (listener.empty()) return false;
    limit = options.maxConnections ? options.maxConnections : redirectConnectionLimit(openFileLimit());
    {
        std::lock_guard lock(snapshotMutex);
        endpoints = bound;
    }
    ZLOG(DEBUG, "开启本地TCP监听成功");
    return true;
}

void TunnelPacketProxyTCP::State::accept(const std::shared_ptr<tcp::acceptor>& acceptor) {
    acceptor->async_accept(
        [self = shared_from_this(), acceptor](boost::system::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
            if (ec) {
                ZLOG(ERROR, "accept: " + ec.message());
                auto timer = std::make_shared<asio::steady_timer>(*self->io.load(), kAcceptRetry);
                timer->async_wait([self, acceptor, timer](boost::system::error_code) {
                    if (acceptor->is_open()) self->accept(acceptor);
                });
                return;
            }
            self->onAccepted(std::move(socket));
            self->accept(acceptor);
        });
}

void TunnelPacketProxyTCP::State::onAccepted(tcp::socket socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec || peer.port() == 0) {
        ZLOG(ERROR, "channel port error:" + ec.message());
        socket.close(ec);
        return;
    }
    const std::uint16_t clientPort = peer.port();
    const std::string peerText =
        peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()
            ? asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string()
            : peer.address().to_string();
    ZLOG(DEBUG, (peerText.find('.') != std::string::npos ? "v4:" : "v6") + peerText + ":" +
                    std::to_string(clientPort));
    // The bound holds over every lane: a place is taken here and given back when the connection
    // ends on its lane.
    for (std::size_t held = connections.load();;) {
        if (held >= limit.load()) {
            ZLOG(WARN, "too many redirected connections; refused " + std::to_string(clientPort));
            socket.close(ec);
            return;
        }
        if (connections.compare_exchange_weak(held, held + 1)) break;
    }
    // The least loaded lane carries the flow, whatever its key.
    const std::size_t laneIndex = FlowLanes::shared().enterLeastLoaded();
    const auto key = FlowKeys::shared().allocate(clientPort);
    if (key) {
        FlowLanes::shared().assign(*key, laneIndex);
        FlowTimeline::mark(*key, FlowStep::Accept);
    }
    if (!key) {
        ZLOG(WARN, "no free flow key; refused " + std::to_string(clientPort));
        FlowLanes::shared().leave(laneIndex);
        connections.fetch_sub(1);
        socket.close(ec);
        return;
    }
    // The connection moves to the lane of its key, where the flow's gateway channel runs too: the
    // descriptor leaves this loop and joins the lane's.
    const auto protocol = peer.protocol();
    const int fd = socket.release(ec);
    if (ec) {
        ZLOG(ERROR, "accept: " + ec.message());
        FlowKeys::shared().release(*key);
        FlowLanes::shared().leave(laneIndex);
        connections.fetch_sub(1);
        return;
    }
    auto& lane = laneOf(*key);
    const std::uint64_t ticket = tickets.fetch_add(1, std::memory_order_relaxed) + 1;
    // The question leaves first: the flow waits for the helper's answer, not for the connection's
    // move to its lane, and waking the lane takes a while. An answer given before the connection
    // has reached its lane waits in `handOver` and is taken there as the connection arrives; a
    // later one is posted to the lane behind the connection, so it finds it there (or finds it
    // gone).
    auto handOver = std::make_shared<EarlyAnswer>();
    if (query) {
        query(UTunnelProviderManager::makeOrginalDestQuery(clientPort, peerText),
              [self = shared_from_this(), &lane, key = *key, ticket, handOver](std::optional<OrginalDest> a) {
                  {
                      std::lock_guard lock(handOver->mutex);
                      if (!handOver->arrived) {
                          handOver->answer = std::move(a);
                          handOver->answered = true;
                          return;
                      }
                  }
                  asio::post(lane.io, [self, &lane, key, ticket, a = std::move(a)]() mutable {
                      self->takeAnswer(lane, key, ticket, std::move(a));
                  });
              });
    }
    asio::post(lane.io, [self = shared_from_this(), &lane, protocol, fd, key = *key, ticket, handOver,
                         hasQuery = bool(query), accepted = epoch.load()] {
        bool answered = false;
        std::optional<OrginalDest> answer;
        {
            std::lock_guard lock(handOver->mutex);
            handOver->arrived = true;
            answered = handOver->answered;
            answer = std::move(handOver->answer);
        }
        tcp::socket moved(lane.io);
        boost::system::error_code e;
        moved.assign(protocol, fd, e);
        if (e) ::close(fd);
        if (e || self->epoch.load() != accepted) {
            // Not adopted (or the listener stopped meanwhile): the socket closes here.
            if (e) ZLOG(ERROR, "accept: " + e.message());
            FlowLanes::shared().leave(FlowLanes::shared().laneOf(key));  // before the key goes
            FlowKeys::shared().release(key);
            self->connections.fetch_sub(1);
            return;
        }
        self->adopt(lane, std::move(moved), key, ticket, hasQuery);
        if (answered) self->takeAnswer(lane, key, ticket, std::move(answer));
    });
}

void TunnelPacketProxyTCP::State::adopt(PacketLane& lane, tcp::socket socket, std::uint16_t key,
                                        std::uint64_t ticket, bool asked) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (lane.readBuffer.empty()) lane.readBuffer.resize(kLaneReadBuffer);
    auto conn = std::make_shared<Connection>(lane, std::move(socket), key);
    conn->ticket = ticket;
    lane.channelTable[key] = conn;

    // Only a connection the helper has a flow for is served; one it says nothing about within the
    // wait was not redirected by it and is closed. This is the query's only deadline.
    conn->timer.expires_after(options.queryTimeout);
    conn->timer.async_wait(
        [self = shared_from_this(), weak = std::weak_ptr(conn)](boost::system::error_code tec) {
            auto c = weak.lock();
            if (tec || !c || c->phase != Connection::Phase::querying) return;
            ZLOG(WARN, "no original destination for port " + std::to_string(c->key) + "; closed");
            self->finish(c, false);
        });
    if (!asked) {
        ZLOG(ERROR, "no helper link to ask for the original destination");
        finish(conn, false);
    }
}

void TunnelPacketProxyTCP::State::takeAnswer(PacketLane& lane, std::uint16_t key, std::uint64_t ticket,
                                             std::optional<OrginalDest> answer) {
    auto c = lane.find(key);
    if (c && c->ticket == ticket) onAnswer(c, std::move(answer));
}

void TunnelPacketProxyTCP::State::onAnswer(const std::shared_ptr<Connection>& conn,
                                           std::optional<OrginalDest> answer) {
    if (conn->phase != Connection::Phase::querying) return;
    conn->timer.cancel();
    if (!answer || (answer->type != 4 && answer->type != 6)) {
        ZLOG(WARN, "the helper has no flow for port " + std::to_string(conn->key) + "; closed");
        finish(conn, false);
        return;
    }
    std::string dest;
    if (answer->type == 4) {
        dest = dottedIpv4(answer->dst.daddr);
        conn->properties.setDestAddress(dest);
        conn->properties.setDestPort(answer->dst.dport);
        conn->properties.setDestNames(answer->dname);
        conn->properties.setAddressType(SendAddrType::IPv4);
        ZLOG(DEBUG,
             "V4创建session sport：" + std::to_string(conn->key) + ",dname:" + commaJoined(answer->dname));
    } else {
        const auto& d = answer->dst6;
        dest = compactIpv6(d.daddr1, d.daddr2, d.daddr3, d.daddr4);
        conn->properties.setDestAddress(dest);
        conn->properties.setDestPort(d.dport);
        conn->properties.setAddressType(SendAddrType::IPv6);
        ZLOG(DEBUG, "V6创建session sport：" + std::to_string(conn->key));
    }
    conn->properties.setChannelSport(conn->key);
    FlowTimeline::mark(conn->key, FlowStep::Request);
    auto gw = gateway();
    if (!gw) {
        ZLOG(ERROR, "no gateway side for port " + std::to_string(conn->key) + "; closed");
        finish(conn, false);
        return;
    }
    conn->phase = Connection::Phase::requested;
    conn->flowRequested = true;
    // The mode travels with the flow, so a global-mode session keeps its own mode.
    gw->createGwSession(conn->key, dest, NetMode::Tunnat);
}

void TunnelPacketProxyTCP::State::openStream(std::uint16_t key) {
    onLane(key, [key](PacketLane& lane) {
        auto conn = lane.find(key);
        if (!conn || conn->phase != Connection::Phase::requested) return;
        auto addr = conn->properties.destAddress();
        auto port = conn->properties.destPort();
        auto gw = gateway();
        if (!addr || !port || !gw) return;
        gw->openStream(key, *addr, *port, conn->properties.destNames().value_or(std::vector<std::string>{}),
                       conn->properties.addressType().value_or(SendAddrType::FQDN));
    });
}

void TunnelPacketProxyTCP::State::readChannel(std::uint16_t key) {
    onLane(key, [self = shared_from_this(), key](PacketLane& lane) {
        auto conn = lane.find(key);
        if (!conn || conn->phase != Connection::Phase::requested) return;
        ZLOG(DEBUG, "给我读");
        conn->phase = Connection::Phase::open;
        self->waitReadable(conn);
        if (auto gw = gateway()) gw->releaseFlowCredit(key);
    });
}

void TunnelPacketProxyTCP::State::waitReadable(const std::shared_ptr<Connection>& conn) {
    if (conn->waitingRead || conn->inputClosed || conn->phase != Connection::Phase::open) return;
    conn->waitingRead = true;
    // No buffer is held while the connection waits; the bytes are read once they are there.
    conn->socket.async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), conn](boost::system::error_code ec) {
            conn->waitingRead = false;
            if (conn->phase != Connection::Phase::open) return;
            if (ec) {
                ZLOG(ERROR, "read wait on port " + std::to_string(conn->key) + ": " + ec.message());
                self->finish(conn, true);
                return;
            }
            self->onReadable(conn);
        });
}

void TunnelPacketProxyTCP::State::onReadable(const std::shared_ptr<Connection>& conn) {
    auto& readBuffer = conn->lane.readBuffer;
    for (int round = 0; round < kReadsPerWake; ++round) {
        boost::system::error_code ec;
        const std::size_t n = conn->socket.read_some(asio::buffer(readBuffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::eof) {
            // The client finished sending; it may still wait for the reply, so the connection
            // stays open for writing until the gateway closes the flow.
            ZLOG(DEBUG, "shut down inputClosed:" + std::to_string(conn->key));
            conn->inputClosed = true;
            if (auto gw = gateway()) gw->halfCloseStream(conn->key);
            // A gateway side that never ends the flow does not hold it for good.
            conn->touch();
            armHalfClosed(conn, Timing::current().halfClosedIdle);
            return;
        }
        if (ec) {
            ZLOG(DEBUG, "Be shut down,port:" + std::to_string(conn->key) + " " + ec.message());
            finish(conn, true);
            return;
        }
        for (std::size_t off = 0; off < n && conn->phase == Connection::Phase::open; off += tcpDataMaxSize) {
            const std::size_t len = std::min(tcpDataMaxSize, n - off);
            if (auto gw = gateway()) gw->sendStreamData(conn->key, std::span(readBuffer).subspan(off, len));
        }
        if (conn->phase != Connection::Phase::open) return;
        if (n < readBuffer.size()) break;
    }
    // Read on only once the gateway link has taken what was handed over, so a client that sends
    // faster than the link carries cannot make us buffer without bound.
    if (auto gw = gateway()) {
        std::weak_ptr<State> weak = shared_from_this();
        gw->whenStreamWritable(conn->key, [weak, conn] {
            auto self = weak.lock();
            if (!self) return;
            if (!conn->lane.onThread()) {
                asio::post(conn->lane.io, [self, conn] {
                    if (conn->phase == Connection::Phase::open) self->waitReadable(conn);
                });
                return;
            }
            if (conn->phase == Connection::Phase::open) self->waitReadable(conn);
        });
        return;
    }
    waitReadable(conn);
}

void TunnelPacketProxyTCP::State::armHalfClosed(const std::shared_ptr<Connection>& conn,
                                                std::chrono::milliseconds after) {
    conn->timer.expires_after(after);
    conn->timer.async_wait(
        [self = shared_from_this(), weak = std::weak_ptr(conn)](boost::system::error_code ec) {
            auto c = weak.lock();
            if (ec || !c || c->phase != Connection::Phase::open || !c->inputClosed) return;
            const auto idle = Timing::current().halfClosedIdle;
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - c->lastActivity);
            if (quiet < idle) return self->armHalfClosed(c, idle - quiet);
            ZLOG(DEBUG, "half-closed flow idle, closing port " + std::to_string(c->key));
            self->finish(c, true);
        });
}

void TunnelPacketProxyTCP::State::sendStreamData(std::uint16_t key, std::vector<std::uint8_t> packet,
                                                 std::size_t offset) {
    offset = std::min(offset, packet.size());
    onLane(key, [self = shared_from_this(), key, packet = std::move(packet),
                 offset](PacketLane& lane) mutable {
        auto conn = lane.find(key);
        if (!conn || conn->phase == Connection::Phase::closed || conn->phase == Connection::Phase::draining) {
            if (auto gw = gateway()) gw->releaseFlowCredit(key);
            return;
        }
        conn->queue.push_back({std::move(packet), offset});
        conn->touch();
        if (!conn->firstByteMarked && FlowTimeline::on()) {
            conn->firstByteMarked = true;
            FlowTimeline::mark(key, FlowStep::FirstByte);
        }
        self->write(conn);
    });
}

void TunnelPacketProxyTCP::State::write(const std::shared_ptr<Connection>& conn) {
    if (conn->inFlight || conn->queue.empty()) return;
    // Everything queued goes out in one gathered write rather than one write per packet.
    std::vector<asio::const_buffer> buffers;
    for (const auto& p : conn->queue) {
        if (buffers.size() == kMaxGather) break;
        buffers.emplace_back(asio::buffer(p.bytes) + p.offset);
    }
    conn->inFlight = buffers.size();
    asio::async_write(conn->socket, buffers,
                      [self = shared_from_this(), conn](boost::system::error_code ec, std::size_t) {
                          const std::size_t done = conn->inFlight;
                          conn->inFlight = 0;
                          conn->touch();
                          for (std::size_t i = 0; i < done && !conn->queue.empty(); ++i)
                              conn->queue.pop_front();
                          auto gw = gateway();
                          if (gw)
                              for (std::size_t i = 0; i < done; ++i) gw->releaseFlowCredit(conn->key);
                          if (conn->phase == Connection::Phase::closed) return;
                          if (ec) {
                              ZLOG(ERROR, "write to port " + std::to_string(conn->key) + ": " + ec.message());
                              self->finish(conn, true);
                              return;
                          }
                          if (!conn->queue.empty()) {
                              self->write(conn);
                          } else if (conn->phase == Connection::Phase::draining) {
                              self->finish(conn, false);
                          }
                      });
}

void TunnelPacketProxyTCP::State::closeStream(std::uint16_t key) {
    onLane(key, [self = shared_from_this(), key](PacketLane& lane) {
        auto conn = lane.find(key);
        if (!conn || conn->phase == Connection::Phase::closed || conn->phase == Connection::Phase::draining)
            return;
        ZLOG(DEBUG, "gateway closed the flow of port " + std::to_string(key));
        conn->flowRequested = false;  // the gateway's flow is gone already
        if (conn->queue.empty()) {
            self->finish(conn, false);
            return;
        }
        // What the gateway sent before it closed still reaches the client, within a bound.
        conn->phase = Connection::Phase::draining;
        conn->timer.expires_after(self->options.closeLinger);
        conn->timer.async_wait([self, weak = std::weak_ptr(conn)](boost::system::error_code ec) {
            auto c = weak.lock();
            if (ec || !c || c->phase != Connection::Phase::draining) return;
            ZLOG(WARN, "port " + std::to_string(c->key) + " did not take the flow's last data; closed");
            self->finish(c, false);
        });
    });
}

bool TunnelPacketProxyTCP::State::moveFlow(std::uint16_t key, std::size_t to, std::function<void()> arrived) {
    auto& from = laneOf(key);
    if (to >= lanes.size() || lanes[to].get() == &from || !from.onThread()) return false;
    auto conn = from.find(key);
    // Only between the flow's request and its open: nothing is read, written or timed then.
    if (!conn || conn->phase != Connection::Phase::requested || conn->waitingRead || !conn->queue.empty())
        return false;
    boost::system::error_code ec;
    const auto protocol = conn->socket.local_endpoint(ec).protocol();
    if (ec) return false;
    const int fd = conn->socket.release(ec);
    if (ec) return false;
    conn->phase = Connection::Phase::closed;  // done: the connection goes on as a new object on `to`
    conn->timer.cancel();
    from.channelTable.erase(key);
    auto& flowLanes = FlowLanes::shared();
    flowLanes.leave(flowLanes.laneOf(key));
    flowLanes.enter(to);
    flowLanes.assign(key, to);
    auto& lane = *lanes[to];
    asio::post(lane.io, [self = shared_from_this(), &lane, conn, fd, protocol, accepted = epoch.load(),
                         arrived = std::move(arrived)] {
        tcp::socket moved(lane.io);
        boost::system::error_code e;
        moved.assign(protocol, fd, e);
        if (e) ::close(fd);
        if (!e) moved.non_blocking(true, e);  // the descriptor is; the new object must know it
        if (e || self->epoch.load() != accepted) {
            // Not taken over here (or the listener stopped meanwhile): the flow ends as a closed
            // connection's does.
            if (e) ZLOG(ERROR, "move: " + e.message());
            FlowLanes::shared().leave(FlowLanes::shared().laneOf(conn->key));  // before the key goes
            if (auto gw = gateway()) gw->closeStream(conn->key);
            FlowKeys::shared().release(conn->key);
            self->connections.fetch_sub(1);
            return;
        }
        if (lane.readBuffer.empty()) lane.readBuffer.resize(kLaneReadBuffer);
        auto next = std::make_shared<Connection>(lane, std::move(moved), conn->key);
        next->ticket = conn->ticket;
        next->phase = Connection::Phase::requested;
        next->flowRequested = conn->flowRequested;
        next->firstByteMarked = conn->firstByteMarked;
        next->properties.setDestAddress(conn->properties.destAddress());
        next->properties.setDestPort(conn->properties.destPort());
        next->properties.setDestNames(conn->properties.destNames());
        next->properties.setAddressType(conn->properties.addressType());
        next->properties.setChannelSport(conn->properties.channelSport());
        lane.channelTable[conn->key] = next;
        arrived();
    });
    return true;
}

void TunnelPacketProxyTCP::State::finish(const std::shared_ptr<Connection>& conn, bool tellGateway) {
    if (conn->phase == Connection::Phase::closed) return;
    const bool graceful = conn->phase == Connection::Phase::draining;
    conn->phase = Connection::Phase::closed;
    conn->timer.cancel();
    boost::system::error_code ec;
    if (graceful) conn->socket.shutdown(tcp::socket::shutdown_send, ec);
    conn->socket.close(ec);
    if (ec) ZLOG(ERROR, "关闭失败 " + ec.message());
    auto& table = conn->lane.channelTable;
    if (auto it = table.find(conn->key); it != table.end() && it->second == conn) {
        table.erase(it);
        FlowLanes::shared().leave(FlowLanes::shared().laneOf(conn->key));  // before the key goes
        FlowKeys::shared().release(conn->key);
        connections.fetch_sub(1);
    }
    // Queued packets outside the write under way are given back now; that write gives back its
    // own when it completes (aborted).
    auto gw = gateway();
    const std::size_t waiting = conn->queue.size() - conn->inFlight;
    conn->queue.resize(conn->inFlight);
    if (gw)
        for (std::size_t i = 0; i < waiting; ++i) gw->releaseFlowCredit(conn->key);
    if (tellGateway && conn->flowRequested && gw) gw->closeStream(conn->key);
    conn->flowRequested = false;
}

void TunnelPacketProxyTCP::State::closeListeners() {
    // Connections accepted before this and still on their way to a lane are closed there.
    ++epoch;
    if (listener.empty()) {
        ZLOG(DEBUG, "本地TCP监听已关闭");
        return;
    }
    bool failed = false;
    for (auto& acceptor : listener) {
        boost::system::error_code ec;
        acceptor->close(ec);
        if (ec) {
            failed = true;
            ZLOG(ERROR, "关闭本地TCP监听失败: " + ec.message());
        }
    }
    if (!failed) ZLOG(DEBUG, "关闭本地TCP监听成功");
    listener.clear();
    std::lock_guard lock(snapshotMutex);
    endpoints.clear();
}

void TunnelPacketProxyTCP::State::closeLane(PacketLane& lane) {
    std::vector<std::shared_ptr<Connection>> all;
    all.reserve(lane.channelTable.size());
    for (auto& [key, conn] : lane.channelTable) all.push_back(conn);
    for (auto& conn : all) finish(conn, true);
}

void TunnelPacketProxyTCP::State::stopAndWait() {
    // Each part runs on its own thread: here when that is this thread (or a loop that no longer
    // runs anything), posted and waited for (bounded) otherwise. The listener closes first, so
    // every connection it handed to a lane is there before that lane closes its connections.
    const auto until = std::chrono::steady_clock::now() + kLoopWait;
    const auto run = [&](asio::io_context& loop, std::function<void()> part) -> std::future<void> {
        if (loop.get_executor().running_in_this_thread() || loop.stopped()) {
            part();
            return {};
        }
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        asio::post(loop, [self = shared_from_this(), part = std::move(part), done] {
            part();
            done->set_value();
        });
        return future;
    };
    const auto answered = [&](std::future<void>& wait) {
        if (!wait.valid() || wait.wait_until(until) == std::future_status::ready) return true;
        // That loop does not run now; what is left closes whenever it runs again.
        ZLOG(ERROR, "the packet proxy's event loop did not answer");
        return false;
    };
    auto listenerClosed = run(*io.load(), [this] { closeListeners(); });
    if (!answered(listenerClosed)) return;
    std::vector<std::future<void>> waits;
    for (auto& lane : lanes) waits.push_back(run(lane->io, [this, &l = *lane] { closeLane(l); }));
    for (auto& wait : waits)
        if (!answered(wait)) return;
}

TunnelPacketProxyTCP::TunnelPacketProxyTCP(PacketProxyOptions options)
    : state_(std::make_shared<State>(options)) {}

TunnelPacketProxyTCP::~TunnelPacketProxyTCP() = default;

bool TunnelPacketProxyTCP::start(asio::io_context& io, const std::vector<std::string>& addresses,
                                 OrginalDestQuery query) {
    asio::io_context* expected = nullptr;
    if (!state_->io.compare_exchange_strong(expected, &io) && expected != &io) {
        ZLOG(ERROR, "开启本地TCP监听失败: the proxy runs on another event loop");
        return false;
    }
    return onLoop(
        io,
        [s = state_, addresses, q = std::move(query)]() mutable { return s->start(addresses, std::move(q)); },
        false);
}

void TunnelPacketProxyTCP::stopTcpListener() {
    if (!state_->io.load()) {
        ZLOG(DEBUG, "本地TCP监听已关闭");
        return;
    }
    state_->stopAndWait();
}

void TunnelPacketProxyTCP::openStream(std::uint16_t key) {
    state_->openStream(key);
}
bool TunnelPacketProxyTCP::moveFlow(std::uint16_t key, std::size_t lane, std::function<void()> arrived) {
    return state_->moveFlow(key, lane, std::move(arrived));
}
void TunnelPacketProxyTCP::readChannel(std::uint16_t key) {
    state_->readChannel(key);
}
void TunnelPacketProxyTCP::sendStreamDataAt(std::uint16_t key, std::vector<std::uint8_t> packet,
                                            std::size_t offset) {
    state_->sendStreamData(key, std::move(packet), offset);
}
void TunnelPacketProxyTCP::closeStream(std::uint16_t key) {
    state_->closeStream(key);
}

bool TunnelPacketProxyTCP::listening() const {
    std::lock_guard lock(state_->snapshotMutex);
    return !state_->endpoints.empty();
}

std::vector<std::pair<std::string, std::uint16_t>> TunnelPacketProxyTCP::localEndpoints() const {
    std::lock_guard lock(state_->snapshotMutex);
    return state_->endpoints;
}

std::size_t TunnelPacketProxyTCP::connectionCount() const {
    return state_->connections.load();
}

std::size_t TunnelPacketProxyTCP::connectionLimit() const {
    return state_->limit.load();
}

std::uint64_t openFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return lim.rlim_cur;
}

std::size_t redirectConnectionLimit(std::uint64_t openFiles) {
    const std::uint64_t spare = std::clamp(openFiles / 8, kMinSpareFiles, kMaxSpareFiles);
    const std::uint64_t keys = 65536 - FlowKeys::kFirstFlowKey;
    const std::uint64_t usable = openFiles > 2 * spare ? openFiles - spare : openFiles / 2;
    return static_cast<std::size_t>(std::min(usable, keys));
}

// ---------------------------------------------------------------------------------------------
// UDP side

struct TunnelPacketProxyUDP::State : std::enable_shared_from_this<TunnelPacketProxyUDP::State> {
    explicit State(PacketProxyOptions o) : options(o), helperPort(o.helperPort) {}

    const PacketProxyOptions options;
    // The helper's end of the link: the only sender taken, and where packets go.
    std::atomic<std::uint16_t> helperPort;
    udp::endpoint helper() const { return {asio::ip::address_v4::loopback(), helperPort.load()}; }
    std::atomic<asio::io_context*> io{nullptr};
    std::optional<udp::socket> listener;
    std::vector<std::uint8_t> buffer;
    udp::endpoint sender;
    // The helper has sent something, so its socket is up (`remoteAddr` learnt).
    bool helperSeen = false;
    std::atomic<std::uint16_t> port{0};
    std::atomic<unsigned long> foreign{0};
    std::atomic<int> startError{0};

    bool start();
    void receive();
    void onDatagram(std::size_t n);
    void sendIpData(std::uint16_t gatewayIndex, const std::vector<std::uint8_t>& packet);
    void stopUdpListener();
};

bool TunnelPacketProxyUDP::State::start() {
    if (listener) return true;
    boost::system::error_code ec;
    udp::socket s(*io.load());
    s.open(udp::v4(), ec);
    if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::loopback(), options.udpPort), ec);
    if (!ec) s.non_blocking(true, ec);
    startError = ec.value();
    if (ec) {
        ZLOG(ERROR, "开启本地UDP监听失败: " + ec.message());
        return false;
    }
    port = s.local_endpoint(ec).port();
    listener.emplace(std::move(s));
    helperSeen = false;
    buffer.resize(65536);
    ZLOG(DEBUG, "开启本地UDP监听成功");
    receive();
    return true;
}

void TunnelPacketProxyUDP::State::receive() {
    if (!listener) return;
    listener->async_receive_from(asio::buffer(buffer), sender,
                                 [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                     if (ec == asio::error::operation_aborted || !self->listener) return;
                                     if (ec) {
                                         // The link stays: one bad datagram must not end it.
                                         ZLOG(ERROR, "udp: " + ec.message());
                                     } else {
                                         self->onDatagram(n);
                                     }
                                     self->receive();
                                 });
}

void TunnelPacketProxyUDP::State::onDatagram(std::size_t n) {
    if (sender != helper() || sender.port() == 0) {
        ++foreign;
        ZLOG(WARN, "packet from a foreign sender dropped (" + std::to_string(foreign.load()) + ")");
        return;
    }
    helperSeen = true;
    if (n > ipDataMaxSize) {
        ZLOG(WARN, "IP包长度太大了");
        return;
    }
    ZLOG(DEBUG, "udp data come");
    const std::span<const std::uint8_t> packet(buffer.data(), n);
    std::string dest;
    if (auto v6 = IPv6Header::parse(packet); v6 && v6->Version() == 6) {
        dest = compactIpv6(v6->DestinationAddress1, v6->DestinationAddress2, v6->DestinationAddress3,
                           v6->DestinationAddress4);
    } else if (auto v4 = IPv4Header::parse(packet)) {
        ZLOG(DEBUG, "ipv4hdr version:" + std::to_string(v4->version()));
        if (v4->version() == 4) dest = dottedIpv4(v4->daddr);
    }
    if (dest.empty()) {
        ZLOG(DEBUG, "rspdata: " + std::to_string(n) + " bytes");
        return;
    }
    if (auto gw = gateway()) gw->gwSendIpData(packet, dest);
}

void TunnelPacketProxyUDP::State::sendIpData(std::uint16_t gatewayIndex,
                                             const std::vector<std::uint8_t>& packet) {
    if (!listener) {
        ZLOG(ERROR, "不存在");
    } else if (!helperSeen) {
        ZLOG(ERROR, "无接收地址");
    } else {
        boost::system::error_code ec;
        listener->send_to(asio::buffer(packet), helper(), 0, ec);
        if (ec) {
            ZLOG(ERROR, "udp包发送失败 " + ec.message());
        } else {
            ZLOG(DEBUG, "udp包发送成功");
        }
    }
    if (auto gw = gateway()) gw->releaseFlowCredit(gatewayIndex);
}

void TunnelPacketProxyUDP::State::stopUdpListener() {
    if (!listener) {
        ZLOG(DEBUG, "本地UDP监听已关闭");
        return;
    }
    boost::system::error_code ec;
    listener->close(ec);
    if (ec) {
        ZLOG(ERROR, "关闭本地UDP监听失败: " + ec.message());
    } else {
        ZLOG(DEBUG, "关闭本地UDP监听成功");
    }
    listener.reset();
    port = 0;
    helperSeen = false;
}

TunnelPacketProxyUDP::TunnelPacketProxyUDP(PacketProxyOptions options)
    : state_(std::make_shared<State>(options)) {}

TunnelPacketProxyUDP::~TunnelPacketProxyUDP() = default;

bool TunnelPacketProxyUDP::start(asio::io_context& io) {
    asio::io_context* expected = nullptr;
    if (!state_->io.compare_exchange_strong(expected, &io) && expected != &io) {
        ZLOG(ERROR, "开启本地UDP监听失败: the proxy runs on another event loop");
        return false;
    }
    return onLoop(
        io, [s = state_] { return s->start(); }, false);
}

void TunnelPacketProxyUDP::stopUdpListener() {
    auto* io = state_->io.load();
    if (!io) {
        ZLOG(DEBUG, "本地UDP监听已关闭");
        return;
    }
    onLoop(
        *io, [s = state_] { return (s->stopUdpListener(), true); }, false);
}

void TunnelPacketProxyUDP::sendIpData(std::uint16_t gatewayIndex, std::vector<std::uint8_t> packet) {
    state_->sendIpData(gatewayIndex, packet);
}

bool TunnelPacketProxyUDP::listening() const {
    return state_->port.load() != 0;
}

void TunnelPacketProxyUDP::tieToHelper(std::uint16_t helperPort) {
    state_->helperPort = helperPort;
}

std::uint16_t TunnelPacketProxyUDP::localPort() const {
    return state_->port.load();
}

int TunnelPacketProxyUDP::lastStartError() const {
    return state_->startError.load();
}

unsigned long TunnelPacketProxyUDP::foreignDropped() const {
    return state_->foreign.load();
}

// ---------------------------------------------------------------------------------------------
// The shared instance

TunnelPacketNIOProxy::TunnelPacketNIOProxy(PacketProxyOptions options)
    : tcpProxy(options), udpProxy(options) {}

std::shared_ptr<TunnelPacketNIOProxy> TunnelPacketNIOProxy::shared() {
    // The packet link's ends are on ports the system chooses: no other local user can hold them.
    static const auto instance = create(PacketProxyOptions{.udpPort = 0, .helperPort = 0});
    return instance;
}

std::shared_ptr<TunnelPacketNIOProxy> TunnelPacketNIOProxy::create(PacketProxyOptions options) {
    return std::make_shared<TunnelPacketNIOProxy>(options);
}

void TunnelPacketNIOProxy::setOrginalDestQuery(OrginalDestQuery query) {
    std::lock_guard lock(mutex_);
    query_ = std::move(query);
}

PacketLinkPeer TunnelPacketNIOProxy::packetLinkPeer() {
    return {udpProxy.localPort(), [weak = weak_from_this()](std::uint16_t helperPort) {
                if (auto self = weak.lock()) self->udpProxy.tieToHelper(helperPort);
            }};
}

OrginalDestQuery TunnelPacketNIOProxy::queryThrough(UTunnelProviderManager& manager) {
    return [&manager](const OrginalDest& query, std::function<void(std::optional<OrginalDest>)> reply) {
        manager.queryOrginalDestKeepingDeadline(query, std::move(reply));
    };
}

std::vector<std::string> TunnelPacketNIOProxy::tunnelAddresses(const NetworkSetting& setting) {
    std::vector<std::string> out;
    for (const auto* list : {&setting.vaddr, &setting.vaddr6})
        for (const auto& a : *list) {
            boost::system::error_code ec;
            asio::ip::make_address(a, ec);
            if (!ec && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        }
    return out;
}

bool TunnelPacketNIOProxy::start(asio::io_context& io, const std::vector<std::string>& addresses) {
    OrginalDestQuery query;
    {
        std::lock_guard lock(mutex_);
        query = query_;
    }
    const bool ok = tcpProxy.start(io, addresses, std::move(query));
    if (ok) registerFrontEnd();
    return ok;
}

bool TunnelPacketNIOProxy::startUdp(asio::io_context& io) {
    const bool ok = udpProxy.start(io);
    if (ok) registerFrontEnd();
    return ok;
}

void TunnelPacketNIOProxy::stop() {
    stopTcpListener();
    stopUdpListener();
}

void TunnelPacketNIOProxy::stopTcpListener() {
    tcpProxy.stopTcpListener();
    unregisterIfIdle();
}

void TunnelPacketNIOProxy::stopUdpListener() {
    udpProxy.stopUdpListener();
    unregisterIfIdle();
}

void TunnelPacketNIOProxy::registerFrontEnd() {
    FlowFrontEnds::shared().set(NetMode::Tunnat, shared_from_this());
}

void TunnelPacketNIOProxy::unregisterIfIdle() {
    if (!tcpProxy.listening() && !udpProxy.listening()) FlowFrontEnds::shared().clear(NetMode::Tunnat, this);
}

void TunnelPacketNIOProxy::openStream(std::uint16_t key) {
    tcpProxy.openStream(key);
}
void TunnelPacketNIOProxy::flowOpened(std::uint16_t key) {
    tcpProxy.readChannel(key);
}
void TunnelPacketNIOProxy::closeStream(std::uint16_t key) {
    tcpProxy.closeStream(key);
}
bool TunnelPacketNIOProxy::moveFlow(std::uint16_t key, std::size_t lane, std::function<void()> arrived) {
    return tcpProxy.moveFlow(key, lane, std::move(arrived));
}
void TunnelPacketNIOProxy::sendStreamData(std::uint16_t key, std::vector<std::uint8_t> body) {
    tcpProxy.sendStreamDataAt(key, std::move(body), 0);
}
void TunnelPacketNIOProxy::sendStreamDataAt(std::uint16_t key, std::vector<std::uint8_t> packet,
                                            std::size_t offset) {
    tcpProxy.sendStreamDataAt(key, std::move(packet), offset);
}
void TunnelPacketNIOProxy::sendIpData(std::uint16_t gatewayIndex, std::vector<std::uint8_t> packet) {
    udpProxy.sendIpData(gatewayIndex, std::move(packet));
}

}  // namespace zelqa
