// A flow still closing when the program ends runs on its lane while the program's statics go (the
// lanes are never stopped): whatever a flow's gateway channel reads or adds to as it connects must
// still be there then. The program run apart holds its own end open after every static destructor
// has run, and its flow makes two more channels then, each a real TLS handshake with openssl
// s_server; the sanitizer builds see any use of what the statics freed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "dataplane/FlowPorts.h"
#include "dataplane/GatewayChannel.h"
#include "dataplane/GatewayTlsMaterial.h"
#include "platform/Paths.h"
#include "platform/Spawn.h"
#include "testbed/Pki.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestApart.h"

namespace zelqa {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kServerName = "gw.zelqa.test";
constexpr int kRoundsBeforeTheEnd = 2;
constexpr int kRoundsAtTheEnd = 2;

// Plain atomics and objects never destroyed: nothing the flow uses here goes with the statics.
std::atomic<bool> holdingTheEnd{false};
std::atomic<int> roundsAllowed{0};
std::atomic<int> roundsDone{0};
std::atomic<bool> settingsGone{false};
std::atomic<int> gatewayPort{0};

void say(const char* line) {
    [[maybe_unused]] const auto written = ::write(2, line, std::char_traits<char>::length(line));
}

asio::io_context& flowsLoop() {
    return FlowLanes::shared().loop(0);
}

void aFlowsRound();

void nextRound(std::chrono::milliseconds after) {
    if (after.count() > 0) std::this_thread::sleep_for(after);
    asio::post(flowsLoop(), aFlowsRound);
}

// One round of what a flow's gateway channel does as it connects: the TLS name from the
// deployment's settings, the gateway's TLS material, the connection and its handshake, which the
// channel adds to the handshake counts. The round is closed once it is counted.
void aFlowsRound() {
    if (roundsDone.load() >= roundsAllowed.load()) return nextRound(1ms);
    if (!Deployment::hasCurrent()) {
        settingsGone = true;
        return;
    }
    const std::string serverName = Deployment::current().serverName;
    auto tls = gatewayTlsMaterial(false);
    if (!tls) {
        say("the gateway TLS material could not be loaded\n");
        ::_exit(7);
    }
    tcp::socket socket(flowsLoop());
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(gatewayPort.load())}, ec);
    if (ec) return nextRound(10ms);  // the server is not listening yet
    std::string error;
    static auto& channel = *new std::shared_ptr<GatewayChannel>;  // only this lane touches it
    channel = GatewayChannel::create(flowsLoop(), std::move(socket), std::move(tls), serverName, error);
    if (!channel) {
        say("no gateway channel could be made\n");
        ::_exit(7);
    }
    GatewayChannel::Handlers handlers;
    handlers.connected = [](const std::string& failed) {
        if (!failed.empty()) {
            say("a handshake failed\n");
            ::_exit(7);
        }
        (void)GatewayChannel::handshakes();
        channel->close();
        ++roundsDone;
        nextRound(0ms);
    };
    handlers.closed = [](const std::string&) {};
    channel->start(std::move(handlers), 10s);
}

// Waits up to `limit` for the flow to have done `rounds`.
bool roundsReach(int rounds, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (roundsDone.load() < rounds && !settingsGone.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    return roundsDone.load() >= rounds;
}

// The executable's own finaliser: the C library runs it after exit()'s handlers, and so after the
// destructor of every static the program made. The material the flow remembers is older than its
// recheck by then, so its next channel looks at the files again.
__attribute__((destructor)) void holdTheEndOpen() {
    if (!holdingTheEnd.load()) return;
    std::this_thread::sleep_for(1100ms);
    roundsAllowed += kRoundsAtTheEnd;
    const bool finished = roundsReach(kRoundsBeforeTheEnd + kRoundsAtTheEnd, 20s);
    if (settingsGone.load()) {
        say("a flow found the deployment settings gone at the program's end\n");
        ::_exit(5);
    }
    if (!finished) {
        say("the flow did not make its channels at the program's end\n");
        ::_exit(6);
    }
}

TEST(FlowLanesAtTheEnd, DISABLED_AFlowGoesOnWhileTheProgramEnds) {
    // As the programs start: OpenSSL without its clean-up at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    const char* port = std::getenv("ZELQA_TEST_GATEWAY_PORT");
    ASSERT_TRUE(port);
    gatewayPort = std::atoi(port);
    Deployment::setCurrent(Deployment::load(Paths::deploymentFile()));
    holdingTheEnd = true;
    roundsAllowed = kRoundsBeforeTheEnd;
    asio::post(flowsLoop(), aFlowsRound);
    ASSERT_TRUE(roundsReach(kRoundsBeforeTheEnd, 20s)) << "the flow made no channels";
}

TEST(FlowLanesAtTheEnd, WhatAFlowsChannelUsesOutlivesTheProgramsStatics) {
    const auto openssl = findProgram("openssl");
    if (!openssl) GTEST_SKIP() << "openssl not installed";
    test::TempDir resources("zelqa-lanes-end");
    testbed::makePki(resources.path(), kServerName);
    std::uint16_t port = 0;
    {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    // One connection at a time, one for each of the flow's channels; then it ends.
    std::atomic<bool> serverEnded{false};
    std::thread server([&] {
        SpawnOptions o;
        o.timeout = 30s;
        spawnProgram(openssl->string(),
                     {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                      (resources / "gateway.crt").string(), "-key", (resources / "gateway.key").string(),
                      "-rev", "-naccept", std::to_string(kRoundsBeforeTheEnd + kRoundsAtTheEnd)},
                     o);
        serverEnded = true;
    });
    test::ApartRun how;
    how.environment = {"ZELQA_RESOURCES=" + resources.path().string(),
                       "ZELQA_TEST_GATEWAY_PORT=" + std::to_string(port)};
    const auto run = test::runTestApart("FlowLanesAtTheEnd.DISABLED_AFlowGoesOnWhileTheProgramEnds", how);
    // A child that ended early left some of the server's connections unmade: they are made here.
    for (int i = 0; i < kRoundsBeforeTheEnd + kRoundsAtTheEnd && !serverEnded.load(); ++i) {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        std::this_thread::sleep_for(100ms);
    }
    server.join();
    EXPECT_EQ(run.status, 0) << run.error << run.out;
}

}  // namespace
}  // namespace zelqa
