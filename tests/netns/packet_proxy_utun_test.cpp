// The real helper on a TUN device with the packet proxy in front of a stand-in gateway, in a
// throwaway namespace only: a TCP connection to a routed address is redirected by the helper to
// the proxy's listener on the tunnel address, its original destination comes over the helper's
// link, and the bytes reach a local server and come back; a UDP packet to a routed address
// reaches the gateway side whole, and the gateway's reply reaches the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio.hpp>

#include "core/HelperRecords.h"
#include "dataplane/TunnelPacketNIOProxy.h"
#include "dataplane/UTunnelProviderManager.h"
#include "platform/NetworkConfig.h"
#include "tests/support/BuildTree.h"
#include "tests/support/FakeTunnelHooks.h"
#include "tests/support/FlowGatewayStandIn.h"
#include "tests/support/NetNs.h"
#include "tests/support/Packets.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using test::NetNs;
namespace asio = boost::asio;

namespace {

const std::string kProxyResolver = "# test resolver\nnameserver 192.0.2.53\n";

std::filesystem::path proxyUtunPath() {
    return test::buildFolder() / "UTun" / "UTun";
}

std::string proxyFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

NetworkSetting oneGateway() {
    NetworkSetting s;
    s.raddr = "10.99.0.10";
    s.vaddr = {"10.200.0.2"};
    s.vmask = {"255.255.255.0"};
    s.vgate = {{"10.99.0.10", "10.200.0.1"}};
    s.route = {{{"10.20.0.0", "255.255.0.0"}}};
    s.route6 = {{}};
    s.dnses = {{"10.20.0.53"}};
    s.dnses6 = {{}};
    s.domains = {{}};
    s.gwHost = {"10.99.0.10"};
    return s;
}

// Echoes `connections` connections on 127.0.0.1 (the destination the stand-in gateway reaches),
// each on a thread of its own.
class Echo {
public:
    explicit Echo(int connections = 1) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                echoes_.emplace_back([c] {
                    std::vector<char> buf(65536);
                    for (;;) {
                        auto n = ::recv(c, buf.data(), buf.size(), 0);
                        if (n <= 0 || ::send(c, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                            break;
                    }
                    ::close(c);
                });
            }
        });
    }
    ~Echo() {
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : echoes_) t.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> echoes_;
};

int connectTo(const std::string& address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `sent` over `fd` while reading what comes back; the bytes that came back.
std::vector<std::uint8_t> echoThrough(int fd, const std::vector<std::uint8_t>& sent) {
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < sent.size()) {
            auto n = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    });
    std::vector<std::uint8_t> got;
    got.reserve(sent.size());
    std::vector<std::uint8_t> buf(1 << 18);
    while (got.size() < sent.size()) {
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    writer.join();
    return got;
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> v(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

// The real helper and the packet proxy in a throwaway client namespace whose default route leads
// to a peer namespace, the stand-in gateway behind the proxy; `body` runs in the client namespace
// once the tunnel is in place.
void throughTheRealHelper(
    const char* name,
    const std::function<void(asio::io_context&, test::FlowGatewayStandIn&, TunnelPacketNIOProxy&)>& body) {
    test::TempDir tmp(name);
    NetNs client(std::string(name) + "c");
    NetNs peer(std::string(name) + "p");
    NetNs::vethPair(client, "veth0", peer, "veth1");
    client.ip({"addr", "add", "10.99.0.2/24", "dev", "veth0"});
    client.ip({"link", "set", "veth0", "up"});
    peer.ip({"addr", "add", "10.99.0.1/24", "dev", "veth1"});
    peer.ip({"link", "set", "veth1", "up"});
    client.ip({"route", "add", "default", "via", "10.99.0.1", "dev", "veth0"});
    const auto resolverFile = tmp / "resolv.conf";
    ASSERT_TRUE(ResolverFile(resolverFile).writeInPlace(kProxyResolver));

    client.run([&] {
        // The helper's resolver file and state folder stay inside this test.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(::mount(resolverFile.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);

        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::thread loop([&] { io.run(); });
        struct LoopEnd {
            asio::io_context& io;
            std::thread& loop;
            ~LoopEnd() {
                io.stop();
                loop.join();
            }
        } loopEnd{io, loop};
        test::FakeHooks hooks;
        UTunnelProviderOptions options;
        options.helperPath = proxyUtunPath();
        options.startCheck = std::chrono::milliseconds(300);
        options.stopGrace = std::chrono::seconds(15);
        options.queryTimeout = std::chrono::seconds(3);
        UTunnelProviderManager manager(hooks, options);
        auto gateway = std::make_shared<test::FlowGatewayStandIn>(io);
        FlowFrontEnds::shared().setGateway(gateway);
        auto proxy = TunnelPacketNIOProxy::create();
        struct Stop {
            std::shared_ptr<TunnelPacketNIOProxy> proxy;
            UTunnelProviderManager& manager;
            ~Stop() {
                proxy->stop();
                manager.stop();
                FlowFrontEnds::shared().setGateway(nullptr);
            }
        } stop{proxy, manager};
        proxy->setOrginalDestQuery(TunnelPacketNIOProxy::queryThrough(manager));

        // As the session does it: the packet link before the helper, the listener after it.
        const auto setting = oneGateway();
        ASSERT_TRUE(proxy->startUdp(io));
        manager.start(setting, proxy->packetLinkPeer());
        ASSERT_GT(manager.helperPid(), 0);
        ASSERT_TRUE(proxy->start(io, TunnelPacketNIOProxy::tunnelAddresses(setting)));
        ASSERT_TRUE(NetNs::waitUntil([&] { return proxyFile(resolverFile) != kProxyResolver; }));
        body(io, *gateway, *proxy);
    });
    EXPECT_EQ(proxyFile(resolverFile), kProxyResolver);
}

}  // namespace

#define NEED_HELPER()                                                                                  \
    do {                                                                                               \
        if (auto why = NetNs::unavailableReason()) GTEST_SKIP() << *why;                               \
        if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "the helper needs /dev/net/tun"; \
        if (!std::filesystem::exists(proxyUtunPath()))                                                 \
            GTEST_SKIP() << "UTun not built at " << proxyUtunPath();                                   \
    } while (false)

TEST(PacketProxyUTun, RedirectedTcpAndWholeUdpPacketsThroughTheRealHelper) {
    NEED_HELPER();
    throughTheRealHelper("pp-utun", [](asio::io_context& io, test::FlowGatewayStandIn& gateway,
                                       TunnelPacketNIOProxy& proxy) {
        Echo echo;
        gateway.route("10.20.0.80", 443, {asio::ip::make_address("127.0.0.1"), echo.port()});

        // TCP: byte for byte through helper, proxy and gateway to the server and back.
        int fd = -1;
        ASSERT_TRUE(NetNs::waitUntil([&] { return (fd = connectTo("10.20.0.80", 443)) >= 0; }));
        std::vector<std::uint8_t> sent(300000);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 13 + i / 7);
        const auto got = echoThrough(fd, sent);
        EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes came back";
        ::close(fd);
        const auto opens = gateway.opens();
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].daddr, "10.20.0.80");
        EXPECT_EQ(opens[0].dport, 443);
        EXPECT_EQ(opens[0].atype, SendAddrType::IPv4);

        // UDP: the helper hands the whole packet over, its checksum complete (the system's stack
        // leaves it to the interface); the gateway's reply reaches the client.
        int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9999);
        ::inet_pton(AF_INET, "10.20.0.9", &to.sin_addr);
        const std::string hello = "hello gateway";
        ASSERT_EQ(::sendto(udp, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(hello.size()));
        // (The interface's own IPv6 chatter may come over the link too.)
        std::optional<test::FlowGatewayStandIn::IpPacket> found;
        ASSERT_TRUE(NetNs::waitUntil([&] {
            for (const auto& ip : gateway.ipPackets())
                if (ip.addr == "10.20.0.9") found = ip;
            return found.has_value();
        }));
        const auto packet = *found;
        EXPECT_EQ(test::destPort(packet.packet), 9999);
        EXPECT_TRUE(test::transportValid(packet.packet));
        const auto reply = test::udpReply(packet.packet, test::Bytes{'p', 'o', 'n', 'g'});
        asio::post(io, [&] { proxy.sendIpData(0, reply); });
        pollfd p{udp, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the reply did not reach the client";
        char answer[16] = {};
        EXPECT_EQ(::recv(udp, answer, sizeof answer, 0), 4);
        EXPECT_EQ(std::string(answer, 4), "pong");
        ::close(udp);
    });
}

TEST(PacketProxyUTun, LargeTransfersOnSeveralFlowsArriveByteForByte) {
    NEED_HELPER();
    throughTheRealHelper(
        "pp-bulk", [](asio::io_context&, test::FlowGatewayStandIn& gateway, TunnelPacketNIOProxy&) {
            // Several flows at once spread over the interface's queues; their segments are far larger
            // than any link's MTU both ways.
            constexpr int kFlows = 4;
            constexpr std::size_t kBytes = 8u << 20;
            Echo echo(kFlows);
            gateway.route("10.20.0.81", 8080, {asio::ip::make_address("127.0.0.1"), echo.port()});
            std::vector<std::thread> flows;
            std::vector<std::string> failures(kFlows);
            for (int i = 0; i < kFlows; ++i)
                flows.emplace_back([&, i] {
                    int fd = -1;
                    if (!NetNs::waitUntil([&] { return (fd = connectTo("10.20.0.81", 8080)) >= 0; })) {
                        failures[static_cast<std::size_t>(i)] = "no connection";
                        return;
                    }
                    const auto sent = pattern(kBytes, static_cast<unsigned>(i));
                    const auto got = echoThrough(fd, sent);
                    if (got != sent) {
                        const auto first =
                            std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
                        failures[static_cast<std::size_t>(i)] = std::to_string(got.size()) +
                                                                " bytes came back, the first wrong at " +
                                                                std::to_string(first);
                    }
                    ::close(fd);
                });
            for (auto& t : flows) t.join();
            for (int i = 0; i < kFlows; ++i)
                EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << "flow " << i;
            EXPECT_EQ(gateway.opens().size(), static_cast<std::size_t>(kFlows));
        });
}
