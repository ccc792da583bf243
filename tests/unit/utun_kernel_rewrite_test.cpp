// The system's own rewrite of redirected connections: the interface's program, loaded into and run
// by this machine's kernel on crafted packets, must turn a packet into exactly the bytes the
// helper's packet path makes of it, open a new connection for the helper to learn of, and leave to
// the helper everything else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/pkt_cls.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "UTun/KernelRewrite.h"
#include "UTun/PacketPath.h"
#include "tests/support/Packets.h"

using namespace zelqa::utun;
namespace test = zelqa::test;

namespace {

constexpr std::int32_t kEthernet = 14;
const Clock::time_point kRewriteStart{};

struct Outcome {
    int verdict;
    test::Bytes packet;
};

// What the program does with `packet` (an IP packet), run by the kernel behind an Ethernet header
// of the packet's family.
Outcome runRewrite(int program, const test::Bytes& packet) {
    test::Bytes frame(kEthernet, 0);
    const bool v6 = !packet.empty() && (packet[0] >> 4) == 6;
    frame[12] = v6 ? 0x86 : 0x08;
    frame[13] = v6 ? 0xdd : 0x00;
    frame.insert(frame.end(), packet.begin(), packet.end());
    test::Bytes out(frame.size() + 256);
    bpf_attr attr{};
    attr.test.prog_fd = static_cast<std::uint32_t>(program);
    attr.test.data_in = reinterpret_cast<std::uintptr_t>(frame.data());
    attr.test.data_size_in = static_cast<std::uint32_t>(frame.size());
    attr.test.data_out = reinterpret_cast<std::uintptr_t>(out.data());
    attr.test.data_size_out = static_cast<std::uint32_t>(out.size());
    attr.test.repeat = 1;
    EXPECT_EQ(::syscall(SYS_bpf, BPF_PROG_TEST_RUN, &attr, sizeof attr), 0) << std::strerror(errno);
    out.resize(attr.test.data_size_out);
    if (out.size() >= static_cast<std::size_t>(kEthernet)) out.erase(out.begin(), out.begin() + kEthernet);
    return {static_cast<int>(attr.test.retval), out};
}

Addr addr(const std::string& text) {
    Addr a{};
    ::inet_pton(text.find(':') != std::string::npos ? AF_INET6 : AF_INET, text.c_str(), a.data());
    return a;
}

std::string refusal(KernelRewrite& rewrite, std::chrono::nanoseconds refresh,
                    std::uint32_t ringBytes = kNotesRingBytes) {
    std::string error;
    return rewrite.load(refresh, error, kEthernet, ringBytes) ? std::string{} : error;
}

using Note = KernelRewrite::Note;

std::vector<Note> notes(KernelRewrite& rewrite) {
    std::vector<Note> out;
    rewrite.drainNotes([&](const Note& n) { out.push_back(n); });
    return out;
}

class UTunKernelRewrite : public ::testing::Test {
protected:
    void SetUp() override {
        const auto error = refusal(rewrite_, kRewriteRefresh);
        // Only a process without the right to load programs goes without; a program the kernel
        // refuses fails.
        if (error.find(std::strerror(EPERM)) != std::string::npos)
            GTEST_SKIP() << "no right to load the program: " << error;
        ASSERT_EQ(error, "");
    }
    Outcome operator()(const test::Bytes& packet) { return runRewrite(rewrite_.program(), packet); }
    // The program rewrites `p` to the bytes the helper's `path` makes of it, and sends it back in.
    void expectTheHelpersRewrite(PacketPath& path, const test::Bytes& p, const char* what) {
        auto expected = p;
        ASSERT_EQ(path.fromInterface(expected, kRewriteStart), Verdict::toInterface) << what;
        const auto got = (*this)(p);
        EXPECT_EQ(got.verdict, TC_ACT_REDIRECT) << what;
        EXPECT_EQ(got.packet, expected) << what;
        EXPECT_TRUE(test::transportValid(got.packet)) << what;
    }
    KernelRewrite rewrite_;
};

struct Connection {
    const char* what;
    std::string client;
    std::string server;
    std::uint16_t clientPort;
    std::uint16_t serverPort;
    int ipOptionsWords = 0;

    FlowKey key() const {
        return FlowKey{static_cast<std::uint8_t>(client.find(':') != std::string::npos ? 6 : 4), addr(client),
                       clientPort, addr(server)};
    }
    test::Bytes fromClient(std::uint8_t flags, test::Bytes payload = {}) const {
        return test::tcpPacket(
            {client, server, clientPort, serverPort, flags, std::move(payload), ipOptionsWords});
    }
    test::Bytes fromListener(std::uint8_t flags, test::Bytes payload = {}) const {
        return test::tcpPacket({client, server, kRedirectPort, clientPort, flags, std::move(payload)});
    }
};

const Connection kConnections[] = {
    {"IPv4", "10.8.0.2", "10.20.0.5", 40002, 443},
    {"IPv4, header with options", "10.8.0.2", "10.20.0.6", 40003, 8443, 2},
    {"IPv6", "fd00:8::2", "fd00:20::5", 40010, 443},
};

// `packet` (IPv6) with hop-by-hop options (padding only) before its transport header, as a segment
// larger than 64 KiB has them for its length.
test::Bytes withHopByHop(test::Bytes packet) {
    const std::uint8_t transport = packet[6];
    const test::Bytes options{transport, 0, 1, 4, 0, 0, 0, 0};
    packet.insert(packet.begin() + 40, options.begin(), options.end());
    packet[6] = 0;
    const unsigned length = (packet[4] << 8 | packet[5]) + 8u;
    packet[4] = static_cast<std::uint8_t>(length >> 8);
    packet[5] = static_cast<std::uint8_t>(length);
    return packet;
}

// The helper's packet path for the connections above, which makes the bytes to compare with.
PathConfig helpersPath() {
    PathConfig config;
    config.vaddr = {"10.8.0.2"};
    config.vaddr6 = {"fd00:8::2"};
    return config;
}

constexpr std::uint8_t kSyn = 0x02, kFin = 0x01, kRst = 0x04, kAck = 0x10, kPshAck = 0x18, kSynAck = 0x12;

}  // namespace

TEST_F(UTunKernelRewrite, AnEstablishedConnectionIsRewrittenBothWaysToTheHelpersBytes) {
    for (const auto& c : kConnections) {
        // The helper's own path, the connection opened and established through it.
        PacketPath path(helpersPath());
        for (auto p : {c.fromClient(kSyn), c.fromListener(kSynAck), c.fromClient(kAck)})
            ASSERT_EQ(path.fromInterface(p, kRewriteStart), Verdict::toInterface) << c.what;
        ASSERT_TRUE(path.settled()) << c.what;

        const test::Bytes payload{'G', 'E', 'T', ' ', '/', 0, 0xff, 7};
        const auto up = c.fromClient(kPshAck, payload);
        const auto down = c.fromListener(kAck, payload);
        for (const auto& p : {up, down}) {
            const auto before = (*this)(p);
            EXPECT_EQ(before.verdict, TC_ACT_OK) << c.what << ": not installed yet";
            EXPECT_EQ(before.packet, p) << c.what;
        }

        rewrite_.install(path.settled()->flow, path.settled()->serverPort, kRedirectPort);
        for (const auto& p : {up, down}) {
            expectTheHelpersRewrite(path, p, c.what);
        }
        // Hop-by-hop options change nothing of the rewrite (the transport's checksum does not
        // cover them).
        if (c.key().family == 6)
            for (const auto& p : {up, down}) {
                auto expected = p;
                path.fromInterface(expected, kRewriteStart);
                const auto got = (*this)(withHopByHop(p));
                EXPECT_EQ(got.verdict, TC_ACT_REDIRECT) << c.what << ", hop-by-hop options";
                EXPECT_EQ(got.packet, withHopByHop(expected)) << c.what << ", hop-by-hop options";
            }
        // Back in, each way: from the original server to the listener, from it to the client.
        EXPECT_EQ(test::sourceText((*this)(up).packet), c.server) << c.what;
        EXPECT_EQ(test::destPort((*this)(up).packet), kRedirectPort) << c.what;
        EXPECT_EQ(test::sourcePort((*this)(down).packet), c.serverPort) << c.what;
        EXPECT_EQ(test::destText((*this)(down).packet), c.client) << c.what;

        // Its end, either way, goes on too, and is noted for the helper.
        for (const auto& p : {c.fromClient(kFin | kAck), c.fromListener(kRst)})
            expectTheHelpersRewrite(path, p, c.what);
        EXPECT_EQ(notes(rewrite_), (std::vector<Note>{{Note::ended, c.key(), 0}, {Note::ended, c.key(), 0}}))
            << c.what;

        // A SYN while it is known, and other connections' packets, stay the helper's.
        for (const auto& p :
             {c.fromClient(kSyn),
              test::tcpPacket({c.client, c.server, static_cast<std::uint16_t>(c.clientPort + 1), c.serverPort,
                               kAck, payload})}) {
            const auto got = (*this)(p);
            EXPECT_EQ(got.verdict, TC_ACT_OK) << c.what;
            EXPECT_EQ(got.packet, p) << c.what;
        }

        rewrite_.remove(c.key(), c.serverPort, kRedirectPort);
        for (const auto& p : {up, down}) EXPECT_EQ((*this)(p).verdict, TC_ACT_OK) << c.what << ": removed";
    }
}

TEST_F(UTunKernelRewrite, FragmentsAndOtherProtocolsStayTheHelpers) {
    const auto& c = kConnections[0];
    rewrite_.install(c.key(), c.serverPort, kRedirectPort);
    auto fragment = c.fromClient(kAck, {1, 2, 3});
    fragment[6] |= 0x20;  // more fragments
    auto later = c.fromClient(kAck, {1, 2, 3});
    later[7] = 1;  // an offset
    for (const auto& p :
         {fragment, later, test::udpPacket({c.client, c.server, c.clientPort, c.serverPort, {1}}),
          test::icmpEcho(c.client, c.server)}) {
        const auto got = (*this)(p);
        EXPECT_EQ(got.verdict, TC_ACT_OK);
        EXPECT_EQ(got.packet, p);
    }
    EXPECT_EQ((*this)(c.fromClient(kAck, {1, 2, 3})).verdict, TC_ACT_REDIRECT) << "whole, it is rewritten";
}

TEST(UTunKernelRewriteRefresh, EachDirectionSendsTheHelperOnePacketOnceItsRefreshIsDue) {
    KernelRewrite rewrite;
    constexpr auto kRefresh = std::chrono::milliseconds(300);
    const auto error = refusal(rewrite, kRefresh);
    if (error.find(std::strerror(EPERM)) != std::string::npos) GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
    const auto& c = kConnections[0];
    rewrite.install(c.key(), c.serverPort, kRedirectPort);
    const auto up = c.fromClient(kAck, {1});
    const auto down = c.fromListener(kAck, {2});
    EXPECT_EQ(runRewrite(rewrite.program(), up).verdict, TC_ACT_REDIRECT);
    std::this_thread::sleep_for(kRefresh + std::chrono::milliseconds(50));
    EXPECT_EQ(runRewrite(rewrite.program(), up).verdict, TC_ACT_OK) << "due: to the helper";
    EXPECT_EQ(runRewrite(rewrite.program(), up).verdict, TC_ACT_REDIRECT) << "then rewritten again";
    EXPECT_EQ(runRewrite(rewrite.program(), down).verdict, TC_ACT_OK) << "the other direction is due too";
    EXPECT_EQ(runRewrite(rewrite.program(), down).verdict, TC_ACT_REDIRECT);
}

TEST(UTunKernelRewriteRefresh, IsDueWellWithinTheTimeAConnectionIsKept) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    struct Case {
        TcpTimeouts timeouts;
        std::chrono::nanoseconds refresh;
    };
    const Case cases[] = {
        {TcpTimeouts{}, kRewriteRefresh},
        {TcpTimeouts{seconds(1), seconds(432000), seconds(1)}, milliseconds(500)},
        {TcpTimeouts{seconds(120), seconds(3), seconds(120)}, milliseconds(1500)},
        {TcpTimeouts{seconds(2), seconds(432000), seconds(120)}, milliseconds(1000)},
    };
    for (const auto& c : cases) EXPECT_EQ(rewriteRefresh(c.timeouts), c.refresh) << c.refresh.count();
}

TEST_F(UTunKernelRewrite, AClientsSynOpensTheConnectionAndItsWholeHandshakePassesWithoutTheHelper) {
    for (const auto& c : kConnections) {
        PacketPath path(helpersPath());
        const test::Bytes payload{'G', 'E', 'T', 0, 0xff};
        // Each packet of a connection's opening and first data, both ways, in order: the system's
        // bytes are the helper's.
        for (const auto& p : {c.fromClient(kSyn), c.fromListener(kSynAck), c.fromClient(kAck),
                              c.fromClient(kPshAck, payload), c.fromListener(kPshAck, payload)}) {
            expectTheHelpersRewrite(path, p, c.what);
        }
        // The helper learns of the connection once, as its SYN named it.
        EXPECT_EQ(notes(rewrite_), (std::vector<Note>{{Note::opened, c.key(), c.serverPort}})) << c.what;

        // While it is known, another SYN from its port to its address is the helper's (the SYN
        // sent again, or a new connection to another port that replaces it there), and so is a
        // SYN from the listener's own port; none of them is noted.
        const auto again = c.fromClient(kSyn);
        const auto elsewhere = test::tcpPacket(
            {c.client, c.server, c.clientPort, static_cast<std::uint16_t>(c.serverPort + 1), kSyn, {}});
        const auto fromListenerPort = test::tcpPacket({c.client, c.server, kRedirectPort, 9, kSyn, {}});
        for (const auto& p : {again, elsewhere, fromListenerPort}) {
            const auto got = (*this)(p);
            EXPECT_EQ(got.verdict, TC_ACT_OK) << c.what;
            EXPECT_EQ(got.packet, p) << c.what;
        }
        EXPECT_EQ(notes(rewrite_), std::vector<Note>{}) << c.what;

        // Once the helper has forgotten it, the next SYN opens it again.
        rewrite_.remove(c.key(), c.serverPort, kRedirectPort);
        EXPECT_EQ((*this)(c.fromListener(kAck, payload)).verdict, TC_ACT_OK) << c.what << ": removed";
        EXPECT_EQ((*this)(elsewhere).verdict, TC_ACT_REDIRECT) << c.what;
        EXPECT_EQ(notes(rewrite_),
                  (std::vector<Note>{{Note::opened, c.key(), static_cast<std::uint16_t>(c.serverPort + 1)}}))
            << c.what;
        rewrite_.remove(c.key(), static_cast<std::uint16_t>(c.serverPort + 1), kRedirectPort);
    }
}

TEST(UTunKernelRewriteRing, ASynFindingTheRingFullIsTheHelpersAndLeavesNoEntries) {
    KernelRewrite rewrite;
    const auto error = refusal(rewrite, kRewriteRefresh, 4096);
    if (error.find(std::strerror(EPERM)) != std::string::npos) GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
    auto from = [](std::uint16_t port) { return Connection{"IPv4", "10.8.0.2", "10.20.0.5", port, 443}; };
    // A page holds 73 notes of 56 bytes (with the ring's own header); the SYNs after that find no
    // room.
    std::vector<std::uint16_t> refused;
    for (std::uint16_t port = 41000; port < 41100; ++port)
        if (runRewrite(rewrite.program(), from(port).fromClient(kSyn)).verdict == TC_ACT_OK)
            refused.push_back(port);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front(), 41000 + 100 - refused.size()) << "only the last ones are refused";
    for (const auto port : refused) {
        const auto c = from(port);
        EXPECT_EQ(runRewrite(rewrite.program(), c.fromListener(kSynAck)).verdict, TC_ACT_OK)
            << port << ": no entries";
        EXPECT_EQ(runRewrite(rewrite.program(), c.fromClient(kAck)).verdict, TC_ACT_OK)
            << port << ": no entries";
    }
    // Nor can an end be noted then: it goes to the helper.
    const auto first = from(41000);
    const auto end = first.fromClient(kFin | kAck);
    const auto got = runRewrite(rewrite.program(), end);
    EXPECT_EQ(got.verdict, TC_ACT_OK);
    EXPECT_EQ(got.packet, end);
    const auto noted = notes(rewrite);
    ASSERT_EQ(noted.size(), 100 - refused.size());
    EXPECT_EQ(noted.front().flow.clientPort, 41000);
    EXPECT_EQ(noted.back().flow.clientPort, refused.front() - 1);
    // Read, the ring has room again.
    EXPECT_EQ(runRewrite(rewrite.program(), from(refused.front()).fromClient(kSyn)).verdict, TC_ACT_REDIRECT);
    EXPECT_EQ(notes(rewrite).size(), 1u);
}
