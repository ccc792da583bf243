// The interface's steering program, loaded into and run by this machine's kernel on crafted
// packets: every packet of a redirected connection, both ways, gets one queue, that of its client
// port until the helper settles the connection on its own.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "UTun/QueueSteering.h"
#include "tests/support/Packets.h"

using namespace zelqa::utun;
namespace test = zelqa::test;

namespace {

constexpr std::uint16_t kListener = 52762;

// What the program gives `packet` (an IP packet), run by the kernel behind an Ethernet header of
// the packet's family.
std::uint32_t runSteering(int program, const test::Bytes& packet) {
    test::Bytes frame(14, 0);
    const bool v6 = !packet.empty() && (packet[0] >> 4) == 6;
    frame[12] = v6 ? 0x86 : 0x08;
    frame[13] = v6 ? 0xdd : 0x00;
    frame.insert(frame.end(), packet.begin(), packet.end());
    bpf_attr attr{};
    attr.test.prog_fd = static_cast<std::uint32_t>(program);
    attr.test.data_in = reinterpret_cast<std::uintptr_t>(frame.data());
    attr.test.data_size_in = static_cast<std::uint32_t>(frame.size());
    attr.test.repeat = 1;
    EXPECT_EQ(::syscall(SYS_bpf, BPF_PROG_TEST_RUN, &attr, sizeof attr), 0) << std::strerror(errno);
    return attr.test.retval;
}

class UTunQueueSteering : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const bool loaded = steering_.load(kListener, error);
        // Only a process without the right to load programs goes without; a program the kernel
        // refuses fails.
        if (!loaded && error.find(std::strerror(EPERM)) != std::string::npos)
            GTEST_SKIP() << "no right to load the program: " << error;
        ASSERT_TRUE(loaded) << error;
    }
    std::uint32_t answer(const test::Bytes& packet) { return runSteering(steering_.program(), packet); }
    QueueSteering steering_;
};

}  // namespace

TEST_F(UTunQueueSteering, AConnectionKeepsOneQueueBothWaysFromItsSynAndMovesToItsOwnOnceSettled) {
    struct Case {
        const char* what;
        test::Bytes fromClient;
        test::Bytes toClient;
        std::uint16_t clientPort;
    };
    const Case cases[] = {
        {"IPv4 TCP", test::tcpPacket({"10.8.0.2", "10.20.0.5", 40002, 443, 0x02, {}}),
         test::tcpPacket({"10.8.0.2", "10.20.0.5", kListener, 40002, 0x12, {}}), 40002},
        {"IPv4 TCP, odd port, header with options",
         test::tcpPacket({"10.8.0.2", "10.20.0.5", 40003, 443, 0x18, {1, 2}, 2}),
         test::tcpPacket({"10.8.0.2", "10.20.0.5", kListener, 40003, 0x10, {}, 1}), 40003},
        {"IPv4 UDP", test::udpPacket({"10.8.0.2", "10.20.0.53", 33333, 53, {1}}),
         test::udpPacket({"10.8.0.2", "10.20.0.53", kListener, 33333, {1}}), 33333},
        {"IPv6 TCP", test::tcpPacket({"fd00:8::2", "fd00:20::5", 40010, 443, 0x02, {}}),
         test::tcpPacket({"fd00:8::2", "fd00:20::5", kListener, 40010, 0x12, {}}), 40010},
        {"IPv6 UDP", test::udpPacket({"fd00:8::2", "fd00:20::35", 40100, 53, {1}}),
         test::udpPacket({"fd00:8::2", "fd00:20::35", kListener, 40100, {1}}), 40100},
    };
    for (const auto& c : cases) {
        // Until the helper settles it: the queue of its port, halved (the system takes the answer
        // modulo its queues).
        EXPECT_EQ(answer(c.fromClient), c.clientPort / 2u) << c.what;
        EXPECT_EQ(answer(c.toClient), c.clientPort / 2u) << c.what;
        // Settled: its own queue, both ways; the first queue too.
        for (const unsigned queue : {3u, 0u}) {
            steering_.settle(c.clientPort, queue);
            EXPECT_EQ(answer(c.fromClient), queue) << c.what;
            EXPECT_EQ(answer(c.toClient), queue) << c.what;
        }
    }
    // Another port is not moved with them.
    EXPECT_EQ(answer(test::tcpPacket({"10.8.0.2", "10.20.0.5", 40004, 443, 0x02, {}})), 40004u / 2);
    EXPECT_EQ(answer(test::icmpEcho("10.8.0.2", "10.20.0.5")), 0u) << "no ports: the first queue";
}
