/*
 * Parses and builds whole IPv4 and IPv6 packets that carry UDP, and sums up a packet's addresses
 * as text. parseUdpPacket() and packetSummary() both start with ipView(), which checks the IP
 * lengths and yields addresses, protocol and transport bytes as a span into the caller's packet.
 * Parsing asks ipView() for the strict checks and then verifies the UDP header; the summary leaves
 * them out, so a packet with a damaged checksum can still be named. A refusal travels as the
 * string of a variant, or as an empty optional when building. onesSum() and finishChecksum() serve
 * both directions, and no state is kept between calls.
 */
#include "testbed/IpPacket.h"

#include "testbed/Peers.h"

namespace zelqa::testbed {

namespace {

namespace ip = boost::asio::ip;

constexpr std::uint8_t kUdp = 17;
constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;

// No bounds check here: callers make sure first that two bytes are there.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

ip::address v4At(const std::uint8_t* p) {
    return ip::address_v4(ip::address_v4::bytes_type{p[0], p[1], p[2], p[3]});
}

ip::address v6At(const std::uint8_t* p) {
    ip::address_v6::bytes_type b{};
    std::copy(p, p + b.size(), b.begin());
    return ip::address_v6(b);
}

std::string protocolName(std::uint8_t proto) {
    switch (proto) {
        case 1:
            return "icmp";
        case 6:
            return "tcp";
        case 17:
            return "udp";
        case 58:
            return "icmpv6";
        default:
            return "protocol " + std::to_string(proto);
    }
}

// The sum over the pseudo header a UDP checksum covers (addresses, protocol, UDP length).
std::uint32_t pseudoHeaderSum(const ip::address& src, const ip::address& dst, std::size_t udpLength) {
    std::uint32_t sum = 0;
    // The family is judged by src alone, and to_v4() or to_v6() throws on an address of the other
    // family. Both addresses must therefore match, which ipView() and the first test of
    // buildUdpPacket() ensure.
    if (src.is_v4()) {
        const auto s = src.to_v4().to_bytes(), d = dst.to_v4().to_bytes();
        sum = onesSum(s, sum);
        sum = onesSum(d, sum);
    } else {
        const auto s = src.to_v6().to_bytes(), d = dst.to_v6().to_bytes();
        sum = onesSum(s, sum);
        sum = onesSum(d, sum);
    }
    // Protocol and length as 16-bit words; for IPv6 the 32-bit length and next header give the
    // same sum as long as the length fits 16 bits, which every packet here does.
    return sum + kUdp + static_cast<std::uint32_t>(udpLength);
}

// transport points into the parsed packet, so a view must not outlive it.
struct IpView {
    ip::address src, dst;
    std::uint8_t proto = 0;
    std::span<const std::uint8_t> transport;
};

// The addresses, protocol and transport bytes of an IPv4 or IPv6 packet, or why it has none.
// `checkHeader` also refuses a wrong IPv4 header checksum and fragments.
std::variant<IpView, std::string> ipView(std::span<const std::uint8_t> p, bool checkHeader) {
    if (p.empty()) return std::string("empty packet");
    const unsigned version = p[0] >> 4;
    IpView v;
    if (version == 4) {
        if (p.size() < kIpv4MinHeader)
            return "IPv4 header truncated (" + std::to_string(p.size()) + " bytes)";
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the largest
        // value, 15, gives 60.
        const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
        if (ihl < kIpv4MinHeader || ihl > p.size()) return std::string("IPv4 header length out of range");
        const std::size_t total = be16(&p[2]);
        // The packet may be longer than its total length; the surplus is cut off when transport is
        // taken.
        if (total < ihl || total > p.size())
            return std::string("IPv4 total length does not match the packet");
        // The header is summed with its checksum field included, so an intact one adds up to
        // 0xFFFF, which finishChecksum() inverts to 0.
        if (checkHeader && finishChecksum(onesSum(p.first(ihl))) != 0)
            return std::string("IPv4 header checksum wrong");
        // The mask covers the more-fragments bit and the 13-bit offset. The don't-fragment bit,
        // 0x4000, lies outside it and passes.
        if (checkHeader && (be16(&p[6]) & 0x3FFF) != 0) return std::string("IPv4 fragment");
        v.proto = p[9];
        v.src = v4At(&p[12]);
        v.dst = v4At(&p[16]);
        v.transport = p.subspan(ihl, total - ihl);
        return v;
    }
    if (version == 6) {
        if (p.size() < kIpv6Header) return "IPv6 header truncated (" + std::to_string(p.size()) + " bytes)";
        const std::size_t payload = be16(&p[4]);
        if (kIpv6Header + payload > p.size()) return std::string("IPv6 payload length exceeds the packet");
        // This is the first next-header value. An extension header is thus reported as the
        // protocol, and its bytes are part of transport.
        v.proto = p[6];
        v.src = v6At(&p[8]);
        v.dst = v6At(&p[24]);
        v.transport = p.subspan(kIpv6Header, payload);
        return v;
    }
    return "not an IP packet (version " + std::to_string(version) + ")";
}

}  // namespace

// Each addition is folded at once, so carries cannot pile up: 0xFFFF + 0x0001 = 0x10000 becomes
// 0x0001. When one sum is continued over several pieces, every piece but the last must have even
// length, or the padding would shift the words behind it; the 4 and 16 byte addresses meet this.
std::uint32_t onesSum(std::span<const std::uint8_t> data, std::uint32_t sum) {
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2) {
        sum += be16(&data[i]);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (i < data.size()) {
        // The odd last byte is the high half of its word: 0xAB counts as 0xAB00.
        sum += static_cast<std::uint32_t>(data[i]) << 8;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

// One fold may leave a new carry, hence the loop: 0x1FFFF becomes 0x10000, then 0x0001, and the
// result is 0xFFFE.
std::uint16_t finishChecksum(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::variant<UdpDatagram, std::string> parseUdpPacket(std::span<const std::uint8_t> packet) {
    auto view = ipView(packet, true);
    if (auto* why = std::get_if<std::string>(&view)) return *why;
    const auto& v = std::get<IpView>(view);
    if (v.proto != kUdp)
        return protocolName(v.proto) + " packet" +
               (v.dst.is_v6() && v.proto != 6 && v.proto != 58 ? " (extension headers are not followed)"
                                                               : "");
    if (v.transport.size() < kUdpHeader) return std::string("UDP header truncated");
    const std::size_t udpLength = be16(&v.transport[4]);
    if (udpLength < kUdpHeader || udpLength > v.transport.size())
        return std::string("UDP length does not match the packet");
    // Bytes behind the UDP length count neither for the checksum nor for the payload.
    const auto seg = v.transport.first(udpLength);
    const std::uint16_t checksum = be16(&seg[6]);
    // A zero field means that the sender computed no checksum, which UDP allows over IPv4 but not
    // over plain IPv6.
    if (checksum == 0 && v.dst.is_v6()) return std::string("IPv6 UDP packet without checksum");
    if (checksum != 0 && finishChecksum(onesSum(seg, pseudoHeaderSum(v.src, v.dst, udpLength))) != 0)
        return std::string("UDP checksum wrong");
    UdpDatagram d;
    d.src = v.src;
    d.dst = v.dst;
    d.sport = be16(&seg[0]);
    d.dport = be16(&seg[2]);
    if (d.dport == 0) return std::string("UDP destination port 0");
    d.payload = seg.subspan(kUdpHeader);
    return d;
}

std::string packetSummary(std::span<const std::uint8_t> packet) {
    auto view = ipView(packet, false);
    if (auto* why = std::get_if<std::string>(&view)) return *why;
    const auto& v = std::get<IpView>(view);
    std::string out = protocolName(v.proto) + " ";
    // TCP and UDP both begin with the two ports, so four bytes are enough; with fewer, only the
    // addresses are shown.
    if ((v.proto == kUdp || v.proto == 6) && v.transport.size() >= 4)
        return out + endpointText(v.src, be16(&v.transport[0])) + " -> " +
               endpointText(v.dst, be16(&v.transport[2]));
    return out + v.src.to_string() + " -> " + v.dst.to_string();
}

std::optional<Bytes> buildUdpPacket(const ip::address& src, std::uint16_t sport, const ip::address& dst,
                                    std::uint16_t dport, std::span<const std::uint8_t> payload,
                                    std::uint16_t ipv4Id) {
    if (src.is_v4() != dst.is_v4()) return std::nullopt;
    const std::size_t ipHeader = src.is_v4() ? kIpv4MinHeader : kIpv6Header;
    const std::size_t udpLength = kUdpHeader + payload.size();
    // This limit also keeps the lengths within 16 bits, so the casts below lose nothing.
    if (ipHeader + udpLength > kMaxIpPacket) return std::nullopt;
    Bytes p(ipHeader + udpLength, 0);
    if (src.is_v4()) {
        p[0] = 0x45;
        put16(&p[2], static_cast<std::uint16_t>(p.size()));
        put16(&p[4], ipv4Id);
        p[8] = 64;  // time to live
        p[9] = kUdp;
        const auto s = src.to_v4().to_bytes(), d = dst.to_v4().to_bytes();
        std::copy(s.begin(), s.end(), &p[12]);
        std::copy(d.begin(), d.end(), &p[16]);
        // Must come after the other header fields are set, while the checksum field itself still
        // holds the zero from the buffer's construction.
        put16(&p[10], finishChecksum(onesSum(std::span(p).first(kIpv4MinHeader))));
    } else {
        p[0] = 0x60;
        put16(&p[4], static_cast<std::uint16_t>(udpLength));
        p[6] = kUdp;
        p[7] = 64;  // hop limit
        const auto s = src.to_v6().to_bytes(), d = dst.to_v6().to_bytes();
        std::copy(s.begin(), s.end(), &p[8]);
        std::copy(d.begin(), d.end(), &p[24]);
    }
    std::uint8_t* seg = &p[ipHeader];
    put16(&seg[0], sport);
    put16(&seg[2], dport);
    put16(&seg[4], static_cast<std::uint16_t>(udpLength));
    std::copy(payload.begin(), payload.end(), seg + kUdpHeader);
    // Ports, length and payload are in place by now and the checksum field is still zero, as the
    // sum requires.
    std::uint16_t sum =
        finishChecksum(onesSum(std::span(seg, udpLength), pseudoHeaderSum(src, dst, udpLength)));
    put16(&seg[6], sum == 0 ? 0xFFFF : sum);  // 0 would mean "no checksum"
    return p;
}

}  // namespace zelqa::testbed
