// The testbed gateway as a real peer sees it: knock validity, ONLINE, ADDRESS, KEEPALIVE, and a
// flow relayed to a local echo server, with closes passed both ways.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/ChildProcess.h"
#include "platform/Spawn.h"
#include "tests/support/Packets.h"
#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using namespace zelqa::testsupport;
using nlohmann::json;

namespace {

// Frame types are ASCII digits, so KEEPALIVE is 0x30 and DATAFLOW is 0x34 (52), not 0 and 4. The
// same constants are compared with the type of a received frame and with the numeric "type" of a
// transcript entry.
constexpr std::uint8_t kKeepalive = '0', kOnline = '1', kAddress = '2', kOpenflow = '3', kDataflow = '4',
                       kCloseflow = '5', kIpDataflow = '8';

// A loopback TCP server for one connection, served by `serve` on a thread of its own.
class OneConnectionServer {
public:
    // Binding, listening and reading the port back all happen before the thread starts. A client
    // may therefore connect as soon as the constructor returns, since the kernel queues the
    // connection until the thread accepts it.
    explicit OneConnectionServer(std::function<void(int)> serve) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        // The port stays 0 from the value-initialisation, so the kernel picks a free one and
        // getsockname below is the only way to learn it. This lets tests run side by side without
        // agreeing on port numbers.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 4);
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread accepts once and then ends. It owns the connection and closes it after
        // `serve` returns, so `serve` may shut the descriptor down but must not close it.
        thread_ = std::thread([this, serve = std::move(serve)] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            serve(c);
            ::close(c);
        });
    }
    // The shutdown wakes a thread still blocked in accept, which then returns without serving;
    // without it the join would hang in a test that never connected. If a connection is being
    // served, the join waits until `serve` returns.
    ~OneConnectionServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Echoes until the peer half-closes, then half-closes itself.
class EchoServer {
public:
    std::uint16_t port() const { return server_.port(); }
    bool sawEof() const { return sawEof_; }

private:
    // Must stay declared before server_. Members are destroyed in reverse order, so the server's
    // thread, which writes this flag, is joined while the flag still exists.
    std::atomic<bool> sawEof_{false};
    OneConnectionServer server_{[this](int c) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(c, buf, sizeof buf)) > 0) ::write(c, buf, static_cast<std::size_t>(n));
        // Only an orderly end (read returned 0) counts; a reset gives -1 and leaves the flag
        // false. It is stored before the shutdown, so whoever sees this side's end of data already
        // finds the flag set.
        sawEof_ = n == 0;
        ::shutdown(c, SHUT_WR);
    }};
};

// Base fixture: a testbed of its own for each test, plus the steps the tests share, in the order
// they need them: signIn for the keys, online for a usable link, openflowRequest for a flow on
// that link.
class TestbedGateway : public ::testing::Test {
protected:
    // The scenario is a parameter so that derived fixtures can change it before the testbed is
    // built from it; by the time a test body runs it is too late for that.
    explicit TestbedGateway(json scenario = loadScenario("signin-v2.json"))
        : tb{std::move(scenario), {"127.0.0.2"}} {}
    LocalTestbed tb;
    // Returns a copy of the first endpoint. at(0) throws if the testbed has no gateway, rather
    // than reading past the end of the list.
    testbed::Endpoint gw() const { return tb.bed.gatewayEndpoints().at(0); }

    // Signs alice in through the controller so that the gateway knows her keys.
    std::pair<std::string, std::string> signIn() { return signInAlice(tb); }
    // `dport` travels as text but `sport` as a number. `sport` is the flow's name on the link:
    // data packets and closes carry it, and nothing in the test binds that port.
    std::string openflowRequest(std::uint16_t sport, std::uint16_t port) const {
        return json{{"command", "openflow"},
                    {"content",
                     {{"addrtype", "IPv4"},
                      {"dhost", "127.0.0.1"},
                      {"dport", std::to_string(port)},
                      {"sport", sport},
                      {"platform", "linux"},
                      {"appname", "unknown"},
                      {"appsign", "unknown"},
                      {"mac", "00:00:00:00:00:00"}}}}
            .dump();
    }
    // Connects and then sends ONLINE, leaving `c` ready for flows or IP data. It is false if the
    // connection fails, if no answer comes, or if the result is not 100, so tests that need the
    // link assert on it.
    bool online(RawTlsClient& c, const std::string& accesskey) {
        if (!c.connect(gw().address, gw().port, validRecord(tb.deployment()), tb.gatewayTls())) return false;
        c.writeFrame(kOnline, commandRequest("online", {{"username", "alice"},
                                                        {"accesskey", accesskey},
                                                        {"userid", "1001"},
                                                        {"entityid", kTestEntity}})
                                  .dump());
        auto a = c.readAnswer("online");
        return a && (*a)["result"] == 100;
    }
};

TEST_F(TestbedGateway, KnockOnlineAddressKeepalive) {
    // Signing in comes first because both keys come from it: `rk` goes into the knock, `ak` into
    // ONLINE.
    auto [rk, ak] = signIn();
    auto k =
        knock(tb.deployment(), gw().address, gw().port, commandRequest("refreshkey", {{"refreshkey", rk}}));
    ASSERT_TRUE(k);
    EXPECT_EQ((*k)["result"], 100);
    EXPECT_EQ((*k)["remain"], 600);
    // A refused knock is still answered. The test insists on an answer here, which is what sets a
    // refusal apart from a gateway that is down.
    auto refused =
        knock(tb.deployment(), gw().address, gw().port, commandRequest("refreshkey", {{"refreshkey", "x"}}));
    ASSERT_TRUE(refused);
    EXPECT_NE((*refused)["result"], 100);

    // The controller's certificate chain is not the gateway's: the gateway CA must be used.
    RawTlsClient wrongCa;
    // Address, port and record are the same as in the successful connection below; only the TLS
    // settings differ, so a failure here is down to them.
    EXPECT_FALSE(wrongCa.connect(gw().address, gw().port, validRecord(tb.deployment()), tb.controllerTls()));

    // A valid record and the right CA are enough to connect; the access key is judged only at
    // ONLINE, so the connection succeeds and the answer refuses.
    RawTlsClient bad;
    ASSERT_TRUE(bad.connect(gw().address, gw().port, validRecord(tb.deployment()), tb.gatewayTls()));
    bad.writeFrame(kOnline, commandRequest("online", {{"accesskey", "ak-unknown"}}).dump());
    auto no = bad.readAnswer("online");
    ASSERT_TRUE(no);
    EXPECT_NE((*no)["result"], 100);

    RawTlsClient c;
    ASSERT_TRUE(online(c, ak));
    c.writeFrame(kAddress, commandRequest("address", {{"mode", "tunnat"}, {"userid", "1001"}}).dump());
    auto addr = c.readAnswer("address");
    ASSERT_TRUE(addr);
    EXPECT_EQ((*addr)["content"]["vaddr"]["inet"], "10.8.0.2/24");
    EXPECT_EQ((*addr)["content"]["vgate"]["inet6"], "fd00:8::1");
    // Written as raw bytes to pin the exact form on the wire: the type is the second of four
    // header bytes and no payload follows. The reply must be a KEEPALIVE with an empty payload as
    // well.
    ASSERT_TRUE(c.writeRaw(Bytes{0x00, kKeepalive, 0x00, 0x00}));
    auto ka = c.readFrame();
    ASSERT_TRUE(ka);
    EXPECT_EQ(ka->first, kKeepalive);
    EXPECT_TRUE(ka->second.empty());
}

// A gateway that turns down knocks for its first second, with a result and comment of its own, and
// then behaves as usual.
class TestbedGatewayComingBack : public TestbedGateway {
protected:
    // The lambda runs while the base's argument is evaluated, so the edited scenario is in place
    // before the testbed is built.
    TestbedGatewayComingBack()
        : TestbedGateway([] {
              json s = loadScenario("signin-v2.json");
              s["gateways"][0]["refuseKnockFor"] = {{"seconds", 1.0}, {"comment", "网关维护中"}};
              return s;
          }()) {}
};

TEST_F(TestbedGatewayComingBack, RefusesItsKnocksForAWhileThenAcceptsThem) {
    auto [rk, ak] = signIn();
    const json request = commandRequest("refreshkey", {{"refreshkey", rk}});
    // Two knocks, because a single refusal would not show that the state lasts: the first knock
    // must not use it up.
    for (int i = 0; i < 2; ++i) {
        auto refused = knock(tb.deployment(), gw().address, gw().port, request);
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["result"], 403);
        EXPECT_EQ((*refused)["comment"], "网关维护中");
    }
    // The sleep begins after the second refusal and is 100 ms longer than the configured 1.0 s, so
    // the period is over even if it was counted from that last knock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The same request with the same refresh key: only the time has changed, so the earlier
    // refusals did not spoil the key.
    auto accepted = knock(tb.deployment(), gw().address, gw().port, request);
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)["result"], 100);
}

TEST_F(TestbedGateway, FlowEchoesThroughLocalServerAndClosesBothWays) {
    auto [rk, ak] = signIn();
    EchoServer echo;
    RawTlsClient c;
    ASSERT_TRUE(online(c, ak));
    // Chosen above 0x7FFF on purpose or not, 40001 is 0x9C41, so its high byte exercises the
    // unsigned handling in the check below.
    const std::uint16_t sport = 40001;
    c.writeFrame(kOpenflow, openflowRequest(sport, echo.port()));
    auto opened = c.readAnswer("openflow");
    ASSERT_TRUE(opened);
    ASSERT_EQ((*opened)["result"], 100);
    EXPECT_EQ((*opened)["content"]["sport"], sport);

    // Several packets, one bigger than a single read of the gateway, come back byte for byte.
    std::string sent;
    // Chunk sizes are 100, 101, 102, 20000 and 104, so 20407 bytes in all. Each chunk repeats a
    // letter of its own, 'a' to 'e', so a lost or reordered chunk shows in the final comparison.
    for (int i = 0; i < 5; ++i) {
        std::string chunk(i == 3 ? 20000 : 100 + i, static_cast<char>('a' + i));
        sent += chunk;
        ASSERT_TRUE(c.writeFrame(kDataflow, dataPacket(sport, chunk)));
    }
    std::string got;
    // Counts bytes, not frames: the stream may come back cut at other places than it was sent, so
    // five packets out need not mean five frames in.
    while (got.size() < sent.size()) {
        auto f = c.readFrame();
        ASSERT_TRUE(f) << "after " << got.size() << " bytes";
        ASSERT_EQ(f->first, kDataflow);
        // Guards the two index reads and the substr(2) below, which rely on the two-byte `sport`
        // prefix being there.
        ASSERT_GE(f->second.size(), 2u);
        // The prefix is big-endian. The casts matter where char is signed: 40001 is 0x9C 0x41, and
        // 0x9C would otherwise be sign-extended to a negative value and never match.
        EXPECT_EQ((static_cast<unsigned char>(f->second[0]) << 8) | static_cast<unsigned char>(f->second[1]),
                  sport);
        EXPECT_LE(f->second.size(), 65535u);
        got += f->second.substr(2);
    }
    EXPECT_EQ(got, sent);

    // Client closes its side: the server sees end of data, closes too, and the gateway says so.
    c.writeFrame(kCloseflow, json{{"command", "closeflow"}, {"content", {{"sport", sport}}}}.dump());
    auto closed = c.readAnswer("closeflow");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["content"]["sport"], sport);
    // Waits for the event instead of reading the transcript at once, because the flow's end is
    // recorded on the gateway's side at its own pace. The returned event also carries the totals
    // checked below.
    auto ended = tb.bed.transcript().waitFor(
        [](const json& e) { return e.value("event", "") == "flow ended"; }, std::chrono::seconds(5));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(echo.sawEof());
    // The stream data shows as the flow's totals, not as a transcript entry per packet.
    EXPECT_EQ((*ended)["bytesToTarget"], sent.size());
    // Both totals equal the 20407 payload bytes, so the two-byte `sport` prefix of each packet is
    // not counted in either direction.
    EXPECT_EQ((*ended)["bytesToClient"], sent.size());
    // The defaults given to value() let entries without "link" or "type" pass through the check
    // instead of throwing.
    for (const auto& e : tb.bed.transcript().entries())
        EXPECT_FALSE(e.value("link", "") == "tls" && e.value("type", 0) == kDataflow) << e.dump();
}

TEST_F(TestbedGateway, FlowRefusals) {
    auto [rk, ak] = signIn();
    RawTlsClient c;
    ASSERT_TRUE(online(c, ak));
    struct Case {
        const char* name;
        std::string host;
        // Text rather than a number, so that a malformed port such as "80x" can be sent at all.
        std::string port;
        int result;  // HTTP status meanings: the client tells its SOCKS5 clients why
    };
    // 192.0.2.1 is never contacted: the allow list refuses it before any connect.
    for (const auto& k :
         {Case{"not allowed", "192.0.2.1", "80", 403}, Case{"bad port", "127.0.0.1", "0", 400},
          Case{"port text", "127.0.0.1", "80x", 400}, Case{"nothing listening", "127.0.0.1", "1", 503}}) {
        // All cases use one link and the same `sport`. A refusal must therefore leave the link
        // usable and must not keep 4242 taken, or the next case would get a different answer.
        c.writeFrame(
            kOpenflow,
            json{{"command", "openflow"},
                 {"content", {{"addrtype", "IPv4"}, {"dhost", k.host}, {"dport", k.port}, {"sport", 4242}}}}
                .dump());
        auto a = c.readAnswer("openflow");
        ASSERT_TRUE(a) << k.name;
        EXPECT_EQ((*a)["result"], k.result) << k.name;
        EXPECT_FALSE((*a).value("comment", "").empty()) << k.name;
    }
    // Data for a flow that is not open is answered with a close.
    c.writeFrame(kDataflow, dataPacket(999, "x"));
    auto cl = c.readAnswer("closeflow");
    ASSERT_TRUE(cl);
    EXPECT_EQ((*cl)["content"]["sport"], 999);
}

// A listener on `address` (a port of its own) that accepts only when asked; with a backlog
// of 0 its queue is full after one connection, and later connection attempts wait for room.
class HeldListener {
public:
    // Takes a full address of either family, so a caller can pass on what the resolver returned.
    // The port in it is 0 in this file's uses, and port() gives the one the kernel assigned.
    HeldListener(const sockaddr_storage& address, socklen_t length, int backlog) {
        fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // Keeps an IPv6 listener to IPv6 alone, so it does not also take IPv4 connections on its
        // port. The option has to be set before bind.
        if (address.ss_family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length);
        ::listen(fd_, backlog);
        // Neither an accept nor a read of a test waits for good.
        const timeval wait{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
        // The port sits in a different structure for each family, so the family of the bound
        // address decides how it is read, and it is converted from network byte order.
        port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    ~HeldListener() {
        for (int c : accepted_) ::close(c);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Returns the next queued connection, or a negative value once the 10 s receive timeout set on
    // the listener runs out. The listener keeps ownership and closes the descriptor in its
    // destructor, so callers must not close it.
    int acceptOne() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return c;
        const timeval wait{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        accepted_.push_back(c);
        return c;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> accepted_;
};

// Echoes one message on an accepted connection.
void echoOnce(int c) {
    char buf[256];
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n > 0) ::write(c, buf, static_cast<std::size_t>(n));
}

// A flow whose destination answers only later, and one given by name, in which each address before
// the listening one refuses.
class TestbedGatewayConnect : public TestbedGateway {
protected:
    // Sends the request and blocks for the answer. The 15 s allow for a destination that is slow
    // to take the connection: TCP repeats an unanswered attempt only after about a second, and
    // then at growing intervals.
    std::optional<json> openflow(std::uint16_t sport, const std::string& host, std::uint16_t port) {
        c.writeFrame(
            kOpenflow,
            json{{"command", "openflow"},
                 {"content",
                  {{"addrtype", "IPv4"}, {"dhost", host}, {"dport", std::to_string(port)}, {"sport", sport}}}}
                .dump());
        return c.readAnswer("openflow", std::chrono::seconds(15));
    }
    // One message to the destination's accepted connection `server` and back.
    bool echoes(std::uint16_t sport, int server) {
        // Everything runs on the test's thread, so the order matters: the message has to be on its
        // way before echoOnce blocks reading it, and the echo has to be written before the client
        // waits for the frame.
        if (!c.writeFrame(kDataflow, dataPacket(sport, "ping"))) return false;
        echoOnce(server);
        auto f = c.readFrame();
        return f && f->first == kDataflow && f->second.substr(2) == "ping";
    }
    // Runs after the constructor, when the testbed is there to sign in to. If the assertion fails
    // here, gtest skips the test body, so the tests may take `c` as online.
    void SetUp() override {
        auto [rk, ak] = signIn();
        ASSERT_TRUE(online(c, ak));
    }
    // A member of the derived fixture, so it is destroyed before the testbed held by the base.
    RawTlsClient c;
};

TEST_F(TestbedGatewayConnect, FlowOpensOnceItsDestinationMakesRoomForTheConnection) {
    // The listener's queue is full, so the gateway's connection attempt waits until the listener
    // takes the connection ahead of it and the attempt is made again.
    sockaddr_storage at{};
    const socklen_t len = socketAddress("127.0.0.1", 0, at);
    // On Linux a backlog of 0 still lets one connection wait in the queue. `ahead` takes that
    // place, and the gateway's attempt then finds the queue full.
    HeldListener full(at, len, 0);
    const int ahead = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socketAddress("127.0.0.1", full.port(), at);
    ASSERT_EQ(::connect(ahead, reinterpret_cast<sockaddr*>(&at), len), 0);
    // Set before acceptOne() makes room. If the gateway answers only after its connection got
    // through, the flag must already be true when the answer is read; false would mean it answered
    // too early.
    std::atomic<bool> roomMade{false};
    std::thread room([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        roomMade = true;
        full.acceptOne();
    });
    // Blocks here while the other thread makes room after 300 ms; run on one thread, the two would
    // wait for each other.
    auto a = openflow(5001, "127.0.0.1", full.port());
    // The flow is open only once the destination has taken it.
    const bool answeredAfterRoom = roomMade.load();
    // The join and the close come before the first ASSERT on purpose: a failing ASSERT returns
    // from the function, and destroying a thread that is still joinable ends the whole process.
    room.join();
    ::close(ahead);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["result"], 100) << a->dump();
    EXPECT_TRUE(answeredAfterRoom);
    // The first acceptOne(), on the other thread, took `ahead`; connections leave the queue in
    // order, so this one is the gateway's.
    const int server = full.acceptOne();
    ASSERT_GE(server, 0);
    EXPECT_TRUE(echoes(5001, server));
}

TEST_F(TestbedGatewayConnect, FlowByNameGoesOnToTheNextAddressWhenOneRefuses) {
    // The test looks the name up with the same hints as the gateway, because it depends on both
    // seeing the same addresses in the same order.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;  // as the gateway's resolver asks
    addrinfo* found = nullptr;
    ASSERT_EQ(::getaddrinfo("localhost", nullptr, &hints, &found), 0);
    std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
    for (auto* i = found; i; i = i->ai_next) {
        // sockaddr_storage is large enough for either family. The addresses are copied out because
        // freeaddrinfo releases the list.
        sockaddr_storage address{};
        std::memcpy(&address, i->ai_addr, i->ai_addrlen);
        addresses.emplace_back(address, static_cast<socklen_t>(i->ai_addrlen));
    }
    ::freeaddrinfo(found);
    // With a single address there is nothing to go on to, so the test could not show anything.
    if (addresses.size() < 2) GTEST_SKIP() << "localhost has one address on this machine";
    HeldListener last(addresses.back().first, addresses.back().second, 4);
    auto a = openflow(5002, "localhost", last.port());
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["result"], 100) << a->dump();
    const int server = last.acceptOne();
    ASSERT_GE(server, 0);
    EXPECT_TRUE(echoes(5002, server));
}

// A loopback UDP peer that answers every datagram twice, with "1:" and then "2:" before it, and
// notes the source port of every datagram it heard.
class UdpAnswerer {
public:
    // Binds and reads the port back before the thread starts, so a datagram sent right after
    // construction is kept by the socket until the thread reads it.
    explicit UdpAnswerer(bool v6) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = socketAddress(v6 ? "::1" : "127.0.0.1", 0, ss);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        timeval tv{0, 100000};  // lets the thread notice the stop
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        thread_ = std::thread([this] {
            // Large enough for the biggest UDP datagram, so none is cut short.
            std::array<char, 65536> buf{};
            while (!stop_) {
                sockaddr_storage from{};
                socklen_t fl = sizeof(from);
                const ssize_t n =
                    ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
                // Mostly the 100 ms timeout, which leads back to the check of stop_. An empty
                // datagram gives 0, not -1, and is answered like the others.
                if (n < 0) continue;
                {
                    // The port is noted before the answers go out, so a test that has received an
                    // answer finds that query in sources(). The lock covers only the list and is
                    // not held while sending.
                    std::lock_guard lock(mutex_);
                    // The cast to sockaddr_in serves IPv6 too, since the port lies at the same
                    // offset in both address structures.
                    sources_.push_back(ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port));
                }
                for (const char* prefix : {"1:", "2:"}) {
                    // Built from pointer and length, so zero bytes in the payload survive;
                    // DNS-like or checksum-forcing data would otherwise be cut at the first one.
                    const std::string answer = prefix + std::string(buf.data(), static_cast<std::size_t>(n));
                    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
                }
            }
        });
    }
    // Stop, join, close, in that order: the descriptor must stay open until the thread has left
    // recvfrom, or it could read from a reused one. The join takes up to about 100 ms, the receive
    // timeout.
    ~UdpAnswerer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, since the thread may append while the caller looks at
    // the list.
    std::vector<std::uint16_t> sources() const {
        std::lock_guard lock(mutex_);
        return sources_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> sources_;
    std::thread thread_;
};

// Reads a big-endian 16-bit field, the byte order of IP, UDP and DNS headers. at() throws on a
// packet that is too short, so a bad length fails the test instead of reading past the end.
std::uint16_t field16(const Bytes& p, std::size_t at) {
    return static_cast<std::uint16_t>((p.at(at) << 8) | p.at(at + 1));
}

void setField16(Bytes& p, std::size_t at, std::uint16_t v) {
    p.at(at) = static_cast<std::uint8_t>(v >> 8);
    p.at(at + 1) = static_cast<std::uint8_t>(v & 0xFF);
}

// IP data through a gateway link whose client any access key lets online.
class TestbedGatewayIpData : public TestbedGateway {
protected:
    // `gatewayOptions` is merged over the default, so a derived fixture adds options or overrides
    // acceptAnyAccesskey. These tests need no sign-in and go online with the key "any".
    explicit TestbedGatewayIpData(const json& gatewayOptions = json::object())
        : TestbedGateway(scenarioWithGateway([&] {
              json o{{"acceptAnyAccesskey", true}};
              o.update(gatewayOptions);
              return o;
          }())) {}

    // The string is built from iterators, so zero bytes are kept, and an empty packet becomes a
    // frame with an empty payload, which one of the drop cases relies on.
    static bool sendPacket(RawTlsClient& c, const Bytes& packet) {
        return c.writeFrame(kIpDataflow, std::string(packet.begin(), packet.end()));
    }
    // The next IP-data frame's packet; other frames are skipped.
    static std::optional<Bytes> readPacket(RawTlsClient& c) {
        // Ends with nullopt as soon as readFrame gives no frame, so a missing answer fails the
        // caller's assertion instead of looping.
        while (auto f = c.readFrame())
            if (f->first == kIpDataflow) return Bytes(f->second.begin(), f->second.end());
        return std::nullopt;
    }
    // The first ip-data event named `event` whose reason holds `reason`.
    std::optional<json> ipEvent(const std::string& event, const std::string& reason = {}) {
        // With the default empty `reason` find() returns 0 for every text, so any event of that
        // name matches, even one without a reason.
        return tb.bed.transcript().waitFor(
            [&](const json& e) {
                return e.value("link", "") == "ipdata" && e.value("event", "") == event &&
                       e.value("reason", "").find(reason) != std::string::npos;
            },
            std::chrono::seconds(10));
    }
    // A snapshot that does not wait. Callers first read an answer or wait for another event, which
    // shows that the events they count have already been recorded.
    std::vector<json> ipEvents(const std::string& event) {
        std::vector<json> out;
        for (auto& e : tb.bed.transcript().entries())
            if (e.value("link", "") == "ipdata" && e.value("event", "") == event) out.push_back(e);
        return out;
    }
};

TEST_F(TestbedGatewayIpData, UdpAnswersComeBackAsIpPacketsOnBothFamilies) {
    RawTlsClient c;
    ASSERT_TRUE(online(c, "any"));
    struct Family {
        std::string client, server;
        bool v6;
    };
    for (const auto& fam : {Family{"10.8.0.2", "127.0.0.1", false}, Family{"fd00:8::2", "::1", true}}) {
        SCOPED_TRACE(fam.server);
        UdpAnswerer peer(fam.v6);
        // The last query ends in a word chosen so that the first answer's UDP checksum sums to 0,
        // which has to go out as 0xFFFF.
        Bytes forcing{'z', 'e', 'r', 'o', 0, 0};
        {
            // This is the coming answer with its last word still zero. Let its checksum be C, the
            // complement of the sum S. Putting C in the zero word makes the sum S + C = 0xFFFF,
            // whose complement is 0. For example, S = 0x1234 gives C = 0xEDCB, and 0x1234 + 0xEDCB
            // = 0xFFFF. It works only because the word lies at an even offset (after "1:" and
            // "zero") and because addresses, ports and length match those of the real answer.
            Bytes answer{'1', ':'};
            answer.insert(answer.end(), forcing.begin(), forcing.end());
            const Bytes expected = test::udpPacket({fam.server, fam.client, peer.port(), 40001, answer});
            // The checksum is at offset 6 of the UDP header.
            const std::uint16_t zeroed = field16(expected, test::transportOffset(expected) + 6);
            setField16(forcing, forcing.size() - 2, zeroed);
        }
        struct Query {
            std::uint16_t sport;
            Bytes payload;
        };
        // The first two queries share a client port and the third has another, for the socket
        // check below. The payloads "abc" and "d" give answers of odd length, which the checksum
        // must pad with a zero byte.
        for (const auto& q : {Query{40000, {'a', 'b', 'c'}}, Query{40000, {'d'}}, Query{40001, forcing}}) {
            ASSERT_TRUE(
                sendPacket(c, test::udpPacket({fam.client, fam.server, q.sport, peer.port(), q.payload})));
            // Both answers are read before the next query goes out, so answers to different
            // queries cannot mix.
            for (const std::string prefix : {"1:", "2:"}) {
                auto p = readPacket(c);
                ASSERT_TRUE(p) << prefix;
                // The smallest valid size: an IPv6 header of 40 bytes or an IPv4 header of 20,
                // plus 8 for UDP. It keeps the fixed offsets below within the packet.
                ASSERT_GE(p->size(), fam.v6 ? 48u : 28u);
                const std::size_t off = test::transportOffset(*p);
                EXPECT_EQ((*p)[0] >> 4, fam.v6 ? 6 : 4);
                if (fam.v6) {
                    EXPECT_EQ((*p)[6], 17);
                    // IPv6 counts only what follows its 40-byte header, while the IPv4 total
                    // length includes the header. For the answer "1:abc" the UDP length is 8 + 5 =
                    // 13, so this field is 13 on IPv6 and the IPv4 one is 33.
                    EXPECT_EQ(field16(*p, 4), p->size() - 40);
                } else {
                    // Five 32-bit words, so a 20-byte header without options.
                    EXPECT_EQ((*p)[0] & 0x0F, 5);
                    EXPECT_EQ((*p)[9], 17);
                    EXPECT_EQ(field16(*p, 2), p->size());
                    EXPECT_TRUE(test::ipv4HeaderValid(*p));
                }
                EXPECT_EQ(test::sourceText(*p), fam.server);
                EXPECT_EQ(test::destText(*p), fam.client);
                EXPECT_EQ(test::sourcePort(*p), peer.port());
                EXPECT_EQ(test::destPort(*p), q.sport);
                EXPECT_EQ(field16(*p, off + 4), p->size() - off);
                EXPECT_TRUE(test::transportValid(*p));
                Bytes want(prefix.begin(), prefix.end());
                want.insert(want.end(), q.payload.begin(), q.payload.end());
                EXPECT_EQ(Bytes(p->begin() + static_cast<std::ptrdiff_t>(off + 8), p->end()), want);
                // Only the "1:" answer was tuned to a zero sum; "2:" changes one word and so the
                // checksum. A UDP checksum field of 0 means that none was computed, so it must not
                // appear in any answer.
                if (q.sport == 40001 && prefix == "1:")
                    EXPECT_EQ(field16(*p, off + 6), 0xFFFF);
                else
                    EXPECT_NE(field16(*p, off + 6), 0);
            }
        }
        // One socket per client address and port: the first two queries left from the same port.
        const auto sources = peer.sources();
        // Exactly three datagrams for three queries: none lost, none sent twice.
        ASSERT_EQ(sources.size(), 3u);
        EXPECT_EQ(sources[0], sources[1]);
        EXPECT_NE(sources[0], sources[2]);
    }

    // The link's sockets close with it: their ports are free again.
    const auto opened = ipEvents("udp socket opened");
    // Two families with two client ports each. The local addresses are collected before the link
    // closes, as they are needed afterwards.
    ASSERT_EQ(opened.size(), 4u);
    c.close();
    // Waiting for this event is what makes the binds below meaningful: before it the sockets could
    // still be open.
    auto closed = ipEvent("udp sockets closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["count"], 4);
    for (const auto& e : opened) {
        const auto local = testbed::parseEndpoint(e.value("local", ""));
        // Only IPv6 text contains a colon, so it decides the family of the trial socket.
        const bool v6 = local.address.find(':') != std::string::npos;
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        const socklen_t len = socketAddress(local.address, local.port, ss);
        // Binding to the exact address and port would fail with "address in use" if the gateway
        // still held it.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << e.value("local", "");
        ::close(fd);
    }
}

// True once a DNS server at 127.0.0.1:`port` answers a query, polled for up to 10 s while `server`
// runs.
bool dnsAnswers(std::uint16_t port, run::ChildProcess& server) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    const socklen_t len = socketAddress("127.0.0.1", port, ss);
    // The 100 ms limit keeps recv from blocking past the deadline. As the socket is connected,
    // only datagrams from that port are received, and a closed port can make recv fail at once,
    // which is why the loop also sleeps.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    const Bytes query = test::dnsQuery("ready.zelqa.test");
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && !server.exited() && std::chrono::steady_clock::now() < deadline) {
        ::send(fd, query.data(), query.size(), 0);
        std::array<std::uint8_t, 512> buf{};
        answered = ::recv(fd, buf.data(), buf.size(), 0) > 0;
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    return answered;
}

TEST_F(TestbedGatewayIpData, DnsQueryIsAnsweredByARealDnsServer) {
    const auto dnsmasq = zelqa::findProgram("dnsmasq");
    if (!dnsmasq) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup installs it)";
    // The server needs the port for UDP and TCP; a port taken on the TCP side meanwhile makes it
    // exit at once, and the next attempt takes another port.
    std::uint16_t port = 0;
    std::unique_ptr<run::ChildProcess> server;
    // Up to five attempts. A server that does not answer is reset to null, which keeps the loop
    // going and leaves null after the last failure for the assertion below.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        {
            // The inner scope matters: the probe must be destroyed, and its port released, before
            // the server binds it.
            UdpAnswerer probe(false);  // a free loopback UDP port
            port = probe.port();
        }
        server = std::make_unique<run::ChildProcess>();
        // The options keep the machine's own configuration, resolvers and hosts file out, so the
        // reply depends only on the --address entry. Staying in the foreground lets ChildProcess
        // notice when it exits.
        server->start(dnsmasq->string(),
                      std::vector<std::string>{"--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                               "--no-hosts", "--bind-interfaces",
                                               "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                                               "--pid-file=", "--address=/web.zelqa.test/10.77.0.5"},
                      {false, true});
        if (!dnsAnswers(port, *server)) server.reset();
    }
    ASSERT_TRUE(server) << "dnsmasq did not answer on 127.0.0.1";

    RawTlsClient c;
    ASSERT_TRUE(online(c, "any"));
    ASSERT_TRUE(sendPacket(c, test::udpPacket({"10.8.0.2", "127.0.0.1", 40053, port,
                                               test::dnsQuery("web.zelqa.test", 0x5151)})));
    auto p = readPacket(c);
    ASSERT_TRUE(p);
    EXPECT_TRUE(test::ipv4HeaderValid(*p));
    EXPECT_TRUE(test::transportValid(*p));
    EXPECT_EQ(test::sourceText(*p), "127.0.0.1");
    EXPECT_EQ(test::sourcePort(*p), port);
    EXPECT_EQ(test::destText(*p), "10.8.0.2");
    EXPECT_EQ(test::destPort(*p), 40053);
    // The DNS message starts right after the 8-byte UDP header.
    const Bytes dns(p->begin() + static_cast<std::ptrdiff_t>(test::transportOffset(*p) + 8), p->end());
    // 12 bytes of DNS header and the 4 of the address, so the reads below stay inside the message.
    ASSERT_GE(dns.size(), 12u + 4u);
    EXPECT_EQ(field16(dns, 0), 0x5151);  // the query's identifier
    EXPECT_EQ(dns[2] & 0x80, 0x80);      // an answer
    EXPECT_EQ(dns[3] & 0x0F, 0);         // no error
    EXPECT_EQ(field16(dns, 6), 1);       // one answer record: the A record, last in the message
    EXPECT_EQ(Bytes(dns.end() - 4, dns.end()), (Bytes{10, 77, 0, 5}));
}

TEST_F(TestbedGatewayIpData, PacketsItCannotRelayAreDroppedAndTheLinkGoesOn) {
    UdpAnswerer peer(false);
    // The valid packet that the IPv4 cases are bent from: 20 bytes of IP header, 8 of UDP and 2 of
    // payload, so 30 in all. It is also sent unchanged, before ONLINE and at the end.
    const Bytes good = test::udpPacket({"10.8.0.2", "127.0.0.1", 40000, peer.port(), {'o', 'k'}});
    const Bytes good6 = test::udpPacket({"fd00:8::2", "::1", 40000, peer.port(), {'o', 'k'}});

    // Before ONLINE nothing is relayed.
    RawTlsClient early;
    ASSERT_TRUE(early.connect(gw().address, gw().port, validRecord(tb.deployment()), tb.gatewayTls()));
    // The packet is good in itself, so the missing ONLINE is the only ground for dropping it.
    ASSERT_TRUE(sendPacket(early, good));
    EXPECT_TRUE(ipEvent("ip packet dropped", "link not online"));

    // Recomputes the IPv4 header checksum after an edit, so that the packet is dropped for the
    // edited field and not for a stale checksum. The field must be zero while the sum is taken.
    auto withHeaderChecksum = [](Bytes p) {
        const std::size_t h = test::transportOffset(p);
        setField16(p, 10, 0);
        setField16(p, 10,
                   test::referenceChecksum(Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(h))));
        return p;
    };
    // Works on a copy, so `good` and `good6` stay intact for the other cases.
    auto edit = [](Bytes p, const std::function<void(Bytes&)>& change) {
        change(p);
        return p;
    };
    struct Case {
        const char* reason;  // part of the dropped event's reason
        Bytes packet;
    };
    // Each packet breaks one rule. Version, header length and total length are edited without a
    // new checksum, so the gateway must check them before it. 0x44 claims a 16-byte header, below
    // the minimum of 20; the total length claims 39 bytes of 30; 0x20 in byte 6 is the "more
    // fragments" flag. Offset 24 is the UDP length, outside the IPv4 header checksum. On IPv6,
    // which has no header checksum, 4 is the payload length, 46 the UDP checksum, and next header
    // 0 means hop-by-hop options.
    const std::vector<Case> cases{
        {"empty packet", {}},
        {"IPv4 header truncated", {0x45, 0, 0}},
        {"not an IP packet (version 5)", edit(good, [](Bytes& p) { p[0] = 0x55; })},
        {"IPv4 header length out of range", edit(good, [](Bytes& p) { p[0] = 0x44; })},
        {"IPv4 total length",
         edit(good, [](Bytes& p) { setField16(p, 2, static_cast<std::uint16_t>(p.size() + 9)); })},
        {"IPv4 header checksum wrong", edit(good, [](Bytes& p) { p[10] ^= 0x01; })},
        {"IPv4 fragment", withHeaderChecksum(edit(good, [](Bytes& p) { p[6] = 0x20; }))},
        {"UDP header truncated", withHeaderChecksum(edit(good,
                                                         [](Bytes& p) {
                                                             // Leaves 4 of the 8 UDP header bytes. The total
                                                             // length is set to match, or the packet would be
                                                             // dropped for that instead.
                                                             p.resize(24);
                                                             setField16(p, 2, 24);
                                                         }))},
        {"UDP length does not match", edit(good, [](Bytes& p) { setField16(p, 24, 200); })},
        {"UDP checksum wrong", edit(good, [](Bytes& p) { p.back() ^= 0x01; })},
        {"UDP destination port 0", test::udpPacket({"10.8.0.2", "127.0.0.1", 40000, 0, {'x'}})},
        {"destination not allowed", test::udpPacket({"10.8.0.2", "192.0.2.1", 40000, 53, {'x'}})},
        {"tcp packet", test::tcpPacket({"10.8.0.2", "127.0.0.1", 40000, peer.port(), 0x02, {}, 0})},
        {"icmp packet", test::icmpEcho("10.8.0.2", "127.0.0.1")},
        {"IPv6 header truncated", Bytes(good6.begin(), good6.begin() + 30)},
        {"IPv6 payload length exceeds", edit(good6, [](Bytes& p) { setField16(p, 4, 500); })},
        {"IPv6 UDP packet without checksum", edit(good6, [](Bytes& p) { setField16(p, 46, 0); })},
        {"extension headers are not followed", edit(good6, [](Bytes& p) { p[6] = 0; })},
    };
    RawTlsClient c;
    ASSERT_TRUE(online(c, "any"));
    // One packet at a time, each waiting for its own drop event, all on one link: a drop must not
    // end the connection.
    for (const auto& k : cases) {
        ASSERT_TRUE(sendPacket(c, k.packet)) << k.reason;
        EXPECT_TRUE(ipEvent("ip packet dropped", k.reason)) << k.reason;
    }
    // The link still relays, and none of the dropped packets opened a socket.
    ASSERT_TRUE(sendPacket(c, good));
    auto answer = readPacket(c);
    ASSERT_TRUE(answer);
    EXPECT_EQ(test::destPort(*answer), 40000);
    // One socket, opened for the good packet just answered. The peer heard one datagram too, so no
    // dropped packet reached it, though several were addressed to its port.
    EXPECT_EQ(ipEvents("udp socket opened").size(), 1u);
    EXPECT_EQ(peer.sources().size(), 1u);
}

TEST_F(TestbedGatewayIpData, SocketTableIsBounded) {
    // A port nobody listens on: the queries go out and nothing answers.
    std::uint16_t silent = 0;
    {
        // Borrowed for its port only: when the scope ends the socket is closed and nothing listens
        // there.
        UdpAnswerer gone(false);
        silent = gone.port();
    }
    RawTlsClient c;
    ASSERT_TRUE(online(c, "any"));
    // The loop runs from 0 to 256 inclusive, so 257 client ports, 30000 to 30256, ask for sockets.
    // The last is one more than the table holds. With no answers coming, the order of use is the
    // order of sending, so port 30000 is the oldest.
    const std::size_t tableSize = 256;
    for (std::size_t i = 0; i <= tableSize; ++i)
        ASSERT_TRUE(sendPacket(
            c, test::udpPacket(
                   {"10.8.0.2", "127.0.0.1", static_cast<std::uint16_t>(30000 + i), silent, {'q'}})));
    auto evicted = ipEvent("udp socket closed", "table full");
    ASSERT_TRUE(evicted);
    // The socket used longest ago made room.
    EXPECT_EQ((*evicted)["from"], "10.8.0.2:30000");
}

// The same gateway with a UDP idle time of 0.2 s, short enough for a test to wait it out.
class TestbedGatewayIdleUdp : public TestbedGatewayIpData {
protected:
    TestbedGatewayIdleUdp() : TestbedGatewayIpData(json{{"udpIdleSeconds", 0.2}}) {}
};

TEST_F(TestbedGatewayIdleUdp, IdleSocketCloses) {
    UdpAnswerer peer(false);
    RawTlsClient c;
    ASSERT_TRUE(online(c, "any"));
    const Bytes query = test::udpPacket({"10.8.0.2", "127.0.0.1", 40000, peer.port(), {'q'}});
    ASSERT_TRUE(sendPacket(c, query));
    // Both answers, "1:" and "2:", are taken off the link here, so the packet read after the
    // second query can only be an answer to that one.
    ASSERT_TRUE(readPacket(c));
    ASSERT_TRUE(readPacket(c));
    auto idle = ipEvent("udp socket closed", "idle");
    ASSERT_TRUE(idle);
    EXPECT_EQ((*idle)["from"], "10.8.0.2:40000");
    // The next query from the same client port gets a socket of its own again.
    ASSERT_TRUE(sendPacket(c, query));
    ASSERT_TRUE(readPacket(c));
    // Two openings for the same client port show that the second query did not reuse the closed
    // socket.
    EXPECT_EQ(ipEvents("udp socket opened").size(), 2u);
}

class TestbedGatewayDying : public TestbedGateway {
protected:
    // Static, so it can be used in the argument for the base constructor, before this object
    // exists, and in the test's expectations.
    static constexpr std::size_t kLimit = 100000;
    TestbedGatewayDying()
        : TestbedGateway(scenarioWithGateway(json{{"acceptAnyAccesskey", true}, {"dieAfterBytes", kLimit}})) {
    }
};

TEST_F(TestbedGatewayDying, DiesAfterTheFlowBytesAndStaysDead) {
    // The target sends far more than the limit, then waits for the gateway; it should see a reset.
    std::atomic<int> targetError{0};
    OneConnectionServer target([&](int fd) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // 32 chunks of 65536 are 2097152 bytes, about 21 times the limit, so the gateway reaches
        // its limit well before the target runs out of data.
        const std::string chunk(65536, 'b');
        for (int i = 0; i < 32; ++i)
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
                // MSG_NOSIGNAL above makes a send on a dead connection return an error instead of
                // raising SIGPIPE, which would end the test process. Returning here keeps the
                // first error.
                targetError = errno;
                return;
            }
        char b = 0;
        // Reached if the kernel's buffers took all the data before the reset. An orderly end
        // returns 0 and leaves targetError at 0, and a timeout stores a different error, so either
        // one fails the final check.
        if (::recv(fd, &b, 1, 0) < 0) targetError = errno;
    });
    // A connection that has not sent its record yet: a crash resets it too.
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        sockaddr_storage ss{};
        const socklen_t len = socketAddress(gw().address, gw().port, ss);
        // Connected before the gateway dies and then left silent; it is read only at the end.
        ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&ss), len), 0);
        timeval tv{10, 0};
        ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    RawTlsClient c;
    ASSERT_TRUE(online(c, "any"));
    const std::uint16_t sport = 40002;
    ASSERT_TRUE(c.writeFrame(kOpenflow, openflowRequest(sport, target.port())));
    auto opened = c.readAnswer("openflow");
    ASSERT_TRUE(opened);
    ASSERT_EQ((*opened)["result"], 100);
    std::size_t received = 0;
    // Reads until the link ends. Every frame must be data: a close frame would mean that the
    // gateway ended the flow in an orderly way instead of dying.
    while (auto f = c.readFrame()) {
        ASSERT_EQ(f->first, kDataflow);
        // The two-byte `sport` prefix does not count towards the limit.
        received += f->second.size() - 2;
    }
    // Only an upper bound, because a reset can discard data still under way; the gateway's own
    // count below is exact.
    EXPECT_LE(received, kLimit) << "the link ended, never beyond the limit";
    auto died = tb.bed.transcript().waitFor(
        [](const json& e) { return e.value("event", "") == "gateway died"; }, std::chrono::seconds(5));
    ASSERT_TRUE(died);
    EXPECT_EQ((*died)["toClients"], kLimit);

    // Dead: no new link, no knock answer.
    RawTlsClient late;
    // The same call that succeeds in the other tests while the gateway lives.
    EXPECT_FALSE(late.connect(gw().address, gw().port, validRecord(tb.deployment()), tb.gatewayTls()));
    // A living gateway answers even a wrong key, with a refusal, so no answer at all means it is
    // dead. As the wait is expected to run out, it is kept to 500 ms.
    EXPECT_FALSE(knock(tb.deployment(), gw().address, gw().port,
                       commandRequest("refreshkey", {{"refreshkey", "x"}}), {}, {},
                       std::chrono::milliseconds(500)));
    char byte = 0;
    // An orderly close would give 0 here; -1 with ECONNRESET is the reset, and the 10 s timeout
    // would give a different error.
    EXPECT_EQ(::recv(waiting, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(waiting);
    // The target saw a reset, not an orderly end.
    for (int i = 0; i < 100 && targetError == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop above allows up to 10 s for the target's thread to record its error. ECONNRESET
    // comes from the call that first meets the reset, EPIPE from a send on a connection already
    // broken.
    EXPECT_TRUE(targetError == ECONNRESET || targetError == EPIPE) << targetError;
}

}  // namespace
