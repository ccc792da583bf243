// Header write-back and checksums against an independent computation.
#include <gtest/gtest.h>

#include "UTun/Checksums.h"
#include "tests/support/Packets.h"

using namespace zelqa;
using namespace zelqa::utun;
using zelqa::test::Bytes;

namespace {

// Spoils every checksum, recomputes them with the code under test, then checks independently.
void recompute(Bytes& p) {
    const bool v6 = (p[0] >> 4) == 6;
    const std::uint8_t proto = v6 ? p[6] : p[9];
    const std::size_t field = test::transportOffset(p) + (proto == 6 ? 16 : 6);
    p[field] ^= 0x5A;
    if (v6) {
        proto == 6 ? tcpChecksum6(p) : udpChecksum6(p);
    } else {
        p[10] ^= 0x33;
        ipv4HeaderChecksum(p);
        proto == 6 ? tcpChecksum(p) : udpChecksum(p);
    }
}

}  // namespace

TEST(UTunChecksums, RecomputedChecksumsVerifyIndependently) {
    struct Case {
        const char* name;
        Bytes packet;
    };
    Case cases[] = {
        {"tcp4 syn", test::tcpPacket({"10.200.0.2", "10.1.2.3", 40000, 443, 0x02, {}})},
        {"tcp4 odd payload", test::tcpPacket({"10.200.0.2", "10.1.2.3", 40000, 443, 0x18, {1, 2, 3, 4, 5}})},
        {"tcp4 with options", test::tcpPacket({"10.200.0.2", "10.1.2.3", 40000, 443, 0x10, {9, 9}, 1})},
        {"udp4 odd payload", test::udpPacket({"10.200.0.2", "10.1.2.3", 5353, 53, {1, 2, 3}})},
        {"udp4 empty", test::udpPacket({"10.200.0.2", "10.1.2.3", 1, 2, {}})},
        {"tcp6", test::tcpPacket({"fd00::2", "fd00:30::7", 40000, 443, 0x02, {7}})},
        {"udp6 odd payload", test::udpPacket({"fd00::2", "fd00:30::7", 40000, 53, {1, 2, 3, 4, 5}})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes original = c.packet;
        recompute(c.packet);
        EXPECT_EQ(c.packet, original);  // the same valid sums as the independent builder
        if ((c.packet[0] >> 4) == 4) {
            EXPECT_TRUE(test::ipv4HeaderValid(c.packet));
        }
        EXPECT_TRUE(test::transportValid(c.packet));
    }
}

TEST(UTunChecksums, ZeroUdpSumIsSentAsAllOnes) {
    // Search a payload whose sum comes out as zero, then check that 0xFFFF is written.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            Bytes p = test::udpPacket({"10.0.0.1",
                                       "10.0.0.2",
                                       1000,
                                       2000,
                                       {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)}});
            const std::size_t f = test::transportOffset(p) + 6;
            if (!(p[f] == 0xFF && p[f + 1] == 0xFF)) continue;
            p[f] = p[f + 1] = 0x12;
            udpChecksum(p);
            EXPECT_EQ(p[f], 0xFF);
            EXPECT_EQ(p[f + 1], 0xFF);
            EXPECT_TRUE(test::transportValid(p));
            return;
        }
    }
    FAIL() << "no payload with a zero sum found";
}

TEST(UTunChecksums, LengthFieldsBeyondThePacketLeaveItUnchanged) {
    struct Case {
        const char* name;
        Bytes packet;
        void (*fn)(Packet&);
    };
    Bytes tcp4 = test::tcpPacket({"10.0.0.1", "10.0.0.2", 1, 2, 0x02, {}});
    tcp4[3] = 60;  // total length 60 over 40 bytes
    Bytes udp6 = test::udpPacket({"fd00::1", "fd00::2", 1, 2, {1}});
    udp6[5] = 200;
    Bytes ihl = test::tcpPacket({"10.0.0.1", "10.0.0.2", 1, 2, 0x02, {}});
    ihl[0] = 0x4F;  // header length 60 over a 40-byte packet
    Bytes tiny{0x45, 0, 0, 20};
    Case cases[] = {{"total length too big", tcp4, tcpChecksum},
                    {"payload length too big", udp6, udpChecksum6},
                    {"header length too big (tcp)", ihl, tcpChecksum},
                    {"header length too big (header)", ihl, ipv4HeaderChecksum},
                    {"too short", tiny, udpChecksum}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = c.packet;
        c.fn(p);
        EXPECT_EQ(p, c.packet);
    }
}

TEST(UTunChecksums, WriteBackPutsEditedFieldsInPlace) {
    Bytes p = test::tcpPacket({"10.0.0.1", "10.0.0.2", 1111, 2222, 0x12, {}, 1});
    auto ip = IPv4Header::parse(p);
    auto tcp = TCPHeader::parse(p, ip->hdrlen());
    ASSERT_TRUE(ip && tcp);
    std::swap(ip->saddr, ip->daddr);
    tcp->source = 3333;
    tcp->dest = 4444;
    writeBack(*ip, p);
    writeBack(*tcp, p, ip->hdrlen());
    ipv4HeaderChecksum(p);
    tcpChecksum(p);
    EXPECT_EQ(test::sourceText(p), "10.0.0.2");
    EXPECT_EQ(test::destText(p), "10.0.0.1");
    EXPECT_EQ(test::sourcePort(p), 3333);
    EXPECT_EQ(test::destPort(p), 4444);
    EXPECT_EQ(p[24 + 13], 0x12);  // flags untouched, header at offset 24
    EXPECT_TRUE(test::ipv4HeaderValid(p));
    EXPECT_TRUE(test::transportValid(p));

    Bytes p6 = test::udpPacket({"fd00::1", "fd00::2", 1, 2, {}});
    p6[1] = 0x3A;  // traffic class and flow label bits survive a write-back
    const Bytes before = p6;
    auto ip6 = IPv6Header::parse(p6);
    writeBack(*ip6, p6);
    EXPECT_EQ(p6, before);
}

TEST(UTunChecksums, OnesComplementSumChains) {
    const Bytes a{0x12, 0x34, 0x56}, b{0x78, 0x9A};
    Bytes whole{0x12, 0x34, 0x56, 0x00, 0x78, 0x9A};
    const std::uint16_t chained = onesComplementSum(onesComplementSum(0, a), b);
    EXPECT_EQ(static_cast<std::uint16_t>(~chained), test::referenceChecksum(whole));
}
