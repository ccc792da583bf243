// The packet proxy between a stand-in helper and a stand-in gateway, all on loopback: redirected
// connections reach a local server byte for byte through the real helper link, connections the
// helper knows nothing of are closed, the packet link takes datagrams only from the helper's port,
// credit comes back for every packet, a half-closed client still gets its reply, two clients with
// the same source port stay apart, connections beyond the bound are closed while the others go on,
// and stop closes everything.
//
// The helper's loopback ports are fixed, so each test runs in a throwaway network namespace of its
// own when it can; otherwise on the machine's loopback, skipped when a port is taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

#include "core/HelperRecords.h"
#include "dataplane/FlowPorts.h"
#include "dataplane/TunnelPacketNIOProxy.h"
#include "dataplane/UTunnelProviderManager.h"
#include "platform/Timing.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/FakeTunnelHooks.h"
#include "tests/support/FlowGatewayStandIn.h"
#include "tests/support/NetNs.h"
#include "tests/support/Packets.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using test::FlowGatewayStandIn;
using test::NetNs;
using testsupport::socketAddress;
namespace asio = boost::asio;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto kWait = std::chrono::seconds(10);

bool waitFor(const std::function<bool()>& ready) {
    return NetNs::waitUntil(ready, kWait);
}

Bytes pattern(std::size_t size, unsigned seed = 0) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + seed) & 0xff);
    return b;
}

// ---- plain sockets

int proxyUdpSocket(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    const socklen_t len = socketAddress("127.0.0.1", port, a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendToProxy(int fd, std::uint16_t port, const void* data, std::size_t size) {
    sockaddr_storage a{};
    const socklen_t len = socketAddress("127.0.0.1", port, a);
    ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&a), len);
}

std::optional<Bytes> receive(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Bytes b(65536);
    auto n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
}

void setTimeouts(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::uint16_t localPort(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

// A client connection from `from`:`fromPort` (0: any) to `to`:`port`; -1 on failure. `bound` gets
// the client port before the connection is made (as the helper learns of a flow from its SYN).
int connectFrom(const std::string& from, std::uint16_t fromPort, const std::string& to, std::uint16_t port,
                const std::function<void(std::uint16_t)>& bound = {}, int receiveBuffer = 0) {
    sockaddr_storage target{};
    const socklen_t len = socketAddress(to, port, target);
    int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_storage source{};
    const socklen_t flen = socketAddress(from, fromPort, source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), flen) != 0) {
        ::close(fd);
        return -1;
    }
    if (bound) bound(localPort(fd));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), len) != 0) {
        ::close(fd);
        return -1;
    }
    setTimeouts(fd);
    return fd;
}

bool writeAll(int fd, const Bytes& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything until the peer closes (or `limit` bytes, or the receive time-out).
Bytes readAll(int fd, std::size_t limit = SIZE_MAX) {
    Bytes out;
    std::uint8_t buf[65536];
    while (out.size() < limit) {
        auto n = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// True when the peer has closed the connection (EOF or reset) within the wait.
bool closedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    std::uint8_t b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

// ---- a local destination server

class ProxyPeer {
public:
    enum class Mode {
        echo,           // sends back what it reads until the client closes
        download,       // sends `size` bytes of the pattern, then closes
        replyAfterEof,  // reads until the client half-closes, then answers with the count
    };

    ProxyPeer(const std::string& addr, Mode mode, std::size_t size = 0) : mode_(mode), size_(size) {
        sockaddr_storage a{};
        const socklen_t len = socketAddress(addr, 0, a);
        fd_ = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("local server cannot listen on " + addr);
        port_ = localPort(fd_);
        acceptor_ = std::thread([this] { run(); });
    }
    ~ProxyPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
        for (auto& t : workers_) t.join();
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void run() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            ++accepted_;
            setTimeouts(c);
            workers_.emplace_back([this, c] {
                serve(c);
                ::close(c);
            });
        }
    }
    void serve(int c) {
        std::uint8_t buf[65536];
        switch (mode_) {
            case Mode::echo:
                for (;;) {
                    auto n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) return;
                    if (!writeAll(c, Bytes(buf, buf + n))) return;
                }
            case Mode::download:
                writeAll(c, pattern(size_, 3));
                return;
            case Mode::replyAfterEof: {
                std::size_t total = 0;
                for (;;) {
                    auto n = ::recv(c, buf, sizeof buf, 0);
                    if (n < 0) return;
                    if (n == 0) break;
                    total += static_cast<std::size_t>(n);
                }
                const std::string reply = "got " + std::to_string(total);
                writeAll(c, Bytes(reply.begin(), reply.end()));
                return;
            }
        }
    }

    Mode mode_;
    std::size_t size_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// ---- the helper stand-in: answers original-destination queries from its table as the helper
// does (nothing for a connection it did not redirect), on the helper's own loopback port.

class HelperStandIn {
public:
    struct Flow {
        std::uint16_t dport = 0;
        std::vector<std::string> dname;
    };

    HelperStandIn() : fd_(proxyUdpSocket(kHelperOrgdstPort)) {
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~HelperStandIn() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // The connection from `peer` (the original destination as the listener sees it) and client
    // port `clientPort` was redirected from destination port `dport`.
    void add(const std::string& peer, std::uint16_t clientPort, Flow flow) {
        std::lock_guard l(mutex_);
        flows_[{peer, clientPort}] = std::move(flow);
    }
    int queries() const { return queries_.load(); }

private:
    void run() {
        while (!stop_) {
            auto q = receive(fd_, 100);
            if (!q) continue;
            auto query = decodeOrginalDest(std::string(q->begin(), q->end()));
            if (!query) continue;
            ++queries_;
            std::string peer;
            if (query->type == 4) {
                peer = asio::ip::address_v4(query->dst.daddr).to_string();
            } else {
                asio::ip::address_v6::bytes_type b{};
                const std::uint32_t w[4] = {query->dst6.daddr1, query->dst6.daddr2, query->dst6.daddr3,
                                            query->dst6.daddr4};
                for (std::size_t i = 0; i < 16; ++i)
                    b[i] = static_cast<unsigned char>(w[i / 4] >> (24 - 8 * (i % 4)));
                peer = asio::ip::address_v6(b).to_string();
            }
            std::optional<Flow> flow;
            {
                std::lock_guard l(mutex_);
                if (auto it = flows_.find({peer, query->id}); it != flows_.end()) flow = it->second;
            }
            if (!flow) continue;
            OrginalDest answer = *query;
            if (answer.type == 4) {
                answer.dst.dport = flow->dport;
                answer.dname = flow->dname;
            } else {
                answer.dst6.dport = flow->dport;
            }
            const auto text = encodeOrginalDest(answer);
            sendToProxy(fd_, kAppOrgdstPort, text.data(), text.size());
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::uint16_t>, Flow> flows_;
};

// ---- the whole arrangement

struct Rig {
    explicit Rig(PacketProxyOptions options = testOptions())
        : work(io.get_executor()),
          loop([this] { io.run(); }),
          manager(hooks, managerOptions()),
          gateway(std::make_shared<FlowGatewayStandIn>(io)),
          proxy(TunnelPacketNIOProxy::create(options)) {
        FlowFrontEnds::shared().setGateway(gateway);
        proxy->setOrginalDestQuery(TunnelPacketNIOProxy::queryThrough(manager));
    }
    ~Rig() {
        proxy->stop();
        manager.stop();
        FlowFrontEnds::shared().setGateway(nullptr);
        work.reset();
        io.stop();
        loop.join();
    }

    static PacketProxyOptions testOptions() {
        PacketProxyOptions o;
        o.tcpPort = 0;
        return o;
    }
    UTunnelProviderOptions managerOptions() {
        const auto path = dir / "UTun";
        std::ofstream(path) << "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        UTunnelProviderOptions o;
        o.helperPath = path;
        o.startCheck = std::chrono::milliseconds(100);
        o.stopGrace = std::chrono::milliseconds(2000);
        o.queryTimeout = std::chrono::milliseconds(1500);
        o.makeHelperEnds = false;  // the stand-ins below are the helper's ends
        return o;
    }

    // Starts the helper link, the packet link and the listener on `addresses`.
    bool start(const std::vector<std::string>& addresses = {"127.0.0.1"}) {
        NetworkSetting s;
        s.gwHost = {"127.0.0.1"};
        manager.start(s);
        return proxy->startUdp(io) && proxy->start(io, addresses);
    }
    std::uint16_t listenPort(std::size_t i = 0) const {
        return proxy->tcpProxy.localEndpoints().at(i).second;
    }

    // Runs `fn` on the proxy's loop and waits for it.
    void onLoop(std::function<void()> fn) {
        std::promise<void> done;
        asio::post(io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread loop;
    test::FakeHooks hooks;
    test::TempDir dir{"packet-proxy"};
    HelperStandIn helper;
    UTunnelProviderManager manager;
    std::shared_ptr<FlowGatewayStandIn> gateway;
    std::shared_ptr<TunnelPacketNIOProxy> proxy;
};

// Runs `body` in a namespace of its own when namespaces can be made here.
void isolated(const char* tag, const std::function<void()>& body) {
    std::optional<NetNs> ns;
    if (!NetNs::unavailableReason()) ns.emplace(tag);
    ns ? ns->run(body) : body();
}

#define NEED_HELPER_PORT(rig) \
    if (!(rig).helper.ok()) GTEST_SKIP() << "port " << kHelperOrgdstPort << " is in use on this machine"

}  // namespace

TEST(PacketProxy, RedirectedConnectionsReachTheServerByteForByte) {
    isolated("pp-relay", [] {
        Rig rig;
        NEED_HELPER_PORT(rig);
        ASSERT_TRUE(rig.start({"127.0.0.1"}));
        ProxyPeer echo("127.0.0.1", ProxyPeer::Mode::echo);
        rig.gateway->route("127.0.0.1", 443, {asio::ip::make_address("127.0.0.1"), echo.port()});

        struct Case {
            const char* name;
            std::size_t size;
        };
        for (const Case& c : {Case{"small", 5000}, Case{"multi-megabyte", 6 * 1024 * 1024}}) {
            SCOPED_TRACE(c.name);
            int fd = connectFrom("127.0.0.1", 0, "127.0.0.1", rig.listenPort(), [&](std::uint16_t p) {
                rig.helper.add("127.0.0.1", p, {443, {"a.corp.example", "b.corp.example"}});
            });
            ASSERT_GE(fd, 0);
            const auto clientPort = localPort(fd);
            const Bytes sent = pattern(c.size, static_cast<unsigned>(c.size));
            std::thread writer([&] { writeAll(fd, sent); });
            const Bytes got = readAll(fd, sent.size());
            writer.join();
            EXPECT_EQ(got.size(), sent.size());
            EXPECT_TRUE(got == sent);
            ::close(fd);
            EXPECT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 0; }));
            EXPECT_FALSE(FlowKeys::shared().inUse(clientPort));
        }

        // The flow was asked for as the helper described it.
        const auto opens = rig.gateway->opens();
        ASSERT_EQ(opens.size(), 2u);
        EXPECT_EQ(opens[0].daddr, "127.0.0.1");
        EXPECT_EQ(opens[0].dport, 443);
        EXPECT_EQ(opens[0].dnames, (std::vector<std::string>{"a.corp.example", "b.corp.example"}));
        EXPECT_EQ(opens[0].atype, SendAddrType::IPv4);
        for (auto mode : rig.gateway->sessionModes()) EXPECT_EQ(mode, NetMode::Tunnat);
        // Local bytes travel in chunks of at most 2042; a big transfer fills them.
        EXPECT_EQ(rig.gateway->largestChunk(), kPacketProxyChunk);
        EXPECT_GT(rig.gateway->chunksOf(kPacketProxyChunk), 0u);
        // Every packet handed to the proxy came back as credit, and no flow ran past its credit.
        EXPECT_TRUE(waitFor([&] { return rig.gateway->unreleased() == 0; }));
        EXPECT_LE(rig.gateway->mostInFlight(), kFlowCredit);
        // Each client's end was passed on as a half-close; the gateway then closed the flow.
        EXPECT_EQ(rig.gateway->halfClosed().size(), 2u);
        EXPECT_TRUE(rig.gateway->closedByFrontEnd().empty());
    });
}

TEST(PacketProxy, AnAnswerGivenBeforeTheConnectionReachesItsLaneIsTaken) {
    isolated("pp-early", [] {
        Rig rig;
        NEED_HELPER_PORT(rig);
        // The answer comes within the question, before the listener hands the connection over.
        rig.proxy->setOrginalDestQuery([](const OrginalDest& q, auto reply) {
            auto a = q;
            a.dst.dport = 443;
            reply(a);
        });
        ASSERT_TRUE(rig.start());
        ProxyPeer echo("127.0.0.1", ProxyPeer::Mode::echo);
        rig.gateway->route("127.0.0.1", 443, {asio::ip::make_address("127.0.0.1"), echo.port()});
        int fd = connectFrom("127.0.0.1", 0, "127.0.0.1", rig.listenPort());
        ASSERT_GE(fd, 0);
        const Bytes sent = pattern(3000);
        ASSERT_TRUE(writeAll(fd, sent));
        EXPECT_TRUE(readAll(fd, sent.size()) == sent);
        ::close(fd);
        EXPECT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 0; }));
        EXPECT_EQ(rig.gateway->opens().size(), 1u);
    });
}

// A flow moved to another lane between the helper's answer and its open (where its gateway
// channel waits) goes on there, byte for byte; the lanes' counts and the key come back.
TEST(PacketProxy, AFlowMovedToAnotherLaneGoesOnThere) {
    isolated("pp-move", [] {
        Rig rig;
        NEED_HELPER_PORT(rig);
        ASSERT_TRUE(rig.start());
        ProxyPeer echo("127.0.0.1", ProxyPeer::Mode::echo);
        rig.gateway->route("127.0.0.1", 443, {asio::ip::make_address("127.0.0.1"), echo.port()});
        const auto before = test::laneLoads();
        rig.gateway->moves.setOn(true);
        int fd = connectFrom("127.0.0.1", 0, "127.0.0.1", rig.listenPort(), [&](std::uint16_t p) {
            rig.helper.add("127.0.0.1", p, {443, {}});
        });
        ASSERT_GE(fd, 0);
        const auto clientPort = localPort(fd);
        const Bytes sent = pattern(300000, 9);
        std::thread writer([&] { writeAll(fd, sent); });
        EXPECT_TRUE(readAll(fd, sent.size()) == sent);
        writer.join();
        // Then a conversation, each answer awaited: nothing on the new lane waits for more bytes.
        for (unsigned turn = 0; turn < 4; ++turn) {
            const Bytes line = pattern(100, turn);
            ASSERT_TRUE(writeAll(fd, line));
            EXPECT_TRUE(readAll(fd, line.size()) == line) << turn;
        }
        const auto moves = rig.gateway->moves.moves();
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_TRUE(moves[0].accepted);
        EXPECT_TRUE(moves[0].arrived) << "the flow's next step ran on the lane it was moved to";
        ::close(fd);
        EXPECT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 0; }));
        EXPECT_FALSE(FlowKeys::shared().inUse(clientPort));
        EXPECT_EQ(test::laneLoads(), before);
    });
}

TEST(PacketProxy, Ipv6ConnectionIsAskedAsType6) {
    isolated("pp-v6", [] {
        Rig rig;
        NEED_HELPER_PORT(rig);
        if (!rig.start({"::1"})) GTEST_SKIP() << "no IPv6 loopback here";
        ProxyPeer echo("::1", ProxyPeer::Mode::echo);
        rig.gateway->route("::1", 8443, {asio::ip::make_address("::1"), echo.port()});
        int fd = connectFrom("::1", 0, "::1", rig.listenPort(), [&](std::uint16_t p) {
            rig.helper.add("::1", p, {8443, {"ignored.example"}});
        });
        ASSERT_GE(fd, 0);
        const Bytes sent = pattern(3000);
        ASSERT_TRUE(writeAll(fd, sent));
        EXPECT_TRUE(readAll(fd, sent.size()) == sent);
        ::close(fd);
        const auto opens = rig.gateway->opens();
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].daddr, "::1");
        EXPECT_EQ(opens[0].dport, 8443);
        EXPECT_TRUE(opens[0].dnames.empty());
        EXPECT_EQ(opens[0].atype, SendAddrType::IPv6);
    });
}

TEST(PacketProxy, ConnectionsWithoutAFlowAreClosed) {
    isolated("pp-noflow", [] {
        // The helper link gives up after its wait; a query source that never answers is given up
        // by the proxy's own wait.
        // An answer that comes only after the wait finds the connection closed and is dropped.
        struct Case {
            const char* name;
            bool blackHole;
            bool lateAnswer;
        };
        for (const Case& c :
             {Case{"helper has no flow", false, false}, Case{"query never answered", true, false},
              Case{"answered after the wait", true, true}}) {
            SCOPED_TRACE(c.name);
            auto options = Rig::testOptions();
            options.queryTimeout = std::chrono::milliseconds(800);
            // The held queries outlive the rig: its threads may still ask until it has stopped.
            std::mutex heldMutex;
            std::vector<std::pair<OrginalDest, std::function<void(std::optional<OrginalDest>)>>> held;
            Rig rig(options);
            NEED_HELPER_PORT(rig);
            if (c.blackHole)
                rig.proxy->setOrginalDestQuery([&](const OrginalDest& q, auto reply) {
                    std::lock_guard l(heldMutex);
                    held.emplace_back(q, std::move(reply));
                });
            ASSERT_TRUE(rig.start());
            int fd = connectFrom("127.0.0.1", 0, "127.0.0.1", rig.listenPort());
            ASSERT_GE(fd, 0);
            const auto clientPort = localPort(fd);
            EXPECT_TRUE(closedByPeer(fd));
            ::close(fd);
            EXPECT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 0; }));
            EXPECT_TRUE(rig.gateway->sessions().empty());
            EXPECT_FALSE(FlowKeys::shared().inUse(clientPort));
            if (!c.blackHole) {
                EXPECT_GE(rig.helper.queries(), 1);
            }
            if (c.lateAnswer) {
                // A new connection from the same client port is asked about afresh; the first
                // connection's answer, coming now, is not taken for it. That answer goes to the
                // first connection's lane, so the lanes' turn is brought round for the new one to
                // land there too (with no connection open, the next lane is the one after the last).
                auto& lanes = FlowLanes::shared();
                const std::size_t firstLane = lanes.laneOf(clientPort);
                for (std::size_t i = 0; i < lanes.count(); ++i) {
                    const std::size_t turned = lanes.enterLeastLoaded();
                    lanes.leave(turned);
                    if ((turned + 1) % lanes.count() == firstLane) break;
                }
                int again = connectFrom("127.0.0.1", clientPort, "127.0.0.1", rig.listenPort());
                ASSERT_GE(again, 0);
                ASSERT_TRUE(waitFor([&] { return lanes.laneOf(clientPort) == firstLane; }));
                ASSERT_TRUE(waitFor([&] {
                    std::lock_guard l(heldMutex);
                    return held.size() == 2;
                }));
                std::function<void(std::optional<OrginalDest>)> late;
                OrginalDest answer;
                {
                    std::lock_guard l(heldMutex);
                    answer = held[0].first;
                    late = held[0].second;
                }
                answer.dst.dport = 443;
                late(answer);
                EXPECT_TRUE(closedByPeer(again));
                ::close(again);
                EXPECT_TRUE(rig.gateway->sessions().empty());
                EXPECT_TRUE(rig.gateway->opens().empty());
                EXPECT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 0; }));
            }
        }
    });
}

TEST(PacketProxy, RefusedFlowClosesTheClient) {
    isolated("pp-refuse", [] {
        Rig rig;
        NEED_HELPER_PORT(rig);
        ASSERT_TRUE(rig.start());
        rig.gateway->setRefuseOpen(true);
        int fd = connectFrom("127.0.0.1", 0, "127.0.0.1", rig.listenPort(), [&](std::uint16_t p) {
            rig.helper.add("127.0.0.1", p, {443, {}});
        });
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
        EXPECT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 0; }));
        // The gateway closed the flow itself: nothing is sent back for it.
        EXPECT_TRUE(rig.gateway->closedByFrontEnd().empty());
    });
}

TEST(PacketProxy, HalfClosedClientStillGetsTheReply) {
    isolated("pp-half", [] {
        Rig rig;
        NEED_HELPER_PORT(rig);
        ASSERT_TRUE(rig.start());
        ProxyPeer server("127.0.0.1", ProxyPeer::Mode::replyAfterEof);
        rig.gateway->route("127.0.0.1", 80, {asio::ip::make_address("127.0.0.1"), server.port()});
        int fd = connectFrom("127.0.0.1", 0, "127.0.0.1", rig.listenPort(), [&](std::uint16_t p) {
            rig.helper.add("127.0.0.1", p, {80, {}});
        });
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAll(fd, pattern(10000)));
        ::shutdown(fd, SHUT_WR);
        const Bytes reply = readAll(fd);
        EXPECT_EQ(std::string(reply.begin(), reply.end()), "got 10000");
        ::close(fd);
        EXPECT_EQ(rig.gateway->halfClosed().size(), 1u);
        EXPECT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 0; }));
    });
}

// A client that finished sending keeps its flow only while something still moves: a destination
// that takes the connection but never answers nor closes does not hold the flow for good.
TEST(PacketProxy, HalfClosedFlowEndsWhenNothingMovesForTheIdleLimit) {
    isolated("pp-halfidle", [] {
        test::ScopedTiming timing([](Timing& t) { t.halfClosedIdle = std::chrono::milliseconds(300); });
        Rig rig;
        NEED_HELPER_PORT(rig);
        ASSERT_TRUE(rig.start());
        asio::io_context io;
        asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});  // never accepts
        rig.gateway->route("127.0.0.1", 80,
                           {asio::ip::make_address("127.0.0.1"), silent.local_endpoint().port()});
        int fd = connectFrom("127.0.0.1", 0, "127.0.0.1", rig.listenPort(), [&](std::uint16_t p) {
            rig.helper.add("127.0.0.1", p, {80, {}});
        });
        ASSERT_GE(fd, 0);
        const auto clientPort = localPort(fd);
        ASSERT_TRUE(writeAll(fd, pattern(1000)));
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
        EXPECT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 0; }));
        EXPECT_EQ(rig.gateway->halfClosed().size(), 1u);
        // The gateway hears the flow's end.
        EXPECT_TRUE(waitFor([&] { return rig.gateway->closedByFrontEnd().size() == 1; }));
        EXPECT_FALSE(FlowKeys::shared().inUse(clientPort));
    });
}

TEST(PacketProxy, GatewayCloseDeliversEverythingBeforeClosing) {
    isolated("pp-drain", [] {
        Rig rig;
        NEED_HELPER_PORT(rig);
        ASSERT_TRUE(rig.start());
        // More than the loopback's socket buffers hold, so a client that does not read makes the
        // flow reach its credit.
        const std::size_t size = 24 * 1024 * 1024;
        ProxyPeer server("127.0.0.1", ProxyPeer::Mode::download, size);
        rig.gateway->route("127.0.0.1", 80, {asio::ip::make_address("127.0.0.1"), server.port()});
        int fd = connectFrom(
            "127.0.0.1", 0, "127.0.0.1", rig.listenPort(),
            [&](std::uint16_t p) {
                rig.helper.add("127.0.0.1", p, {80, {}});
            },
            4096);
        ASSERT_GE(fd, 0);
        // The client does not read at first: the flow stops at its credit instead of buffering.
        EXPECT_TRUE(waitFor([&] { return rig.gateway->mostInFlight() >= kFlowCredit; }));
        EXPECT_LE(rig.gateway->mostInFlight(), kFlowCredit);
        const Bytes got = readAll(fd);
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == pattern(size, 3));
        ::close(fd);
        EXPECT_TRUE(waitFor([&] { return rig.gateway->unreleased() == 0; }));
    });
}

TEST(PacketProxy, TwoClientsWithTheSameSourcePortStayApart) {
    isolated("pp-sameport", [] {
        Rig rig;
        NEED_HELPER_PORT(rig);
        ASSERT_TRUE(rig.start());
        ProxyPeer a("127.0.0.1", ProxyPeer::Mode::download, 100000);
        ProxyPeer b("127.0.0.1", ProxyPeer::Mode::echo);
        // The two connections seem to come from two destinations, with one client port.
        rig.gateway->route("127.0.0.2", 80, {asio::ip::make_address("127.0.0.1"), a.port()});
        rig.gateway->route("127.0.0.3", 80, {asio::ip::make_address("127.0.0.1"), b.port()});
        int first = connectFrom("127.0.0.2", 0, "127.0.0.1", rig.listenPort(), [&](std::uint16_t p) {
            rig.helper.add("127.0.0.2", p, {80, {}});
        });
        ASSERT_GE(first, 0);
        const auto port = localPort(first);
        int second = connectFrom("127.0.0.3", port, "127.0.0.1", rig.listenPort(), [&](std::uint16_t p) {
            rig.helper.add("127.0.0.3", p, {80, {}});
        });
        ASSERT_GE(second, 0) << "second client on port " << port;

        const Bytes ping = pattern(7000, 9);
        ASSERT_TRUE(writeAll(second, ping));
        EXPECT_TRUE(readAll(second, ping.size()) == ping);
        EXPECT_TRUE(readAll(first) == pattern(100000, 3));

        const auto sessions = rig.gateway->sessions();
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_NE(sessions[0].first, sessions[1].first);
        ::close(first);
        ::close(second);
    });
}

TEST(PacketProxy, PacketLinkTakesOnlyTheHelpersDatagrams) {
    isolated("pp-udp", [] {
        Rig rig;
        NEED_HELPER_PORT(rig);
        ASSERT_TRUE(rig.start());
        const int helperSide = proxyUdpSocket(kHelperPacketPort);
        if (helperSide < 0) GTEST_SKIP() << "port " << kHelperPacketPort << " is in use on this machine";
        const int stranger = proxyUdpSocket(0);

        // Before the helper spoke, packets from a gateway have nowhere to go, yet give their
        // credit back.
        rig.onLoop([&] { rig.proxy->sendIpData(0, pattern(60)); });
        EXPECT_EQ(rig.gateway->released(0), 1u);
        EXPECT_FALSE(receive(helperSide, 200));

        const auto dns = test::udpPacket({"10.8.0.2", "10.20.0.53", 40000, 53, test::Bytes(20, 1)});
        const auto dns6 = test::udpPacket({"fd00:8::2", "fd00:20::53", 40001, 53, test::Bytes(20, 2)});
        auto big = test::udpPacket({"10.8.0.2", "10.20.0.9", 40002, 9, test::Bytes(2044 - 28, 3)});
        auto tooBig = test::udpPacket({"10.8.0.2", "10.20.0.9", 40003, 9, test::Bytes(2045 - 28, 4)});
        ASSERT_EQ(big.size(), 2044u);
        ASSERT_EQ(tooBig.size(), 2045u);
        const Bytes junk(64, 0x11);

        sendToProxy(stranger, kAppPacketPort, dns.data(), dns.size());  // foreign: dropped
        sendToProxy(helperSide, kAppPacketPort, dns.data(), dns.size());
        sendToProxy(helperSide, kAppPacketPort, dns6.data(), dns6.size());
        sendToProxy(helperSide, kAppPacketPort, tooBig.data(), tooBig.size());
        sendToProxy(helperSide, kAppPacketPort, junk.data(), junk.size());
        sendToProxy(helperSide, kAppPacketPort, big.data(), big.size());
        ASSERT_TRUE(waitFor([&] { return rig.gateway->ipPackets().size() >= 3; }));
        const auto packets = rig.gateway->ipPackets();
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(packets[0].addr, "10.20.0.53");
        EXPECT_TRUE(packets[0].packet == dns);
        EXPECT_EQ(packets[1].addr, "fd00:20::53");
        EXPECT_EQ(packets[2].addr, "10.20.0.9");
        EXPECT_EQ(packets[2].packet.size(), 2044u);
        EXPECT_EQ(rig.proxy->udpProxy.foreignDropped(), 1u);

        // From a gateway back to the helper, whole, with the credit of that gateway's main key.
        const auto reply = test::udpReply(dns, test::Bytes(30, 5));
        rig.onLoop([&] { rig.proxy->sendIpData(1, reply); });
        auto got = receive(helperSide, 5000);
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == reply);
        EXPECT_EQ(rig.gateway->released(1), 1u);
        ::close(helperSide);
        ::close(stranger);
    });
}

TEST(PacketProxy, StopClosesEverything) {
    isolated("pp-stop", [] {
        Rig rig;
        NEED_HELPER_PORT(rig);
        ASSERT_TRUE(rig.start());
        ProxyPeer echo("127.0.0.1", ProxyPeer::Mode::echo);
        rig.gateway->route("127.0.0.1", 22, {asio::ip::make_address("127.0.0.1"), echo.port()});
        int open = connectFrom("127.0.0.1", 0, "127.0.0.1", rig.listenPort(), [&](std::uint16_t p) {
            rig.helper.add("127.0.0.1", p, {22, {}});
        });
        ASSERT_GE(open, 0);
        const Bytes hello = pattern(10);
        ASSERT_TRUE(writeAll(open, hello));
        ASSERT_TRUE(readAll(open, hello.size()) == hello);
        int waiting = connectFrom("127.0.0.1", 0, "127.0.0.1", rig.listenPort());  // no flow yet
        ASSERT_GE(waiting, 0);
        ASSERT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 2; }));
        const auto port = rig.listenPort();
        EXPECT_EQ(FlowFrontEnds::shared().forMode(NetMode::Tunnat), rig.proxy);

        rig.proxy->stop();
        EXPECT_TRUE(closedByPeer(open));
        EXPECT_TRUE(closedByPeer(waiting));
        EXPECT_EQ(rig.proxy->tcpProxy.connectionCount(), 0u);
        EXPECT_FALSE(rig.proxy->tcpProxy.listening());
        EXPECT_FALSE(rig.proxy->udpProxy.listening());
        EXPECT_EQ(rig.gateway->closedByFrontEnd().size(), 1u);  // the flow that was open
        EXPECT_EQ(FlowFrontEnds::shared().forMode(NetMode::Tunnat), nullptr);
        EXPECT_LT(connectFrom("127.0.0.1", 0, "127.0.0.1", port), 0);
        rig.proxy->stop();  // again: nothing left to do
        ::close(open);
        ::close(waiting);
    });
}

TEST(PacketProxy, ConnectionLimitFollowsTheOpenFileLimit) {
    struct Case {
        std::uint64_t openFiles;
        std::size_t limit;
    };
    for (const Case& c : {Case{0, 0}, Case{100, 50}, Case{256, 192}, Case{1024, 896}, Case{20000, 18976},
                          Case{1u << 20, 65536 - FlowKeys::kFirstFlowKey}}) {
        SCOPED_TRACE(c.openFiles);
        EXPECT_EQ(redirectConnectionLimit(c.openFiles), c.limit);
    }
    isolated("pp-derived", [] {
        Rig rig;  // no explicit bound
        NEED_HELPER_PORT(rig);
        EXPECT_EQ(rig.proxy->tcpProxy.connectionLimit(), 0u);
        ASSERT_TRUE(rig.start());
        rlimit lim{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
        EXPECT_EQ(rig.proxy->tcpProxy.connectionLimit(), redirectConnectionLimit(lim.rlim_cur));
        EXPECT_GT(rig.proxy->tcpProxy.connectionLimit(), 4096u * (lim.rlim_cur >= 8192));
    });
}

TEST(PacketProxy, ConnectionsBeyondTheBoundAreClosedAndTheProxyCarriesOn) {
    isolated("pp-bound", [] {
        auto options = Rig::testOptions();
        options.maxConnections = 3;
        Rig rig(options);
        NEED_HELPER_PORT(rig);
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(rig.proxy->tcpProxy.connectionLimit(), 3u);
        ProxyPeer echo("127.0.0.1", ProxyPeer::Mode::echo);
        rig.gateway->route("127.0.0.1", 7, {asio::ip::make_address("127.0.0.1"), echo.port()});
        auto open = [&] {
            return connectFrom("127.0.0.1", 0, "127.0.0.1", rig.listenPort(), [&](std::uint16_t p) {
                rig.helper.add("127.0.0.1", p, {7, {}});
            });
        };
        auto carried = [](int fd, unsigned seed) {
            const Bytes b = pattern(3000, seed);
            return writeAll(fd, b) && readAll(fd, b.size()) == b;
        };
        std::vector<int> held;
        for (unsigned i = 0; i < 3; ++i) {
            held.push_back(open());
            ASSERT_GE(held.back(), 0);
            EXPECT_TRUE(carried(held.back(), i));
        }
        ASSERT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 3; }));

        // One more is closed at once; the three held ones go on.
        int refused = open();
        ASSERT_GE(refused, 0);
        const auto refusedPort = localPort(refused);
        EXPECT_TRUE(closedByPeer(refused));
        ::close(refused);
        EXPECT_FALSE(FlowKeys::shared().inUse(refusedPort));
        EXPECT_EQ(rig.proxy->tcpProxy.connectionCount(), 3u);
        for (unsigned i = 0; i < 3; ++i) EXPECT_TRUE(carried(held[i], 10 + i));

        // Once one ends there is room again.
        ::close(held.front());
        held.erase(held.begin());
        ASSERT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 2; }));
        held.push_back(open());
        ASSERT_GE(held.back(), 0);
        EXPECT_TRUE(carried(held.back(), 20));
        EXPECT_TRUE(rig.proxy->tcpProxy.listening());
        for (int fd : held) ::close(fd);
        EXPECT_TRUE(waitFor([&] { return rig.proxy->tcpProxy.connectionCount() == 0; }));
    });
}
