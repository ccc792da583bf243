// The fixture of the gateway-session tests: two testbed gateways and more on their own loopback
// addresses, a controller session over them with the data plane installed, a stand-in front end
// and a local TCP server for flows.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/asio.hpp>

#include "controller/TunnelServerNIOSession.h"
#include "dataplane/FlowPorts.h"
#include "dataplane/GatewayFlows.h"
#include "dataplane/TunnelGatewayNIOSession.h"
#include "platform/Deployment.h"
#include "platform/MainQueue.h"
#include "platform/Timing.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TestbedPeer.h"
#include "tests/support/Waiting.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace zelqa::testsupport;
using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Testbed gateways by role. All accept any refresh and access key and let flows reach loopback.
// kStray misbehaves: after each flow's openflow reply it sends 600 data frames under the key of
// the next flow (sport + 1) and 600 under key 7, which no flow holds. kMute takes flow requests and never
// answers them. kRestarts answers "online" only to a client whose knock it saw since it last
// (re)started.
enum Gw : std::size_t {
    kPlain,
    kSecond,
    kSilent,
    kNoAddress,
    kCloses,
    kSlow,
    kStray,
    kMute,
    kRestarts,
    kCount
};
constexpr int kStrayRounds = 600;

LocalTestbed& testbed() {
    auto gw = [](json extra = json::object()) {
        json o{
            {"acceptAnyRefreshkey", true}, {"acceptAnyAccesskey", true}, {"allowTargets", {"127.0.0.0/8"}}};
        o.update(extra);
        return o;
    };
    static LocalTestbed b(
        json{{"gateways", json::array({gw(),
                                       gw({{"vaddr", {{"inet", "10.9.0.2/24"}, {"inet6", "fd00:9::2/64"}}},
                                           {"vgate", {{"inet", "10.9.0.1"}}}}),
                                       gw({{"answerKeepalive", false}}), gw({{"addressResult", 500}}),
                                       gw({{"closeAfterAddress", true}}), gw({{"addressDelayMs", 400}}),
                                       gw({{"strayData",
                                            {{"keys", json::array({7})},
                                             {"keyOffsets", json::array({1})},
                                             {"count", kStrayRounds}}}}),
                                       gw({{"answerOpenflow", false}}), gw({{"onlineNeedsKnock", true}})})}},
        {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8",
         "127.0.0.9", "127.0.0.10"});
    return b;
}

json gatewayEntry(const testbed::Endpoint& e, bool routes = true) {
    json entry{{"dnses", {{"inet", {"10.9.0.53"}}}},
               {"gwhost", e.address},
               {"gwport", e.port},
               {"kport", std::to_string(e.port)},
               {"gwname", e.address}};
    if (routes) entry["routes"] = {{"inet", {"10.0.0.0/8"}}};
    return entry;
}

// Stands in for a local front end: keeps what the gateway side tells it, and answers like a
// SOCKS5 server would (openStream asks for the flow's destination).
class StubFrontEnd : public FlowFrontEnd {
public:
    explicit StubFrontEnd(asio::io_context& loop) : loop_(loop) {}
    void openStream(std::uint16_t key) override {
        std::optional<std::uint16_t> port;
        std::string host = "127.0.0.1";
        {
            std::lock_guard lock(m);
            ++opens;
            if (dest.count(key)) port = dest[key];
            if (destHost.count(key)) host = destHost[key];
        }
        auto gw = FlowFrontEnds::shared().gateway();
        if (gw && port) gw->socksOpenStream(key, host, *port, SendAddrType::IPv4);
        cv.notify_all();
    }
    void flowOpened(std::uint16_t key) override {
        {
            std::lock_guard lock(m);
            opened.insert(key);
        }
        FlowFrontEnds::shared().gateway()->releaseFlowCredit(key);
        cv.notify_all();
    }
    void closeStream(std::uint16_t key) override {
        std::lock_guard lock(m);
        closed.push_back(key);
        cv.notify_all();
    }
    void flowFailed(std::uint16_t key, FlowFailure why) override {
        {
            std::lock_guard lock(m);
            failures[key] = why;
        }
        closeStream(key);
    }
    std::optional<FlowFailure> failure(std::uint16_t key) {
        std::lock_guard lock(m);
        auto it = failures.find(key);
        if (it == failures.end()) return std::nullopt;
        return it->second;
    }
    void sendStreamData(std::uint16_t key, std::vector<std::uint8_t> body) override {
        bool release = false;
        {
            std::lock_guard lock(m);
            auto& r = received[key];
            r.insert(r.end(), body.begin(), body.end());
            ++packets[key];
            if (holdCredit)
                ++held[key];
            else
                release = true;
        }
        if (release) FlowFrontEnds::shared().gateway()->releaseFlowCredit(key);
        cv.notify_all();
    }
    // Gives back every held credit (on the event loop, each flow's in one call, as a front end
    // does for the packets of one local write) and stops holding.
    void releaseHeld() {
        asio::post(loop_, [this] {
            std::map<std::uint16_t, int> h;
            {
                std::lock_guard lock(m);
                holdCredit = false;
                h.swap(held);
            }
            for (auto& [key, n] : h)
                FlowFrontEnds::shared().gateway()->releaseFlowCredits(key, static_cast<std::size_t>(n));
        });
    }
    // Moves the flow at once, as a front end whose connection waits for nothing does, keeping the
    // lanes' connection counts as a front end keeps them.
    bool moveFlow(std::uint16_t key, std::size_t lane, std::function<void()> arrived) override {
        auto& lanes = FlowLanes::shared();
        {
            std::lock_guard lock(m);
            moves[key] = lane;
        }
        lanes.leave(lanes.laneOf(key));
        lanes.enter(lane);
        lanes.assign(key, lane);
        asio::post(lanes.loop(lane), std::move(arrived));
        return true;
    }
    std::optional<std::size_t> movedTo(std::uint16_t key) {
        std::lock_guard lock(m);
        auto it = moves.find(key);
        if (it == moves.end()) return std::nullopt;
        return it->second;
    }
    std::size_t bytes(std::uint16_t key) {
        std::lock_guard lock(m);
        return received[key].size();
    }
    std::size_t packetCount(std::uint16_t key) {
        std::lock_guard lock(m);
        return packets[key];
    }
    bool isClosed(std::uint16_t key) {
        std::lock_guard lock(m);
        return std::find(closed.begin(), closed.end(), key) != closed.end();
    }
    bool isOpened(std::uint16_t key) {
        std::lock_guard lock(m);
        return opened.count(key) > 0;
    }

    std::mutex m;
    std::condition_variable cv;
    std::map<std::uint16_t, std::uint16_t> dest;    // key -> local server port
    std::map<std::uint16_t, std::string> destHost;  // key -> destination, 127.0.0.1 when absent
    std::map<std::uint16_t, FlowFailure> failures;  // flows refused, and why
    std::map<std::uint16_t, std::vector<std::uint8_t>> received;
    std::map<std::uint16_t, std::size_t> packets;
    std::map<std::uint16_t, int> held;
    std::map<std::uint16_t, std::size_t> moves;  // key -> the lane it was moved to
    std::set<std::uint16_t> opened;
    std::vector<std::uint16_t> closed;
    int opens = 0;
    bool holdCredit = false;

private:
    asio::io_context& loop_;
};

// A plain TCP server on 127.0.0.1 serving one connection at a time on its own thread: echo,
// or send `push` bytes at once, or close at once. The others wait in its queue, connected.
class LocalServer {
public:
    enum class Mode { Echo, Push, CloseAtOnce };
    explicit LocalServer(Mode mode, std::vector<std::uint8_t> push = {})
        : mode_(mode), push_(std::move(push)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LocalServer() {
        stop_ = true;
        if (const int c = client_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }
    bool sawEof() const { return eof_; }
    std::size_t echoed() const { return echoed_; }

private:
    void run() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            client_ = c;
            // A stop that came while this connection was accepted has not shut it down: it is
            // not served, or the join would wait on a peer that keeps it open.
            if (stop_) {
                client_ = -1;
                ::close(c);
                return;
            }
            if (mode_ == Mode::CloseAtOnce) {
                ::close(c);
                continue;
            }
            if (mode_ == Mode::Push) {
                std::size_t off = 0;
                while (off < push_.size()) {
                    const auto n = ::send(c, push_.data() + off, push_.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    off += static_cast<std::size_t>(n);
                }
            }
            std::array<char, 65536> buf{};
            for (;;) {
                const auto n = ::recv(c, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    if (n == 0) eof_ = true;
                    break;
                }
                if (mode_ == Mode::Echo) {
                    std::size_t off = 0;
                    while (off < static_cast<std::size_t>(n)) {
                        const auto w =
                            ::send(c, buf.data() + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
                        if (w <= 0) break;
                        off += static_cast<std::size_t>(w);
                    }
                    echoed_ += static_cast<std::size_t>(n);
                }
            }
            client_ = -1;
            ::close(c);
        }
    }
    Mode mode_;
    std::vector<std::uint8_t> push_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> client_{-1};
    std::atomic<bool> eof_{false};
    std::atomic<std::size_t> echoed_{0};
};

// Relays every connection made to `from` to `to`, both ways, on a thread of its own.
class TcpForwarder {
public:
    TcpForwarder(asio::ip::tcp::endpoint from, asio::ip::tcp::endpoint to) : acceptor_(io_, from), to_(to) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // While held, connections made to `from` are accepted but not relayed: their bytes wait in
    // the kernel. Releasing relays the waiting ones and every later one.
    void hold(bool on) {
        asio::post(io_, [this, on] {
            holding_ = on;
            if (on) return;
            for (auto& [a, b] : waiting_) relay(a, b);
            waiting_.clear();
        });
    }
    // Connections accepted so far.
    std::size_t accepted() const { return accepted_.load(); }
    ~TcpForwarder() {
        asio::post(io_, [this] { io_.stop(); });
        thread_.join();
    }
    // Closes every connection relayed so far, both ends, as a peer that drops its links would;
    // returns how many it closed.
    std::size_t cutAll() {
        std::promise<std::size_t> done;
        asio::post(io_, [this, &done] {
            std::size_t n = 0;
            for (auto& weak : relayed_)
                if (auto s = weak.lock(); s && s->is_open()) {
                    boost::system::error_code ignored;
                    s->shutdown(Socket::shutdown_both, ignored);
                    s->close(ignored);
                    ++n;
                }
            relayed_.clear();
            done.set_value(n / 2);
        });
        return done.get_future().get();
    }

private:
    using Socket = asio::ip::tcp::socket;
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, Socket client) {
            if (ec) return;
            auto a = std::make_shared<Socket>(std::move(client));
            auto b = std::make_shared<Socket>(io_);
            relayed_.push_back(a);
            relayed_.push_back(b);
            ++accepted_;
            if (holding_)
                waiting_.emplace_back(a, b);
            else
                relay(a, b);
            accept();
        });
    }
    void relay(const std::shared_ptr<Socket>& a, const std::shared_ptr<Socket>& b) {
        b->async_connect(to_, [a, b](boost::system::error_code e) {
            if (e) return;
            pump(a, b);
            pump(b, a);
        });
    }
    static void pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
        auto buf = std::make_shared<std::array<char, 16384>>();
        from->async_read_some(
            asio::buffer(*buf), [from, to, buf](boost::system::error_code ec, std::size_t n) {
                boost::system::error_code ignored;
                if (ec) {
                    to->shutdown(Socket::shutdown_send, ignored);
                    return;
                }
                asio::async_write(*to, asio::buffer(buf->data(), n),
                                  [from, to, buf](boost::system::error_code e, std::size_t) {
                                      if (!e) pump(from, to);
                                  });
            });
    }
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::endpoint to_;
    std::vector<std::weak_ptr<Socket>> relayed_;  // event loop only
    bool holding_ = false;                        // event loop only
    std::vector<std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>>> waiting_;
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

class GatewaySessions : public ::testing::Test {
protected:
    GatewaySessions() {
        ::setenv("ZELQA_RESOURCES", testbed().dir.path().c_str(), 1);
        Deployment::setCurrent(testbed().deployment());
        saved = Timing::current();
        Timing t = saved;
        t.knockTick = 100ms;  // short, yet a knock answered late on a loaded machine still counts
        t.gatewayKnockDelay = 10ms;
        // Every flow here makes its own channel; the tests of channels made ahead of flows turn
        // them on.
        t.readyChannelIdle = 0ms;
        Timing::setCurrent(t);
        MacInfo mac;
        mac.entityid = mac.cpuid = mac.uuid = kTestEntity;
        mac.mac = "00:11:22:33:44:55";
        info.macInfo.set(mac);
        info.netMode = NetMode::Global;
        info.tunReconCount = 1;  // no menu request: there is no controller link here
        info.netStatus = false;  // a stopped gateway does not knock the controller again
        session = TunnelServerNIOSession::create(info);
        session->gatewayState().setNetMode(NetMode::Global);
        session->signInState().setUsername("alice");
        GatewaySessionHooks hooks;
        hooks.stopHelper = [this] { ++helperStops; };
        installDataPlane(*session, hooks);
        session->setTunnelLauncher([this](const NetworkSetting& s) {
            std::lock_guard lock(mutex);
            launched.push_back(s);
        });
        frontEnd = std::make_shared<StubFrontEnd>(session->eventLoop());
        FlowFrontEnds::shared().set(NetMode::Socks5, frontEnd);
        FlowFrontEnds::shared().set(NetMode::Tunnat, frontEnd);
    }
    ~GatewaySessions() override {
        for (const auto key : takenKeys) FlowKeys::shared().release(key);
        session->closeGatewaySessions();
        FlowFrontEnds::shared().clear(NetMode::Socks5, frontEnd.get());
        FlowFrontEnds::shared().clear(NetMode::Tunnat, frontEnd.get());
        uninstallDataPlane(*session);
        session->setTunnelLauncher(nullptr);
        // Let the posted closes run before the session goes.
        std::promise<void> done;
        session->postToEventLoop([&done] { done.set_value(); });
        done.get_future().wait_for(5s);
        drainMain();
        releaseSession(session);
        MainQueue::shared().post([] { OPENSSL_thread_stop(); });
        drainMain();
        Timing::setCurrent(saved);
    }
    json answer(const std::vector<std::pair<std::size_t, bool>>& which) const {
        const auto gws = testbed().bed.gatewayEndpoints();
        json content = json::array();
        for (auto [i, routes] : which) content.push_back(gatewayEntry(gws.at(i), routes));
        return json{{"result", 100}, {"content", content}};
    }
    std::size_t launchCount() {
        std::lock_guard lock(mutex);
        return launched.size();
    }
    // Frames of `type` the gateway at `address` received on its TLS links.
    static std::size_t received(std::size_t gw, int type) {
        const std::string peer = "gateway" + std::to_string(gw);
        std::size_t n = 0;
        for (const auto& e : testbed().bed.transcript().entries())
            if (e.value("peer", "") == peer && e.value("dir", "") == "recv" && e.value("link", "") == "tls" &&
                e.value("type", -1) == type)
                ++n;
        return n;
    }
    static std::size_t events(std::size_t gw, const std::string& link, const std::string& key,
                              const json& value) {
        const std::string peer = "gateway" + std::to_string(gw);
        std::size_t n = 0;
        for (const auto& e : testbed().bed.transcript().entries())
            if (e.value("peer", "") == peer && e.value("link", "") == link && e.contains(key) &&
                e[key] == value)
                ++n;
        return n;
    }
    // Opens flow `key` of the stand-in SOCKS5 front end to a local server port; its gateway is
    // chosen for `addr`. The key is taken as a front end takes it (a flow whose key is free again
    // gets no session).
    void openFlow(std::uint16_t key, std::uint16_t port, const std::string& addr = "127.0.0.1") {
        {
            std::lock_guard lock(frontEnd->m);
            frontEnd->dest[key] = port;
        }
        if (FlowKeys::shared().allocate(key) == key) takenKeys.push_back(key);
        session->postToEventLoop(
            [key, addr] { FlowFrontEnds::shared().gateway()->createGwSession(key, addr, NetMode::Socks5); });
    }
    void sendOnLoop(std::uint16_t key, std::vector<std::uint8_t> data) {
        session->postToEventLoop([key, data = std::move(data)] {
            auto gw = FlowFrontEnds::shared().gateway();
            for (std::size_t off = 0; off < data.size(); off += kSocksChunk) {
                const std::size_t n = std::min(kSocksChunk, data.size() - off);
                gw->sendStreamData(key, std::span(data.data() + off, n));
            }
        });
    }
    static std::string lastEvents() {
        std::string out;
        for (const auto& e : testbed().bed.transcript().entries())
            if (e.value("dir", "") == "event") out += "\n" + e.dump();
        return out.size() > 3000 ? out.substr(out.size() - 3000) : out;
    }
    std::shared_ptr<TunnelGatewayNIOSession> flowSession(std::uint16_t key) {
        return std::dynamic_pointer_cast<TunnelGatewayNIOSession>(session->gwSession(key));
    }

    Timing saved;
    SystemInfoTransfer info;
    std::shared_ptr<TunnelServerNIOSession> session;
    std::shared_ptr<StubFrontEnd> frontEnd;
    std::atomic<int> helperStops{0};
    std::vector<std::uint16_t> takenKeys;
    std::mutex mutex;
    std::vector<NetworkSetting> launched;
};

}  // namespace
