// Gateway channels resuming TLS 1.3 sessions against openssl s_server, which hands out two tickets
// per full handshake: a ticket serves one channel only, so a channel that starts while another
// channel's resumption has just finished takes the other ticket and resumes too, instead of being
// offered the ticket that was just used (which OpenSSL no longer resumes) and paying a full
// handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "dataplane/GatewayChannel.h"
#include "platform/Spawn.h"
#include "testbed/Pki.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr const char* kServerName = "gw.zelqa.test";

class GatewayTickets : public ::testing::Test {
protected:
    void SetUp() override {
        const auto openssl = findProgram("openssl");
        if (!openssl) GTEST_SKIP() << "openssl not installed";
        testbed::makePki(dir.path(), kServerName);
        std::string step;
        tls = GatewayTlsContext::load({dir / "gatewayca.crt", dir / "client.crt", dir / "client.key"}, step);
        ASSERT_TRUE(tls) << step;
        {
            tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            port = probe.local_endpoint().port();
        }
        // One connection at a time, each line sent back reversed; the readiness probe is the first
        // of the connections it serves.
        server = std::thread([this, program = openssl->string()] {
            SpawnOptions o;
            o.timeout = 30s;
            spawnProgram(program,
                         {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                          (dir / "gateway.crt").string(), "-key", (dir / "gateway.key").string(), "-tls1_3",
                          "-rev", "-naccept", "4"},
                         o);
        });
        ASSERT_TRUE(test::eventually([&] {
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(endpoint(), ec);
            return !ec;
        }));
        loop = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        work.reset();
        io.stop();
        if (loop.joinable()) loop.join();
        if (server.joinable()) server.join();
    }
    tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port}; }

    // A channel to the server, its handshake started; runs on the loop.
    std::shared_ptr<GatewayChannel> open(GatewayChannel::Handlers handlers) {
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(endpoint(), ec);
        EXPECT_FALSE(ec) << ec.message();
        std::string error;
        auto channel = GatewayChannel::create(io, std::move(socket), tls, kServerName, error);
        EXPECT_TRUE(channel) << error;
        if (channel) channel->start(std::move(handlers), 10s);
        return channel;
    }

    test::TempDir dir{"zelqa-tickets"};
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<GatewayTlsContext> tls;
    std::uint16_t port = 0;
    std::thread server, loop;
    // Used by the loop's handlers: they outlive the test body, until TearDown stops the loop.
    std::shared_ptr<GatewayChannel> first, second, third;
    std::promise<bool> firstFull, secondResumed, thirdResumed;
};

TEST_F(GatewayTickets, AChannelStartedAsAResumptionFinishesResumesWithAnotherTicket) {
    // A full handshake; the answer to a line comes after the server's two tickets.
    asio::post(io, [&] {
        GatewayChannel::Handlers h;
        h.connected = [&](const std::string& error) {
            if (!error.empty()) return firstFull.set_value(false);
            first->setReading(true);
            first->write({'p', 'i', 'n', 'g', '\n'});
        };
        h.received = [&](std::span<const std::uint8_t>) {
            if (first->closed()) return;  // the rest of the answer
            const bool resumed = first->resumed();
            first->close();
            firstFull.set_value(!resumed);
        };
        h.closed = [](const std::string&) {};
        first = open(std::move(h));
    });
    auto full = firstFull.get_future();
    ASSERT_EQ(full.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(full.get()) << "the first channel had nothing to resume";

    // The second channel resumes one ticket; the moment its handshake is done a third starts.
    asio::post(io, [&] {
        GatewayChannel::Handlers h;
        h.connected = [&](const std::string& error) {
            const bool resumed = error.empty() && second->resumed();
            GatewayChannel::Handlers t;
            t.connected = [&](const std::string& e) {
                const bool thirdDid = e.empty() && third->resumed();
                third->close();
                thirdResumed.set_value(thirdDid);
            };
            t.closed = [](const std::string&) {};
            third = open(std::move(t));
            second->close();  // the server serves one connection at a time
            secondResumed.set_value(resumed);
        };
        h.closed = [](const std::string&) {};
        second = open(std::move(h));
    });
    auto s = secondResumed.get_future();
    auto t = thirdResumed.get_future();
    ASSERT_EQ(s.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(t.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(s.get());
    EXPECT_TRUE(t.get());
}

}  // namespace
}  // namespace zelqa
