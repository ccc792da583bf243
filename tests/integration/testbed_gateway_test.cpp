// The testbed gateway as a real peer sees it: knock validity, ONLINE, ADDRESS, KEEPALIVE, and a
// flow relayed to a local echo server, with closes passed both ways.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using namespace zelqa::testsupport;
using nlohmann::json;

namespace {

constexpr std::uint8_t kKeepalive = '0', kOnline = '1', kAddress = '2', kOpenflow = '3', kDataflow = '4',
                       kCloseflow = '5';

// A loopback echo server: echoes until the peer half-closes, then half-closes itself.
class EchoServer {
public:
    EchoServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 4);
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            ssize_t n = 0;
            while ((n = ::read(c, buf, sizeof buf)) > 0) {
                echoed_ += static_cast<std::size_t>(n);
                ::write(c, buf, static_cast<std::size_t>(n));
            }
            sawEof_ = n == 0;
            ::shutdown(c, SHUT_WR);
            ::close(c);
        });
    }
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }
    bool sawEof() const { return sawEof_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<std::size_t> echoed_{0};
    std::atomic<bool> sawEof_{false};
};

json request(const std::string& command, json content = json::object()) {
    return json{{"command", command}, {"content", std::move(content)}};
}

std::string dataPacket(std::uint16_t sport, const std::string& payload) {
    std::string b;
    b += static_cast<char>(sport >> 8);
    b += static_cast<char>(sport & 0xFF);
    return b + payload;
}

class TestbedGateway : public ::testing::Test {
protected:
    LocalTestbed tb{loadScenario("signin-v2.json"), {"127.0.0.2"}};
    testbed::Endpoint gw() const { return tb.bed.gatewayEndpoints().at(0); }

    // Signs alice in through the controller so that the gateway knows her keys.
    std::pair<std::string, std::string> signIn() {
        const auto ctl = tb.bed.controllerEndpoint();
        auto k = knock(tb.deployment(), ctl.address, ctl.port,
                       request("verifyV2", {{"username", "alice"}, {"password", tb.password("Passw0rd!")}}));
        EXPECT_TRUE(k);
        const std::string rk = (*k)["content"]["refreshkey"];
        RawTlsClient c;
        EXPECT_TRUE(c.connect(ctl.address, ctl.port, validRecord(tb.deployment()), tb.controllerTls()));
        for (const char* step : {"devicebind", "otp", "accesspolicyV2", "access", "onlineV2"}) {
            c.writeFrame(
                1, request(step, {{"refreshkey", rk}, {"entityid", kTestEntity}, {"code", "246810"}}).dump());
            auto a = c.readAnswer(step);
            EXPECT_TRUE(a && (*a)["result"] == 100) << step;
            if (std::string(step) == "onlineV2" && a) return {rk, (*a)["content"]["accesskey"]};
        }
        return {};
    }
    bool online(RawTlsClient& c, const std::string& accesskey) {
        if (!c.connect(gw().address, gw().port, validRecord(tb.deployment()), tb.gatewayTls())) return false;
        c.writeFrame(kOnline, request("online", {{"username", "alice"},
                                                 {"accesskey", accesskey},
                                                 {"userid", "1001"},
                                                 {"entityid", kTestEntity}})
                                  .dump());
        auto a = c.readAnswer("online");
        return a && (*a)["result"] == 100;
    }
};

TEST_F(TestbedGateway, KnockOnlineAddressKeepalive) {
    auto [rk, ak] = signIn();
    auto k = knock(tb.deployment(), gw().address, gw().port, request("refreshkey", {{"refreshkey", rk}}));
    ASSERT_TRUE(k);
    EXPECT_EQ((*k)["result"], 100);
    EXPECT_EQ((*k)["remain"], 600);
    auto refused =
        knock(tb.deployment(), gw().address, gw().port, request("refreshkey", {{"refreshkey", "x"}}));
    ASSERT_TRUE(refused);
    EXPECT_NE((*refused)["result"], 100);

    // The controller's certificate chain is not the gateway's: the gateway CA must be used.
    RawTlsClient wrongCa;
    EXPECT_FALSE(wrongCa.connect(gw().address, gw().port, validRecord(tb.deployment()), tb.controllerTls()));

    RawTlsClient bad;
    ASSERT_TRUE(bad.connect(gw().address, gw().port, validRecord(tb.deployment()), tb.gatewayTls()));
    bad.writeFrame(kOnline, request("online", {{"accesskey", "ak-unknown"}}).dump());
    auto no = bad.readAnswer("online");
    ASSERT_TRUE(no);
    EXPECT_NE((*no)["result"], 100);

    RawTlsClient c;
    ASSERT_TRUE(online(c, ak));
    c.writeFrame(kAddress, request("address", {{"mode", "tunnat"}, {"userid", "1001"}}).dump());
    auto addr = c.readAnswer("address");
    ASSERT_TRUE(addr);
    EXPECT_EQ((*addr)["content"]["vaddr"]["inet"], "10.8.0.2/24");
    EXPECT_EQ((*addr)["content"]["vgate"]["inet6"], "fd00:8::1");
    ASSERT_TRUE(c.writeRaw(Bytes{0x00, kKeepalive, 0x00, 0x00}));
    auto ka = c.readFrame();
    ASSERT_TRUE(ka);
    EXPECT_EQ(ka->first, kKeepalive);
    EXPECT_TRUE(ka->second.empty());
}

TEST_F(TestbedGateway, FlowEchoesThroughLocalServerAndClosesBothWays) {
    auto [rk, ak] = signIn();
    EchoServer echo;
    RawTlsClient c;
    ASSERT_TRUE(online(c, ak));
    const std::uint16_t sport = 40001;
    c.writeFrame(kOpenflow, json{{"command", "openflow"},
                                 {"content",
                                  {{"addrtype", "IPv4"},
                                   {"dhost", "127.0.0.1"},
                                   {"dport", std::to_string(echo.port())},
                                   {"sport", sport},
                                   {"platform", "linux"},
                                   {"appname", "unknown"},
                                   {"appsign", "unknown"},
                                   {"mac", "00:00:00:00:00:00"}}}}
                                .dump());
    auto opened = c.readAnswer("openflow");
    ASSERT_TRUE(opened);
    ASSERT_EQ((*opened)["result"], 100);
    EXPECT_EQ((*opened)["content"]["sport"], sport);

    // Several packets, one bigger than a single read of the gateway, come back byte for byte.
    std::string sent;
    for (int i = 0; i < 5; ++i) {
        std::string chunk(i == 3 ? 20000 : 100 + i, static_cast<char>('a' + i));
        sent += chunk;
        ASSERT_TRUE(c.writeFrame(kDataflow, dataPacket(sport, chunk)));
    }
    std::string got;
    while (got.size() < sent.size()) {
        auto f = c.readFrame();
        ASSERT_TRUE(f) << "after " << got.size() << " bytes";
        ASSERT_EQ(f->first, kDataflow);
        ASSERT_GE(f->second.size(), 2u);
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
    auto ended = tb.bed.transcript().waitFor(
        [](const json& e) { return e.value("event", "") == "flow ended"; }, std::chrono::seconds(5));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(echo.sawEof());
    // The stream data shows as the flow's totals, not as a transcript entry per packet.
    EXPECT_EQ((*ended)["bytesToTarget"], sent.size());
    EXPECT_EQ((*ended)["bytesToClient"], sent.size());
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
        std::string port;
    };
    // 192.0.2.1 is never contacted: the allow list refuses it before any connect.
    for (const auto& k :
         {Case{"not allowed", "192.0.2.1", "80"}, Case{"bad port", "127.0.0.1", "0"},
          Case{"port text", "127.0.0.1", "80x"}, Case{"nothing listening", "127.0.0.1", "1"}}) {
        c.writeFrame(
            kOpenflow,
            json{{"command", "openflow"},
                 {"content", {{"addrtype", "IPv4"}, {"dhost", k.host}, {"dport", k.port}, {"sport", 4242}}}}
                .dump());
        auto a = c.readAnswer("openflow");
        ASSERT_TRUE(a) << k.name;
        EXPECT_NE((*a)["result"], 100) << k.name;
        EXPECT_FALSE((*a).value("comment", "").empty()) << k.name;
    }
    // Data for a flow that is not open is answered with a close.
    c.writeFrame(kDataflow, dataPacket(999, "x"));
    auto cl = c.readAnswer("closeflow");
    ASSERT_TRUE(cl);
    EXPECT_EQ((*cl)["content"]["sport"], 999);
}

}  // namespace
