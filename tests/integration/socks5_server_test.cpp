// The SOCKS5 server on loopback against a stand-in gateway side that opens each flow to a local
// HTTP server: curl through both address forms, raw-byte conversations, bytes sent before the
// reply, half-closing clients, clients sharing a source port, the flow credit and stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dataplane/FlowPorts.h"
#include "dataplane/Socks5ProxyManager.h"
#include "dataplane/SocksPACProxy.h"
#include "platform/Spawn.h"
#include "platform/SystemLog.h"
#include "platform/Timing.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/FlowStandIn.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestApart.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;
using test::hexBytes;
using Bytes = std::vector<std::uint8_t>;
using Answer = test::StandInGateway::Answer;

std::string randomBody(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

Bytes connectTo(const std::string& host, std::uint16_t port) {
    Bytes b{5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
    b.insert(b.end(), host.begin(), host.end());
    b.push_back(static_cast<std::uint8_t>(port >> 8));
    b.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string bodyOf(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// No proxy settings of the machine's own may steer curl elsewhere.
SpawnOptions curlOptions() {
    SpawnOptions options;
    std::vector<std::string> env;
    for (const auto& e : environmentWithFixedPath()) {
        std::string name = e.substr(0, e.find('='));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (name.find("proxy") == std::string::npos) env.push_back(e);
    }
    options.environment = env;
    options.timeout = std::chrono::seconds(60);
    return options;
}

const Bytes kGreeting = hexBytes("05 01 00");
const Bytes kMethodReply = hexBytes("05 00");
const Bytes kSuccess = hexBytes("05 00 00 01 00 00 00 00 00 00");

class Socks5Server : public ::testing::Test {
protected:
    void SetUp() override {
        gateway = std::make_shared<test::StandInGateway>(loop.io());
        FlowFrontEnds::shared().setGateway(gateway);
        manager.listenPort = 0;
        ASSERT_TRUE(manager.start(loop.io()));
        port = manager.listenPort;
        ASSERT_NE(port, 0);
        http.setBody("/small", "a small page\n");
    }
    void TearDown() override {
        manager.stop();
        manager.maxSettingUp = 0;
        Timing::setCurrent(savedTiming);
        FlowFrontEnds::shared().setGateway(nullptr);
    }
    // Starts the server again with `t` in force (and whatever else the test set on the manager).
    void restart(const Timing& t) {
        manager.stop();
        Timing::setCurrent(t);
        manager.listenPort = 0;
        ASSERT_TRUE(manager.start(loop.io()));
        port = manager.listenPort;
    }
    // A fetch of /small through the server: the success reply, then the page.
    void expectNormalFetch() {
        test::RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(kGreeting + connectTo("localhost", http.port()) + getRequest("/small"));
        EXPECT_EQ(client.receive(12), kMethodReply + kSuccess);
        const auto response = client.receiveAll();
        ASSERT_TRUE(response);
        EXPECT_EQ(bodyOf(*response), "a small page\n");
    }

    std::vector<test::StandInGateway::FlowRecord> flows() { return gateway->flows(loop); }
    // Polls until `n` flows were asked for.
    bool flowsAskedFor(std::size_t n) {
        return test::pollUntil([&] { return flows().size() >= n; });
    }
    // Polls until every packet handed to the client side of each flow came back as credit.
    bool allCreditsBack() {
        return test::pollUntil([&] {
            for (const auto& f : flows())
                if (f.released != f.packets) return false;
            return true;
        });
    }
    Bytes getRequest(const std::string& path) { return text("GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n"); }

    test::LoopThread loop;
    test::LoopbackHttpServer http;
    std::shared_ptr<test::StandInGateway> gateway;
    Socks5ProxyManager& manager = Socks5ProxyManager::shared();
    std::uint16_t port = 0;
    const Timing savedTiming = Timing::current();
};

// The soft open-file limit for the life of the object.
class ScopedFileLimit {
public:
    explicit ScopedFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lim = saved_;
        lim.rlim_cur = std::min(soft, saved_.rlim_max);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur == soft;
    }
    ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(Socks5Server, CurlFetchesByteIdenticalBodiesThroughEveryAddressForm) {
    const auto curl = findProgram("curl");
    if (!curl) GTEST_SKIP() << "curl not installed";
    const std::string big = randomBody(20 * 1024 * 1024, 7);
    http.setBody("/big", big);
    test::TempDir tmp("zelqa-socks5");
    const SpawnOptions options = curlOptions();

    struct Form {
        const char* option;
        std::string host;      // in the URL
        std::string sentHost;  // what the gateway side is asked for
        SendAddrType type;
    };
    std::vector<Form> forms{
        {"--socks5-hostname", "localhost", "localhost", SendAddrType::FQDN},
        {"--socks5", "127.0.0.1", "127.0.0.1", SendAddrType::IPv4},
    };
    if (http.hasIPv6()) forms.push_back({"--socks5", "[::1]", "::1", SendAddrType::IPv6});

    std::size_t expectedFlows = 0;
    for (const auto& form : forms) {
        for (const std::string path : {"/small", "/big"}) {
            SCOPED_TRACE(std::string(form.option) + " " + form.host + path);
            const fs::path out = tmp / "out";
            fs::remove(out);
            const auto r =
                spawnProgram(curl->string(),
                             {"-sS", "--max-time", "60", form.option, "127.0.0.1:" + std::to_string(port),
                              "-o", out.string(), "-w", "%{http_code}",
                              "http://" + form.host + ":" + std::to_string(http.port()) + path},
                             options);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "200");
            std::ifstream in(out, std::ios::binary);
            const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string& want = path == "/big" ? big : std::string("a small page\n");
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
            ++expectedFlows;

            const auto f = flows();
            ASSERT_EQ(f.size(), expectedFlows);
            EXPECT_EQ(f.back().mode, NetMode::Socks5);
            EXPECT_EQ(f.back().addr, form.sentHost);
            EXPECT_EQ(f.back().daddr, form.sentHost);
            EXPECT_EQ(f.back().dport, http.port());
            EXPECT_EQ(f.back().atype, form.type);
            EXPECT_LE(f.back().maxInFlight, kFlowCredit);
        }
    }
    EXPECT_TRUE(allCreditsBack());
    // Flow keys go back when the connections end.
    EXPECT_TRUE(test::pollUntil([&] { return manager.counters().connections == 0; }));
    for (const auto& f : flows()) EXPECT_FALSE(FlowKeys::shared().inUse(f.key)) << f.key;
}

// Bytes the client sends after its CONNECT and before the success reply are its first stream
// data: they reach the destination once the flow is open, whether they came with the request or
// on their own while the flow was being opened.
TEST_F(Socks5Server, BytesSentBeforeTheReplyAreKept) {
    http.setBody("/early", "kept\n");
    enum class First { Greeting, Request, RequestAndData };
    struct Case {
        const char* what;
        bool thereAtAccept;  // the listener's loop is held until the first write has arrived
        First first;
    };
    const Case cases[] = {
        {"greeting, CONNECT and data in one write", false, First::RequestAndData},
        {"the data in a write of its own", false, First::Request},
        {"greeting, CONNECT and data there before the accept", true, First::RequestAndData},
        {"only the greeting there before the accept", true, First::Greeting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gateway->setAnswer(Answer::Hold);
        const std::size_t before = flows().size();
        std::promise<void> held;
        std::optional<std::promise<void>> release;
        if (c.thereAtAccept) {
            release.emplace();
            boost::asio::post(loop.io(), [&held, go = release->get_future()]() mutable {
                held.set_value();
                go.wait();
            });
            held.get_future().wait();
        }
        // The loop goes on even where an assertion below ends the case early.
        const auto resume = [&] {
            if (release) std::exchange(release, std::nullopt)->set_value();
        };
        struct AtEnd {
            std::function<void()> run;
            ~AtEnd() { run(); }
        } resumeAtEnd{resume};
        test::RawClient client(port);
        ASSERT_TRUE(client.connected());
        Bytes first = kGreeting;
        if (c.first != First::Greeting) first = first + connectTo("localhost", http.port());
        if (c.first == First::RequestAndData) first = first + getRequest("/early");
        client.send(first);
        resume();
        EXPECT_EQ(client.receive(2), kMethodReply);
        if (c.first == First::Greeting) client.send(connectTo("localhost", http.port()));
        ASSERT_TRUE(flowsAskedFor(before + 1));
        if (c.first != First::RequestAndData) client.send(getRequest("/early"));
        EXPECT_TRUE(client.quietFor(std::chrono::milliseconds(200))) << "no reply before the flow is open";
        gateway->releaseHeld();
        EXPECT_EQ(client.receive(10), kSuccess);
        const auto response = client.receiveAll();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->rfind("HTTP/1.0 200", 0), 0u) << *response;
        EXPECT_EQ(bodyOf(*response), "kept\n");
    }
}

// A flow moved to another lane between its CONNECT and its open (where its gateway channel waits)
// goes on there: the reply, what the client sent early and the whole answer reach their ends; the
// lanes' counts and the flow keys come back as they were.
TEST_F(Socks5Server, AFlowMovedToAnotherLaneGoesOnThere) {
    const auto before = test::laneLoads();
    const std::string body = randomBody(2 * 1024 * 1024, 21);
    http.setBody("/moved", body);
    gateway->moves.setOn(true);
    struct Case {
        const char* what;
        bool early;  // the request goes in the CONNECT's write, before the success reply
    };
    for (const Case& c : {Case{"request after the reply", false}, Case{"request sent early", true}}) {
        SCOPED_TRACE(c.what);
        const std::size_t movesBefore = gateway->moves.moves().size();
        test::RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(kGreeting);
        EXPECT_EQ(client.receive(2), kMethodReply);
        client.send(connectTo("localhost", http.port()) + (c.early ? getRequest("/moved") : Bytes{}));
        EXPECT_EQ(client.receive(10), kSuccess);
        if (!c.early) client.send(getRequest("/moved"));
        const auto response = client.receiveAll();
        ASSERT_TRUE(response);
        EXPECT_TRUE(bodyOf(*response) == body);
        const auto moves = gateway->moves.moves();
        ASSERT_EQ(moves.size(), movesBefore + 1);
        EXPECT_TRUE(moves.back().accepted);
        EXPECT_TRUE(moves.back().arrived) << "the flow's next step ran on the lane it was moved to";
        EXPECT_NE(moves.back().from, moves.back().to);
    }
    gateway->moves.setOn(false);
    EXPECT_TRUE(allCreditsBack());
    EXPECT_TRUE(test::pollUntil(
        [&] { return manager.counters().connections == 0 && manager.counters().settingUp == 0; }));
    EXPECT_TRUE(test::pollUntil([&] { return test::laneLoads() == before; }))
        << testing::PrintToString(test::laneLoads());
    for (const auto& m : gateway->moves.moves()) EXPECT_FALSE(FlowKeys::shared().inUse(m.key)) << m.key;
}

// A client that ends its sending half after the request still receives the whole answer: the
// flow stays open until the gateway side ends it.
TEST_F(Socks5Server, HalfClosingClientGetsItsReply) {
    const std::string body = randomBody(3 * 1024 * 1024, 11);
    http.setBody("/half", body);
    test::RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(kGreeting + connectTo("127.0.0.1", http.port()) + getRequest("/half"));
    client.shutdownWrite();
    EXPECT_EQ(client.receive(2), kMethodReply);
    EXPECT_EQ(client.receive(10), kSuccess);
    const auto response = client.receiveAll();
    ASSERT_TRUE(response);
    EXPECT_TRUE(bodyOf(*response) == body);
    const auto f = flows();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].closedByUpstream);
    EXPECT_FALSE(f[0].closedByFrontEnd) << "the half-close must not end the flow";
    EXPECT_TRUE(allCreditsBack());
}

// Two clients with the same source port (on different loopback addresses) are two flows with
// their own keys and their own answers.
TEST_F(Socks5Server, ClientsSharingASourcePortKeepSeparateFlows) {
    http.setBody("/a", std::string(200000, 'a'));
    http.setBody("/b", std::string(300000, 'b'));
    gateway->setAnswer(Answer::Hold);
    std::unique_ptr<test::RawClient> first;
    std::unique_ptr<test::RawClient> second;
    for (int attempt = 0; attempt < 20 && !second; ++attempt) {
        first = std::make_unique<test::RawClient>(port,
                                                  std::make_pair(std::string("127.0.0.2"), std::uint16_t{0}));
        if (!first->connected()) GTEST_SKIP() << "cannot bind 127.0.0.2";
        auto candidate = std::make_unique<test::RawClient>(
            port, std::make_pair(std::string("127.0.0.3"), first->localPort()));
        if (candidate->connected()) second = std::move(candidate);
    }
    ASSERT_TRUE(second) << "no shared source port found";
    ASSERT_EQ(first->localPort(), second->localPort());

    first->send(kGreeting + connectTo("localhost", http.port()) + getRequest("/a"));
    ASSERT_TRUE(flowsAskedFor(1));
    second->send(kGreeting + connectTo("localhost", http.port()) + getRequest("/b"));
    ASSERT_TRUE(flowsAskedFor(2));
    const auto f = flows();
    EXPECT_NE(f[0].key, f[1].key);
    EXPECT_EQ(f[0].key, first->localPort()) << "the client's port is the preferred key";
    gateway->releaseHeld();

    for (auto* c : {first.get(), second.get()}) {
        EXPECT_EQ(c->receive(12), kMethodReply + kSuccess);
    }
    const auto a = second->receiveAll();
    const auto b = first->receiveAll();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(bodyOf(*b) == std::string(200000, 'a'));
    EXPECT_TRUE(bodyOf(*a) == std::string(300000, 'b'));
}

// Conversations on one connection, byte for byte.
TEST_F(Socks5Server, RawConversations) {
    struct Step {
        Bytes send;
        Bytes expect;  // what arrives next (exactly these bytes)
    };
    struct Conversation {
        const char* what;
        std::vector<Step> steps;
        bool closedAfter;        // the server ends the connection
        std::size_t flowsAsked;  // gateway flows asked for by the conversation
    };
    const std::vector<Conversation> conversations{
        {"greeting split in two: answered once complete",
         {{hexBytes("05 02"), {}}, {hexBytes("00 01"), kMethodReply}},
         false,
         0},
        {"greeting offering 0 and 2 gets 05 00", {{hexBytes("05 02 00 02"), kMethodReply}}, false, 0},
        {"NMETHODS 255 once all 257 bytes are there",
         {{Bytes{5, 255} + Bytes(200, 1), {}}, {Bytes(54, 2) + Bytes{0}, kMethodReply}},
         false,
         0},
        {"BIND and UDP ASSOCIATE refused with 7, then a CONNECT on the same connection",
         {{kGreeting + hexBytes("05 02 00 01 7F 00 00 01 00 50"),
           kMethodReply + hexBytes("05 07 00 01 00 00 00 00 00 00")},
          {hexBytes("05 03 00 01 00 00 00 00 00 00"), hexBytes("05 07 00 01 00 00 00 00 00 00")},
          {hexBytes("05 01 00 01 7F 00 00 01 00 50"), {}}},
         false,
         1},
        {"greeting of version 4 is closed without a reply", {{hexBytes("04 01 00"), {}}}, true, 0},
        {"request of version 4 is closed",
         {{kGreeting, kMethodReply}, {hexBytes("04 01 00 01 7F 00 00 01 00 50"), {}}},
         true,
         0},
        {"unknown command is closed", {{kGreeting + hexBytes("05 09 00 01"), kMethodReply}}, true, 0},
        {"unknown address type answered 8 and closed",
         {{kGreeting + hexBytes("05 01 00 02 7F 00 00 01 00 50"),
           kMethodReply + hexBytes("05 08 00 01 00 00 00 00 00 00")}},
         true,
         0},
    };
    gateway->setAnswer(Answer::Hold);
    for (const auto& c : conversations) {
        SCOPED_TRACE(c.what);
        const std::size_t before = flows().size();
        test::RawClient client(port);
        ASSERT_TRUE(client.connected());
        for (const auto& step : c.steps) {
            client.send(step.send);
            if (step.expect.empty()) {
                if (!c.closedAfter) {
                    EXPECT_TRUE(client.quietFor(std::chrono::milliseconds(100)));
                }
            } else {
                EXPECT_EQ(client.receive(step.expect.size()), step.expect);
            }
        }
        if (c.closedAfter) {
            EXPECT_TRUE(client.closedByPeer());
        }
        if (c.flowsAsked) {
            ASSERT_TRUE(flowsAskedFor(before + c.flowsAsked));
            EXPECT_EQ(flows().back().addr, "127.0.0.1");
        }
        EXPECT_EQ(flows().size(), before + c.flowsAsked);
    }
}

// Client bytes go to the gateway side in chunks of at most 8186; a client that goes away ends
// its flow on the gateway side and gives its key back.
TEST_F(Socks5Server, ClientBytesInChunksAndClientResetEndsTheFlow) {
    test::RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(kGreeting + connectTo("127.0.0.1", http.port()));
    EXPECT_EQ(client.receive(12), kMethodReply + kSuccess);
    client.send(Bytes(1, 'x'));
    ASSERT_TRUE(test::pollUntil([&] { return flows().at(0).bytesUp == 1; }));
    const std::size_t total = 1 + 8187 + 300000;
    client.send(Bytes(8187, 'y'));
    client.send(Bytes(300000, 'z'));
    ASSERT_TRUE(test::pollUntil([&] { return flows().at(0).bytesUp == total; }));
    EXPECT_EQ(flows().at(0).largestChunk, kSocksChunk);
    const std::uint16_t key = flows().at(0).key;
    EXPECT_TRUE(FlowKeys::shared().inUse(key));

    client.reset();
    EXPECT_TRUE(test::pollUntil([&] { return flows().at(0).closedByFrontEnd; }));
    EXPECT_TRUE(test::pollUntil([&] { return !FlowKeys::shared().inUse(key); }));
}

// A client that does not read holds the flow at its credit: the gateway side stops after 512
// packets waiting for the client and goes on when the client reads. Packets that queued up while
// the client stalled leave in gathered writes.
TEST_F(Socks5Server, StalledClientHoldsTheFlowAtItsCredit) {
    const std::string big = randomBody(20 * 1024 * 1024, 3);
    http.setBody("/big", big);
    test::RawClient client(port, std::nullopt, 4096);
    ASSERT_TRUE(client.connected());
    client.send(kGreeting + connectTo("localhost", http.port()) + getRequest("/big"));
    EXPECT_EQ(client.receive(12), kMethodReply + kSuccess);
    ASSERT_TRUE(test::pollUntil([&] {
        const auto f = flows().at(0);
        return f.inFlight == kFlowCredit && !f.readingUpstream;
    }));
    EXPECT_EQ(flows().at(0).maxInFlight, kFlowCredit);

    const auto response = client.receiveAll();
    ASSERT_TRUE(response);
    EXPECT_TRUE(bodyOf(*response) == big);
    EXPECT_EQ(flows().at(0).maxInFlight, kFlowCredit);
    EXPECT_TRUE(allCreditsBack());
    const auto counters = manager.counters();
    EXPECT_LT(counters.clientWrites, counters.packetsToClient);
}

// A flow that cannot be opened ends the client connection with the RFC 1928 reply that says why,
// and the key goes back. Requests nothing could serve are answered without asking a gateway.
TEST_F(Socks5Server, FailuresGetTheirReplyCodes) {
    std::uint16_t closedPort = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor gone(io, {boost::asio::ip::address_v4::loopback(), 0});
        closedPort = gone.local_endpoint().port();
    }
    struct Case {
        const char* what;
        Answer answer;
        Bytes send;
        Bytes reply;  // after the method reply, when the greeting was accepted
        bool asksGateway;
    };
    const auto rep = [](int code) {
        return hexBytes("05 0" + std::to_string(code) + " 00 01 00 00 00 00 00 00");
    };
    const std::vector<Case> cases{
        {"the gateway's channel fails", Answer::Fail, kGreeting + connectTo("localhost", http.port()), rep(1),
         true},
        {"a name the gateway cannot resolve", Answer::Open, kGreeting + connectTo("no-such-host.invalid", 80),
         rep(4), true},
        {"a 255-byte name", Answer::Open, kGreeting + connectTo(std::string(255, 'n'), 80), rep(4), true},
        {"a destination the gateway may not reach", Answer::Open, kGreeting + connectTo("192.0.2.1", 80),
         rep(2), true},
        {"a closed port", Answer::Open, kGreeting + connectTo("127.0.0.1", closedPort), rep(5), true},
        {"port 0", Answer::Open, kGreeting + connectTo("localhost", 0), rep(1), false},
        {"an empty name", Answer::Open, kGreeting + connectTo("", 80), rep(4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gateway->setAnswer(c.answer);
        const std::size_t before = flows().size();
        test::RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.send);
        EXPECT_EQ(client.receive(12), kMethodReply + c.reply);
        EXPECT_TRUE(client.closedByPeer());
        if (!c.asksGateway) {
            EXPECT_EQ(flows().size(), before);
            continue;
        }
        ASSERT_TRUE(flowsAskedFor(before + 1));
        EXPECT_TRUE(test::pollUntil([&] { return !FlowKeys::shared().inUse(flows().back().key); }));
    }
    EXPECT_TRUE(test::pollUntil([&] { return manager.counters().connections == 0; }));
}

// A greeting that offers no method the server speaks hears 05 FF and is closed.
TEST_F(Socks5Server, GreetingWithoutAnAcceptableMethodGetsFF) {
    for (const auto& greeting : {hexBytes("05 01 02"), hexBytes("05 00"), hexBytes("05 02 01 02")}) {
        test::RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(greeting);
        EXPECT_EQ(client.receive(2), hexBytes("05 FF"));
        EXPECT_TRUE(client.closedByPeer());
    }
    EXPECT_TRUE(flows().empty());
}

// curl, as the real peer, names the cause instead of a handshake error.
TEST_F(Socks5Server, CurlReportsTheCauseOfAFailedConnect) {
    const auto curl = findProgram("curl");
    if (!curl) GTEST_SKIP() << "curl not installed";
    std::uint16_t closedPort = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor gone(io, {boost::asio::ip::address_v4::loopback(), 0});
        closedPort = gone.local_endpoint().port();
    }
    // curl names the reply code it was given.
    const struct {
        std::string url;
        const char* code;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", "(5)"},  // connection refused
        {"http://192.0.2.1/", "(2)"},                                     // not allowed
        {"http://no-such-host.invalid/", "(4)"},                          // host unreachable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto r = spawnProgram(
            curl->string(),
            {"-sS", "--max-time", "30", "--socks5-hostname", "127.0.0.1:" + std::to_string(port), c.url},
            curlOptions());
        EXPECT_EQ(r.status, 97) << r.err;  // a proxy error, not a handshake that broke off
        EXPECT_NE(r.err.find("Can't complete SOCKS5 connection"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.code), std::string::npos) << r.err;
    }
}

// Without a gateway side there is no flow to wait for: the client hears a general failure.
TEST_F(Socks5Server, NoGatewaySideAnswersGeneralFailure) {
    FlowFrontEnds::shared().setGateway(nullptr);
    test::RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(kGreeting + connectTo("localhost", http.port()));
    EXPECT_EQ(client.receive(12), kMethodReply + hexBytes("05 01 00 01 00 00 00 00 00 00"));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(flows().empty());
}

// New connections go to the least loaded lane: a burst spreads evenly over every lane, and each
// lane's count goes back once its connections end.
TEST_F(Socks5Server, NewConnectionsSpreadEvenlyOverTheLanes) {
    auto& lanes = FlowLanes::shared();
    const auto loads = test::laneLoads;
    const auto before = loads();
    const std::size_t count = 3 * lanes.count() + 1;
    std::vector<std::unique_ptr<test::RawClient>> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<test::RawClient>(port));
        ASSERT_TRUE(clients.back()->connected());
    }
    ASSERT_TRUE(test::pollUntil([&] { return manager.counters().connections == count; }));
    const auto during = loads();
    std::vector<std::size_t> added;
    for (std::size_t i = 0; i < during.size(); ++i) added.push_back(during[i] - before[i]);
    const auto [least, most] = std::minmax_element(added.begin(), added.end());
    EXPECT_LE(*most - *least, 1u) << "connections per lane: " << testing::PrintToString(added);
    clients.clear();
    EXPECT_TRUE(test::pollUntil([&] { return loads() == before; }));
}

// Connections that come one after another, each gone before the next, find every lane equally
// empty: they still go round the lanes rather than all landing on one.
TEST_F(Socks5Server, OneConnectionAtATimeGoesRoundTheLanes) {
    auto& lanes = FlowLanes::shared();
    std::set<std::size_t> used;
    for (std::size_t i = 0; i < 2 * lanes.count(); ++i) {
        std::vector<std::size_t> before;
        for (std::size_t l = 0; l < lanes.count(); ++l) before.push_back(lanes.load(l));
        auto client = std::make_unique<test::RawClient>(port);
        ASSERT_TRUE(client->connected());
        std::optional<std::size_t> lane;
        ASSERT_TRUE(test::pollUntil([&] {
            for (std::size_t l = 0; l < lanes.count(); ++l)
                if (lanes.load(l) > before[l]) lane = l;
            return lane.has_value();
        }));
        used.insert(*lane);
        client.reset();
        ASSERT_TRUE(test::pollUntil([&] { return lanes.load(*lane) == before[*lane]; }));
    }
    EXPECT_EQ(used.size(), lanes.count());
}

TEST_F(Socks5Server, StopClosesEveryClientAndReleasesKeys) {
    gateway->setAnswer(Answer::Hold);
    test::RawClient greeted(port);
    test::RawClient waiting(port);
    ASSERT_TRUE(greeted.connected() && waiting.connected());
    greeted.send(kGreeting);
    EXPECT_EQ(greeted.receive(2), kMethodReply);
    waiting.send(kGreeting + connectTo("localhost", http.port()));
    EXPECT_EQ(waiting.receive(2), kMethodReply);
    ASSERT_TRUE(flowsAskedFor(1));
    const std::uint16_t key = flows().at(0).key;
    EXPECT_TRUE(FlowKeys::shared().inUse(key));
    EXPECT_EQ(FlowFrontEnds::shared().forMode(NetMode::Socks5) != nullptr, true);

    manager.stop();
    EXPECT_FALSE(manager.isListening());
    EXPECT_TRUE(greeted.closedByPeer());
    EXPECT_TRUE(waiting.closedByPeer());
    EXPECT_FALSE(FlowKeys::shared().inUse(key));
    EXPECT_EQ(gateway->closeStreamCalls(loop), 1u);
    EXPECT_EQ(FlowFrontEnds::shared().forMode(NetMode::Socks5), nullptr);
    EXPECT_FALSE(test::RawClient(port).connected());
    manager.stop();  // harmless when nothing runs
}

// A port in use moves the server to the next one, and the proxy script names the port in use.
TEST_F(Socks5Server, TakenPortMovesToTheNextAndTheScriptNamesIt) {
    manager.stop();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
    const std::uint16_t takenPort = taken.local_endpoint().port();
    std::vector<std::string> lines;
    std::mutex m;
    SystemLog::setSinkForTesting([&](std::string_view line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    });
    manager.listenPort = takenPort;
    ASSERT_TRUE(manager.start(loop.io()));
    SystemLog::setSinkForTesting({});
    EXPECT_GT(manager.listenPort.load(), takenPort);
    const std::string failed = "开启本地socks5 TCP监听失败:" + std::to_string(takenPort) + " ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(failed) != std::string::npos; }));

    const char* root = std::getenv("ZELQA_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    test::ScopedEnv resources("ZELQA_RESOURCES", (fs::path(root) / "resources").c_str());
    Socks5Response rule;
    rule.matchtp = "domain";
    rule.pattern = std::vector<std::string>{"corp.example"};
    SocksPACProxy::shared().setRulesSource([rule] { return std::vector<Socks5Response>{rule}; });
    const std::string script = SocksPACProxy::shared().getDomains();
    SocksPACProxy::shared().setRulesSource({});
    EXPECT_NE(script.find("SOCKS5 127.0.0.1:" + std::to_string(manager.listenPort.load()) + ";"),
              std::string::npos)
        << script;
}

// Stalled clients are closed at the set-up deadline (shortened here), whether they stall in
// their greeting or wait for a gateway that never answers; a normal fetch is served meanwhile.
TEST_F(Socks5Server, StalledClientsAreClosedAtTheDeadlineWhileOthersAreServed) {
    constexpr std::size_t kStalled = 1000;
    // The clients and the server's ends of their connections live in this one process.
    ScopedFileLimit files(8 * kStalled + 1024);
    if (!files.ok()) GTEST_SKIP() << "cannot raise the open-file limit";
    Timing t = Timing::current();
    t.socksHandshake = std::chrono::seconds(5);
    restart(t);
    ASSERT_GT(manager.settingUpLimit(), kStalled + 2);

    gateway->setAnswer(Answer::Hold);
    test::RawClient waiting(port);
    ASSERT_TRUE(waiting.connected());
    waiting.send(kGreeting + connectTo("localhost", http.port()));
    EXPECT_EQ(waiting.receive(2), kMethodReply);
    ASSERT_TRUE(flowsAskedFor(1));
    std::vector<std::unique_ptr<test::RawClient>> stalled;
    for (std::size_t i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<test::RawClient>(port));
        ASSERT_TRUE(stalled.back()->connected()) << i;
        stalled.back()->send(Bytes{5});
    }
    gateway->setAnswer(Answer::Open);
    expectNormalFetch();

    EXPECT_EQ(waiting.receive(10), hexBytes("05 01 00 01 00 00 00 00 00 00"));
    EXPECT_TRUE(waiting.closedByPeer());
    for (auto& client : stalled) ASSERT_TRUE(client->closedByPeer(std::chrono::seconds(30)));
    EXPECT_TRUE(test::pollUntil([&] {
        const auto c = manager.counters();
        return c.connections == 0 && c.settingUp == 0;
    }));
    EXPECT_TRUE(flows().at(0).closedByFrontEnd) << "the gateway side hears that the flow was given up";
    EXPECT_FALSE(FlowKeys::shared().inUse(flows().at(0).key));
}

// No more connections are set up at once than the limit: the listener rests until one of them
// is done, and then serves the client that waited.
TEST_F(Socks5Server, ConnectionsBeingSetUpAreBounded) {
    manager.maxSettingUp = 4;
    restart(Timing::current());
    std::vector<std::unique_ptr<test::RawClient>> stalled;
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(std::make_unique<test::RawClient>(port));
        ASSERT_TRUE(stalled.back()->connected());
        stalled.back()->send(Bytes{5});
    }
    ASSERT_TRUE(test::pollUntil([&] { return manager.counters().settingUp >= 4; }));
    test::RawClient late(port);
    ASSERT_TRUE(late.connected());
    late.send(kGreeting);
    EXPECT_TRUE(late.quietFor(std::chrono::milliseconds(300))) << "not accepted while the limit is reached";
    EXPECT_LE(manager.counters().settingUp, 5u) << "at most one beyond the limit, the accept in progress";
    stalled.clear();
    EXPECT_EQ(late.receive(2), kMethodReply);
    expectNormalFetch();
}

// A page opens many connections at once: while the listener rests, the system still completes
// the handshakes of a burst of 32 and holds them for it, so no client waits for a SYN retry.
TEST_F(Socks5Server, ABurstOfConnectionsIsHeldWhileTheListenerRests) {
    manager.maxSettingUp = 1;
    restart(Timing::current());
    test::RawClient stalled(port);
    ASSERT_TRUE(stalled.connected());
    stalled.send(Bytes{5});
    ASSERT_TRUE(test::pollUntil([&] { return manager.counters().settingUp >= 1; }));

    constexpr int kBurst = 32;
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    }
    const auto connectedCount = [&] {
        int n = 0;
        for (const int fd : fds) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (::poll(&p, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                ++n;
        }
        return n;
    };
    EXPECT_TRUE(test::pollUntil([&] { return connectedCount() == kBurst; }, std::chrono::seconds(5)))
        << connectedCount() << " of " << kBurst << " connected";
    for (const int fd : fds) ::close(fd);
}

// A client that finished sending keeps its flow only while something still moves: a destination
// that never answers nor closes does not hold the flow for good.
TEST_F(Socks5Server, HalfClosedFlowEndsWhenNothingMovesForTheIdleLimit) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});  // never accepts
    Timing t = Timing::current();
    t.halfClosedIdle = std::chrono::milliseconds(300);
    Timing::setCurrent(t);
    test::RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(kGreeting + connectTo("127.0.0.1", silent.local_endpoint().port()) + getRequest("/"));
    EXPECT_EQ(client.receive(12), kMethodReply + kSuccess);
    client.shutdownWrite();
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(test::pollUntil([&] { return flows().at(0).closedByFrontEnd; }));
}

// The probe of a hostile local process: with an open-file limit of 400, 600 connections that
// each send only 05. The server holds no more connections in set-up than its share of the limit,
// so the process never runs out of descriptors; it rests meanwhile and serves again once the
// connections close.
TEST_F(Socks5Server, ManyStalledConnectionsUnderALowFileLimitPauseAcceptingAndServeAgain) {
    constexpr int kClients = 600;
    ASSERT_LT(openDescriptors(), 200u);
    test::LogCapture log;
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::optional<ScopedFileLimit> files(400);
    ASSERT_TRUE(files->ok());
    restart(Timing::current());
    const std::size_t limit = manager.settingUpLimit();
    EXPECT_LT(limit, 400u - openDescriptors());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The clients, in a process of their own with its own limit: plain system calls only.
        ::close(ready[0]);
        ::close(go[1]);
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // Connects do not wait: once the server stops accepting, the rest stay pending.
        int opened = 0;
        for (int i = 0; i < kClients; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) break;
            pollfd p{fd, POLLOUT, 0};
            const char v = 5;
            if (::poll(&p, 1, 2) == 1 && ::write(fd, &v, 1) == 1) ++opened;
        }
        if (::write(ready[1], &opened, sizeof opened) != sizeof opened) ::_exit(1);
        char x = 0;
        if (::read(go[0], &x, 1) < 0) ::_exit(1);  // a byte, or the end when the test is over
        ::_exit(0);                                // every connection closes with the process
    }
    ::close(ready[1]);
    ::close(go[0]);
    // However the test ends, the clients' process is told to go and is waited for, within a bound.
    struct Clients {
        pid_t pid;
        int report, go;
        bool ended = false;
        bool end() {
            if (go >= 0) ::close(go);
            go = -1;
            if (!ended) ended = test::reapChild(pid, std::chrono::seconds(30)).has_value();
            return ended;
        }
        ~Clients() {
            end();
            ::close(report);
        }
    } clients{child, ready[0], go[1]};
    pollfd reported{clients.report, POLLIN, 0};
    ASSERT_EQ(::poll(&reported, 1, 30000), 1) << "the clients' process did not say how many it opened";
    int opened = 0;
    ASSERT_EQ(::read(clients.report, &opened, sizeof opened), static_cast<ssize_t>(sizeof opened))
        << "the clients' process ended without saying how many it opened";
    EXPECT_GT(opened, 0);
    EXPECT_TRUE(test::pollUntil([&] { return manager.counters().settingUp >= limit; }));
    EXPECT_LE(manager.counters().settingUp, limit + 1);
    EXPECT_FALSE(log.contains("Too many open files"));
    files.reset();
    ASSERT_TRUE(clients.end()) << "the clients' process did not end";
    EXPECT_TRUE(
        test::pollUntil([&] { return manager.counters().connections == 0; }, std::chrono::seconds(30)));
    expectNormalFetch();
}

}  // namespace
}  // namespace zelqa
