// Packets larger than the relay to the application: IPv4 fragments that put the datagram back
// together, and the ICMP errors that tell a sender the size that fits, as the packet path uses
// them.
#include <gtest/gtest.h>

#include "UTun/Oversize.h"
#include "UTun/PacketPath.h"
#include "tests/support/Packets.h"

using namespace zelqa;
using namespace zelqa::utun;
using zelqa::test::Bytes;

namespace {

// A fixed instant instead of the real clock, so runs are repeatable. The packets of the path test
// arrive at this one moment, so no time-out can run out between them.
const auto t0 = Clock::time_point{} + std::chrono::hours(1);

// Reads a field in network byte order, high byte first: 0x05 0xDC gives 1500. It checks no bounds,
// so `at + 1` must lie inside the packet.
std::uint16_t get16(const Bytes& p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

// The `i / 256` term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
// is 13 * 256 + 1, which is 1 after the cast. A piece put in the wrong place therefore shows up in
// the comparison.
Bytes oversizePayload(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    return b;
}

// Clears the don't-fragment bit, 0x40 in byte 6. The header checksum covers that byte, so it has
// to be computed again. The packet is taken by value, which leaves the caller's own copy with the
// bit as it was.
Bytes allowFragments(Bytes p) {
    p[6] &= 0xBF;
    ipv4HeaderChecksum(p);
    return p;
}

// The IPv4 payload put back together from `pieces`, checking each piece on the way.
Bytes reassemble(const std::vector<Packet>& pieces, std::size_t mtu, std::size_t headerLength) {
    Bytes whole;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& f = pieces[i];
        EXPECT_LE(f.size(), mtu);
        EXPECT_TRUE(test::ipv4HeaderValid(f));
        EXPECT_EQ(get16(f, 2), f.size());
        // The low 13 bits count units of eight bytes, so a field of 185 means offset 1480.
        // Comparing it with what has been gathered so far rules out gaps, overlaps and pieces out
        // of order.
        const std::size_t offset = static_cast<std::size_t>(get16(f, 6) & 0x1FFF) * 8;
        const bool more = (get16(f, 6) & 0x2000) != 0;
        // Only the last piece may lack the more-fragments bit. This holds for the pieces of a
        // whole datagram, not for those of a fragment cut again, whose last piece can carry the
        // bit too.
        EXPECT_EQ(more, i + 1 < pieces.size());
        EXPECT_EQ(offset, whole.size());
        if (more) {
            EXPECT_EQ((f.size() - headerLength) % 8, 0u);
        }
        // Each piece must be at least `headerLength` long, and all pieces must have a header of
        // that same length, options included.
        whole.insert(whole.end(), f.begin() + static_cast<std::ptrdiff_t>(headerLength), f.end());
    }
    return whole;
}

}  // namespace

TEST(UTunOversize, Ipv4FragmentsPutTheDatagramBackTogether) {
    struct Case {
        std::size_t payload;
        int optionsWords;
        std::size_t mtu;
        std::size_t pieces;
    };
    // `payload`: the bytes after the IP header; options only on the TCP packets.
    for (const Case& c :
         {Case{1480, 0, 1500, 1}, Case{1481, 0, 1500, 2}, Case{2960, 0, 1500, 2}, Case{2961, 0, 1500, 3},
          Case{65000, 0, 1500, 44}, Case{4000, 2, 1500, 3}, Case{100, 0, 68, 3}}) {
        SCOPED_TRACE(std::to_string(c.payload) + " bytes, mtu " + std::to_string(c.mtu));
        // `payload` includes the transport header, so 20 bytes are taken off for TCP and 8 for
        // UDP. With 1481 and mtu 1500 a piece holds 1480 bytes, and the one byte left over needs a
        // second piece.
        const Bytes p = allowFragments(
            c.optionsWords
                ? test::tcpPacket({"10.200.0.2", "10.20.0.9", 40000, 9, 0x10, oversizePayload(c.payload - 20),
                                   c.optionsWords})
                : test::udpPacket({"10.200.0.2", "10.20.0.9", 40000, 9, oversizePayload(c.payload - 8)}));
        // Options come in words of four bytes: two words make a header of 28, which leaves 1472
        // bytes per piece at mtu 1500, so 4000 bytes take three pieces.
        const std::size_t h = 20 + 4 * static_cast<std::size_t>(c.optionsWords);
        const auto pieces = fragment4(p, c.mtu);
        ASSERT_EQ(pieces.size(), c.pieces);
        // The comparison starts right after the IP header, so the TCP or UDP header must appear
        // once, at the front of the first piece, and not be repeated in the later ones.
        EXPECT_EQ(reassemble(pieces, c.mtu, h), Bytes(p.begin() + static_cast<std::ptrdiff_t>(h), p.end()));
        for (const auto& f : pieces) {
            EXPECT_TRUE(std::equal(f.begin() + 4, f.begin() + 6, p.begin() + 4));  // one identification
            EXPECT_TRUE(std::equal(f.begin() + 12, f.begin() + 20, p.begin() + 12));
        }
    }
    // A fragment cut again keeps its place in the datagram and the more-fragments bit of the last.
    Bytes middle =
        allowFragments(test::udpPacket({"10.200.0.2", "10.20.0.9", 40000, 9, oversizePayload(3000)}));
    // 0x20 is the more-fragments bit with the upper offset bits at zero. The offset is then byte 7
    // alone.
    middle[6] = 0x20;
    middle[7] = 200;  // offset 1600, more to follow
    ipv4HeaderChecksum(middle);
    // 3008 bytes follow the header, the UDP header among them, so the cut gives 1480, 1480 and 48.
    const auto again = fragment4(middle, 1500);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(get16(again[0], 6), 0x2000 | 200);
    // The fragment was not the last of its datagram, so its own last piece must still announce
    // more. Without the bit a receiver would take the datagram to end here.
    EXPECT_EQ(get16(again[2], 6) & 0x2000, 0x2000);
    EXPECT_EQ(get16(again[1], 6) & 0x1FFF, 200 + 1480 / 8);
    // No room for eight bytes of payload: nothing.
    EXPECT_TRUE(fragment4(middle, 24).empty());
}

TEST(UTunOversize, ErrorsTellTheSenderTheSizeThatFits) {
    // IPv4: "fragmentation needed" from the destination, quoting the header and 8 bytes.
    const Bytes v4 = test::udpPacket({"10.200.0.2", "10.20.0.9", 40000, 9, oversizePayload(3000)});
    const auto e4 = fragmentationNeeded4(v4, 1500);
    ASSERT_TRUE(e4);
    // 20 bytes of IP header, 8 of ICMP header and 28 quoted. The size is asserted because the
    // checks below index into the packet.
    ASSERT_EQ(e4->size(), 20u + 8 + 28);
    EXPECT_TRUE(test::ipv4HeaderValid(*e4));
    EXPECT_EQ((*e4)[9], 1);
    EXPECT_EQ(test::sourceText(*e4), "10.20.0.9");
    EXPECT_EQ(test::destText(*e4), "10.200.0.2");
    EXPECT_EQ((*e4)[20], 3);
    EXPECT_EQ((*e4)[21], 4);
    // The size that fits travels in the last two bytes of the ICMP header, which starts at 20.
    EXPECT_EQ(get16(*e4, 26), 1500);
    EXPECT_TRUE(std::equal(e4->begin() + 28, e4->end(), v4.begin()));
    // Summing a message together with its own checksum field gives 0 when the field is right, so
    // no expected checksum has to be written down.
    EXPECT_EQ(test::referenceChecksum(Bytes(e4->begin() + 20, e4->end())), 0);

    // IPv6: "packet too big", within the minimum MTU, its checksum over the pseudo-header.
    const Bytes v6 = test::udpPacket({"fd00::2", "fd00:20::9", 40000, 9, oversizePayload(3000)});
    const auto e6 = packetTooBig6(v6, 1500);
    ASSERT_TRUE(e6);
    // The packet of 3048 bytes is too long to quote in full: 1280 less 40 for the IPv6 header and
    // 8 for the ICMPv6 header leaves room for its first 1232 bytes.
    EXPECT_EQ(e6->size(), 1280u);
    EXPECT_EQ((*e6)[6], 58);
    EXPECT_EQ(get16(*e6, 4), 1280 - 40);
    EXPECT_EQ(test::sourceText(*e6), test::destText(v6));
    EXPECT_EQ(test::destText(*e6), test::sourceText(v6));
    EXPECT_EQ((*e6)[40], 2);
    EXPECT_EQ(get16(*e6, 44) << 16 | get16(*e6, 46), 1500);
    EXPECT_TRUE(std::equal(e6->begin() + 48, e6->end(), v6.begin()));
    // The pseudo-header is built by hand: both addresses from bytes 8 to 39, the length in four
    // bytes (1240 is 0, 0, 4, 216), then three zeros and the next header, 58.
    Bytes summed(e6->begin() + 8, e6->begin() + 40);
    for (std::uint8_t b :
         {0, 0, static_cast<int>(get16(*e6, 4) >> 8), static_cast<int>(get16(*e6, 4) & 0xFF), 0, 0, 0, 58})
        summed.push_back(b);
    summed.insert(summed.end(), e6->begin() + 40, e6->end());
    EXPECT_EQ(test::referenceChecksum(summed), 0);

    // An error is never answered with another one.
    Bytes icmpError = test::icmpEcho("10.200.0.2", "10.20.0.9");
    icmpError[20] = 3;
    EXPECT_FALSE(fragmentationNeeded4(icmpError, 1500));
    // The UDP packet becomes an ICMPv6 one by its next header, and type 1, destination
    // unreachable, makes it an error.
    Bytes icmp6Error = v6;
    icmp6Error[6] = 58;
    icmp6Error[40] = 1;
    EXPECT_FALSE(packetTooBig6(icmp6Error, 1500));
}

TEST(UTunOversize, ThePacketPathCutsOrRefusesWhatTheRelayCannotCarry) {
    PacketPath path(PathConfig{});
    struct Case {
        const char* name;
        Bytes packet;
        Verdict verdict;
    };
    // The sizes sit on both sides of 1500 bytes. For IPv4 1472 + 8 + 20 is exactly 1500, for IPv6
    // 1452 + 8 + 40 is too, and one byte more is over.
    const Bytes fits = test::udpPacket({"10.200.0.2", "10.20.0.9", 40000, 9, oversizePayload(1472)});
    const Bytes bigDf = test::udpPacket({"10.200.0.2", "10.20.0.9", 40000, 9, oversizePayload(1473)});
    const Bytes big = allowFragments(bigDf);
    const Bytes fits6 = test::udpPacket({"fd00::2", "fd00:20::9", 40000, 9, oversizePayload(1452)});
    const Bytes big6 = test::udpPacket({"fd00::2", "fd00:20::9", 40000, 9, oversizePayload(1453)});
    Bytes bigError =
        allowFragments(test::udpPacket({"10.200.0.2", "10.20.0.9", 40000, 9, oversizePayload(3000)}));
    // Turned into an ICMP "time exceeded" with don't-fragment set again. It may be neither cut nor
    // answered with an error, which leaves only dropping it.
    bigError[9] = 1;
    bigError[20] = 11;
    bigError[6] = 0x40;
    ipv4HeaderChecksum(bigError);
    const Case cases[] = {
        {"IPv4 that fits", fits, Verdict::toApplication},
        {"IPv4 one byte over", big, Verdict::piecesToApplication},
        {"IPv4 over, don't fragment", bigDf, Verdict::toInterface},
        {"IPv6 that fits", fits6, Verdict::toApplication},
        {"IPv6 one byte over", big6, Verdict::toInterface},
        {"an ICMP error over, don't fragment", bigError, Verdict::drop},
        {"TCP over: redirected, never relayed",
         test::tcpPacket({"10.200.0.2", "10.20.0.9", 40000, 443, 0x10, oversizePayload(9000)}),
         Verdict::toInterface},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path rewrites the packet in place, so it gets a copy, and `c.packet` stays as the
        // reference for the checks below.
        Bytes p = c.packet;
        ASSERT_EQ(path.fromInterface(p, t0), c.verdict);
        if (c.verdict == Verdict::toApplication) {
            EXPECT_EQ(p, c.packet);
        }
        if (c.verdict == Verdict::piecesToApplication) {
            EXPECT_EQ(path.pieces().size(), 2u);
            EXPECT_EQ(reassemble(path.pieces(), kRelayMtu, 20), Bytes(c.packet.begin() + 20, c.packet.end()));
        }
        // Protocol 6 leaves out the redirected TCP packet, which has the same verdict but is no
        // error. In an IPv6 packet byte 9 belongs to the source address and is 0 for fd00::2, so
        // that case is checked as well.
        if (c.verdict == Verdict::toInterface && c.packet[9] != 6) {
            // The error goes back to the sender.
            EXPECT_EQ(test::destText(p), test::sourceText(c.packet));
            EXPECT_LE(p.size(), 1280u);
        }
    }
}
