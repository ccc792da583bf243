/*
 * Puts edited header fields back into raw packet bytes and makes the Internet checksums match them
 * again. A full recompute zeroes the field, sums the covered bytes and stores the complement. The
 * shorter way is a pair of calls around an edit: markRewrite saves the addresses and ports, and
 * updateChecksums later takes the saved bytes out of the sum and adds the present ones. Both ways
 * rest on onesComplementSum, whose result can start the next sum provided that each piece before
 * the last has an even length.
 */
#include "UTun/Checksums.h"

#include <algorithm>

#include "UTun/PacketBytes.h"

namespace zelqa::utun {

namespace {

void put32(Packet& p, std::size_t at, std::uint32_t v) {
    // Most significant byte first: 0xC0A80001 is stored as C0 A8 00 01.
    for (int i = 0; i < 4; ++i)
        p[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// IPv4 header length from byte 0, when it is a sane one that fits the packet.
std::size_t ipv4HeaderLength(const Packet& p) {
    if (p.size() < IPv4Header::kSize) return 0;
    // The low four bits count 4-byte words: 5 means 20 bytes, and 15, the largest, means 60. A
    // result of 0 tells callers to leave the packet alone.
    std::size_t h = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    if (h < IPv4Header::kSize || h > p.size()) return 0;
    return h;
}

void transportChecksum4(Packet& p, std::uint8_t protocol, std::size_t fieldOffset, std::size_t minLength,
                        bool zeroAsOnes) {
    const std::size_t h = ipv4HeaderLength(p);
    if (h == 0) return;
    // The header's total length bounds the sum, not the vector's size, so padding after the
    // datagram stays out of it.
    const std::size_t total = get16(p, 2);
    if (total > p.size() || total < h) return;
    const std::size_t l = total - h;
    // The minimum length also ensures that the checksum field lies inside the packet.
    if (l < minLength || l > 0xFFFF) return;
    // The pseudo-header's tail: zero, protocol, segment length. For 40 bytes of TCP it is 0, 6, 0,
    // 40.
    const std::uint8_t piece[4] = {0, protocol, static_cast<std::uint8_t>(l >> 8),
                                   static_cast<std::uint8_t>(l)};
    // The field lies within the summed segment, so its old value must be cleared first.
    put16(p, h + fieldOffset, 0);
    std::span<const std::uint8_t> all(p);
    std::uint16_t s = onesComplementSum(0, all.subspan(12, 8));
    s = onesComplementSum(s, piece);
    s = onesComplementSum(s, all.subspan(h, l));
    std::uint16_t c = static_cast<std::uint16_t>(~s);
    // 0 and 0xFFFF are the same value in ones' complement, so the receiver's check still works
    // out.
    if (c == 0 && zeroAsOnes) c = 0xFFFF;
    put16(p, h + fieldOffset, c);
}

void transportChecksum6(Packet& p, std::uint8_t protocol, std::size_t fieldOffset, std::size_t minLength,
                        bool zeroAsOnes) {
    if (p.size() < IPv6Header::kSize) return;
    const std::size_t len = get16(p, 4);
    // Unlike IPv4's total length, this one excludes the fixed header. A length field of 0 falls
    // below the minimum and leaves the packet as it is.
    if (p.size() < len + IPv6Header::kSize || len < minLength) return;
    // The IPv6 pseudo-header has wider length and protocol fields, but their extra 16-bit words
    // are zero here and add nothing, so these four bytes give the same sum.
    const std::uint8_t piece[4] = {0, protocol, static_cast<std::uint8_t>(len >> 8),
                                   static_cast<std::uint8_t>(len)};
    put16(p, IPv6Header::kSize + fieldOffset, 0);
    std::span<const std::uint8_t> all(p);
    std::uint16_t s = onesComplementSum(0, all.subspan(8, 32));
    s = onesComplementSum(s, piece);
    s = onesComplementSum(s, all.subspan(IPv6Header::kSize, len));
    std::uint16_t c = static_cast<std::uint16_t>(~s);
    if (c == 0 && zeroAsOnes) c = 0xFFFF;
    put16(p, IPv6Header::kSize + fieldOffset, c);
}

}  // namespace

void writeBack(const IPv4Header& ip, Packet& p) {
    if (p.size() < IPv4Header::kSize) return;
    // The length goes from bytes to words: version 4 with 20 bytes gives 0x45. Bytes 1 and 4 to 7
    // are not written and keep what the packet held.
    p[0] = static_cast<std::uint8_t>(ip.version() << 4 | ((ip.hdrlen() / 4) & 0x0F));
    put16(p, 2, ip.totlen());
    p[8] = ip.ttl();
    p[9] = ip.proto();
    put16(p, 10, ip.check);
    put32(p, 12, ip.saddr);
    put32(p, 16, ip.daddr);
}

void writeBack(const IPv6Header& ip, Packet& p) {
    if (p.size() < IPv6Header::kSize) return;
    // The traffic class straddles two bytes: version 6, class 0x2E and flow label 0x12345 make
    // bytes 0 and 1 0x62 and 0xE1.
    p[0] = static_cast<std::uint8_t>(ip.Version() << 4 | ip.TrafficClass() >> 4);
    p[1] = static_cast<std::uint8_t>(ip.TrafficClass() << 4 | ((ip.FlowLabel() >> 16) & 0x0F));
    put16(p, 2, static_cast<std::uint16_t>(ip.FlowLabel()));
    put16(p, 4, ip.PayLoadLength());
    p[6] = ip.NextHeader();
    p[7] = ip.HopLimit;
    put32(p, 8, ip.SourceAddress1);
    put32(p, 12, ip.SourceAddress2);
    put32(p, 16, ip.SourceAddress3);
    put32(p, 20, ip.SourceAddress4);
    put32(p, 24, ip.DestinationAddress1);
    put32(p, 28, ip.DestinationAddress2);
    put32(p, 32, ip.DestinationAddress3);
    put32(p, 36, ip.DestinationAddress4);
}

void writeBack(const TCPHeader& tcp, Packet& p, std::size_t o) {
    // Testing `o` first keeps the unsigned subtraction from wrapping.
    if (o > p.size() || p.size() - o < TCPHeader::kSize) return;
    put16(p, o, tcp.source);
    put16(p, o + 2, tcp.dest);
    p[o + 12] = static_cast<std::uint8_t>((tcp.doff() / 4) << 4 | (tcp.res1() & 0x0F));
    // One bit per flag, so SYN with ACK gives 0x12. Sequence numbers, window and urgent pointer
    // are not written.
    p[o + 13] = static_cast<std::uint8_t>(tcp.cwr() << 7 | tcp.ecn() << 6 | tcp.urg() << 5 | tcp.ack() << 4 |
                                          tcp.psh() << 3 | tcp.rst() << 2 | tcp.syn() << 1 | tcp.fin());
    put16(p, o + 16, tcp.check);
}

void writeBack(const UDPHeader& udp, Packet& p, std::size_t o) {
    if (o > p.size() || p.size() - o < UDPHeader::kSize) return;
    put16(p, o, udp.srcPort);
    put16(p, o + 2, udp.dstPort);
    put16(p, o + 4, udp.uhl);
    put16(p, o + 6, udp.check);
}

std::uint16_t onesComplementSum(std::uint32_t start, std::span<const std::uint8_t> bytes) {
    // Carries collect in the upper bits and are folded in at the end: 0x1FFFE becomes 1 + 0xFFFE =
    // 0xFFFF. The result is 0 only when `start` and all bytes are 0.
    std::uint64_t s = start;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) s += static_cast<std::uint64_t>(bytes[i]) << 8 | bytes[i + 1];
    if (i < bytes.size()) s += static_cast<std::uint64_t>(bytes[i]) << 8;
    while (s > 0xFFFF) s = (s >> 16) + (s & 0xFFFF);
    return static_cast<std::uint16_t>(s);
}

std::uint16_t adjustedChecksum(std::uint16_t check, std::span<const std::uint8_t> before,
                               std::span<const std::uint8_t> after) {
    // Adding a complement subtracts. If a lone word 0x0001 (check 0xFFFE) becomes 0x0005, the sum
    // is 0x0001 + 0xFFFE + 0x0005 = 0x10004, folded to 0x0005, and the new check is 0xFFFA.
    const std::uint16_t removed = static_cast<std::uint16_t>(~onesComplementSum(0, before));
    std::uint32_t s = static_cast<std::uint16_t>(~check);
    s += removed;
    return static_cast<std::uint16_t>(~onesComplementSum(s, after));
}

RewriteMark markRewrite(const Packet& p, bool v6, std::uint8_t protocol, std::size_t offset) {
    RewriteMark m;
    m.v6 = v6;
    m.protocol = protocol;
    m.offset = offset;
    // Source and destination are adjacent, so one range covers both: bytes 8 to 39 in IPv6, 12 to
    // 19 in IPv4.
    const std::size_t from = v6 ? 8 : 12, length = v6 ? 32 : 8;
    if (p.size() >= from + length)
        std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(from), length, m.addresses.begin());
    if (offset <= p.size() && p.size() - offset >= 4)
        std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(offset), 4, m.ports.begin());
    return m;
}

void updateChecksums(Packet& p, const RewriteMark& m, ChecksumForm form) {
    const std::size_t from = m.v6 ? 8 : 12, length = m.v6 ? 32 : 8;
    const std::size_t field = m.offset + (m.protocol == 6 ? 16 : 6);
    // The field lies at least 6 bytes past the offset, so this test also covers the four port
    // bytes read below.
    if (p.size() < from + length || field > p.size() || p.size() - field < 2) return;
    const std::span<const std::uint8_t> all(p);
    const auto oldAddresses = std::span<const std::uint8_t>(m.addresses).first(length);
    const auto newAddresses = all.subspan(from, length);
    // IPv6 has no header checksum. The IPv4 one covers addresses but not ports, so it takes only
    // this difference.
    if (!m.v6) put16(p, 10, adjustedChecksum(get16(p, 10), oldAddresses, newAddresses));
    const std::uint16_t check = get16(p, field);
    if (form == ChecksumForm::pseudoHeader) {
        // The field is a sum, not its complement: what the complete checksum's update removes
        // and adds, the sum gains and loses.
        put16(p, field,
              static_cast<std::uint16_t>(
                  ~adjustedChecksum(static_cast<std::uint16_t>(~check), oldAddresses, newAddresses)));
        return;
    }
    if (m.protocol == 17 && check == 0) {
        // IPv4: sent without checksum, and so it stays. IPv6 requires one.
        if (m.v6) udpChecksum6(p);
        return;
    }
    // Addresses (pseudo-header) and ports (transport header) both lie at even offsets of the sum.
    std::uint16_t c = adjustedChecksum(check, oldAddresses, newAddresses);
    // The steps of adjustedChecksum again, for the ports: back to the plain sum, old ports out,
    // present ports in.
    std::uint32_t folded = static_cast<std::uint16_t>(~c);
    folded += static_cast<std::uint16_t>(~onesComplementSum(0, m.ports));
    c = static_cast<std::uint16_t>(~onesComplementSum(folded, all.subspan(m.offset, 4)));
    if (c == 0 && m.protocol == 17) c = 0xFFFF;
    put16(p, field, c);
}

void ipv4HeaderChecksum(Packet& p) {
    const std::size_t h = ipv4HeaderLength(p);
    if (h == 0) return;
    put16(p, 10, 0);
    // The first `h` bytes include any IPv4 options, which this checksum covers too.
    put16(p, 10,
          static_cast<std::uint16_t>(~onesComplementSum(0, std::span<const std::uint8_t>(p).first(h))));
}

void tcpChecksum(Packet& p) {
    // A TCP checksum of 0 has no special meaning, so it is stored as computed.
    transportChecksum4(p, 6, 16, TCPHeader::kSize, false);
}

void udpChecksum(Packet& p) {
    transportChecksum4(p, 17, 6, UDPHeader::kSize, true);
}

void tcpChecksum6(Packet& p) {
    transportChecksum6(p, 6, 16, TCPHeader::kSize, false);
}

void udpChecksum6(Packet& p) {
    transportChecksum6(p, 17, 6, UDPHeader::kSize, true);
}

}  // namespace zelqa::utun
