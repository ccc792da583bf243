// Crafted IP packets for the packet-path tests, and checksum checks written independently of the
// code under test (word-by-word sum with an end-around carry at every step, then a check that the
// whole covered range sums to all ones).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelqa::test {

using Bytes = std::vector<std::uint8_t>;

struct TcpSpec {
    std::string src;  // address text; IPv6 when it holds ":"
    std::string dst;
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    std::uint8_t flags = 0x02;  // SYN
    Bytes payload;
    int ipOptionsWords = 0;  // IPv4 only: extra 32-bit words of options (IHL 5 + n)
};

struct UdpSpec {
    std::string src;
    std::string dst;
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    Bytes payload;
};

// Packets with valid checksums throughout.
Bytes tcpPacket(const TcpSpec& shape);
Bytes udpPacket(const UdpSpec& shape);
Bytes icmpEcho(const std::string& src, const std::string& dst);

// A DNS query for `name` (type A) with the given identifier.
Bytes dnsQuery(const std::string& name, std::uint16_t id = 0x1234);
// An answer to `query` (its question copied) with one A record per address; `cname`, when given,
// is answered first as an alias of the question name and the addresses belong to it.
Bytes dnsAnswer(const Bytes& query, const std::vector<std::string>& addresses, const std::string& cname = {});

// Independent checks.
std::uint16_t referenceChecksum(const Bytes& data);  // RFC 1071 over `data`
bool ipv4HeaderValid(const Bytes& packet);
bool transportValid(const Bytes& packet);  // TCP or UDP over IPv4 or IPv6

// A checksum left partial the way a sending stack with checksum offload leaves it: the transport
// checksum field holds the (uncomplemented) sum of the pseudo-header only.
void makePartial(Bytes& packet);
// What the side that completes a partial checksum does: the segment summed with the field as it
// is, its complement written into the field (0xFFFF for a UDP 0).
void completePartial(Bytes& packet);

// Fields read straight from the bytes.
std::string sourceText(const Bytes& packet);
std::string destText(const Bytes& packet);
std::uint16_t sourcePort(const Bytes& packet);
std::uint16_t destPort(const Bytes& packet);
std::size_t transportOffset(const Bytes& packet);

// Swaps addresses and ports of a UDP packet around an answer payload (a reply to `request`).
Bytes udpReply(const Bytes& request, const Bytes& payload);

}  // namespace zelqa::test
