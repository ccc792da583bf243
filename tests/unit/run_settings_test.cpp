// The headless runner's settings file, its split for a run against a local testbed, and the
// benchmark's SOCKS5 client side: what a settings file may say and the clear refusal of
// everything else; the CONNECT bytes of each address type
// and the client's reading of a proxy's answers, against a stand-in proxy on a socket pair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "bench/Socks5Client.h"
#include "bench/TestbedRun.h"
#include "run/RunSettings.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using namespace zelqa::run;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

// What every outside run must name, with `more` on top.
json outside(json more = json::object()) {
    json j = {{"controller", "127.0.0.1:443"}, {"resources", "/r"}, {"username", "a"}, {"password", "b"}};
    // The update replaces members of the same name, so a table row can swap a valid value for a
    // bad one. It cannot remove a member, which is why rows about missing members build their
    // whole object by hand.
    j.update(more);
    return j;
}

// Both tests that call this overwrite the scenario with a file in their own temporary folder
// before parsing, because the sign-in values are read from it.
TestbedSettings defaults() {
    TestbedSettings t;
    t.program = "/opt/tb/testbed";
    t.scenario = "/opt/tb/signin-v2.json";
    return t;
}

}  // namespace

TEST(RunSettings, OutsideDeploymentWithRelativePathsFromTheFilesFolder) {
    zelqa::test::TempDir dir;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before loadRunSettings opens it.
    std::ofstream(dir / "run.json") << R"({"mode": "global", "controller": "[::1]:55860",
        "resources": "res", "deployment": "/etc/zelqa/deployment.json", "library": "lib",
        "username": "bob", "password": "", "otp": "123456", "socks5": "127.0.0.1:1080",
        "signinTimeoutSeconds": 20})";
    const RunSettings s = loadRunSettings(dir / "run.json");
    EXPECT_EQ(s.mode, NetMode::Global);
    // The brackets part an IPv6 address from its port in the text only: "[::1]:55860" is stored as
    // ::1 and 55860, and text() puts the brackets back.
    EXPECT_EQ(s.controller, (HostPort{"::1", 55860}));
    EXPECT_EQ(s.controller.text(), "[::1]:55860");
    // The relative "res" and "lib" are joined to the folder that holds run.json, while the
    // absolute deployment path passes through unchanged.
    EXPECT_EQ(s.resources, dir / "res");
    EXPECT_EQ(s.deployment, std::filesystem::path("/etc/zelqa/deployment.json"));
    EXPECT_EQ(s.library, dir / "lib");
    // An empty password is accepted, unlike an empty user name, which the refusal table below
    // rejects.
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.socks5.port, 1080);
    EXPECT_EQ(s.signinTimeoutSeconds, 20);
}

TEST(RunSettings, PromptAnswersFoldersAndIntervals) {
    const auto s =
        parseRunSettings(outside({{"captcha", "x7k2"},
                                  {"config", "cfg"},
                                  {"desktopProxy", true},
                                  {"tunnelHelper", false},
                                  {"flowTimeline", true},
                                  {"timing", {{"controllerKeepaliveMs", 500}, {"knockTickMs", 20}}}}),
                         "/base");
    EXPECT_EQ(s.captcha, "x7k2");
    EXPECT_EQ(s.config, std::filesystem::path("/base/cfg"));
    EXPECT_TRUE(s.desktopProxy);
    EXPECT_FALSE(s.tunnelHelper);
    EXPECT_TRUE(s.flowTimeline);
    // The names lose their "Ms" ending on the way from the settings to the pairs, and comparing
    // vectors makes the order of the pairs count as well.
    const std::vector<std::pair<std::string, int>> timing{{"controllerKeepalive", 500}, {"knockTick", 20}};
    EXPECT_EQ(s.timing, timing);
    // The named intervals land in their own fields; the others keep their values.
    zelqa::Timing t;
    applyTiming(s, t);
    EXPECT_EQ(t.controllerKeepalive, std::chrono::milliseconds(500));
    EXPECT_EQ(t.knockTick, std::chrono::milliseconds(20));
    // Comparing with a newly built Timing instead of a number lets the default intervals change
    // without an edit here.
    EXPECT_EQ(t.gatewayKeepalive, zelqa::Timing{}.gatewayKeepalive);
    EXPECT_EQ(t.flowKeepalive, zelqa::Timing{}.flowKeepalive);
    // By default the desktop's proxy is left alone, the tunnel helper may run and the folders
    // are the run's own.
    const auto d = parseRunSettings(outside(), "/base");
    EXPECT_FALSE(d.desktopProxy);
    EXPECT_TRUE(d.tunnelHelper);
    EXPECT_FALSE(d.flowTimeline);
    EXPECT_EQ(d.config, std::nullopt);
    // Without a "socks5" member the address is still loopback and the port is 0, a value that the
    // "controller" member refuses.
    EXPECT_EQ(d.socks5, (HostPort{"127.0.0.1", 0}));
}

// Each row must make parseRunSettings throw a SettingsError whose text contains the row's
// fragment. An exception of another type is not caught below and fails the test.
TEST(RunSettings, RefusalsNameTheMemberAtFault) {
    // The ports 0 and 70000 lie on either side of the range 1..65535. "::1:443" is refused
    // because, without brackets, the port cannot be told from the address. The timeout gives the
    // same range message for 0 and for the text "60". "testbed" is unknown to this parser,
    // although parseTestbedRun accepts it.
    const struct {
        json settings;
        const char* mentions;
    } cases[] = {
        {json::array(), "one JSON object"},
        {outside({{"mode", "vpn"}}), "\"mode\""},
        {outside({{"mood", "socks5"}}), "unknown member \"mood\""},
        {json{{"resources", "/r"}, {"username", "a"}, {"password", "b"}}, "\"controller\" is required"},
        {outside({{"controller", "127.0.0.1"}}), "ADDRESS:PORT"},
        {outside({{"controller", "127.0.0.1:0"}}), "1..65535"},
        {outside({{"controller", "127.0.0.1:70000"}}), "1..65535"},
        {outside({{"controller", "::1:443"}}), "brackets"},
        {outside({{"controller", "127.0.0.1:44x"}}), "decimal port"},
        {json{{"controller", "127.0.0.1:443"}, {"username", "a"}, {"password", "b"}}, "\"resources\""},
        {json{{"controller", "127.0.0.1:443"}, {"resources", "/r"}}, "\"username\" and \"password\""},
        {outside({{"testbed", json::object()}}), "unknown member \"testbed\""},
        {outside({{"username", ""}}), "\"username\" must be non-empty text"},
        {outside({{"password", 5}}), "\"password\" must be text"},
        {outside({{"socks5", "0.0.0.0:1080"}}), "127.0.0.1 or [::1]"},
        {outside({{"signinTimeoutSeconds", 0}}), "1..3600"},
        {outside({{"signinTimeoutSeconds", "60"}}), "1..3600"},
        {outside({{"captcha", ""}}), "\"captcha\" must be non-empty text"},
        {outside({{"desktopProxy", "yes"}}), "\"desktopProxy\" must be true or false"},
        {outside({{"tunnelHelper", 0}}), "\"tunnelHelper\" must be true or false"},
        {outside({{"flowTimeline", 1}}), "\"flowTimeline\" must be true or false"},
        {outside({{"timing", {{"controllerKeepalive", 5}}}}),
         "unknown member \"timing\".\"controllerKeepalive\""},
        {outside({{"timing", {{"knockTickMs", 0}}}}), "1..3600000"},
        {outside({{"timing", 5}}), "\"timing\" must be an object"},
    };
    for (const auto& c : cases) {
        try {
            parseRunSettings(c.settings, "/base");
            // Getting here means nothing was thrown. ADD_FAILURE records that without leaving the
            // test, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted " << c.settings.dump();
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos)
                << c.settings.dump() << " -> " << e.what();
        }
    }
}

TEST(RunSettings, UnreadableOrMalformedFileIsNamed) {
    zelqa::test::TempDir dir;
    std::ofstream(dir / "bad.json") << "{ not json";
    // The two files fail at different steps: one cannot be opened, the other opens but does not
    // parse. Both must surface as SettingsError, since the JSON library's own parse exception
    // would slip past the catch below.
    for (const auto& f : {dir / "missing.json", dir / "bad.json"}) {
        try {
            loadRunSettings(f);
            ADD_FAILURE() << f;
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(f.string()), std::string::npos) << e.what();
        }
    }
}

// A run against a local testbed: the testbed's part apart, the runner's part completed from the
// scenario and the throwaway PKI, and the tunnel helper kept off the machine's own network.
TEST(TestbedRun, EmptySettingsSignInAsTheScenariosFirstUser) {
    zelqa::test::TempDir dir;
    std::ofstream(dir / "scenario.json")
        << R"({"users": [{"username": "alice", "password": "pw", "otp": "1234"},
                                                         {"username": "bob", "password": "x"}]})";
    TestbedSettings d = defaults();
    d.scenario = dir / "scenario.json";
    // The settings name no "tunnelHelper", so the outcome has to follow this flag in both
    // directions.
    for (bool helperAllowed : {false, true}) {
        SCOPED_TRACE(helperAllowed ? "in a throwaway namespace" : "on the machine's network");
        const TestbedRun r = parseTestbedRun(json::object(), "/base", d, "/tmp/x/pki", helperAllowed);
        EXPECT_EQ(r.testbed.program, "/opt/tb/testbed");
        // Neither the settings nor defaults() names a gateway, so this one address is the built-in
        // choice.
        EXPECT_EQ(r.testbed.gateways, std::vector<std::string>{"127.0.0.2:0"});
        EXPECT_EQ(r.pki, "/tmp/x/pki");
        // The runner's part is completed in two steps: parseTestbedRun prepares it, and
        // withController adds the address once that is known. The result must satisfy the ordinary
        // parser. The base "/elsewhere" must leave no trace in the paths, which shows that they
        // were already absolute.
        const RunSettings s = parseRunSettings(r.withController(HostPort{"127.0.0.1", 5000}), "/elsewhere");
        EXPECT_EQ(s.controller, (HostPort{"127.0.0.1", 5000}));
        EXPECT_EQ(s.resources, "/tmp/x/pki");
        EXPECT_EQ(s.username, "alice");
        EXPECT_EQ(s.password, "pw");
        EXPECT_EQ(s.otp, "1234");
        EXPECT_EQ(s.mode, NetMode::Socks5);
        EXPECT_EQ(s.tunnelHelper, helperAllowed);
    }
    // The settings' own credentials, resources and helper choice win; their relative paths are
    // taken from their own folder, wherever the runner's copy is written.
    const TestbedRun r = parseTestbedRun(json{{"username", "bob"},
                                              {"password", "x"},
                                              {"resources", "res"},
                                              {"library", "lib"},
                                              {"tunnelHelper", false},
                                              {"testbed",
                                               {{"program", "tb"},
                                                {"scenario", "/s.json"},
                                                {"serverName", "x.test"},
                                                {"gateways", {"127.0.0.5:0"}}}}},
                                         "/base", d, "/tmp/x/pki", true);
    // The relative "tb" is joined to the base folder and the absolute "/s.json" is kept, and both
    // win over the values in d. The test writes no file at "/s.json": with a user name and
    // password given, parsing has to succeed without it.
    EXPECT_EQ(r.testbed.program, "/base/tb");
    EXPECT_EQ(r.testbed.scenario, "/s.json");
    EXPECT_EQ(r.testbed.serverName, "x.test");
    EXPECT_EQ(r.testbed.gateways, std::vector<std::string>{"127.0.0.5:0"});
    // The settings' own resources also take the place of the PKI folder passed in, so "/tmp/x/pki"
    // is not used here.
    EXPECT_EQ(r.pki, "/base/res");
    const RunSettings s = parseRunSettings(r.withController(HostPort{"127.0.0.1", 5000}), "/elsewhere");
    EXPECT_EQ(s.username, "bob");
    // No one-time password is filled in beside credentials from the settings; the "1234" of the
    // first half came together with alice.
    EXPECT_EQ(s.otp, std::nullopt);
    EXPECT_EQ(s.resources, "/base/res");
    EXPECT_EQ(s.library, std::filesystem::path("/base/lib"));
    EXPECT_FALSE(s.tunnelHelper);
}

TEST(TestbedRun, RefusalsNameTheMemberAtFault) {
    // The first row is refused because a testbed run gets its controller address later, through
    // withController.
    const struct {
        json settings;
        const char* mentions;
    } cases[] = {
        {json{{"controller", "127.0.0.1:443"}}, "zelqa-run"},
        {json{{"testbed", 5}}, "\"testbed\" must be an object"},
        {json{{"testbed", {{"gateways", json::array()}}}}, "\"gateways\" must be a list"},
        {json{{"testbed", {{"gateways", {"127.0.0.2"}}}}}, "ADDRESS:PORT"},
        {json{{"testbed", {{"programme", "tb"}}}}, "unknown member \"testbed\".\"programme\""},
        // The runner's part is checked before anything starts.
        {json{{"mode", "vpn"}}, "\"mode\""},
        {json{{"tunnelHelper", "no"}}, "\"tunnelHelper\""},
    };
    TestbedSettings d = defaults();
    zelqa::test::TempDir dir;
    // Rows without credentials take the user from the scenario. A valid file has to be there, so
    // that a refusal comes from the row and not from a missing scenario.
    std::ofstream(dir / "scenario.json") << R"({"users": [{"username": "alice", "password": "pw"}]})";
    d.scenario = dir / "scenario.json";
    for (const auto& c : cases) {
        try {
            parseTestbedRun(c.settings, "/base", d, "/tmp/x/pki", false);
            ADD_FAILURE() << "accepted " << c.settings.dump();
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos)
                << c.settings.dump() << " -> " << e.what();
        }
    }
}

TEST(Socks5Client, ConnectRequestPerAddressType) {
    // The port goes out high byte first: 443 is 0x01bb, so the request ends in 0x01, 0xbb. The
    // fourth byte is the address type, 1 for IPv4, and the four address bytes follow it.
    EXPECT_EQ(socks5ConnectRequest("10.1.2.3", 443), (Bytes{5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xbb}));
    Bytes v6{5, 1, 0, 4};
    // The address ::1 is fifteen zero bytes and a 1. The 1 is added on the next line together with
    // port 8080, which is 0x1f90.
    for (int i = 0; i < 15; ++i) v6.push_back(0);
    v6.insert(v6.end(), {1, 0x1f, 0x90});
    EXPECT_EQ(socks5ConnectRequest("::1", 8080), v6);
    // A name is sent with type 3 and a length byte in front, here 9 for "wiki.corp", and has no
    // terminator.
    EXPECT_EQ(socks5ConnectRequest("wiki.corp", 80),
              (Bytes{5, 1, 0, 3, 9, 'w', 'i', 'k', 'i', '.', 'c', 'o', 'r', 'p', 0, 80}));
    // The length has to fit in one byte, so 256 characters give an empty request, as does an empty
    // name. The longest name, 255 characters, gives 4 + 1 + 255 + 2 = 262 bytes.
    EXPECT_TRUE(socks5ConnectRequest("", 80).empty());
    EXPECT_TRUE(socks5ConnectRequest(std::string(256, 'a'), 80).empty());
    EXPECT_EQ(socks5ConnectRequest(std::string(255, 'a'), 80).size(), 4u + 1 + 255 + 2);
}

namespace {

// Plays the proxy on one end of a socket pair: reads the greeting and the request, writes the
// scripted answers, and keeps what it read.
struct StandInProxy {
    // The answers to the greeting and to the CONNECT request, sent exactly as they stand, so a row
    // can leave one empty or cut it short.
    Bytes choice, reply;
    Bytes seen;
    // When false, the proxy stops after its choice and neither waits for a request nor sends the
    // reply.
    bool answerRequest = true;
};

// Runs socks5Connect on one end of the pair while a thread plays the proxy on the other, and turns
// the result into text: the failure's reason, or "ok".
std::string runAgainst(StandInProxy& proxy, const std::string& host, std::uint16_t port) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "socketpair";
    std::thread peer([&] {
        std::uint8_t buf[512];
        // Takes at most three bytes, the length of the greeting 5, 1, 0, so whatever follows it
        // stays in the socket for the second read.
        ssize_t n = ::read(sv[1], buf, 3);
        if (n > 0) proxy.seen.insert(proxy.seen.end(), buf, buf + n);
        (void)!::write(sv[1], proxy.choice.data(), proxy.choice.size());
        if (proxy.answerRequest) {
            n = ::read(sv[1], buf, sizeof buf);
            if (n > 0) proxy.seen.insert(proxy.seen.end(), buf, buf + n);
            (void)!::write(sv[1], proxy.reply.data(), proxy.reply.size());
        }
        ::shutdown(sv[1], SHUT_WR);
    });
    // After its scripted bytes the peer shuts down its sending side. A client still waiting for
    // the rest of a reply then meets the end of the stream instead of silence.
    auto r = socks5Connect(sv[0], host, port, std::chrono::seconds(5));
    // The thread uses sv[1] and appends to proxy.seen through a reference, so it has to end before
    // the sockets are closed and before the caller looks at the bytes.
    peer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    if (auto* f = std::get_if<Socks5Failure>(&r)) return f->reason;
    return "ok";
}

}  // namespace

TEST(Socks5Client, ReadsTheProxysAnswers) {
    // The truncated row announces an IPv4 address, which needs four address bytes and two port
    // bytes, but sends two bytes in all. In the last row nothing is written, so the client meets
    // the end of the stream where the choice should be.
    const struct {
        const char* name;
        Bytes choice, reply;
        const char* outcome;
    } cases[] = {
        {"ipv4 bound address", {5, 0}, {5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}, "ok"},
        {"domain bound address", {5, 0}, {5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 1}, "ok"},
        {"refused", {5, 0}, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "CONNECT refused: connection refused"},
        {"not allowed",
         {5, 0},
         {5, 2, 0, 1, 0, 0, 0, 0, 0, 0},
         "CONNECT refused: not allowed by the rule set"},
        {"wants a password", {5, 2}, {}, "the proxy wants authentication"},
        {"not socks5", {4, 0}, {}, "the proxy does not speak SOCKS5"},
        {"truncated bound address", {5, 0}, {5, 0, 0, 1, 127, 0}, "truncated CONNECT reply"},
        {"unknown address type", {5, 0}, {5, 0, 0, 9, 0, 0}, "malformed CONNECT reply"},
        {"closed after greeting", {}, {}, "no answer to the greeting"},
    };
    for (const auto& c : cases) {
        // The proxy expects a request only after choosing {5, 0}, version 5 without
        // authentication. After {5, 2}, {4, 0} or an empty choice the client has to give up, so
        // waiting for a request would serve nothing.
        StandInProxy proxy{
            c.choice, c.reply, {}, c.choice.size() == 2 && c.choice[1] == 0 && c.choice[0] == 5};
        EXPECT_EQ(runAgainst(proxy, "10.0.0.7", 8080), c.outcome) << c.name;
        // An assertion that ends the test, because the iterators below step three places into the
        // bytes and would run past the end of a shorter vector.
        ASSERT_GE(proxy.seen.size(), 3u) << c.name;
        EXPECT_EQ(Bytes(proxy.seen.begin(), proxy.seen.begin() + 3), (Bytes{5, 1, 0})) << c.name;
        if (proxy.answerRequest) {
            // What follows the greeting must match the request builder, whose bytes are checked on
            // their own in the test above.
            EXPECT_EQ(Bytes(proxy.seen.begin() + 3, proxy.seen.end()), socks5ConnectRequest("10.0.0.7", 8080))
                << c.name;
        }
    }
}
