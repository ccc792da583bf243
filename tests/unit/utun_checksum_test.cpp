// Header write-back and checksums against an independent computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "UTun/Checksums.h"
#include "tests/support/Packets.h"

using namespace zelqa;
using namespace zelqa::utun;
using zelqa::test::Bytes;

namespace {

// Spoils every checksum, recomputes them with the code under test, then checks independently.
void recompute(Bytes& p) {
    // The version is the high half of the first byte. The protocol number stands at offset 9 in
    // IPv4 and at offset 6 in IPv6; 6 means TCP, and the rest are treated as UDP.
    const bool v6 = (p[0] >> 4) == 6;
    const std::uint8_t proto = v6 ? p[6] : p[9];
    // The checksum lies 16 bytes into a TCP header and 6 bytes into a UDP header.
    const std::size_t field = test::transportOffset(p) + (proto == 6 ? 16 : 6);
    // XOR with a non-zero value changes the byte whatever it was, so a function that writes
    // nothing is caught.
    p[field] ^= 0x5A;
    if (v6) {
        proto == 6 ? tcpChecksum6(p) : udpChecksum6(p);
    } else {
        // Only IPv4 has a checksum over its own header, so this step has no counterpart in the
        // IPv6 branch.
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
    // An odd payload leaves a last byte without a partner, which must count as the high half of a
    // word. The options case moves the TCP header away from offset 20.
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
            // The sum of a real packet is not zero, so its complement cannot come out as 0xFFFF by
            // itself. The builder's 0xFFFF therefore marks a payload whose checksum was computed
            // as zero.
            if (!(p[f] == 0xFF && p[f + 1] == 0xFF)) continue;
            // Overwrites the right answer, so that the check cannot pass on what the builder left
            // there.
            p[f] = p[f + 1] = 0x12;
            udpChecksum(p);
            EXPECT_EQ(p[f], 0xFF);
            EXPECT_EQ(p[f + 1], 0xFF);
            EXPECT_TRUE(test::transportValid(p));
            return;
        }
    }
    // The two payload bytes form one full 16-bit word and the loops try every value of it, so a
    // search without a hit points to a fault in the builder or the test.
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
    // The low byte of the IPv6 payload length now claims 200 bytes, where 9 follow: the UDP header
    // and one byte of data.
    udp6[5] = 200;
    Bytes ihl = test::tcpPacket({"10.0.0.1", "10.0.0.2", 1, 2, 0x02, {}});
    // The low half, 15, counts 4-byte words and so claims a header of 60 bytes.
    ihl[0] = 0x4F;  // header length 60 over a 40-byte packet
    // Four bytes hold the total length field but no full header, so even the fixed fields must not
    // be read unchecked.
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
        // The functions return nothing, so an unchanged packet is the only sign that the lengths
        // were refused.
        EXPECT_EQ(p, c.packet);
    }
}

TEST(UTunChecksums, WriteBackPutsEditedFieldsInPlace) {
    // The final 1 adds one word of options, making the IP header 24 bytes long. Code that assumed
    // 20 would write the ports into the wrong place.
    Bytes p = test::tcpPacket({"10.0.0.1", "10.0.0.2", 1111, 2222, 0x12, {}, 1});
    auto ip = IPv4Header::parse(p);
    auto tcp = TCPHeader::parse(p, ip->hdrlen());
    ASSERT_TRUE(ip && tcp);
    std::swap(ip->saddr, ip->daddr);
    tcp->source = 3333;
    tcp->dest = 4444;
    writeBack(*ip, p);
    writeBack(*tcp, p, ip->hdrlen());
    // The checksums come last because they cover the addresses and ports just written.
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
    // A chunk of odd length is padded with a zero of its own, so 0x56 counts as 0x5600 and the
    // next chunk starts a new word. 0x1234 + 0x5600 + 0x789A gives 0xE0CE, and its complement is
    // 0x1F31. Only the last chunk of a chain may therefore be odd if the sum is to match the
    // joined bytes.
    Bytes whole{0x12, 0x34, 0x56, 0x00, 0x78, 0x9A};
    const std::uint16_t chained = onesComplementSum(onesComplementSum(0, a), b);
    EXPECT_EQ(static_cast<std::uint16_t>(~chained), test::referenceChecksum(whole));
}

TEST(UTunChecksums, IncrementalUpdateEqualsAFullRecompute) {
    // Each packet has its addresses and ports rewritten as the packet path does (swapped, moved to
    // other hosts, a port changed) and the adjusted checksums are compared with a whole recompute.
    std::vector<Bytes> packets;
    for (std::uint8_t flags : {0x02, 0x12, 0x10, 0x18, 0x11, 0x04})
        for (std::size_t size : {0u, 1u, 7u, 1460u}) {
            Bytes payload(size);
            for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + flags);
            packets.push_back(test::tcpPacket({"10.200.0.2", "10.1.2.3", 40000, 443, flags, payload}));
            packets.push_back(test::tcpPacket({"fd00::2", "fd00:30::7", 40001, 8443, flags, payload}));
        }
    packets.push_back(test::tcpPacket({"10.200.0.2", "10.1.2.3", 40000, 443, 0x10, {9, 9}, 1}));
    // Address words of 0xFFFF and 0x0000 and the highest port exercise the carries, where a
    // difference-based update is most easily off by one.
    packets.push_back(test::tcpPacket({"255.255.255.255", "0.0.0.1", 65535, 1, 0x10, {0xFF, 0xFF}}));
    packets.push_back(test::udpPacket({"10.200.0.2", "10.1.2.3", 5353, 53, {1, 2, 3}}));
    packets.push_back(test::udpPacket({"10.200.0.2", "10.1.2.3", 1, 2, {}}));
    packets.push_back(test::udpPacket({"fd00::2", "fd00:30::7", 40000, 53, {1, 2, 3, 4, 5}}));
    packets.push_back(test::udpPacket({"fd00::2", "fd00:30::7", 40000, 53, Bytes(1200, 0xEE)}));

    struct Rewrite {
        const char* name;
        std::function<void(Bytes&, bool v6)> apply;
    };
    auto swapAddresses = [](Bytes& p, bool v6) {
        // The source address starts at offset 12 in IPv4 and 8 in IPv6, with the destination right
        // behind it. Swapping them leaves the checksum as it was, since addition does not depend
        // on order, so the rewrites that swap also set a port.
        const std::size_t from = v6 ? 8 : 12, half = v6 ? 16 : 4;
        std::swap_ranges(p.begin() + static_cast<std::ptrdiff_t>(from),
                         p.begin() + static_cast<std::ptrdiff_t>(from + half),
                         p.begin() + static_cast<std::ptrdiff_t>(from + half));
    };
    // `at` is 0 for the source port and 2 for the destination. The port is stored high byte first:
    // 52762 becomes 0xCE 0x1A.
    auto setPort = [](Bytes& p, std::size_t at, std::uint16_t port) {
        const std::size_t o = test::transportOffset(p) + at;
        p[o] = static_cast<std::uint8_t>(port >> 8);
        p[o + 1] = static_cast<std::uint8_t>(port);
    };
    const Rewrite rewrites[] = {
        {"swap and redirect", [&](Bytes& p, bool v6) { swapAddresses(p, v6), setPort(p, 2, 52762); }},
        {"swap and restore", [&](Bytes& p, bool v6) { swapAddresses(p, v6), setPort(p, 0, 443); }},
        {"new hosts",
         [&](Bytes& p, bool v6) {
             // Covers both addresses, bytes 12 to 19 or 8 to 39, and wraps within a byte: 10
             // becomes 73, and 200 gives 1403, stored as 123.
             for (std::size_t i = v6 ? 8 : 12; i < (v6 ? 40u : 20u); ++i)
                 p[i] = static_cast<std::uint8_t>(p[i] * 7 + 3);
         }},
        {"nothing", [](Bytes&, bool) {}},
    };
    for (const auto& original : packets) {
        const bool v6 = (original[0] >> 4) == 6;
        const std::uint8_t proto = v6 ? original[6] : original[9];
        for (const auto& r : rewrites) {
            SCOPED_TRACE(std::string(r.name) + " " + (v6 ? "v6 " : "v4 ") + std::to_string(proto) + " " +
                         std::to_string(original.size()));
            Bytes adjusted = original;
            // The mark has to be taken before the rewrite, because the old addresses and ports are
            // gone afterwards and the update works from the difference.
            const auto mark = markRewrite(adjusted, v6, proto, test::transportOffset(adjusted));
            r.apply(adjusted, v6);
            updateChecksums(adjusted, mark);
            // The reference is made from the rewritten packet, so the comparison covers every byte
            // and the checksums are the only place where the two can differ.
            Bytes whole = adjusted;
            recompute(whole);
            EXPECT_EQ(adjusted, whole);
            if (!v6) {
                EXPECT_TRUE(test::ipv4HeaderValid(adjusted));
            }
            EXPECT_TRUE(test::transportValid(adjusted));
        }
    }

    // An IPv4 UDP packet without checksum keeps none; an IPv6 one gets it computed.
    for (const char* family : {"v4", "v6"}) {
        SCOPED_TRACE(family);
        const bool v6 = family[1] == '6';
        Bytes p = v6 ? test::udpPacket({"fd00::2", "fd00:30::7", 40000, 53, {1, 2, 3}})
                     : test::udpPacket({"10.200.0.2", "10.1.2.3", 40000, 53, {1, 2, 3}});
        const std::size_t field = test::transportOffset(p) + 6;
        // In UDP over IPv4 a checksum of zero means that none was sent, so adjusting it would turn
        // it into a wrong one. IPv6 does not allow its absence.
        p[field] = p[field + 1] = 0;
        const auto mark = markRewrite(p, v6, 17, test::transportOffset(p));
        swapAddresses(p, v6);
        updateChecksums(p, mark);
        if (v6) {
            EXPECT_TRUE(test::transportValid(p));
        } else {
            EXPECT_EQ(p[field] << 8 | p[field + 1], 0);
            EXPECT_TRUE(test::ipv4HeaderValid(p));
        }
    }
}

TEST(UTunChecksums, RewriteMarkOfAShortPacketChangesNothing) {
    Bytes p = test::tcpPacket({"10.200.0.2", "10.1.2.3", 40000, 443, 0x02, {}});
    // The TCP checksum occupies offsets 36 and 37, so 38 bytes are needed to hold it. At 37 half
    // of it is cut off, at 20 only the IP header is left, and at 0 there is not even a first byte.
    for (std::size_t size : {0u, 10u, 20u, 30u, 37u}) {
        SCOPED_TRACE(size);
        Bytes cut(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(size));
        const Bytes before = cut;
        updateChecksums(cut, markRewrite(cut, false, 6, 20));
        EXPECT_EQ(cut, before);
    }
}
