// Gateway connections with TCP Fast Open, in a throwaway namespace whose system takes data in a
// SYN. Once the system holds the gateway's cookie, a channel's connect completes at once: its
// first bytes (the authorisation record) and its TLS hello must then leave together in the SYN,
// and a gateway that refuses that SYN is a failed connect, not a failed TLS handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "dataplane/GatewayChannel.h"
#include "dataplane/GatewayConnector.h"
#include "testbed/Pki.h"
#include "tests/support/NetNs.h"
#include "tests/support/TempDir.h"

namespace zelqa {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::NetNs;
using tcp = asio::ip::tcp;

constexpr const char* kServerName = "gw.zelqa.test";

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// What one channel's set-up came to.
struct Outcome {
    bool connectedAtOnce = false;          // the connector reported a socket
    std::optional<std::string> connected;  // `connected` ran, with this error ("" when up)
    std::optional<std::string> unreached;  // `unreached` ran, with this reason
};

// Runs in the namespace's thread: the system takes data in SYNs, the loop runs on a thread of its
// own (made here, so in the namespace too).
class FastOpenBed {
public:
    explicit FastOpenBed(const std::filesystem::path& pki) {
        std::ofstream("/proc/sys/net/ipv4/tcp_fastopen") << "3\n";
        std::string step;
        tls = GatewayTlsContext::load({pki / "gatewayca.crt", pki / "client.crt", pki / "client.key"}, step);
        if (!tls) throw std::runtime_error(step);
        loop = std::thread([this] { io.run(); });
    }
    ~FastOpenBed() {
        work.reset();
        io.stop();
        loop.join();
    }

    // A listener on the namespace's loopback that takes data in SYNs; returns its port.
    std::uint16_t listen() {
        listener = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int queue = 16;
        socklen_t length = sizeof a;
        if (::bind(listener->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::setsockopt(listener->fd, IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof queue) != 0 ||
            ::listen(listener->fd, 16) != 0 ||
            ::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("listener");
        return ntohs(a.sin_port);
    }

    // Connects and starts a channel whose first bytes are `record`; the outcome once the channel
    // has reported (its handshake never finishes: nobody speaks TLS on the other side).
    Outcome channel(std::uint16_t port, std::vector<std::uint8_t> record) {
        auto done = std::make_shared<std::promise<Outcome>>();
        auto outcome = std::make_shared<Outcome>();
        asio::post(io, [this, port, record, done, outcome] {
            connector =
                GatewayConnector::start(io, "127.0.0.1", port, 5s,
                                        [this, record, done, outcome](
                                            tcp::socket* socket, const tcp::endpoint& peer, const char* why) {
                                            if (!socket) {
                                                outcome->unreached = std::string("connector: ") + why;
                                                return done->set_value(*outcome);
                                            }
                                            outcome->connectedAtOnce = true;
                                            std::string error;
                                            channelNow = GatewayChannel::create(io, std::move(*socket), tls,
                                                                                kServerName, error, peer);
                                            if (!channelNow || !channelNow->writeFirst(record)) {
                                                outcome->connected = "create: " + error;
                                                return done->set_value(*outcome);
                                            }
                                            GatewayChannel::Handlers h;
                                            h.connected = [done, outcome](const std::string& e) {
                                                outcome->connected = e;
                                                done->set_value(*outcome);
                                            };
                                            h.unreached = [done, outcome](const char* reason) {
                                                outcome->unreached = reason;
                                                done->set_value(*outcome);
                                            };
                                            h.closed = [](const std::string&) {};
                                            channelNow->start(std::move(h), 3s);
                                        });
        });
        auto future = done->get_future();
        if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no outcome");
        return future.get();
    }

    // Accepts one connection and reads what it sent until `bytes` came.
    std::vector<std::uint8_t> acceptAndRead(std::size_t bytes) {
        Fd peer(::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC));
        std::vector<std::uint8_t> got;
        std::uint8_t buffer[4096];
        while (peer.fd >= 0 && got.size() < bytes) {
            pollfd p{peer.fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) break;
            const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    std::shared_ptr<GatewayTlsContext> tls;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread loop;
    std::unique_ptr<Fd> listener;
    std::shared_ptr<GatewayConnector> connector;  // loop only
    std::shared_ptr<GatewayChannel> channelNow;   // loop only
};

// The payloads of the SYNs (without ACK) to `port` that `capture` saw, oldest first.
std::vector<std::vector<std::uint8_t>> synPayloads(int capture, std::uint16_t port) {
    std::vector<std::vector<std::uint8_t>> out;
    std::uint8_t packet[65536];
    for (;;) {
        pollfd p{capture, POLLIN, 0};
        if (::poll(&p, 1, 200) != 1) break;
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(capture, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Loopback shows every packet twice: going out and coming in.
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        if (n < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_TCP) continue;
        const std::size_t ihl = (packet[0] & 0x0f) * 4u;
        const std::size_t total = std::min<std::size_t>(ntohs(*reinterpret_cast<std::uint16_t*>(packet + 2)),
                                                        static_cast<std::size_t>(n));
        if (total < ihl + 20) continue;
        const std::uint8_t* t = packet + ihl;
        const std::uint16_t dport = static_cast<std::uint16_t>(t[2] << 8 | t[3]);
        const std::size_t offset = (t[12] >> 4) * 4u;
        const std::uint8_t flags = t[13];
        if (dport != port || (flags & 0x02) == 0 || (flags & 0x10) != 0 || ihl + offset > total) continue;
        out.emplace_back(t + offset, static_cast<const std::uint8_t*>(packet + total));
    }
    return out;
}

class GatewayFastOpen : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = NetNs::unavailableReason()) GTEST_SKIP() << *why;
        testbed::makePki(pki.path(), kServerName);
        ns = std::make_unique<NetNs>("tfo");
    }
    test::TempDir pki{"zelqa-fastopen"};
    std::unique_ptr<NetNs> ns;
    const std::vector<std::uint8_t> record = std::vector<std::uint8_t>(56, 0x5a);
};

TEST_F(GatewayFastOpen, OnceTheCookieIsHeldTheRecordAndTheWholeHelloLeaveInTheSyn) {
    ns->run([&] {
        FastOpenBed bed(pki.path());
        Fd capture(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
        ASSERT_GE(capture.fd, 0);
        const std::uint16_t port = bed.listen();

        // The first connect asks for the cookie; what it sent still starts with the record.
        std::thread first([&] { bed.channel(port, record); });
        const auto firstBytes = bed.acceptAndRead(record.size() + 5);
        first.join();
        ASSERT_GE(firstBytes.size(), record.size() + 5);
        EXPECT_TRUE(std::equal(record.begin(), record.end(), firstBytes.begin()));
        EXPECT_EQ(firstBytes[record.size()], 0x16) << "a TLS handshake record follows the record";

        const auto before = synPayloads(capture.fd, port);
        ASSERT_FALSE(before.empty());
        EXPECT_TRUE(before.back().empty()) << "no cookie yet: the first SYN carries nothing";

        std::thread second([&] {
            const auto outcome = bed.channel(port, record);
            EXPECT_TRUE(outcome.connectedAtOnce);
        });
        const auto secondBytes = bed.acceptAndRead(record.size() + 5);
        second.join();
        const auto syns = synPayloads(capture.fd, port);
        ASSERT_EQ(syns.size(), 1u);
        const auto& syn = syns.front();
        ASSERT_GE(syn.size(), record.size() + 5) << "the SYN carried " << syn.size() << " bytes";
        EXPECT_TRUE(std::equal(record.begin(), record.end(), syn.begin()));
        EXPECT_EQ(syn[record.size()], 0x16);
        const std::size_t hello =
            static_cast<std::size_t>(syn[record.size() + 3] << 8 | syn[record.size() + 4]);
        EXPECT_EQ(syn.size(), record.size() + 5 + hello) << "the whole hello goes in the SYN with the record";
        EXPECT_TRUE(std::equal(record.begin(), record.end(), secondBytes.begin()));
    });
}

TEST_F(GatewayFastOpen, AGatewayThatRefusesTheSynOfAConnectThatCompletedAtOnceIsAFailedConnect) {
    ns->run([&] {
        FastOpenBed bed(pki.path());
        const std::uint16_t port = bed.listen();
        std::thread first([&] { bed.channel(port, record); });
        (void)bed.acceptAndRead(record.size() + 5);
        first.join();

        // The gateway's listener is gone; the system still holds its cookie.
        bed.listener.reset();
        const auto outcome = bed.channel(port, record);
        EXPECT_TRUE(outcome.connectedAtOnce) << "the connect completed at once";
        EXPECT_EQ(outcome.unreached.value_or("(none)"), "connectionFail");
        EXPECT_FALSE(outcome.connected.has_value()) << "heard as a TLS failure: " << *outcome.connected;
    });
}

}  // namespace
}  // namespace zelqa
