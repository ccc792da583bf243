/*
 * Exercises the blocking TCP client and server over real loopback sockets, together with the
 * helpers beneath them that connect, hand a descriptor to asio and raise the file limit. Many
 * tests start from a connected pair of ends in one process, push bytes through one end and read
 * them at the other. The recurring question is who owns a descriptor after a close, a failure, a
 * release or a hand-over. Two tests change the descriptor limit of the whole process and put the
 * old values back at their end.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Socket.h"
#include "core/SocketAsio.h"
#include "platform/SystemLog.h"

namespace zelqa {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

// A loopback listener on an ephemeral port and one accepted peer.
struct Pair {
    TCPServer server{"127.0.0.1", 0};
    // Port 0 is a placeholder; the constructor body replaces this client once the server knows its
    // bound port.
    TCPClient client{"127.0.0.1", 0};
    std::optional<TCPClient> peer;

    // listen comes first because it fixes the port the client needs. The connect completes against
    // the listen backlog before accept is called, so one thread is enough for both ends. If accept
    // yields nothing, peer stays empty, which is why tests assert it before use.
    Pair() {
        server.listen();
        client = TCPClient("127.0.0.1", server.port());
        client.connect(3);
        peer = server.accept(3);
    }
};

// A port on which nothing listens: bound once, then closed.
int unusedPort() {
    TCPServer s("127.0.0.1", 0);
    s.listen();
    // The port is read while the listener still holds it; after close a connect to this number is
    // refused.
    int port = s.port();
    s.close();
    return port;
}

// Builds a raw address without a resolver. The port goes in network byte order, and length is the
// size of the family's own structure rather than of the whole storage. A family other than AF_INET
// is treated as IPv6.
SockAddress loopbackAddress(int family, int port) {
    SockAddress a;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        v6->sin6_addr = in6addr_loopback;
        a.length = sizeof(sockaddr_in6);
    }
    return a;
}

TEST(BlockingSocket, ListenOnPortZeroStoresTheBoundPort) {
    TCPServer server("127.0.0.1", 0);
    server.listen();
    ASSERT_TRUE(server.fd());
    EXPECT_GT(server.port(), 0);
    // Compares the stored port with the one found through the descriptor, so a number that is
    // merely positive is not enough.
    EXPECT_EQ(sockLocalPort(*server.fd()), server.port());
}

TEST(BlockingSocket, BytesTravelBothWaysAndAcceptNamesThePeer) {
    Pair p;
    ASSERT_TRUE(p.peer);
    EXPECT_EQ(p.peer->address(), "127.0.0.1");
    EXPECT_GT(p.peer->port(), 0);

    EXPECT_EQ(p.client.bytesAvailable(), 0);
    EXPECT_TRUE(p.client.send(bytesOf("hello")).isSuccess());
    auto got = p.peer->read(64, 3);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "hello");

    // A text goes up to its first zero byte.
    EXPECT_TRUE(p.peer->send(std::string_view("ab\0cd", 5)).isSuccess());
    got = p.client.read(64, 3);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "ab");
}

TEST(BlockingSocket, ReadReturnsNothingWhenNothingArrivesAndNeverBlocksAfterTheData) {
    Pair p;
    ASSERT_TRUE(p.peer);
    EXPECT_FALSE(p.client.read(16, 1));
    // The accepted descriptor is blocking: after the waiting bytes the read must still return.
    ASSERT_TRUE(p.client.send(bytesOf("abc")).isSuccess());
    auto got = p.peer->read(16, 2);
    ASSERT_TRUE(got);
    // Sixteen bytes were allowed and three arrived: a read returns what is there instead of
    // waiting to fill the size.
    EXPECT_EQ(got->size(), 3u);
    // A negative size gives an empty result, not a huge unsigned length.
    EXPECT_FALSE(p.client.read(-1, 1));
}

TEST(BlockingSocket, ClosedClientRefusesToSendAndCloseTwiceIsHarmless) {
    Pair p;
    p.client.close();
    EXPECT_FALSE(p.client.fd());
    p.client.close();
    EXPECT_EQ(p.client.send(bytesOf("x")).error(), SocketError::connectionClosed);
    EXPECT_FALSE(p.client.read(4, 0));
    EXPECT_FALSE(p.client.bytesAvailable());
    // The peer sees the end of the stream: nothing to read.
    EXPECT_FALSE(p.peer->read(4, 2));
}

TEST(BlockingSocket, SendToAClosedPeerFailsWithoutSignal) {
    Pair p;
    p.peer->close();
    std::vector<std::uint8_t> big(1 << 20, 'x');
    // Starting from success lets the loop run. It stops at the first failure, or after 50 rounds
    // of 1 MiB each, so it cannot spin forever.
    Result r = Result::success();
    // The first write may still land in the buffer; a later one meets the reset.
    for (int i = 0; i < 50 && r.isSuccess(); ++i) r = p.client.send(big);
    // Reaching this line is part of the test: an unhandled SIGPIPE would have ended the process
    // during the loop.
    EXPECT_EQ(r.error(), SocketError::unknownError);
    EXPECT_TRUE(p.client.fd());  // a failed send leaves the client as it was
}

TEST(BlockingSocket, LargeSendCompletesOnTheNonBlockingDescriptor) {
    Pair p;
    const std::size_t size = 8 << 20;
    // The reader needs its own thread. A send waiting for buffer space would never finish if the
    // same thread were to read only afterwards. An empty read ends the loop, so a stalled transfer
    // shows up as a short total and not as a hang.
    std::thread drain([&] {
        std::size_t total = 0;
        while (total < size) {
            auto got = p.peer->read(1 << 16, 5);
            if (!got) break;
            total += got->size();
        }
        EXPECT_EQ(total, size);
    });
    std::vector<std::uint8_t> big(size, 'y');
    // EXPECT and not ASSERT: an early return here would skip the join, and destroying a joinable
    // thread terminates the process.
    EXPECT_TRUE(p.client.send(big).isSuccess());
    drain.join();
}

TEST(BlockingSocket, RefusedConnectThrowsAndLeavesNoDescriptor) {
    TCPClient c("127.0.0.1", unusedPort());
    try {
        c.connect(3);
        FAIL() << "connected to a port without listener";
    } catch (const SocketException& e) {
        EXPECT_TRUE(e.error() == SocketError::connectionFail || e.error() == SocketError::connectionClosed)
            << toString(e.error());
    }
    EXPECT_FALSE(c.fd());
}

TEST(BlockingSocket, EveryResolvedAddressIsTriedInTurn) {
    TCPServer server("127.0.0.1", 0);
    server.listen();
    // Taken while the server is already listening, so the two port numbers differ.
    const int dead = unusedPort();
    struct Case {
        const char* what;
        std::vector<SockAddress> addresses;
        bool connects;
    };
    const Case cases[] = {
        {"refused IPv6 first, then the listener",
         {loopbackAddress(AF_INET6, server.port()), loopbackAddress(AF_INET, server.port())},
         true},
        {"refused IPv4 first, then the listener",
         {loopbackAddress(AF_INET, dead), loopbackAddress(AF_INET, server.port())},
         true},
        {"every address refused", {loopbackAddress(AF_INET, dead), loopbackAddress(AF_INET6, dead)}, false},
    };
    for (const auto& c : cases) {
        int fd = sockConnectTo(c.addresses, 3);
        if (c.connects) {
            EXPECT_GE(fd, 0) << c.what;
            // Taking the connection off the queue keeps it from being mistaken for that of the
            // next case.
            auto accepted = server.accept(3);
            EXPECT_TRUE(accepted) << c.what;
        } else {
            EXPECT_TRUE(fd == -3 || fd == -5) << c.what << ": " << fd;
        }
        // The descriptor comes back as a plain number without an owner, so the test closes it;
        // negative values are error codes.
        if (fd >= 0) ::close(fd);
    }
}

TEST(BlockingSocket, AcceptTimesOutWithNothing) {
    TCPServer server("127.0.0.1", 0);
    server.listen();
    EXPECT_FALSE(server.accept(1));
    TCPServer notListening("127.0.0.1", 0);
    EXPECT_FALSE(notListening.accept(1));
}

TEST(BlockingSocket, ListenFailuresThrowUnknownError) {
    // The second text begins with a valid address and must still be refused as a whole; in the
    // third the last part, 300, exceeds 255.
    for (const char* address : {"not an address", "127.0.0.1; rm", "203.0.113.300"}) {
        TCPServer s(address, 0);
        try {
            s.listen();
            ADD_FAILURE() << address;
        } catch (const SocketException& e) {
            EXPECT_EQ(e.error(), SocketError::unknownError) << address;
        }
        EXPECT_FALSE(s.fd());
    }
}

// An fd_set commonly has room for descriptors 0 to 1023, so a wait built on select could not watch
// the one used here.
TEST(BlockingSocket, DescriptorsAbove1023AreWaitedOnToo) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit below 2048";
    rlimit raised = old;
    // F_DUPFD fails when its minimum is not below the soft limit, so 1500 needs this raise first.
    // A soft limit already above 2048 is kept.
    raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, 2048);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    {
        Pair p;
        ASSERT_TRUE(p.peer);
        // Asks for the lowest free number from 1500 upwards that refers to the same connection.
        int high = fcntl(*p.peer->release(), F_DUPFD_CLOEXEC, 1500);
        ASSERT_GE(high, 1500);
        TCPClient peer("127.0.0.1", 0, high);
        ASSERT_TRUE(p.client.send(bytesOf("far")).isSuccess());
        auto got = peer.read(16, 3);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->begin(), got->end()), "far");
    }
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST(BlockingSocket, DescriptorGoesToAsioExactlyOnce) {
    Pair p;
    ASSERT_TRUE(p.peer);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    // Remembered now, because the client has no descriptor to ask for after the hand-over.
    const int fd = *p.client.fd();
    ASSERT_TRUE(handOver(p.client, socket, ec)) << ec.message();
    EXPECT_FALSE(p.client.fd());
    EXPECT_EQ(socket.native_handle(), fd);

    // The client no longer closes it: after the client is gone the socket still works.
    p.client = TCPClient("127.0.0.1", 0);
    // F_GETFD returns -1 for a closed number, which makes it a cheap test of whether the
    // descriptor is still open.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    boost::asio::write(socket, boost::asio::buffer(std::string("via asio")), ec);
    ASSERT_FALSE(ec) << ec.message();
    auto got = p.peer->read(64, 3);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "via asio");

    // A second hand-over of the now empty client fails and touches nothing.
    boost::asio::ip::tcp::socket other(io);
    EXPECT_FALSE(handOver(p.client, other, ec));
    EXPECT_FALSE(other.is_open());
    socket.close();
    // Closing the asio socket closes the number for good, so no second owner had kept it open.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(BlockingSocket, FailedHandOverLeavesTheDescriptorWithTheClient) {
    Pair p;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket busy(io);
    busy.open(boost::asio::ip::tcp::v4());  // already holds a descriptor: assign fails
    boost::system::error_code ec;
    EXPECT_FALSE(handOver(p.client, busy, ec));
    EXPECT_TRUE(ec);
    ASSERT_TRUE(p.client.fd());
    EXPECT_TRUE(p.client.send(bytesOf("still mine")).isSuccess());
}

TEST(SocketLimit, RaisesOnlyTheSoftLimitAndLogsTheResult) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit below 1024";
    rlimit low = old;
    // 256 lies below 1024 and gives the call something to raise. The hard limit keeps its value,
    // since an unprivileged process could not raise it again.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    std::vector<std::string> lines;
    std::mutex m;
    SystemLog::setSinkForTesting([&](std::string_view line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    });
    setSocketLimit();
    // The sink refers to the local vector and mutex, so it has to be removed before they go out of
    // scope.
    SystemLog::setSinkForTesting({});

    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, 1024u);
    EXPECT_EQ(now.rlim_max, old.rlim_max);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("setSocketLimit:0")) << lines[0];

    // A soft limit of 1024 or more is left alone.
    EXPECT_EQ(sockRaiseFileLimit(), 0);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, 1024u);
    setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
}  // namespace zelqa
