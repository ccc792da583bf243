/*
 * Builds raw IPv4 and IPv6 packets byte by byte, reads fields back out of them and checks their
 * checksums. A TCP or UDP packet grows from the inside out: the segment first, then ipPacket puts
 * the IP header before it, and the transport checksum comes last because it also covers addresses
 * taken from that header. The DNS functions produce bare messages, to be carried as a UDP payload.
 * Readers trust the header's length fields and do no bounds checks, so they need complete packets
 * without IPv6 extension headers.
 */
#include "tests/support/Packets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

namespace zelqa::test {

namespace {

bool isV6(const std::string& a) {
    return a.find(':') != std::string::npos;
}

// Gives 4 or 16 bytes in network order; text that inet_pton rejects throws std::invalid_argument.
Bytes addressBytes(const std::string& text) {
    Bytes b(isV6(text) ? 16 : 4);
    if (::inet_pton(isV6(text) ? AF_INET6 : AF_INET, text.c_str(), b.data()) != 1)
        throw std::invalid_argument("bad address " + text);
    return b;
}

std::string addressText(const std::uint8_t* p, bool v6) {
    char out[INET6_ADDRSTRLEN];
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, p, out, sizeof out);
    return out;
}

// Big-endian, as network headers need: 0x0100 is stored as 01 00. It overwrites in place, so both
// bytes must already exist.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

std::uint16_t get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] * 256 + b[at + 1]);
}

// The pseudo-header followed by the transport segment, as the receiver checks it.
Bytes pseudoAndSegment(const Bytes& packet) {
    const bool v6 = (packet[0] >> 4) == 6;
    Bytes out;
    std::size_t off = transportOffset(packet);
    std::size_t len;
    std::uint8_t proto;
    if (v6) {
        // The IPv6 length field leaves out the 40-byte header, whereas the IPv4 one counts it and
        // needs off subtracted: a total of 45 with a 20-byte header gives a 25-byte segment. Bytes
        // after that length are not summed.
        len = get16(packet, 4);
        proto = packet[6];
        out.assign(packet.begin() + 8, packet.begin() + 40);
        out.push_back(static_cast<std::uint8_t>(len >> 24));
        out.push_back(static_cast<std::uint8_t>(len >> 16));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
        for (std::uint8_t b : {std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}, proto}) out.push_back(b);
    } else {
        len = get16(packet, 2) - off;
        proto = packet[9];
        out.assign(packet.begin() + 12, packet.begin() + 20);
        for (std::uint8_t b :
             {std::uint8_t{0}, proto, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)})
            out.push_back(b);
    }
    out.insert(out.end(), packet.begin() + static_cast<std::ptrdiff_t>(off),
               packet.begin() + static_cast<std::ptrdiff_t>(off + len));
    return out;
}

void fillTransportChecksum(Bytes& packet) {
    const bool v6 = (packet[0] >> 4) == 6;
    const std::uint8_t proto = v6 ? packet[6] : packet[9];
    const std::size_t field = transportOffset(packet) + (proto == 6 ? 16 : 6);
    // The field lies inside the summed range, so an old value would spoil the result.
    put16(packet, field, 0);
    std::uint16_t c = referenceChecksum(pseudoAndSegment(packet));
    // Zero in a UDP checksum field means "not computed", so a computed zero is sent as its ones'
    // complement equal, 0xFFFF.
    if (proto == 17 && c == 0) c = 0xFFFF;
    put16(packet, field, c);
}

std::size_t transportField(const Bytes& packet) {
    const bool v6 = (packet[0] >> 4) == 6;
    const std::uint8_t proto = v6 ? packet[6] : packet[9];
    return transportOffset(packet) + (proto == 6 ? 16 : 6);
}

// The family of src alone picks the layout, so dst must be of the same family. optionWords matters
// for IPv4 only and may be at most 10, because the header length has four bits: 2 words give a
// 28-byte header and a first byte of 0x47.
Bytes ipPacket(const std::string& src, const std::string& dst, std::uint8_t proto, const Bytes& segment,
               int optionWords = 0) {
    const Bytes s = addressBytes(src), d = addressBytes(dst);
    Bytes p;
    if (isV6(src)) {
        p.assign(40, 0);
        p[0] = 0x60;
        put16(p, 4, static_cast<std::uint16_t>(segment.size()));
        p[6] = proto;
        p[7] = 64;
        std::copy(s.begin(), s.end(), p.begin() + 8);
        std::copy(d.begin(), d.end(), p.begin() + 24);
    } else {
        const std::size_t h = 20 + 4 * static_cast<std::size_t>(optionWords);
        p.assign(h, 0);
        p[0] = static_cast<std::uint8_t>(0x40 | (h / 4));
        put16(p, 2, static_cast<std::uint16_t>(h + segment.size()));
        put16(p, 4, 0x4242);
        p[6] = 0x40;  // don't fragment
        p[8] = 64;
        p[9] = proto;
        std::copy(s.begin(), s.end(), p.begin() + 12);
        std::copy(d.begin(), d.end(), p.begin() + 16);
        for (std::size_t i = 20; i < h; ++i) p[i] = 1;  // no-operation options
        // Comes after the other header fields and the options since it covers them all; its own
        // two bytes are still zero here.
        put16(p, 10, referenceChecksum(Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(h))));
    }
    p.insert(p.end(), segment.begin(), segment.end());
    return p;
}

// Writes each label behind its length and ends with a zero byte: "a.bc" becomes 1 'a' 2 'b' 'c' 0.
// An empty name gives just the zero, and a trailing dot changes nothing. Labels must stay within
// the 63 bytes DNS allows, which is not checked.
void appendName(Bytes& b, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<std::uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

}  // namespace

// Internet checksum: the complement of the ones' complement sum of big-endian 16-bit words. An odd
// last byte counts as the high half of a word. Data that includes its own correct checksum yields
// 0, which the validity checks rely on.
std::uint16_t referenceChecksum(const Bytes& data) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        std::uint32_t w = static_cast<std::uint32_t>(data[i]) << 8;
        if (i + 1 < data.size()) w |= data[i + 1];
        sum += w;
        // Adds the carry back at the low end. The sum is at most 0x1FFFE here, so one fold is
        // enough: FF FF 00 01 adds up to 0x10000, folds to 1 and returns 0xFFFE.
        if (sum > 0xFFFF) sum = (sum & 0xFFFF) + 1;
    }
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// The low half of an IPv4 first byte counts 4-byte words, so 0x45 gives 20 and 0x47 gives 28.
std::size_t transportOffset(const Bytes& packet) {
    return (packet[0] >> 4) == 6 ? 40 : static_cast<std::size_t>(packet[0] & 0x0F) * 4;
}

bool ipv4HeaderValid(const Bytes& packet) {
    const std::size_t h = transportOffset(packet);
    return referenceChecksum(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(h))) == 0;
}

bool transportValid(const Bytes& packet) {
    const bool v6 = (packet[0] >> 4) == 6;
    const std::uint8_t proto = v6 ? packet[6] : packet[9];
    const std::size_t field = transportOffset(packet) + (proto == 6 ? 16 : 6);
    if (proto == 17 && get16(packet, field) == 0) return !v6;  // "no checksum" exists for IPv4 only
    return referenceChecksum(pseudoAndSegment(packet)) == 0;
}

Bytes tcpPacket(const TcpSpec& shape) {
    Bytes seg(20, 0);
    put16(seg, 0, shape.sport);
    put16(seg, 2, shape.dport);
    seg[4] = 0x11;  // sequence number
    // The acknowledgement number is filled in only when the ACK flag (0x10) is set.
    seg[8] = (shape.flags & 0x10) ? 0x22 : 0;
    // The header length in words sits in the upper four bits: 5 words are 20 bytes, so no TCP
    // options.
    seg[12] = 5 << 4;
    seg[13] = shape.flags;
    put16(seg, 14, 64240);
    seg.insert(seg.end(), shape.payload.begin(), shape.payload.end());
    Bytes p = ipPacket(shape.src, shape.dst, 6, seg, shape.ipOptionsWords);
    fillTransportChecksum(p);
    return p;
}

Bytes udpPacket(const UdpSpec& shape) {
    Bytes seg(8, 0);
    put16(seg, 0, shape.sport);
    put16(seg, 2, shape.dport);
    put16(seg, 4, static_cast<std::uint16_t>(8 + shape.payload.size()));
    seg.insert(seg.end(), shape.payload.begin(), shape.payload.end());
    Bytes p = ipPacket(shape.src, shape.dst, 17, seg);
    fillTransportChecksum(p);
    return p;
}

Bytes icmpEcho(const std::string& src, const std::string& dst) {
    Bytes seg{8, 0, 0, 0, 0, 1, 0, 1};
    // ICMP for IPv4 has no pseudo-header, so the message alone is summed: 0x0800 + 1 + 1 = 0x0802,
    // stored as 0xF7FD. Both addresses must be IPv4.
    put16(seg, 2, referenceChecksum(seg));
    return ipPacket(src, dst, 1, seg);
}

Bytes dnsQuery(const std::string& name, std::uint16_t id) {
    Bytes b(12, 0);
    put16(b, 0, id);
    // Asks for recursion; the question added below is for type A, class IN.
    put16(b, 2, 0x0100);
    put16(b, 4, 1);
    appendName(b, name);
    b.insert(b.end(), {0, 1, 0, 1});
    return b;
}

// Turns a query into its reply, keeping the id and question. With a cname, a CNAME record comes
// first and the addresses belong to its target. The query needs its full 12-byte header, and
// addresses must be IPv4, since each record announces four bytes of data. Without addresses or
// cname the reply has zero answers.
Bytes dnsAnswer(const Bytes& query, const std::vector<std::string>& addresses, const std::string& cname) {
    // The header and the first question only: an EDNS record of the query is not echoed.
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + query[end];
    // Steps over the closing zero, the type and the class. For "a.bc" the walk goes 12, 14, 17 and
    // the question ends at 22; min() keeps a cut-off query from being overrun.
    end = std::min(query.size(), end + 5);
    Bytes b(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
    // Marks a response without error, with recursion desired and available.
    put16(b, 2, 0x8180);
    put16(b, 4, 1);
    put16(b, 8, 0);
    put16(b, 10, 0);
    put16(b, 6, static_cast<std::uint16_t>(addresses.size() + (cname.empty() ? 0 : 1)));
    // A compression pointer: the top two bits mark it and the rest is an offset, here 12, where
    // the question's name begins.
    std::uint16_t owner = 0xC00C;
    if (!cname.empty()) {
        const std::size_t at = b.size();
        b.insert(b.end(), {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60});
        Bytes target;
        appendName(target, cname);
        b.push_back(static_cast<std::uint8_t>(target.size() >> 8));
        b.push_back(static_cast<std::uint8_t>(target.size()));
        // The target name starts 12 bytes into this record, after ten fixed bytes and two of
        // length. With the record at 22 the pointer is 0xC022.
        owner = static_cast<std::uint16_t>(0xC000 | (at + 12));
        b.insert(b.end(), target.begin(), target.end());
    }
    for (const auto& a : addresses) {
        b.push_back(static_cast<std::uint8_t>(owner >> 8));
        b.push_back(static_cast<std::uint8_t>(owner));
        b.insert(b.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
        const Bytes ab = addressBytes(a);
        b.insert(b.end(), ab.begin(), ab.end());
    }
    return b;
}

std::string sourceText(const Bytes& p) {
    const bool v6 = (p[0] >> 4) == 6;
    return addressText(p.data() + (v6 ? 8 : 12), v6);
}

std::string destText(const Bytes& p) {
    const bool v6 = (p[0] >> 4) == 6;
    return addressText(p.data() + (v6 ? 24 : 16), v6);
}

std::uint16_t sourcePort(const Bytes& p) {
    return get16(p, transportOffset(p));
}

std::uint16_t destPort(const Bytes& p) {
    return get16(p, transportOffset(p) + 2);
}

// Swaps addresses and ports, so the reply appears to come from where the request was sent.
Bytes udpReply(const Bytes& request, const Bytes& payload) {
    return udpPacket(
        UdpSpec{destText(request), sourceText(request), destPort(request), sourcePort(request), payload});
}

// Leaves the checksum field as checksum offload does: the folded pseudo-header sum, not
// complemented, with the segment still to be added. The second complement undoes the one in
// referenceChecksum.
void makePartial(Bytes& packet) {
    const std::size_t field = transportField(packet);
    const Bytes all = pseudoAndSegment(packet);
    const std::size_t pseudo = (packet[0] >> 4) == 6 ? 40 : 12;
    Bytes header(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(pseudo));
    put16(packet, field, static_cast<std::uint16_t>(~referenceChecksum(header)));
}

// Expects a packet prepared as by makePartial. The field already holds the pseudo-header sum, so
// it must not be zeroed first; summing the segment alone then gives the full checksum.
void completePartial(Bytes& packet) {
    const std::size_t off = transportOffset(packet);
    const bool v6 = (packet[0] >> 4) == 6;
    const std::size_t end = v6 ? 40 + get16(packet, 4) : get16(packet, 2);
    std::uint16_t c = referenceChecksum(Bytes(packet.begin() + static_cast<std::ptrdiff_t>(off),
                                              packet.begin() + static_cast<std::ptrdiff_t>(end)));
    if ((v6 ? packet[6] : packet[9]) == 17 && c == 0) c = 0xFFFF;
    put16(packet, transportField(packet), c);
}

}  // namespace zelqa::test
