/*
 * Runs blocking TCP connects inside throwaway network namespaces and checks which SocketError each
 * failure gives. NetNs::run executes a lambda in one namespace and hands back its result, so the
 * checks on that result sit outside. The last test takes the successful path and moves the
 * connected descriptor into a Boost.Asio socket with data already in flight.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <memory>
#include <string>

#include "core/Socket.h"
#include "core/SocketAsio.h"
#include "tests/support/NetNs.h"

namespace zelqa {
namespace {

using test::NetNs;

// Two namespaces joined by a veth pair: 10.77.2.1 (here) and 10.77.2.2 (there). In "here",
// 10.77.2.9 has a permanent neighbour entry to a MAC nobody owns, so SYNs to it vanish.
class SocketNetns : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here returns before the namespaces exist, and gtest then leaves out the test
        // body, so bodies may dereference here and there unchecked.
        if (auto why = NetNs::unavailableReason()) GTEST_SKIP() << *why;
        here = std::make_unique<NetNs>("sockA");
        there = std::make_unique<NetNs>("sockB");
        NetNs::vethPair(*here, "zqa0", *there, "zqb0");
        here->ip({"addr", "add", "10.77.2.1/24", "dev", "zqa0"});
        there->ip({"addr", "add", "10.77.2.2/24", "dev", "zqb0"});
        here->ip({"link", "set", "zqa0", "up"});
        there->ip({"link", "set", "zqb0", "up"});
        here->ip(
            {"neigh", "add", "10.77.2.9", "lladdr", "02:00:00:00:00:09", "dev", "zqa0", "nud", "permanent"});
    }

    std::unique_ptr<NetNs> here, there;
};

TEST_F(SocketNetns, ConnectToASilentAddressTimesOut) {
    auto error = here->run([] {
        TCPClient c("10.77.2.9", 55860);
        try {
            c.connect(1);
        } catch (const SocketException& e) {
            EXPECT_FALSE(c.fd());
            return std::optional(e.error());
        }
        // Reached only if connect did not throw; the empty optional equals no error, so the check
        // below fails.
        return std::optional<SocketError>();
    });
    EXPECT_EQ(error, SocketError::connectionTimeout);
}

TEST_F(SocketNetns, ConnectRefusedByThePeerNamespace) {
    auto error = here->run([] {
        TCPClient c("10.77.2.2", 55860);
        try {
            c.connect(3);
        } catch (const SocketException& e) {
            return std::optional(e.error());
        }
        return std::optional<SocketError>();
    });
    ASSERT_TRUE(error);
    EXPECT_TRUE(*error == SocketError::connectionFail || *error == SocketError::connectionClosed)
        << toString(*error);
}

TEST_F(SocketNetns, UnresolvableNameFailsTheQuery) {
    // An isolated namespace: the lookup cannot reach any name server outside.
    NetNs lonely("sockC");
    auto error = lonely.run([] {
        TCPClient c("no-such-host.invalid", 55860);
        try {
            c.connect(1);
        } catch (const SocketException& e) {
            return std::optional(e.error());
        }
        return std::optional<SocketError>();
    });
    EXPECT_EQ(error, SocketError::queryFailed);
}

TEST_F(SocketNetns, ConnectedDescriptorCarriesOnUnderAsio) {
    // The listener lives in the other namespace; the client connects across the veth pair.
    std::optional<TCPServer> server;
    there->run([&] {
        // Port 0 lets the kernel pick a free port, which the client reads through port(). The
        // socket stays in the namespace that created it, so accept works from the other one.
        server.emplace("10.77.2.2", 0);
        server->listen();
    });
    std::string received = here->run([&] {
        TCPClient c("10.77.2.2", server->port());
        c.connect(3);
        EXPECT_TRUE(c.send(std::string_view("record")).isSuccess());
        auto peer = server->accept(3);
        EXPECT_TRUE(peer);
        // EXPECT_TRUE does not stop the lambda, and ASSERT_TRUE cannot be used where a value is
        // returned.
        if (!peer) return std::string();
        EXPECT_TRUE(peer->send(std::string_view("answer")).isSuccess());

        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        EXPECT_TRUE(handOver(c, socket, ec)) << ec.message();
        // Six bytes match "answer" exactly: read waits for a full buffer, and the peer stays open,
        // so a larger one would block.
        std::string buf(6, '\0');
        boost::asio::read(socket, boost::asio::buffer(buf), ec);
        auto first = peer->read(16, 3);
        EXPECT_TRUE(first);
        return ec ? ec.message() : buf;
    });
    EXPECT_EQ(received, "answer");
}

}  // namespace
}  // namespace zelqa
