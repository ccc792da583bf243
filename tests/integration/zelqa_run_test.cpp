// zelqa-run against the testbed it starts: the version-2 sign-in through to "signed in" in each
// mode, a clean stop on SIGTERM that takes the testbed down with it, and the failures a user must
// see (a refused password, unusable settings).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "bench/ChildProcess.h"
#include "core/PortCheck.h"
#include "platform/Spawn.h"
#include "tests/support/BuildTree.h"
#include "tests/support/RunOutput.h"
#include "tests/support/TempDir.h"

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

// Reads lines until one starts with `prefix` (kept in `run`), the output ends, or `wait` passes.
bool readUntil(ChildProcess& p, Output& run, const std::string& prefix, std::chrono::seconds wait = 30s) {
    return p.readUntil(prefix, run.lines, wait);
}

class ZelqaRun : public ::testing::Test {
protected:
    void SetUp() override {
        runner = test::buildFolder() / "bench" / "zelqa-run";
        testbedProgram = test::buildFolder() / "testbed" / "testbed";
        ASSERT_TRUE(fs::exists(runner)) << runner;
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

    zelqa::test::TempDir dir;
    fs::path runner, testbedProgram;
};

}  // namespace

TEST_F(ZelqaRun, SignsInInEachModeAndStopsCleanlyOnSigterm) {
    for (const char* mode : {"socks5", "tunnat", "global"}) {
        SCOPED_TRACE(mode);
        ChildProcess p;
        p.start(runner.string(), {writeSettings({{"mode", mode}}).string()}, {true, false});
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
        // The testbed it started is gone with it.
        EXPECT_FALSE(isTcpPortListening(port)) << run.all();
    }
}

TEST_F(ZelqaRun, RefusedPasswordEndsWithTheControllersReason) {
    ChildProcess p;
    p.start(runner.string(), {writeSettings({{"password", "wrong"}, {"signinTimeoutSeconds", 30}}).string()},
            {true, false});
    Output run;
    EXPECT_TRUE(readUntil(p, run, "stopped")) << run.all();
    EXPECT_EQ(p.stop(15s), 1) << run.all();
    EXPECT_TRUE(run.contains("sign-in failed: ")) << run.all();
    EXPECT_FALSE(run.contains("signed in as")) << run.all();
    EXPECT_FALSE(isTcpPortListening(controllerPort(run)));
}

TEST_F(ZelqaRun, UnusableSettingsStopBeforeAnythingStarts) {
    const struct {
        const char* name;
        std::string text;  // empty: no file at all
    } cases[] = {
        {"not json", "{ nope"},
        {"bad mode", R"({"mode": "vpn"})"},
        {"outside controller without resources", R"({"controller": "127.0.0.1:55860"})"},
        {"missing file", ""},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "bad.json";
        fs::remove(file);
        if (!c.text.empty()) std::ofstream(file) << c.text;
        ChildProcess p;
        p.start(runner.string(), {file.string()}, {true, true});
        Output run;
        readUntil(p, run, "never", 15s);
        EXPECT_EQ(p.stop(15s), 2) << c.name << "\n" << run.all();
        EXPECT_FALSE(run.contains("starting the testbed")) << c.name;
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
    p.start(runner.string(), {writeSettings({{"mode", "socks5"}}).string()}, {true, false});
    Output run;
    ASSERT_TRUE(readUntil(p, run, "running;")) << run.all();
    std::string proxy;
    for (const auto& l : run.lines)
        if (auto at = l.find("socks5 ready on "); at != std::string::npos) proxy = l.substr(at + 16);
    ASSERT_FALSE(proxy.empty()) << run.all();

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
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.stop(15s), 0) << run.all();
}
