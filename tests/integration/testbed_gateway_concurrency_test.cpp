// Several links of one testbed gateway at once, spread over its link threads: bulk flows relayed
// in parallel, a stop in the middle of them, and "dieAfterBytes" counted over every link.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TestbedPeer.h"
#include "tests/support/Waiting.h"

using namespace zelqa;
using namespace zelqa::testsupport;
using nlohmann::json;

namespace {

constexpr std::uint8_t kOnline = '1', kOpenflow = '3', kDataflow = '4', kCloseflow = '5';

// A loopback TCP server serving every connection with `serve` on a thread of its own. Destruction
// shuts the connections down (a blocked `serve` returns) and joins them.
class ManyConnectionServer {
public:
    explicit ManyConnectionServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 64);
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lock(mutex_);
                connections_.push_back(c);
                workers_.emplace_back([this, c] { serve_(c); });
            }
        });
    }
    ~ManyConnectionServer() {
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
        std::lock_guard lock(mutex_);
        for (int c : connections_) ::shutdown(c, SHUT_RDWR);
        for (auto& w : workers_) w.join();
        for (int c : connections_) ::close(c);
    }
    ManyConnectionServer(const ManyConnectionServer&) = delete;
    ManyConnectionServer& operator=(const ManyConnectionServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Echoes until the peer half-closes, then half-closes itself.
void echo(int c) {
    char buf[16384];
    ssize_t n = 0;
    while ((n = ::read(c, buf, sizeof buf)) > 0)
        if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    ::shutdown(c, SHUT_WR);
}

// Once `go` is set, sends without end until the connection fails.
std::function<void(int)> source(const std::atomic<bool>& go) {
    return [&go](int c) {
        for (int i = 0; i < 1000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        const std::string chunk(65536, 's');
        while (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    };
}

// One client link: online with `accesskey`, then one flow `sport` to 127.0.0.1:`port`.
bool openLinkAndFlow(LocalTestbed& tb, RawTlsClient& c, const std::string& accesskey, std::uint16_t sport,
                     std::uint16_t port) {
    const auto gw = tb.bed.gatewayEndpoints().at(0);
    if (!c.connect(gw.address, gw.port, validRecord(tb.deployment()), tb.gatewayTls())) return false;
    c.writeFrame(kOnline, commandRequest("online", {{"username", "alice"},
                                                    {"accesskey", accesskey},
                                                    {"userid", "1001"},
                                                    {"entityid", kTestEntity}})
                              .dump());
    auto on = c.readAnswer("online");
    if (!on || (*on)["result"] != 100) return false;
    c.writeFrame(kOpenflow, commandRequest("openflow", {{"addrtype", "IPv4"},
                                                        {"dhost", "127.0.0.1"},
                                                        {"dport", std::to_string(port)},
                                                        {"sport", sport}})
                                .dump());
    auto opened = c.readAnswer("openflow");
    return opened && (*opened)["result"] == 100;
}

// `count` links, each with one flow (keys from `firstSport` on) to 127.0.0.1:`port`; fewer when
// one fails.
std::vector<std::unique_ptr<RawTlsClient>> openLinks(LocalTestbed& tb, int count, std::uint16_t firstSport,
                                                     std::uint16_t port) {
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<RawTlsClient>();
        if (!openLinkAndFlow(tb, *c, "any", static_cast<std::uint16_t>(firstSport + i), port)) break;
        clients.push_back(std::move(c));
    }
    return clients;
}

// Runs `body(i)` on `count` threads at once and joins them.
void onThreads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
    for (auto& t : threads) t.join();
}

std::vector<json> events(LocalTestbed& tb, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : tb.bed.transcript().entries())
        if (e.value("event", "") == name) out.push_back(e);
    return out;
}

TEST(TestbedGatewayLinks, ParallelFlowsEchoByteForByte) {
    constexpr int kLinks = 6;
    constexpr int kChunks = 40;
    // One thread keeps today's single event loop; more spread the links.
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE("gateway threads " + std::to_string(threads));
        LocalTestbed tb(loadScenario("signin-v2.json"), {"127.0.0.2"}, threads);
        ManyConnectionServer server(echo);
        const auto [rk, ak] = signInAlice(tb);
        ASSERT_FALSE(ak.empty());
        std::atomic<int> echoed{0};
        std::atomic<std::size_t> totalBytes{0};
        // Alice signs in again meanwhile: the controller hands out a key while links check theirs.
        std::thread again([&] { EXPECT_FALSE(signInAlice(tb).second.empty()); });
        onThreads(kLinks, [&, ak = ak](int i) {
            RawTlsClient c;
            const auto sport = static_cast<std::uint16_t>(41000 + i);
            if (!openLinkAndFlow(tb, c, ak, sport, server.port())) return;
            std::string sent, back;
            for (int k = 0; k < kChunks; ++k) {
                const std::string chunk(1000 + 197 * static_cast<std::size_t>(k + i),
                                        static_cast<char>('a' + (i + k) % 26));
                sent += chunk;
                if (!c.writeFrame(kDataflow, dataPacket(sport, chunk))) return;
                while (back.size() < sent.size()) {
                    auto f = c.readFrame();
                    if (!f || f->first != kDataflow || f->second.size() < 2) return;
                    back += f->second.substr(2);
                }
            }
            if (back != sent) return;
            c.writeFrame(kCloseflow, commandRequest("closeflow", {{"sport", sport}}).dump());
            auto closed = c.readAnswer("closeflow");
            if (!closed || (*closed)["content"]["sport"] != sport) return;
            totalBytes += sent.size();
            ++echoed;
        });
        again.join();
        EXPECT_EQ(echoed, kLinks);
        ASSERT_TRUE(test::eventually([&] { return events(tb, "flow ended").size() >= kLinks; }));
        std::size_t toTarget = 0, toClient = 0;
        for (const auto& e : events(tb, "flow ended")) {
            toTarget += e["bytesToTarget"].get<std::size_t>();
            toClient += e["bytesToClient"].get<std::size_t>();
        }
        EXPECT_EQ(toTarget, totalBytes.load());
        EXPECT_EQ(toClient, totalBytes.load());
    }
}

// Byte `i` of the data the target of flow `seed` sends.
char patternByte(std::size_t i, int seed) {
    return static_cast<char>((i * 7 + i / 251 + static_cast<std::size_t>(seed) * 31) & 0xFF);
}

TEST(TestbedGatewayLinks, BulkDataReachesEveryClientWhole) {
    // Several links download at once over the link threads; each target's data comes back in
    // whole frames of its own flow key, none carrying more than a SOCKS5 chunk (8186 bytes) and
    // nothing else between them, in order and complete, and the flow's end follows its last byte.
    constexpr int kLinks = 6;
    constexpr std::size_t kBytes = 700000 + 4093;  // many full reads, then a short last frame
    constexpr std::size_t kMaxData = 8186;
    LocalTestbed tb(scenarioWithGateway(json{{"acceptAnyAccesskey", true}}), {"127.0.0.2"}, 3);
    // Each target learns its flow from the first byte the client sends, then sends its data and
    // half-closes.
    ManyConnectionServer server([](int c) {
        char seed = 0;
        if (::read(c, &seed, 1) != 1) return;
        std::string data(kBytes, '\0');
        for (std::size_t i = 0; i < kBytes; ++i) data[i] = patternByte(i, seed);
        for (std::size_t at = 0; at < data.size();) {
            const auto n = ::send(c, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
        ::shutdown(c, SHUT_WR);
    });
    auto clients = openLinks(tb, kLinks, 44000, server.port());
    ASSERT_EQ(clients.size(), std::size_t{kLinks});
    std::atomic<int> whole{0};
    std::vector<std::string> problems(kLinks);
    onThreads(kLinks, [&](int i) {
        auto& c = *clients[static_cast<std::size_t>(i)];
        const auto sport = static_cast<std::uint16_t>(44000 + i);
        if (!c.writeFrame(kDataflow, dataPacket(sport, std::string(1, static_cast<char>(i))))) return;
        std::string got;
        bool closed = false;
        while (!closed) {
            auto f = c.readFrame();
            if (!f) break;
            if (f->first == kCloseflow) {
                closed = true;
                break;
            }
            if (f->first != kDataflow) {
                problems[static_cast<std::size_t>(i)] = "frame of type " + std::to_string(f->first);
                return;
            }
            const auto& body = f->second;
            const unsigned key = body.size() >= 2 ? (static_cast<unsigned char>(body[0]) << 8) |
                                                        static_cast<unsigned char>(body[1])
                                                  : 0;
            if (body.size() <= 2 || body.size() - 2 > kMaxData || key != sport) {
                problems[static_cast<std::size_t>(i)] =
                    "frame of " + std::to_string(body.size()) + " bytes under key " + std::to_string(key);
                return;
            }
            got.append(body, 2);
        }
        if (!closed)
            problems[static_cast<std::size_t>(i)] = "no closeflow after " + std::to_string(got.size());
        std::size_t firstWrong = got.size();
        for (std::size_t k = 0; k < got.size(); ++k)
            if (got[k] != patternByte(k, i)) {
                firstWrong = k;
                break;
            }
        if (got.size() == kBytes && firstWrong == got.size() && closed)
            ++whole;
        else if (problems[static_cast<std::size_t>(i)].empty())
            problems[static_cast<std::size_t>(i)] =
                std::to_string(got.size()) + " bytes, first wrong at " + std::to_string(firstWrong);
    });
    for (const auto& p : problems) EXPECT_EQ(p, "");
    EXPECT_EQ(whole, kLinks);
}

TEST(TestbedGatewayLinks, StopsInTheMiddleOfBusyLinks) {
    constexpr int kLinks = 5;
    LocalTestbed tb(scenarioWithGateway(json{{"acceptAnyAccesskey", true}}), {"127.0.0.2"}, 3);
    const std::atomic<bool> go{true};
    ManyConnectionServer server(source(go));
    auto clients = openLinks(tb, kLinks, 42000, server.port());
    ASSERT_EQ(clients.size(), std::size_t{kLinks});
    for (auto& c : clients) ASSERT_TRUE(c->readFrame());  // data is flowing
    // One more connection sits between accept and link: its record never comes.
    const auto gw = tb.bed.gatewayEndpoints().at(0);
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    const socklen_t len = socketAddress(gw.address, gw.port, ss);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&ss), len), 0);

    tb.bed.stop();  // every thread joined; the links' targets and sockets are closed
    for (auto& c : clients) {
        // What was in flight drains, then the link ends.
        int frames = 0;
        while (c->readFrame() && frames < 100000) ++frames;
        EXPECT_LT(frames, 100000);
    }
    ::close(waiting);
    tb.bed.stop();  // idempotent
}

TEST(TestbedGatewayLinks, DieAfterBytesCountsEveryLink) {
    constexpr int kLinks = 4;
    constexpr std::size_t kLimit = 300000;
    LocalTestbed tb(scenarioWithGateway(json{{"acceptAnyAccesskey", true}, {"dieAfterBytes", kLimit}}),
                    {"127.0.0.2"}, 3);
    std::atomic<bool> go{false};
    ManyConnectionServer server(source(go));
    // Every link is up before the first byte flows, so that they all run towards the limit.
    auto clients = openLinks(tb, kLinks, 43000, server.port());
    ASSERT_EQ(clients.size(), std::size_t{kLinks});
    go = true;
    std::atomic<std::size_t> received{0};
    std::atomic<int> sawData{0};
    onThreads(kLinks, [&](int i) {
        bool any = false;
        while (auto f = clients[static_cast<std::size_t>(i)]->readFrame())
            if (f->first == kDataflow && f->second.size() >= 2) {
                received += f->second.size() - 2;
                any = true;
            }
        if (any) ++sawData;
    });
    EXPECT_GT(sawData, 0);
    EXPECT_LE(received, kLimit) << "the links together never pass the limit";
    auto died = tb.bed.transcript().waitFor(
        [](const json& e) { return e.value("event", "") == "gateway died"; }, std::chrono::seconds(5));
    ASSERT_TRUE(died);
    EXPECT_EQ((*died)["toClients"], kLimit);
    EXPECT_EQ(events(tb, "gateway died").size(), 1u);
}

}  // namespace
