/*
 * Turns the leading bytes of a raw packet into header records with host-order integers. Each parse
 * first cuts a window of kSize bytes at the header's start, so a short packet gives nothing before
 * a byte is read, and the indexes that follow count from that start. Options and extension headers
 * are not looked at, and no checksum is verified.
 */
#include "core/IPHeaders.h"

namespace zelqa {
namespace {

// Reads no bounds itself: `at + 1`, and `at + 3` in be32, must lie inside the span.
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
    // The bytes are widened before shifting, since a byte of 0x80 or more shifted by 24 would run
    // into the sign bit of an int.
    return static_cast<std::uint32_t>(p[at]) << 24 | static_cast<std::uint32_t>(p[at + 1]) << 16 |
           static_cast<std::uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

// The bytes of a header of `size` bytes at `offset`, or an empty span when the packet is short.
std::span<const std::uint8_t> window(std::span<const std::uint8_t> packet, std::size_t offset,
                                     std::size_t size) {
    // The offset is compared first because the subtraction is unsigned: offset 12 in a 10-byte
    // packet would wrap to a huge remainder and pass.
    if (offset > packet.size() || packet.size() - offset < size) return {};
    return packet.subspan(offset, size);
}

}  // namespace

std::optional<IPv4Header> IPv4Header::parse(std::span<const std::uint8_t> packet) {
    const auto p = window(packet, 0, kSize);
    if (p.empty()) return std::nullopt;
    IPv4Header h;
    h.version_ = p[0] >> 4;
    // The low nibble counts 4-byte words, so 0x45 gives 20; the result can be anything from 0 to
    // 60.
    h.hdrlen_ = static_cast<std::uint8_t>((p[0] & 0x0F) * 4);
    h.totlen_ = be16(p, 2);
    h.ttl_ = p[8];
    h.proto_ = p[9];
    h.check = be16(p, 10);
    h.saddr = be32(p, 12);
    h.daddr = be32(p, 16);
    return h;
}

std::optional<IPv6Header> IPv6Header::parse(std::span<const std::uint8_t> packet) {
    const auto p = window(packet, 0, kSize);
    if (p.empty()) return std::nullopt;
    IPv6Header h;
    h.version_ = p[0] >> 4;
    // The field straddles two bytes: 0x6A 0xB0 gives 0xAB.
    h.trafficClass_ = static_cast<std::uint8_t>((p[0] & 0x0F) << 4 | p[1] >> 4);
    h.flowLabel_ =
        static_cast<std::uint32_t>(p[1] & 0x0F) << 16 | static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    h.payLoadLength_ = be16(p, 4);
    h.nextHeader_ = p[6];
    h.HopLimit = p[7];
    h.SourceAddress1 = be32(p, 8);
    h.SourceAddress2 = be32(p, 12);
    h.SourceAddress3 = be32(p, 16);
    h.SourceAddress4 = be32(p, 20);
    h.DestinationAddress1 = be32(p, 24);
    h.DestinationAddress2 = be32(p, 28);
    h.DestinationAddress3 = be32(p, 32);
    h.DestinationAddress4 = be32(p, 36);
    return h;
}

std::optional<TCPHeader> TCPHeader::parse(std::span<const std::uint8_t> packet, std::size_t offset) {
    const auto p = window(packet, offset, kSize);
    if (p.empty()) return std::nullopt;
    TCPHeader h;
    h.source = be16(p, 0);
    h.dest = be16(p, 2);
    // Again a count of 4-byte words, here in the high nibble: 0x50 gives 20.
    h.doff_ = static_cast<std::uint8_t>((p[12] >> 4) * 4);
    h.res1_ = p[12] & 0x0F;
    const std::uint8_t f = p[13];
    h.cwr_ = f >> 7 & 1;
    h.ecn_ = f >> 6 & 1;
    h.urg_ = f >> 5 & 1;
    h.ack_ = f >> 4 & 1;
    h.psh_ = f >> 3 & 1;
    h.rst_ = f >> 2 & 1;
    h.syn_ = f >> 1 & 1;
    h.fin_ = f & 1;
    h.check = be16(p, 16);
    return h;
}

std::optional<UDPHeader> UDPHeader::parse(std::span<const std::uint8_t> packet, std::size_t offset) {
    const auto p = window(packet, offset, kSize);
    if (p.empty()) return std::nullopt;
    UDPHeader h;
    h.srcPort = be16(p, 0);
    h.dstPort = be16(p, 2);
    h.uhl = be16(p, 4);
    h.check = be16(p, 6);
    return h;
}

}  // namespace zelqa
