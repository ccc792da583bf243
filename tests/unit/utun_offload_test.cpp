// Packets read with the interface's offload header: segmented TCP and partial checksums go back
// into the interface as they came (rewritten, their partial checksums still right once
// completed), packets that leave for the application have their checksums completed, and
// headers that do not fit their packets are refused. Checksums are checked independently.
#include <gtest/gtest.h>

#include "UTun/Checksums.h"
#include "UTun/Offload.h"
#include "UTun/PacketPath.h"
#include "tests/support/Packets.h"

using namespace zelqa;
using namespace zelqa::utun;
using zelqa::test::Bytes;

namespace {

constexpr const char* kOffloadClient = "10.200.0.2";
constexpr const char* kClient6 = "fd00:200::2";
const Clock::time_point kOffloadStart{};

PathConfig config() {
    PathConfig c;
    c.vaddr = {kOffloadClient};
    c.vaddr6 = {kClient6};
    c.dnses = {{"10.8.0.53"}};
    return c;
}

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0, byte 256
// is 1. Data moved by a whole block therefore shows up in a comparison.
Bytes offloadPayload(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// The header a sending stack puts on a packet whose transport checksum it left partial.
OffloadHeader partialHeader(const Bytes& p, std::uint8_t gsoType = OffloadHeader::kGsoNone,
                            std::uint16_t gsoSize = 0) {
    // Works for TCP and UDP packets only, with a TCP header of 20 bytes. For TCP over IPv4 without
    // options the sum starts at 20, the checksum field is 16 bytes further on, and the headers are
    // 40 bytes long.
    OffloadHeader h;
    h.flags = OffloadHeader::kNeedsChecksum;
    h.gsoType = gsoType;
    h.checksumStart = static_cast<std::uint16_t>(test::transportOffset(p));
    const bool v6 = (p[0] >> 4) == 6;
    // The protocol is byte 9 of an IPv4 header and the next header is byte 6 of an IPv6 one; 6 is
    // TCP. Extension headers are not followed.
    const bool tcp = (v6 ? p[6] : p[9]) == 6;
    h.checksumOffset = tcp ? 16 : 6;
    h.headerLength = static_cast<std::uint16_t>(h.checksumStart + (tcp ? 20 : 8));
    h.gsoSize = gsoSize;
    return h;
}

// Takes the packet by value, so the caller's copy keeps its complete checksum and can serve as the
// expected result.
Bytes partial(Bytes p) {
    test::makePartial(p);
    return p;
}

}  // namespace

TEST(UTunOffload, HeaderIsReadAndWrittenLittleEndian) {
    // Two flag and type bytes, then four 16-bit fields, low byte first: 0xa8 0x05 reads as 0x05a8,
    // a segment size of 1448, and 0x36 0x00 as a header length of 54.
    const std::array<std::uint8_t, OffloadHeader::kSize> bytes{0x01, 0x81, 0x36, 0x00, 0xa8,
                                                               0x05, 0x14, 0x00, 0x10, 0x00};
    const auto h = OffloadHeader::parse(bytes);
    EXPECT_EQ(h.flags, OffloadHeader::kNeedsChecksum);
    EXPECT_EQ(h.gsoType, OffloadHeader::kGsoTcpV4 | OffloadHeader::kGsoEcn);
    EXPECT_EQ(h.headerLength, 54);
    EXPECT_EQ(h.gsoSize, 1448);
    EXPECT_EQ(h.checksumStart, 20);
    EXPECT_EQ(h.checksumOffset, 16);
    EXPECT_TRUE(h.partial());
    EXPECT_TRUE(h.segmented());
    std::array<std::uint8_t, OffloadHeader::kSize> out{};
    h.write(out);
    EXPECT_EQ(out, bytes);
}

TEST(UTunOffload, PacketsWithTheirHeadersFollowTheirWays) {
    struct Case {
        const char* name;
        Bytes packet;
        OffloadHeader header;
        Verdict verdict;
        bool stillPartial;  // back into the interface with the checksum still to be completed
    };
    const Bytes tcp4 = test::tcpPacket({kOffloadClient, "10.1.2.3", 40000, 443, 0x02, {}});
    const Bytes data4 = test::tcpPacket({kOffloadClient, "10.1.2.3", 40001, 443, 0x18, offloadPayload(1001)});
    // Larger than any one segment but still within the 16-bit IP length: 64000 bytes and 40 of
    // headers make 64040. The odd payload sizes nearby leave a last byte without a partner in the
    // checksum.
    const Bytes gso4 = test::tcpPacket({kOffloadClient, "10.1.2.3", 40002, 443, 0x18, offloadPayload(64000)});
    const Bytes gso6 = test::tcpPacket({kClient6, "fd00:30::7", 40003, 443, 0x18, offloadPayload(65000)});
    const Bytes answer =
        test::tcpPacket({kOffloadClient, "10.1.2.3", kRedirectPort, 40004, 0x18, offloadPayload(60001)});
    const Bytes udp4 = test::udpPacket({kOffloadClient, "10.1.2.3", 5000, 9999, offloadPayload(333)});
    const Bytes udp6 = test::udpPacket({kClient6, "fd00:30::7", 5000, 9999, offloadPayload(334)});
    const Bytes dns = test::udpPacket({kOffloadClient, "192.0.2.53", 5353, 53, test::dnsQuery("a.example")});
    // The verdict decides who completes a partial checksum. Going back into the interface it may
    // stay partial, as the header still describes it; the application gets no such header, so it
    // must be complete by then.
    const Case cases[] = {
        {"plain tcp", tcp4, {}, Verdict::toInterface, false},
        {"plain tcp with data", data4, {}, Verdict::toInterface, false},
        {"partial tcp", partial(data4), partialHeader(data4), Verdict::toInterface, true},
        {"segmented tcp4", partial(gso4), partialHeader(gso4, OffloadHeader::kGsoTcpV4, 1448),
         Verdict::toInterface, true},
        {"segmented tcp6 with ecn", partial(gso6),
         partialHeader(gso6, OffloadHeader::kGsoTcpV6 | OffloadHeader::kGsoEcn, 1428), Verdict::toInterface,
         true},
        {"segmented answer of the listener", partial(answer),
         partialHeader(answer, OffloadHeader::kGsoTcpV4, 65483), Verdict::toInterface, true},
        {"partial udp4", partial(udp4), partialHeader(udp4), Verdict::toApplication, false},
        {"partial udp6", partial(udp6), partialHeader(udp6), Verdict::toApplication, false},
        {"partial dns query, steered", partial(dns), partialHeader(dns), Verdict::toApplication, false},
        {"plain udp", udp4, {}, Verdict::toApplication, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketPath path(config());
        // An answer from the listener can only be mapped back if its connection is known. The SYN
        // from port 40004 to 8443 opens it, and the answer must then leave with 8443 as its source
        // port.
        if (test::sourcePort(c.packet) == kRedirectPort) {
            Bytes open = test::tcpPacket({kOffloadClient, "10.1.2.3", 40004, 8443, 0x02, {}});
            ASSERT_EQ(path.fromInterface(open, kOffloadStart), Verdict::toInterface);
        }
        Bytes p = c.packet;
        OffloadHeader h = c.header;
        // Kept because fromInterface may change the header it is given.
        const OffloadHeader before = h;
        ASSERT_EQ(path.fromInterface(p, h, kOffloadStart), c.verdict);
        ASSERT_EQ(p.size(), c.packet.size());
        EXPECT_EQ(h.partial(), c.stillPartial);
        // Segmentation is left to the system's stack, with the headers' length and segment size
        // as they came.
        EXPECT_EQ(h.gsoType, before.gsoType);
        EXPECT_EQ(h.gsoSize, before.gsoSize);
        EXPECT_EQ(h.headerLength, before.headerLength);
        if (c.stillPartial) {
            EXPECT_EQ(h.checksumStart, before.checksumStart);
            EXPECT_EQ(h.checksumOffset, before.checksumOffset);
            // The field still holds only the starting sum, so the segmented payload was not read
            // for a checksum. Completing it here shows that the rewrite kept that starting sum
            // right.
            EXPECT_FALSE(test::transportValid(p));  // not summed here
            test::completePartial(p);
        }
        EXPECT_TRUE(test::transportValid(p));
        if ((p[0] >> 4) == 4) {
            EXPECT_TRUE(test::ipv4HeaderValid(p));
        }
        if (c.verdict == Verdict::toInterface) {
            // Rewritten as any redirected packet is.
            EXPECT_EQ(test::sourceText(p), test::destText(c.packet));
            EXPECT_EQ(test::destText(p), test::sourceText(c.packet));
        }
        if (test::sourcePort(c.packet) == kRedirectPort) {
            EXPECT_EQ(test::sourcePort(p), 8443);
        }
        if (test::destPort(c.packet) == 53) {
            EXPECT_EQ(test::destText(p), "10.8.0.53");
        }
        // The payload is never touched.
        const bool tcp = ((p[0] >> 4) == 6 ? p[6] : p[9]) == 6;
        // The payload begins after 20 bytes of TCP header or 8 of UDP. The size check above makes
        // it valid to compare up to the end of p.
        const auto body = static_cast<std::ptrdiff_t>(test::transportOffset(p) + (tcp ? 20 : 8));
        EXPECT_TRUE(std::equal(p.begin() + body, p.end(), c.packet.begin() + body));
    }
}

TEST(UTunOffload, HeadersThatDoNotFitTheirPacketsAreDropped) {
    const Bytes tcp = test::tcpPacket({kOffloadClient, "10.1.2.3", 40000, 443, 0x18, offloadPayload(100)});
    const Bytes udp = test::udpPacket({kOffloadClient, "10.1.2.3", 5000, 9999, offloadPayload(100)});
    const Bytes icmp = test::icmpEcho(kOffloadClient, "10.1.2.3");
    const Bytes tcp6 = test::tcpPacket({kClient6, "fd00:30::7", 40000, 443, 0x18, offloadPayload(100)});
    // Takes the header by value and returns the changed copy, so each case can differ from a
    // fitting header in one field.
    auto with = [](OffloadHeader h, auto change) {
        change(h);
        return h;
    };
    struct Case {
        const char* name;
        Bytes packet;
        OffloadHeader header;
    };
    // The TCP packet over IPv4 is 140 bytes long, so a field at 20 + 200 lies outside it, and a
    // start of 4 would sum part of the IP header. Segmentation is accepted for TCP alone, in the
    // packet's own IP version, and only with a partial checksum, since each segment needs a
    // checksum of its own.
    const Case cases[] = {
        {"checksum field past the end", partial(tcp),
         with(partialHeader(tcp), [](auto& h) { h.checksumOffset = 200; })},
        {"checksum start inside the IP header", partial(tcp),
         with(partialHeader(tcp), [](auto& h) { h.checksumStart = 4; })},
        {"segmented udp", partial(udp), partialHeader(udp, OffloadHeader::kGsoUdp, 1400)},
        {"segmented icmp", icmp,
         with(OffloadHeader{}, [](auto& h) { h.gsoType = OffloadHeader::kGsoTcpV4; })},
        {"segmented tcp4 said to be tcp6", partial(tcp), partialHeader(tcp, OffloadHeader::kGsoTcpV6, 1400)},
        {"segmented tcp6 said to be tcp4", partial(tcp6),
         partialHeader(tcp6, OffloadHeader::kGsoTcpV4, 1400)},
        {"segmented tcp with a complete checksum", tcp,
         with(OffloadHeader{}, [](auto& h) { h.gsoType = OffloadHeader::kGsoTcpV4; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketPath path(config());
        Bytes p = c.packet;
        OffloadHeader h = c.header;
        EXPECT_EQ(path.fromInterface(p, h, kOffloadStart), Verdict::drop);
        // The header is refused before the packet can leave a connection behind.
        EXPECT_EQ(path.tcpFlowCount(), 0u);
    }
}

TEST(UTunOffload, PartialChecksumElsewhereIsCompletedBeforeTheRewrite) {
    // A sum that starts behind the ports (they are then in the field's starting sum) still
    // comes out right once the packet is rewritten: it is completed first, then updated as a
    // complete one.
    const Bytes tcp = test::tcpPacket({kOffloadClient, "10.1.2.3", 40000, 443, 0x18, offloadPayload(100)});
    PacketPath path(config());
    Bytes p = tcp;
    const std::size_t offset = test::transportOffset(p), field = offset + 16;
    test::makePartial(p);
    // makePartial leaves the pudding of the addresses, protocol and length in the field. Adding
    // the two ports by hand lets the sum start after them without changing the final checksum.
    std::uint32_t sum = static_cast<std::uint32_t>(p[field] << 8 | p[field + 1]) + 40000 + 443;
    // One fold is enough: the sum is at most 65535 + 40443 = 105978, which folds to 40443.
    sum = (sum >> 16) + (sum & 0xFFFF);
    p[field] = static_cast<std::uint8_t>(sum >> 8);
    p[field + 1] = static_cast<std::uint8_t>(sum);
    OffloadHeader h = partialHeader(tcp);
    h.checksumStart = static_cast<std::uint16_t>(offset + 4);
    // Counted from the new start: 4 + 12 is the same field as 0 + 16.
    h.checksumOffset = 12;
    ASSERT_EQ(path.fromInterface(p, h, kOffloadStart), Verdict::toInterface);
    // The header no longer asks for completion; if it did, the system would sum the packet a
    // second time over a finished checksum.
    EXPECT_FALSE(h.partial());
    EXPECT_EQ(test::destPort(p), kRedirectPort);
    EXPECT_TRUE(test::transportValid(p));
}

TEST(UTunOffload, CompletingAPartialChecksum) {
    struct Case {
        const char* name;
        Bytes packet;
    };
    const Case cases[] = {
        {"tcp4 odd length", test::tcpPacket({kOffloadClient, "10.1.2.3", 1, 2, 0x18, offloadPayload(1001)})},
        {"tcp6", test::tcpPacket({kClient6, "fd00:30::7", 1, 2, 0x18, offloadPayload(4000)})},
        {"udp4", test::udpPacket({kOffloadClient, "10.1.2.3", 1, 2, offloadPayload(7)})},
        {"udp6", test::udpPacket({kClient6, "fd00:30::7", 1, 2, offloadPayload(8)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = partial(c.packet);
        OffloadHeader h = partialHeader(p);
        ASSERT_TRUE(completeChecksum(p, h));
        // The whole packet is compared, so completion must give back the original checksum and
        // change no other byte.
        EXPECT_EQ(p, c.packet);
        EXPECT_FALSE(h.partial());
        OffloadHeader bad = partialHeader(p);
        // A start at the packet's end leaves no room for the field. The call must fail and leave
        // the packet as it was, not partly summed.
        bad.checksumStart = static_cast<std::uint16_t>(p.size());
        Bytes untouched = p;
        EXPECT_FALSE(completeChecksum(untouched, bad));
        EXPECT_EQ(untouched, p);
    }
}

TEST(UTunOffload, APartialChecksumFollowsAnAddressChangeButNotAPortChange) {
    for (const char* server : {"10.1.2.3", "fd00:30::7"}) {
        SCOPED_TRACE(server);
        const bool v6 = std::string(server).find(':') != std::string::npos;
        Bytes p = partial(
            test::tcpPacket({v6 ? kClient6 : kOffloadClient, server, 40000, 443, 0x18, offloadPayload(99)}));
        const std::size_t offset = test::transportOffset(p);
        // The mark has to be taken before the edits, since updateChecksums needs the old state to
        // work out the difference.
        const auto mark = markRewrite(p, v6, 6, offset);
        p[v6 ? 39 : 19] ^= 0x41;  // another destination
        // The high byte of the destination port: 443 (0x01bb) becomes 1723 (0x06bb).
        p[offset + 2] ^= 0x07;    // and another port
        // A partial field covers the pseudo-header only. The port is summed later, when the
        // checksum is completed, so adding its change here would count it twice.
        updateChecksums(p, mark, ChecksumForm::pseudoHeader);
        test::completePartial(p);
        EXPECT_TRUE(test::transportValid(p));
        if (!v6) {
            EXPECT_TRUE(test::ipv4HeaderValid(p));
        }
    }
}
