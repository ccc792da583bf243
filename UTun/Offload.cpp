/*
 * Converts the 10-byte offload header to and from its fields and finishes checksums the system
 * left partial. completeChecksum takes its bounds from partialChecksumField, which in turn trusts
 * only an IP length that fits the buffer.
 */
#include "UTun/Offload.h"

namespace zelqa::utun {

namespace {

// Built from single bytes, so the result does not depend on the machine's byte order.
std::uint16_t le16(std::span<const std::uint8_t, OffloadHeader::kSize> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

void putLe16(std::span<std::uint8_t, OffloadHeader::kSize> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The IP length of a packet whose version nibble and length field fit; 0 otherwise.
std::size_t ipLength(const Packet& p) {
    if (p.empty()) return 0;
    std::size_t length = 0;
    if (p[0] >> 4 == 4 && p.size() >= IPv4Header::kSize)
        length = static_cast<std::size_t>(p[2]) << 8 | p[3];
    else if (p[0] >> 4 == 6 && p.size() >= IPv6Header::kSize)
        length = IPv6Header::kSize + (static_cast<std::size_t>(p[4]) << 8 | p[5]);
    // A packet cut shorter than its length field counts as unusable, while extra bytes behind the
    // IP length are tolerated and stay out of the checksum.
    return length <= p.size() ? length : 0;
}

std::uint8_t transportProtocol(const Packet& p) {
    return p[0] >> 4 == 4 ? p[9] : p[6];
}

}  // namespace

OffloadHeader OffloadHeader::parse(std::span<const std::uint8_t, kSize> b) {
    OffloadHeader h;
    h.flags = b[0];
    h.gsoType = b[1];
    h.headerLength = le16(b, 2);
    h.gsoSize = le16(b, 4);
    h.checksumStart = le16(b, 6);
    h.checksumOffset = le16(b, 8);
    return h;
}

void OffloadHeader::write(std::span<std::uint8_t, kSize> b) const {
    b[0] = flags;
    b[1] = gsoType;
    putLe16(b, 2, headerLength);
    putLe16(b, 4, gsoSize);
    putLe16(b, 6, checksumStart);
    putLe16(b, 8, checksumOffset);
}

std::size_t partialChecksumField(const Packet& p, const OffloadHeader& h) {
    const std::size_t length = ipLength(p);
    const std::size_t minimum = p.empty() || p[0] >> 4 == 4 ? IPv4Header::kSize : IPv6Header::kSize;
    // Added as size_t because two 16-bit values could wrap. For TCP over plain IPv4, 20 + 16 gives
    // 36, so the IP length must be at least 38.
    const std::size_t field = std::size_t{h.checksumStart} + h.checksumOffset;
    if (length == 0 || h.checksumStart < minimum || field + 2 > length) return 0;
    return field;
}

bool completeChecksum(Packet& p, OffloadHeader& h) {
    const std::size_t field = partialChecksumField(p, h);
    if (field == 0) return false;
    const std::span<const std::uint8_t> all(p);
    // The field is not cleared first: the pseudo-header sum it holds has to be part of this total.
    std::uint16_t c = static_cast<std::uint16_t>(
        ~onesComplementSum(0, all.subspan(h.checksumStart, ipLength(p) - h.checksumStart)));
    // In UDP a checksum field of 0 means that none was computed.
    if (c == 0 && transportProtocol(p) == 17) c = 0xFFFF;
    p[field] = static_cast<std::uint8_t>(c >> 8);
    p[field + 1] = static_cast<std::uint8_t>(c);
    h.flags = static_cast<std::uint8_t>(h.flags & ~OffloadHeader::kNeedsChecksum);
    // With the start at 0, a second call fails the bounds test and leaves the packet alone.
    h.checksumStart = 0;
    h.checksumOffset = 0;
    return true;
}

}  // namespace zelqa::utun
