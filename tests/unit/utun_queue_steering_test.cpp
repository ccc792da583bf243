// The interface's steering program, loaded into and run by this machine's kernel on crafted
// packets: every packet of a redirected connection, both ways, gets the queue of its client port.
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
std::uint32_t run(int program, const test::Bytes& packet) {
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
        program_ = loadQueueSteering(kListener, error);
        if (program_ < 0) GTEST_SKIP() << "the kernel did not load the program: " << error;
    }
    void TearDown() override {
        if (program_ >= 0) ::close(program_);
    }
    int program_ = -1;
};

}  // namespace

TEST_F(UTunQueueSteering, EveryPacketOfAConnectionGetsTheQueueOfItsClientPort) {
    struct Case {
        const char* what;
        test::Bytes packet;
        std::uint16_t clientPort;
    };
    const Case cases[] = {
        {"IPv4 client SYN", test::tcpPacket({"10.8.0.2", "10.20.0.5", 40002, 443, 0x02, {}}), 40002},
        {"IPv4 listener SYN-ACK", test::tcpPacket({"10.8.0.2", "10.20.0.5", kListener, 40002, 0x12, {}}),
         40002},
        {"IPv4 client data, odd port", test::tcpPacket({"10.8.0.2", "10.20.0.5", 40003, 443, 0x18, {1, 2}}),
         40003},
        {"IPv4 header with options", test::tcpPacket({"10.8.0.2", "10.20.0.5", 51000, 80, 0x02, {}, 2}),
         51000},
        {"IPv4 UDP", test::udpPacket({"10.8.0.2", "10.20.0.53", 33333, 53, {1}}), 33333},
        {"IPv6 client SYN", test::tcpPacket({"fd00:8::2", "fd00:20::5", 40010, 443, 0x02, {}}), 40010},
        {"IPv6 listener answer", test::tcpPacket({"fd00:8::2", "fd00:20::5", kListener, 40010, 0x10, {1}}),
         40010},
        {"IPv6 UDP", test::udpPacket({"fd00:8::2", "fd00:20::35", 40100, 53, {1}}), 40100},
    };
    for (const auto& c : cases) {
        // The kernel takes the program's answer modulo the interface's queues; the helper files
        // the flow under the same queue.
        const std::uint32_t answer = run(program_, c.packet);
        EXPECT_EQ(answer, c.clientPort / 2u) << c.what;
        for (const unsigned queues : {1u, 2u, 3u, 4u})
            EXPECT_EQ(steeredQueue(c.clientPort, queues), answer % queues) << c.what << " over " << queues;
    }
    EXPECT_EQ(run(program_, test::icmpEcho("10.8.0.2", "10.20.0.5")), 0u) << "no ports: the first queue";
}
