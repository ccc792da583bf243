// zelqa-run against a local testbed (zelqa-testbed-run starts it) and an outside one: the
// version-2 sign-in through to "signed in" in each mode, a clean stop on SIGTERM that takes the
// testbed down with it, and the failures a user must see (a refused password, unusable settings).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "bench/ChildProcess.h"
#include "core/PortCheck.h"
#include "platform/Spawn.h"
#include "tests/support/BuildTree.h"
#include "tests/support/DesktopSettings.h"
#include "tests/support/NetNs.h"
#include "tests/support/RunOutput.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"
#include "tests/support/Waiting.h"

using namespace zelqa;
using namespace zelqa::run;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string ownGateway() {
    const int p = static_cast<int>(::getpid());
    return "127." + std::to_string(p % 200 + 20) + "." + std::to_string((p / 200) % 250 + 1) + ".72:0";
}

using Output = zelqa::test::RunOutput;

// The SOCKS5 endpoint of the runner's "socks5 ready on" line; empty when there is none.
std::string socksProxy(const Output& run) {
    std::string proxy;
    for (const auto& l : run.lines)
        if (auto at = l.find("socks5 ready on "); at != std::string::npos) proxy = l.substr(at + 16);
    return proxy;
}

// Reads lines until one starts with `prefix` (kept in `run`), the output ends, or `wait` passes.
bool readUntil(ChildProcess& p, Output& run, const std::string& prefix, std::chrono::seconds wait = 30s) {
    return p.readUntil(prefix, run.lines, wait);
}

class ZelqaRun : public ::testing::Test {
protected:
    void SetUp() override {
        runner = test::buildFolder() / "run" / "zelqa-run";
        testbedRun = test::buildFolder() / "bench" / "zelqa-testbed-run";
        testbedProgram = test::buildFolder() / "testbed" / "testbed";
        ASSERT_TRUE(fs::exists(runner)) << runner;
        ASSERT_TRUE(fs::exists(testbedRun)) << testbedRun;
        ASSERT_TRUE(fs::exists(testbedProgram)) << testbedProgram;
    }
    fs::path writeSettings(json settings) {
        settings["testbed"]["program"] = testbedProgram.string();
        settings["testbed"]["gateways"] = {ownGateway()};
        const fs::path file = dir / "run.json";
        std::ofstream(file) << settings.dump();
        return file;
    }
    // The controller endpoint from the runner's "testbed up" line.
    static std::uint16_t controllerPort(const Output& run) {
        for (const auto& l : run.lines)
            if (auto at = l.find("testbed up: controller "); at != std::string::npos) {
                const std::string rest = l.substr(at + 23);
                const auto colon = rest.find(':');
                return static_cast<std::uint16_t>(std::stoi(rest.substr(colon + 1)));
            }
        return 0;
    }

    // signin-v2.json changed by `adjust`, written beside the settings.
    fs::path scenario(const std::function<void(json&)>& adjust) {
        json sc = testsupport::loadScenario("signin-v2.json");
        adjust(sc);
        const fs::path file = dir / "scenario.json";
        std::ofstream(file) << sc.dump();
        return file;
    }
    // The testbed's transcript entries so far (JSON lines).
    std::vector<json> transcript() const {
        std::vector<json> out;
        std::ifstream in(dir / "transcript.jsonl");
        for (std::string line; std::getline(in, line);) {
            json e = json::parse(line, nullptr, false);
            if (e.is_object()) out.push_back(std::move(e));
        }
        return out;
    }
    // Polls the transcript until `count` entries satisfy `match`.
    bool transcriptHas(const std::function<bool(const json&)>& match, std::size_t count,
                       std::chrono::seconds wait = 30s) const {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (true) {
            std::size_t n = 0;
            for (const auto& e : transcript()) n += match(e) ? 1 : 0;
            if (n >= count) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(100ms);
        }
    }
    static bool controllerRequest(const json& e, const std::string& command) {
        return e.value("peer", "") == "controller" && e.value("dir", "") == "recv" &&
               e.value("link", "") == "tls" && e.contains("body") && e["body"].is_object() &&
               e["body"].value("command", "") == command;
    }

    // A socks5 run against the testbed whose first gateway `gateway` changes, with the knock's reply
    // tick `knockTickMs`: its SOCKS5 endpoint once it runs (empty when it did not start).
    std::string startSocks5WithGateway(ChildProcess& p, Output& run,
                                       const std::function<void(json&)>& gateway, int knockTickMs) {
        const fs::path sc = scenario([&](json& s) { gateway(s["gateways"][0]); });
        p.start(testbedRun.string(),
                {writeSettings({{"mode", "socks5"},
                                {"timing", {{"knockTickMs", knockTickMs}}},
                                {"testbed", {{"scenario", sc.string()}}}})
                     .string()},
                {true, false});
        if (!readUntil(p, run, "running;")) return {};
        return socksProxy(run);
    }
    // The internal page fetched through the SOCKS5 endpoint `proxy`.
    static SpawnResult fetchThrough(const std::string& proxy) {
        SpawnOptions o;
        o.timeout = 120s;
        return spawnProgram(
            "/usr/bin/curl",
            {"-sS", "--max-time", "60", "--socks5-hostname", proxy, "http://wiki.corp.example.invalid:8080/"},
            o);
    }

    // A testbed started apart, as a deployment would run its controller: the settings file of a
    // socks5 run signed in there (`extra` added), in `dir`.
    // `through`: a program and its arguments that starts the testbed (`ip netns exec NAME`).
    fs::path outsideRunSettings(ChildProcess& bed, const json& extra = json::object(),
                                std::vector<std::string> through = {}) {
        const fs::path pki = dir / "pki";
        if (!fs::exists(pki) &&
            spawnProgram(testbedProgram.string(), {"pki", pki.string(), "--server-name", "ctl.zelqa.test"})
                    .status != 0)
            return {};
        std::vector<std::string> args{
            testbedProgram.string(),
            "--scenario",
            (fs::path(std::getenv("ZELQA_SOURCE_DIR")) / "testbed" / "scenarios" / "signin-v2.json").string(),
            "--pki",
            pki.string(),
            "--run-for",
            "300",
            "--controller",
            "127.0.0.1:0",
            "--gateway",
            ownGateway()};
        args.insert(args.begin(), through.begin(), through.end());
        const std::string program = args.front();
        args.erase(args.begin());
        bed.start(program, args, {true, false});
        const auto ready = bed.readLine(15s);
        const std::string controller =
            ready ? json::parse(*ready, nullptr, false).value("controller", "") : "";
        if (controller.empty()) return {};
        json settings{{"mode", "socks5"},    {"controller", controller}, {"resources", pki.string()},
                      {"username", "alice"}, {"password", "Passw0rd!"},  {"otp", "246810"}};
        settings.update(extra);
        const fs::path file = dir / "outside.json";
        std::ofstream(file) << settings.dump();
        return file;
    }

    zelqa::test::TempDir dir;
    fs::path runner, testbedRun, testbedProgram;
};

}  // namespace

TEST_F(ZelqaRun, SignsInInEachModeAndStopsCleanlyOnSigterm) {
    for (const char* mode : {"socks5", "tunnat", "global"}) {
        SCOPED_TRACE(mode);
        ChildProcess p;
        p.start(testbedRun.string(), {writeSettings({{"mode", mode}}).string()}, {true, false});
        Output run;
        ASSERT_TRUE(readUntil(p, run, "running;")) << run.all();
        EXPECT_TRUE(run.contains("knocking controller 127.0.0.1:")) << run.all();
        EXPECT_TRUE(run.contains("binding this device as trusted")) << run.all();
        EXPECT_TRUE(run.contains("answering the code prompt (otp)")) << run.all();
        EXPECT_TRUE(run.contains("code accepted")) << run.all();
        EXPECT_TRUE(run.contains("signed in as alice (Alice)")) << run.all();
        EXPECT_TRUE(run.contains("gateways: ")) << run.all();
        if (std::string(mode) == "tunnat")
            EXPECT_TRUE(run.contains("data plane up")) << run.all();
        else
            EXPECT_TRUE(run.contains("socks5 ready on 127.0.0.1:")) << run.all();
        const std::uint16_t port = controllerPort(run);
        ASSERT_NE(port, 0) << run.all();
        EXPECT_TRUE(isTcpPortListening(port));

        ::kill(p.pid(), SIGTERM);
        EXPECT_TRUE(readUntil(p, run, "stopped", 15s)) << run.all();
        EXPECT_EQ(p.stop(15s), 0) << run.all();
        EXPECT_TRUE(run.contains("received SIGTERM")) << run.all();
        // The testbed it started is gone with it. The port is checked on every address of the
        // machine, where another test's listener may take it for a moment once it is free.
        EXPECT_TRUE(test::eventually([&] { return !isTcpPortListening(port); }, 10s)) << run.all();
    }
}

TEST_F(ZelqaRun, RefusedPasswordEndsWithTheControllersReason) {
    ChildProcess p;
    p.start(testbedRun.string(),
            {writeSettings({{"password", "wrong"}, {"signinTimeoutSeconds", 30}}).string()}, {true, false});
    Output run;
    EXPECT_TRUE(readUntil(p, run, "stopped")) << run.all();
    EXPECT_EQ(p.stop(15s), 1) << run.all();
    // The controller's words and what they mean, in one line.
    EXPECT_TRUE(
        run.contains("sign-in failed: 用户名或密码错误 (the controller refused the user name or the "
                     "password)"))
        << run.all();
    EXPECT_FALSE(run.contains("signed in as")) << run.all();
    EXPECT_FALSE(isTcpPortListening(controllerPort(run)));
}

TEST_F(ZelqaRun, UnusableSettingsStopBeforeAnythingStarts) {
    const struct {
        const char* name;
        std::string text;  // empty: no file at all
        bool local;        // given to zelqa-testbed-run rather than to zelqa-run
        const char* says;
    } cases[] = {
        {"not json", "{ nope", false, "is not JSON"},
        {"bad mode", R"({"mode": "vpn"})", false, "\"mode\""},
        {"no controller", R"({"mode": "socks5"})", false, "\"controller\" is required"},
        {"outside controller without resources", R"({"controller": "127.0.0.1:55860"})", false,
         "\"resources\""},
        {"missing file", "", false, "cannot read"},
        {"local: bad mode", R"({"mode": "vpn"})", true, "\"mode\""},
        {"local: a controller of its own", R"({"controller": "127.0.0.1:55860"})", true, "zelqa-run"},
        {"local: bad gateway", R"({"testbed": {"gateways": ["127.0.0.2"]}})", true, "ADDRESS:PORT"},
        {"local: missing file", "", true, "cannot read"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "bad.json";
        fs::remove(file);
        if (!c.text.empty()) std::ofstream(file) << c.text;
        ChildProcess p;
        p.start((c.local ? testbedRun : runner).string(), {file.string()}, (dir / "out.txt"));
        EXPECT_TRUE(test::eventually([&] { return p.exited(); }, 15s)) << c.name;
        EXPECT_EQ(p.stop(15s), 2) << c.name;
        std::ifstream in(dir / "out.txt");
        const std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_NE(out.find(file.string()), std::string::npos) << c.name << ": names the file\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.find("starting the testbed"), std::string::npos) << c.name << "\n" << out;
    }
}

// The whole SOCKS5 path: curl → the runner's SOCKS5 server → its own TLS flow → the testbed
// gateway → a web server; a small page and a 100 MB body arrive byte-identical.
TEST_F(ZelqaRun, Socks5FetchesThroughTheGatewayByteIdentical) {
    const fs::path www = dir / "www";
    fs::create_directories(www);
    std::string page = "<html>zelqa</html>\n";
    std::ofstream(www / "index.html") << page;
    {
        std::ofstream big(www / "big.bin", std::ios::binary);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        std::vector<char> block(1 << 20);
        for (int mb = 0; mb < 100; ++mb) {
            for (auto& c : block) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                c = static_cast<char>(x);
            }
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // The web server on a loopback address of this run's own (the gateway lets loopback through).
    std::string web = ownGateway();
    web = web.substr(0, web.rfind('.')) + ".80";
    ChildProcess server;
    server.start("/usr/bin/python3",
                 {"-m", "http.server", "8080", "--bind", web, "--directory", www.string()}, {false, false});

    ChildProcess p;
    p.start(testbedRun.string(), {writeSettings({{"mode", "socks5"}, {"flowTimeline", true}}).string()},
            {true, false});
    Output run;
    ASSERT_TRUE(readUntil(p, run, "running;")) << run.all();
    const std::string proxy = socksProxy(run);
    ASSERT_FALSE(proxy.empty()) << run.all();
    // Said ready, the path has a channel online to the rules' gateway: a first flow sends only
    // its open request.
    ::kill(p.pid(), SIGUSR1);
    ASSERT_TRUE(readUntil(p, run, "gateway channels: ")) << run.all();
    {
        const std::string channels = run.lines.back();
        const std::string gateway = ownGateway().substr(0, ownGateway().rfind(':'));
        const std::string item = " ready " + gateway + ":";
        const auto at = channels.find(item);
        ASSERT_NE(at, std::string::npos) << channels;
        EXPECT_GE(std::stoi(channels.substr(at + item.size())), 1) << channels;
    }
    ASSERT_TRUE(readUntil(p, run, "flow timeline: ")) << run.all();  // no flows yet

    for (const char* name : {"index.html", "big.bin"}) {
        SCOPED_TRACE(name);
        const fs::path got = dir / (std::string("got-") + name);
        SpawnOptions o;
        o.timeout = 150s;
        // Retried while the web server is still coming up.
        const auto curl = spawnProgram(
            "/usr/bin/curl",
            {"-sS", "--retry", "10", "--retry-all-errors", "--retry-delay", "1", "--max-time", "120",
             "--socks5-hostname", proxy, "-o", got.string(), "http://" + web + ":8080/" + name},
            o);
        EXPECT_EQ(curl.status, 0) << curl.err;
        const auto cmp = spawnProgram("/usr/bin/cmp", {(www / name).string(), got.string()}, o);
        EXPECT_EQ(cmp.status, 0) << "the fetched body differs: " << cmp.out;
    }
    // Both fetches went through every set-up step of a new flow, and the run timed each one.
    ::kill(p.pid(), SIGUSR1);
    ASSERT_TRUE(readUntil(p, run, "flow timeline: ")) << run.all();
    const std::string timeline = run.lines.back();
    EXPECT_NE(timeline.find("flows=2 "), std::string::npos) << timeline;
    for (const char* step : {"accept", "request", "knock", "connect", "tls", "online", "open-request",
                             "open-reply", "first-byte", "total"}) {
        EXPECT_NE(timeline.find(std::string(" ") + step + "="), std::string::npos)
            << step << ": " << timeline;
        EXPECT_EQ(timeline.find(std::string(" ") + step + "=-"), std::string::npos)
            << step << ": " << timeline;
    }
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.stop(15s), 0) << run.all();
}

// Signed in through zelqa-run, the controller keepalive goes out tick after tick, and a next step
// the controller pushes afterwards is acted on (a terminal report), as for any signed-in user.
TEST_F(ZelqaRun, SignedInItKeepsTheControllerLinkAliveAndHandlesPushedSteps) {
    const fs::path sc = scenario([](json& s) {
        s["pushes"] =
            json::array({{{"after", 3.0},
                          {"body", {{"command", "pushmessage"}, {"content", {{"nextcmd", "terminfo"}}}}}}});
    });
    ChildProcess p;
    p.start(
        testbedRun.string(),
        {writeSettings(
             {{"mode", "socks5"},
              {"timing", {{"controllerKeepaliveMs", 1500}}},
              {"testbed", {{"scenario", sc.string()}, {"transcript", (dir / "transcript.jsonl").string()}}}})
             .string()},
        {true, false});
    Output run;
    ASSERT_TRUE(readUntil(p, run, "running;")) << run.all();
    const auto keepalive = [](const json& e) {
        return e.value("peer", "") == "controller" && e.value("dir", "") == "recv" &&
               e.value("type", -1) == 0;
    };
    EXPECT_TRUE(transcriptHas(keepalive, 3)) << run.all();
    EXPECT_TRUE(transcriptHas([](const json& e) { return controllerRequest(e, "terminfo"); }, 1))
        << run.all();
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.stop(15s), 0) << run.all();
}

// The controller answers the first online with "active": the issued pair is stored, the link
// closes and comes back presenting it, and the sign-in goes on to the end.
TEST_F(ZelqaRun, CertificateActivationGoesOnWithTheIssuedCertificate) {
    const fs::path sc = scenario([](json& s) { s["signin"]["activate"] = true; });
    ChildProcess p;
    p.start(
        testbedRun.string(),
        {writeSettings(
             {{"mode", "socks5"},
              {"testbed", {{"scenario", sc.string()}, {"transcript", (dir / "transcript.jsonl").string()}}}})
             .string()},
        {true, false});
    Output run;
    ASSERT_TRUE(readUntil(p, run, "running;")) << run.all();
    EXPECT_TRUE(run.contains("signed in as alice")) << run.all();
    std::vector<std::string> certificates;
    for (const auto& e : transcript())
        if (e.value("peer", "") == "controller" && e.value("event", "") == "link up")
            certificates.push_back(e.value("clientCertificate", ""));
    ASSERT_EQ(certificates.size(), 2u) << run.all();
    EXPECT_EQ(certificates[0], "zelqa-testbed-client");
    EXPECT_TRUE(certificates[1].starts_with("zelqa-testbed-client/1001/")) << certificates[1];
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.stop(15s), 0) << run.all();
}

// A controller that wants a captcha first gets the settings' text, as a code prompt gets "otp";
// without one (and without a terminal) the run says what is missing.
TEST_F(ZelqaRun, ACaptchaIsAnsweredFromTheSettings) {
    const fs::path sc = scenario([](json& s) { s["signin"]["captcha"] = {{"text", "x7k2"}}; });
    const struct {
        std::optional<std::string> captcha;
        bool signsIn;
    } cases[] = {{std::string("x7k2"), true}, {std::nullopt, false}, {std::string("nope"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.captcha.value_or("(none)"));
        json settings{
            {"mode", "socks5"}, {"signinTimeoutSeconds", 30}, {"testbed", {{"scenario", sc.string()}}}};
        if (c.captcha) settings["captcha"] = *c.captcha;
        ChildProcess p;
        p.start(testbedRun.string(), {writeSettings(settings).string()}, {true, false});
        Output run;
        if (c.signsIn) {
            ASSERT_TRUE(readUntil(p, run, "running;")) << run.all();
            EXPECT_TRUE(run.contains("answering the captcha")) << run.all();
            ::kill(p.pid(), SIGTERM);
            EXPECT_EQ(p.stop(15s), 0) << run.all();
        } else {
            EXPECT_TRUE(readUntil(p, run, "stopped")) << run.all();
            EXPECT_EQ(p.stop(15s), 1) << run.all();
            EXPECT_TRUE(run.contains("sign-in failed: the controller asks for a captcha")) << run.all();
        }
    }
}

// A controller that leaves one wait of the sign-in unanswered: the run ends with status 1 and a
// reason that names the wait that ran out (the knock's reply, the TLS handshake, or the answer to
// the request left unanswered), never another one.
TEST_F(ZelqaRun, AnUnansweredWaitIsNamedInTheReason) {
    const struct {
        const char* wait;
        std::function<void(json&)> adjust;
        std::string said;
    } cases[] = {
        {"knock", [](json& s) { s["knocks"]["verifyV2"] = nullptr; }, "(no answer to the knock"},
        {"tls", [](json& s) { s["controller"]["answerHandshake"] = false; },
         "(the knock was answered and the controller took the TCP connection, but its TLS handshake never "
         "completed"},
        {"answer", [](json& s) { s["answers"]["onlineV2"] = nullptr; },
         "(the controller took the \"onlineV2\" request on its link and never answered it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wait);
        const fs::path sc = scenario(c.adjust);
        ChildProcess p;
        p.start(testbedRun.string(),
                {writeSettings({{"mode", "socks5"},
                                {"timing", {{"knockTickMs", 100}}},
                                {"testbed", {{"scenario", sc.string()}}}})
                     .string()},
                {true, false});
        Output run;
        EXPECT_TRUE(readUntil(p, run, "stopped", 60s)) << run.all();
        EXPECT_EQ(p.stop(15s), 1) << run.all();
        EXPECT_TRUE(run.contains("sign-in failed: 连接超时 " + c.said)) << run.all();
        for (const auto& other : cases)
            if (&other != &c) {
                EXPECT_FALSE(run.contains(other.said)) << run.all();
            }
    }
}

// A gateway that refuses its knock: the SOCKS5 flow ends at once (not after the unanswered-knock
// wait) and the run says in one line which gateway refused, with its words and a plain reason.
TEST_F(ZelqaRun, AGatewayRefusalEndsTheFlowAndIsSaidPlainly) {
    ChildProcess p;
    Output run;
    // With the knock's reply tick at an hour, only the refusal can end the flow within curl's
    // limit (a time-out is curl's status 28).
    const std::string proxy = startSocks5WithGateway(
        p, run, [](json& g) { g["refuseKnock"] = "网关拒绝"; }, 3600000);
    ASSERT_FALSE(proxy.empty()) << run.all();
    const auto curl = fetchThrough(proxy);
    EXPECT_NE(curl.status, 0);
    EXPECT_NE(curl.status, 28) << curl.err;
    EXPECT_TRUE(readUntil(p, run, "gateway 127.")) << run.all();
    EXPECT_TRUE(run.contains("refused this client: 网关拒绝 (the gateway refused this client)")) << run.all();
    EXPECT_FALSE(run.contains("controller: 网关拒绝")) << run.all();
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.stop(15s), 0) << run.all();
}

// A gateway that never answers its knock fails the flow, and the run says so, once, in its own
// words rather than as a controller hint.
TEST_F(ZelqaRun, AGatewayThatNeverAnswersItsKnockIsSaidPlainly) {
    ChildProcess p;
    Output run;
    const std::string proxy = startSocks5WithGateway(
        p, run, [](json& g) { g["answerKnock"] = false; }, 100);
    ASSERT_FALSE(proxy.empty()) << run.all();
    for (int flow = 0; flow < 2; ++flow) EXPECT_NE(fetchThrough(proxy).status, 0);
    EXPECT_TRUE(p.sawOrReadUntil("gateway 127.", run.lines, 30s)) << run.all();
    EXPECT_TRUE(run.contains("did not answer its knock: its flows fail until it does")) << run.all();
    ::kill(p.pid(), SIGTERM);
    readUntil(p, run, "stopped");
    EXPECT_EQ(p.stop(15s), 0) << run.all();
    int said = 0;
    for (const auto& l : run.lines) said += l.find("did not answer its knock") != std::string::npos;
    EXPECT_EQ(said, 1) << run.all();
    EXPECT_FALSE(run.contains("controller: 连接超时")) << run.all();
}

// Signed in to an outside controller (a testbed started apart, as a deployment would run), the
// run keeps its user defaults and certificates out of the user's own folders.
TEST_F(ZelqaRun, AnOutsideControllerRunLeavesTheUsersFoldersAlone) {
    ChildProcess bed;
    const fs::path file = outsideRunSettings(bed);
    ASSERT_FALSE(file.empty());
    const fs::path home = dir / "home";
    fs::create_directories(home / "config");
    fs::create_directories(home / "data");
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ChildProcess p;
    p.start(runner.string(), {file.string()}, {true, false});
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    Output run;
    ASSERT_TRUE(readUntil(p, run, "running;")) << run.all();
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.stop(15s), 0) << run.all();
    EXPECT_TRUE(fs::is_empty(home / "config")) << "the run wrote into the user's configuration folder";
    EXPECT_TRUE(fs::is_empty(home / "data")) << "the run wrote into the user's data folder";
    bed.stop();
}

// The runs that point the desktop's proxy at themselves: each with the user's own desktop setting
// (dconf's store on a private session bus, its database in the user's configuration folder) and in a
// network namespace of its own with its testbed, so that the proxy script's port 127.0.0.1:8090 is
// the run's (another run on the machine may hold it in the machine's namespace).
class ZelqaRunOnTheDesktop : public ZelqaRun {
protected:
    void SetUp() override {
        ZelqaRun::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (const auto why = test::NetNs::unavailableReason()) GTEST_SKIP() << *why;
        if (const auto why = test::DconfBus::missing(dir.path()); !why.empty()) GTEST_SKIP() << why;
        gsettings = findProgram("gsettings");
        ip = findProgram("ip");
        ASSERT_TRUE(ip);
        ns.emplace("desk");
        bus.emplace(dir.path(), config);
        userEntries = bus->entries();
        userEntries.push_back("XDG_CONFIG_HOME=" + config.string());
        userEntries.push_back("XDG_DATA_HOME=" + (dir / "home" / "data").string());
        asUser.environment = environmentWithFixedPath();
        asUser.environment->insert(asUser.environment->end(), userEntries.begin(), userEntries.end());
        // The namespace is the run's own: its SOCKS5 server takes the product's port.
        file = outsideRunSettings(bed, {{"desktopProxy", true}, {"socks5", "127.0.0.1:1080"}}, inNamespace());
        ASSERT_FALSE(file.empty());
    }
    void TearDown() override {
        bed.stop();
        bus.reset();
        ns.reset();
    }

    std::vector<std::string> inNamespace() const { return {ip->string(), "netns", "exec", ns->name()}; }
    // "MODE URL" as gsettings prints them.
    std::string setting() const { return test::desktopProxySetting(asUser); }
    void put(const std::string& mode, const std::string& url) {
        for (const auto& [key, value] : {std::pair{"autoconfig-url", url}, std::pair{"mode", mode}})
            ASSERT_EQ(spawnProgram(gsettings->string(), {"set", "org.gnome.system.proxy", key, value}, asUser)
                          .status,
                      0);
    }
    void putKey(const std::string& key, const std::string& value) {
        ASSERT_EQ(
            spawnProgram(gsettings->string(), {"set", "org.gnome.system.proxy", key, value}, asUser).status,
            0);
    }
    // The run's command line in the namespace, `through` (a program and its arguments) first.
    std::vector<std::string> runArguments(const std::vector<std::string>& through = {}) const {
        std::vector<std::string> args{"netns", "exec", ns->name()};
        args.insert(args.end(), through.begin(), through.end());
        args.insert(args.end(), {runner.string(), file.string()});
        return args;
    }
    // A run with the user's environment in the namespace (`entries`, "NAME=value"; none: the
    // user's own), signed in with the desktop pointed at it.
    void startRun(ChildProcess& p, Output& run, const std::vector<std::string>& through = {},
                  const std::optional<std::vector<std::string>>& entries = std::nullopt) {
        launchRun(p, run, through, entries);
        EXPECT_TRUE(test::eventually([&] { return setting() == kPointedAtUs; }, 10s)) << setting();
    }
    // The same up to its "running;" line, whatever the desktop holds.
    void launchRun(ChildProcess& p, Output& run, const std::vector<std::string>& through = {},
                   const std::optional<std::vector<std::string>>& entries = std::nullopt) {
        std::vector<std::unique_ptr<test::ScopedEnv>> env;
        for (const auto& entry : entries.value_or(userEntries)) {
            const auto eq = entry.find('=');
            env.push_back(std::make_unique<test::ScopedEnv>(entry.substr(0, eq), entry.c_str() + eq + 1));
        }
        p.start(ip->string(), runArguments(through), {true, false});
        env.clear();
        ASSERT_TRUE(readUntil(p, run, "running;")) << run.all();
    }
    // `entries` with the session bus gone (an ssh session's, a service's): the desktop's setting
    // reads from dconf's database, and a write goes nowhere.
    std::vector<std::string> withoutTheBus(std::vector<std::string> entries) const {
        for (auto& entry : entries)
            if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS="))
                entry = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string();
        return entries;
    }
    // The script the desktop is pointed at, fetched in the namespace: "STATUS BODY".
    std::string script() const {
        SpawnOptions o;
        o.timeout = 20s;
        const auto r =
            spawnProgram(ip->string(),
                         {"netns", "exec", ns->name(), "curl", "-s", "--noproxy", "*", "--max-time", "10",
                          "-w", " %{http_code}", "http://127.0.0.1:8090/proxy.pac"},
                         o);
        return r.out;
    }
    // Stops a run with SIGTERM: it ends with status 0.
    static void stopRun(ChildProcess& p, const Output& run) {
        ::kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.stop(15s), 0) << run.all();
    }
    // A run signed in with the desktop pointed at it (startRun's arguments), then stopped.
    void runAndStop(const std::vector<std::string>& through = {},
                    const std::optional<std::vector<std::string>>& entries = std::nullopt) {
        ChildProcess p;
        Output run;
        startRun(p, run, through, entries);
        stopRun(p, run);
    }
    // A run killed while the desktop points at it, the user's setting kept in the user's folder.
    void runKilledWhilePointed() {
        ChildProcess killed;
        Output first;
        startRun(killed, first);
        EXPECT_TRUE(fs::exists(kept)) << "the user's setting is kept in the user's folder";
        ::kill(killed.pid(), SIGKILL);
        EXPECT_EQ(killed.stop(15s), 128 + SIGKILL);
        EXPECT_EQ(setting(), kPointedAtUs);
    }

    static constexpr const char* kPointedAtUs = "'auto' 'http://127.0.0.1:8090/proxy.pac'";
    std::optional<fs::path> gsettings, ip;
    std::optional<test::NetNs> ns;
    std::optional<test::DconfBus> bus;
    const fs::path config = dir / "home" / "config";
    const fs::path kept = config / "zelqa" / "desktop-proxy.json";
    std::vector<std::string> userEntries;  // the user's environment, "NAME=value"
    SpawnOptions asUser;
    ChildProcess bed;
    fs::path file;
};

// The user's own setting is back after a clean stop exactly as it was, whatever its address: an
// address GNOME keeps while the mode is manual, a PAC file of the user's own. While the run is signed
// in the desktop points at a script the run serves, though its resources folder is a deployment's
// (its deployment.json and PKI files, no template).
TEST_F(ZelqaRunOnTheDesktop, TheUsersOwnSettingComesBackExactlyAsItWas) {
    for (const auto& [mode, url] :
         {std::pair{"'manual'", "'file:///etc/wpad.dat'"}, std::pair{"'auto'", "'file:///etc/proxy.pac'"},
          std::pair{"'manual'", "'http://wpad.corp.example/wpad.dat'"}}) {
        const std::string users = std::string(mode) + " " + url;
        SCOPED_TRACE(users);
        put(mode, url);
        ASSERT_EQ(setting(), users);
        ASSERT_TRUE(fs::exists(config / "dconf" / "user")) << "the setting is in dconf's store";
        ChildProcess p;
        Output run;
        startRun(p, run);
        const std::string served = script();
        EXPECT_TRUE(served.ends_with(" 200")) << served;
        EXPECT_NE(served.find("SOCKS5 127.0.0.1:"), std::string::npos) << served;
        stopRun(p, run);
        EXPECT_EQ(setting(), users);
        EXPECT_FALSE(fs::exists(kept));
    }
}

// Each key is decided on its own at the stop: the one the user changed while signed in (the mode
// picked in the desktop's settings, or an address of their own) stands, and the other, still
// holding what the run wrote, gets the user's value back; the copy of the old setting goes. Our
// address is left in neither key, where the settings window would offer it again once nobody
// serves it.
TEST_F(ZelqaRunOnTheDesktop, AKeyTheUserChangedWhileSignedInStandsAndTheOtherComesBack) {
    struct Case {
        const char* key;
        const char* value;
        const char* expected;
    };
    for (const Case& c :
         {Case{"mode", "'manual'", "'manual' 'file:///etc/proxy.pac'"},
          Case{"mode", "'none'", "'none' 'file:///etc/proxy.pac'"},
          Case{"autoconfig-url", "'file:///home/user/mine.pac'", "'auto' 'file:///home/user/mine.pac'"}}) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        put("'auto'", "'file:///etc/proxy.pac'");
        ChildProcess p;
        Output run;
        startRun(p, run);
        ASSERT_TRUE(fs::exists(kept));
        putKey(c.key, c.value);
        stopRun(p, run);
        EXPECT_EQ(setting(), c.expected);
        EXPECT_FALSE(fs::exists(kept));
    }
}

// The same after a kill: the user picks another mode while the run is signed in, the run is killed,
// and the next run's start-up puts the user's address back under the user's mode; its own clean
// stop then leaves that, and no copy.
TEST_F(ZelqaRunOnTheDesktop, AKilledRunsKeysAreDecidedOneByOneByTheNextRun) {
    for (const char* mode : {"'manual'", "'none'"}) {
        SCOPED_TRACE(mode);
        put("'auto'", "'file:///etc/proxy.pac'");
        ChildProcess killed;
        Output first;
        startRun(killed, first);
        putKey("mode", mode);
        ::kill(killed.pid(), SIGKILL);
        EXPECT_EQ(killed.stop(15s), 128 + SIGKILL);
        ASSERT_EQ(setting(), std::string(mode) + " " + "'http://127.0.0.1:8090/proxy.pac'");
        ChildProcess p;
        Output run;
        startRun(p, run);
        stopRun(p, run);
        EXPECT_EQ(setting(), std::string(mode) + " 'file:///etc/proxy.pac'");
        EXPECT_FALSE(fs::exists(kept));
    }
}

// The stop ends the proxies in the reverse order of their start: while the desktop still names the
// script, the SOCKS5 server the script names still accepts, so no other local user can take its
// port while browsers are sent there. gsettings notes, as the mode is set, whether it accepts.
TEST_F(ZelqaRunOnTheDesktop, TheSocksServerAcceptsUntilTheDesktopIsBack) {
    put("'manual'", "'file:///etc/wpad.dat'");
    const test::WatchedGsettings watched(dir / "watched", 1080);
    ChildProcess p;
    Output run;
    startRun(p, run, watched.through());
    EXPECT_EQ(socksProxy(run), "127.0.0.1:1080") << run.all();
    stopRun(p, run);
    EXPECT_EQ(setting(), "'manual' 'file:///etc/wpad.dat'");
    EXPECT_EQ(watched.modesSet(), (std::vector<std::string>{"auto accepts", "'manual' accepts"}));
}

// Zelqa's folder in the user's configuration is on a full file system: the user's setting cannot be
// kept on disk, so the desktop is not changed at all (a kill would lose the setting), and the run
// says so on standard error and ends with status 1.
TEST_F(ZelqaRunOnTheDesktop, AFullDiskLeavesTheDesktopAsItWasAndIsSaid) {
    put("'auto'", "'file:///etc/proxy.pac'");
    fs::create_directories(kept.parent_path());
    SpawnOptions o;
    o.environment = asUser.environment;
    o.timeout = 90s;
    const auto r = spawnProgram(ip->string(), runArguments(test::onAFullFileSystem(kept.parent_path())), o);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("zelqa-run: the user's proxy setting could not be saved in " + kept.string()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(setting(), "'auto' 'file:///etc/proxy.pac'");
    EXPECT_FALSE(fs::exists(kept));
}

// Another user serves a script of its own on the port of the run's script: the run says so on
// standard error and ends with status 1, and the desktop stays as the user had it, never pointed at
// the other user's script; nothing of the user's setting is kept.
TEST_F(ZelqaRunOnTheDesktop, APortAnotherUserHoldsLeavesTheDesktopAsItWas) {
    const auto server = test::anotherUsersScriptServer(8090);
    if (server.empty()) GTEST_SKIP() << "setpriv (util-linux) or python3 not installed";
    put("'manual'", "'file:///etc/wpad.dat'");
    ChildProcess other;
    std::vector<std::string> args{"netns", "exec", ns->name()};
    args.insert(args.end(), server.begin(), server.end());
    other.start(ip->string(), args, {false, true});
    ASSERT_TRUE(
        test::eventually([&] { return script().find(test::kAnotherUsersProxy) != std::string::npos; }, 20s))
        << "the other user's server did not come up";

    SpawnOptions o;
    o.environment = asUser.environment;
    o.timeout = 120s;
    const auto r = spawnProgram(ip->string(), runArguments(), o);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the proxy script server could not listen on 127.0.0.1:8090"), std::string::npos)
        << r.err;
    EXPECT_EQ(setting(), "'manual' 'file:///etc/wpad.dat'");
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_NE(script().find(test::kAnotherUsersProxy), std::string::npos)
        << "the other user's server is left";
    other.stop();
}

// A run killed while it pointed the desktop at itself cannot put the user's setting back; the next
// run does, before it signs in, and its clean stop leaves the user's own setting and no copy.
TEST_F(ZelqaRunOnTheDesktop, AKilledRunsSettingIsPutBackByTheNextRun) {
    const std::string users = "'manual' 'http://wpad.corp.example/wpad.dat'";
    put("'manual'", "'http://wpad.corp.example/wpad.dat'");
    runKilledWhilePointed();
    runAndStop();
    EXPECT_EQ(setting(), users);
    EXPECT_FALSE(fs::exists(kept));
}

// The user's copy outlives every run that cannot put it back. A run is killed while the desktop
// points at it; the next one runs without the session bus (from an ssh session, or as a service),
// where the desktop reads as the killed run left it and takes no write, and is stopped; the copy it
// found is still the user's, and the run after that gives the user's own setting back.
TEST_F(ZelqaRunOnTheDesktop, ACopyADeadRunLeftOutlivesARunWithoutTheSessionBus) {
    const std::string users = "'manual' 'http://wpad.corp.example/wpad.dat'";
    put("'manual'", "'http://wpad.corp.example/wpad.dat'");
    runKilledWhilePointed();
    runAndStop({}, withoutTheBus(userEntries));
    EXPECT_EQ(setting(), kPointedAtUs) << "no write lasted";
    EXPECT_TRUE(fs::exists(kept));
    runAndStop();
    EXPECT_EQ(setting(), users);
    EXPECT_FALSE(fs::exists(kept));
}

// A desktop that can be read but does not take the script's address (no session bus: its writes go
// nowhere) is said on standard error, and the run ends with status 1 as for a held port; the
// desktop is as the user had it and no copy is left. So too for a user already on the automatic
// proxy, whose desktop reads 'auto' back as before.
TEST_F(ZelqaRunOnTheDesktop, ADesktopThatDoesNotTakeTheAddressIsSaid) {
    for (const auto& [mode, url] : {std::pair{"'manual'", "'http://wpad.corp.example/wpad.dat'"},
                                    std::pair{"'auto'", "'http://wpad.example/w.pac'"}}) {
        const std::string users = std::string(mode) + " " + url;
        SCOPED_TRACE(users);
        put(mode, url);
        SpawnOptions o;
        o.environment = withoutTheBus(*asUser.environment);
        o.timeout = 90s;
        const auto r = spawnProgram(ip->string(), runArguments(), o);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("zelqa-run: the desktop did not take the proxy script's address "
                             "http://127.0.0.1:8090/proxy.pac"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(setting(), users);
        EXPECT_FALSE(fs::exists(kept));
    }
}

// A desktop without GNOME's settings (no proxy schema: every gsettings call fails) is no failure of
// the run, as the desktop cannot be read: the run signs in and runs on with its SOCKS5 server (the
// desktop left alone is a line in its log), and nothing of the desktop is kept.
TEST_F(ZelqaRunOnTheDesktop, ADesktopWithoutGnomesSettingsIsLeftAloneAndTheRunGoesOn) {
    put("'manual'", "'http://wpad.corp.example/wpad.dat'");
    const test::GsettingsStandIn noSchema(dir / "no-schema", "gsettings-no-schema",
                                          "echo 'No such schema \"org.gnome.system.proxy\"' >&2\nexit 1\n");
    ChildProcess p;
    Output run;
    launchRun(p, run, noSchema.through());
    EXPECT_EQ(socksProxy(run), "127.0.0.1:1080") << run.all();
    EXPECT_FALSE(fs::exists(kept));
    stopRun(p, run);
    EXPECT_EQ(setting(), "'manual' 'http://wpad.corp.example/wpad.dat'");
    EXPECT_FALSE(fs::exists(kept));
}

// A stop whose write of the user's 'manual' or 'none' the desktop refuses, or whose write of the
// address after it, never leaves an automatic proxy the user did not have (GNOME would follow the
// user's old script, or look for one): the mode goes back first, and a refused mode leaves the
// desktop as the run left it, nothing written. The copy waits, and the next run gives the user's
// own setting back.
TEST_F(ZelqaRunOnTheDesktop, APutBackRefusedHalfWayLeavesNoAutomaticProxyTheUserDidNotHave) {
    struct Case {
        std::string mode, url;  // the user's
        const char* refused;    // the key whose write of the user's value is refused
        std::string left;       // the desktop after the refused stop
    };
    const std::string ours = "'http://127.0.0.1:8090/proxy.pac'";
    for (const Case& c :
         {Case{"'manual'", "'http://wpad.corp.example/wpad.dat'", "mode", kPointedAtUs},
          Case{"'manual'", "'http://wpad.corp.example/wpad.dat'", "autoconfig-url", "'manual' " + ours},
          Case{"'none'", "''", "mode", kPointedAtUs},
          Case{"'none'", "''", "autoconfig-url", "'none' " + ours}}) {
        const std::string users = c.mode + " " + c.url;
        SCOPED_TRACE(users + ", " + c.refused + " refused");
        put(c.mode, c.url);
        const test::RefusingGsettings refusing(
            dir / "refusing" / c.refused, c.refused,
            std::string(c.refused) == "mode" ? "auto" : "http://127.0.0.1:8090/proxy.pac");
        runAndStop(refusing.through());
        EXPECT_EQ(setting(), c.left);
        EXPECT_TRUE(fs::exists(kept)) << "the user's copy waits";
        runAndStop();
        EXPECT_EQ(setting(), users);
        EXPECT_FALSE(fs::exists(kept));
    }
}
