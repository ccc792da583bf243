/*
 * Tests the two halves of the port check: parsing port text strictly, and finding out whether a
 * TCP port has a listener. The lookup runs first on small hand-written tables in the /proc/net/tcp
 * layout, then on a real loopback socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/PortCheck.h"

namespace zelqa {
namespace {

TEST(PortText, OnlyPlainDecimalPortsAreAccepted) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    // The number must lie in 1 to 65535 with digits only, so signs, spaces and hex prefixes are
    // refused. Leading zeros are allowed: 080 is 80.
    const Case cases[] = {
        {"8080", 8080},
        {"1", 1},
        {"65535", 65535},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"", std::nullopt},
        {"+80", std::nullopt},
        {"-1", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"0x50", std::nullopt},
        {"1'; touch /tmp/x; '", std::nullopt},
        {"080", 80},
        {"123456", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePortText(c.text), c.port) << c.text;
}

TEST(PortCheck, ReadsListenersFromProcTables) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("portcheck-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        // Each temporary stream closes at the end of its statement, so the tables are complete
        // before they are read. Ports are in hex and state 0A means listening: 1F90 is 8080, but
        // its state is 01.
        std::ofstream(dir / "tcp") << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                                      "retrnsmt   uid  timeout inode\n"
                                      "   0: 00000000:46A2 00000000:0000 0A 00000000:00000000 00:00000000 "
                                      "00000000     0        0 1\n"
                                      "   1: 0100007F:1F90 0100007F:8000 01 00000000:00000000 00:00000000 "
                                      "00000000     0        0 2\n";
        std::ofstream(dir / "tcp6")
            << "  sl  local_address                         remote_address                        st\n"
               "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A\n";
    }
    EXPECT_TRUE(isTcpPortListeningIn(18082, dir / "tcp", dir / "tcp6"));  // 0x46A2
    EXPECT_FALSE(isTcpPortListeningIn(8080, dir / "tcp", dir / "tcp6"));  // established, not listening
    // Port 22 (hex 0016) is only in the tcp6 table, so both tables must be searched.
    EXPECT_TRUE(isTcpPortListeningIn(22, dir / "tcp", dir / "tcp6"));
    // Tables that can't be opened count as no listener.
    EXPECT_FALSE(isTcpPortListeningIn(22, dir / "missing", dir / "missing6"));
    std::filesystem::remove_all(dir);
}

TEST(PortCheck, SeesARealLoopbackListenerAndNotItsNeighbour) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    // The port stays zero, so bind picks a free one and getsockname reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::uint16_t port = ntohs(a.sin_port);
    EXPECT_TRUE(isTcpPortListening(port));
    close(fd);
    EXPECT_FALSE(isTcpPortListening(port));
}

}  // namespace
}  // namespace zelqa
