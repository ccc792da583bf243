/*
 * Cuts oversized IPv4 packets into fragments and builds the ICMP errors that tell a sender which
 * size fits. Both error builders compose a fresh packet with the addresses swapped, quote the
 * start of the packet at fault and fill in the ICMP checksum last, because it covers the MTU and
 * the quote. No state is kept between calls. Header fields are read at fixed positions without
 * bounds checks, so the caller must have validated the packet first.
 */
#include "UTun/Oversize.h"

#include <algorithm>

#include "UTun/PacketBytes.h"

namespace zelqa::utun {

namespace {

constexpr std::size_t kIpv6MinimumMtu = 1280;
constexpr std::uint8_t kErrorHopLimit = 64;

std::size_t headerLength4(const Packet& p) {
    return static_cast<std::size_t>(p[0] & 0x0F) * 4;
}

// ICMP error types, which are never answered with another error.
bool isIcmpError4(const Packet& p) {
    // The ICMP type is the first byte after the IPv4 header, whose length varies with its options.
    const std::size_t h = headerLength4(p);
    if (p[9] != kIcmp || p.size() <= h) return false;
    const std::uint8_t type = p[h];
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

}  // namespace

bool dontFragment4(const Packet& p) {
    return (p[6] & 0x40) != 0;
}

std::vector<Packet> fragment4(const Packet& p, std::size_t mtu) {
    std::vector<Packet> out;
    const std::size_t h = headerLength4(p);
    const std::size_t total = get16(p, 2);
    if (mtu <= h || (mtu - h) < 8 || total < h || total > p.size()) return out;
    // Fragment offsets count units of 8 bytes, so each piece but the last must carry a multiple of
    // 8. With an MTU of 1500 and a 24-byte header, the 1476 bytes of room become a chunk of 1472.
    const std::size_t chunk = (mtu - h) & ~std::size_t{7};
    const std::uint16_t flags = get16(p, 6);
    const std::size_t firstOffset = static_cast<std::size_t>(flags & 0x1FFF) * 8;
    const bool moreAfter = (flags & 0x2000) != 0;
    for (std::size_t at = h; at < total; at += chunk) {
        const std::size_t n = std::min(chunk, total - at);
        Packet piece(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(h));
        piece.insert(piece.end(), p.begin() + static_cast<std::ptrdiff_t>(at),
                     p.begin() + static_cast<std::ptrdiff_t>(at + n));
        put16(piece, 2, static_cast<std::uint16_t>(h + n));
        const bool last = at + n >= total;
        const std::size_t offset = firstOffset + (at - h);
        // A 3020-byte packet with a 20-byte header cut at 1500 gives payloads of 1480, 1480 and 40
        // bytes with offset fields 0, 185 and 370. If the packet was itself a fragment, its last
        // piece must still announce more.
        put16(
            piece, 6,
            static_cast<std::uint16_t>((flags & 0x4000) | (!last || moreAfter ? 0x2000 : 0) | (offset / 8)));
        ipv4HeaderChecksum(piece);
        out.push_back(std::move(piece));
    }
    return out;
}

std::optional<Packet> fragmentationNeeded4(const Packet& p, std::uint16_t mtu) {
    if (isIcmpError4(p)) return std::nullopt;
    const std::size_t h = headerLength4(p);
    // Eight bytes past the header hold the UDP ports or the ICMP identifier, by which the sender
    // matches the error to its traffic.
    const std::size_t quoted = std::min<std::size_t>(get16(p, 2), h + 8);
    Packet e(IPv4Header::kSize + 8 + quoted, 0);
    e[0] = 0x45;
    put16(e, 2, static_cast<std::uint16_t>(e.size()));
    e[8] = kErrorHopLimit;
    e[9] = kIcmp;
    std::copy_n(p.begin() + 16, 4, e.begin() + 12);  // from the packet's destination
    std::copy_n(p.begin() + 12, 4, e.begin() + 16);  // to its source
    ipv4HeaderChecksum(e);
    e[20] = 3;
    e[21] = 4;
    put16(e, 26, mtu);
    std::copy_n(p.begin(), quoted, e.begin() + 28);
    put16(e, 22,
          static_cast<std::uint16_t>(~onesComplementSum(0, std::span<const std::uint8_t>(e).subspan(20))));
    return e;
}

std::optional<Packet> packetTooBig6(const Packet& p, std::uint32_t mtu) {
    // ICMPv6 types below 128 are errors; an echo request (128) still gets its answer.
    if (p[6] == kIcmp6 && p.size() > IPv6Header::kSize && p[IPv6Header::kSize] < 128) return std::nullopt;
    const std::size_t length = std::min<std::size_t>(IPv6Header::kSize + get16(p, 4), p.size());
    // 1280 - 40 - 8 leaves at most 1232 bytes of quote.
    const std::size_t quoted = std::min(length, kIpv6MinimumMtu - IPv6Header::kSize - 8);
    const std::size_t payload = 8 + quoted;
    Packet e(IPv6Header::kSize + payload, 0);
    e[0] = 0x60;
    put16(e, 4, static_cast<std::uint16_t>(payload));
    e[6] = kIcmp6;
    e[7] = kErrorHopLimit;
    std::copy_n(p.begin() + 24, 16, e.begin() + 8);  // from the packet's destination
    std::copy_n(p.begin() + 8, 16, e.begin() + 24);  // to its source
    const std::size_t o = IPv6Header::kSize;
    e[o] = 2;
    for (int i = 0; i < 4; ++i)
        e[o + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(mtu >> (24 - 8 * i));
    std::copy_n(p.begin(), quoted, e.begin() + static_cast<std::ptrdiff_t>(o + 8));
    // Unlike ICMP for IPv4, the ICMPv6 checksum also covers the addresses, the payload length and
    // the next header. The addresses are summed from the new header itself, so they must already
    // be in place.
    const std::uint8_t pseudo[8] = {
        0, 0, static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload), 0, 0, 0, kIcmp6};
    const std::span<const std::uint8_t> all(e);
    std::uint16_t s = onesComplementSum(0, all.subspan(8, 32));
    s = onesComplementSum(s, pseudo);
    s = onesComplementSum(s, all.subspan(o));
    put16(e, o + 2, static_cast<std::uint16_t>(~s));
    return e;
}

}  // namespace zelqa::utun
