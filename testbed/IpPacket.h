// Whole IP packets as a gateway link carries them in IP-data frames: reading the UDP datagram a
// client sends and building the packets that answer it. Written apart from the client's packet
// code, so that a checksum mistake on either side shows up against the other.
#pragma once

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "testbed/Wire.h"

namespace zelqa::testbed {

struct UdpDatagram {
    boost::asio::ip::address src;
    boost::asio::ip::address dst;
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    std::span<const std::uint8_t> payload;  // inside the parsed packet
};

// The UDP datagram carried by `packet` (IPv4 or IPv6), or the reason it is not one a gateway
// relays: truncated or inconsistent lengths, a wrong IPv4 header or UDP checksum, an IPv4
// fragment, another protocol (TCP, ICMP, an IPv6 extension header), destination port 0.
std::variant<UdpDatagram, std::string> parseUdpPacket(std::span<const std::uint8_t> packet);

// "udp 10.8.0.2:40000 -> 127.0.0.1:53"-style summary of a packet's addresses for the transcript;
// as much as its headers show ("tcp 10.8.0.2 -> 10.0.0.1", "IPv4, 12 bytes short"), never throws.
std::string packetSummary(std::span<const std::uint8_t> packet);

// Largest IP packet an IP-data frame carries (4-byte frame header and packet within 65535).
inline constexpr std::size_t kMaxIpPacket = kMaxFrameBody - kFrameHeaderSize;

// An IPv4 (both addresses IPv4) or IPv6 packet holding one UDP datagram, with a correct IPv4
// header checksum and UDP checksum (a computed 0 sent as 0xFFFF). Nothing when the families
// differ or the packet would exceed kMaxIpPacket.
std::optional<Bytes> buildUdpPacket(const boost::asio::ip::address& src, std::uint16_t sport,
                                    const boost::asio::ip::address& dst, std::uint16_t dport,
                                    std::span<const std::uint8_t> payload, std::uint16_t ipv4Id = 0);

// RFC 1071 one's-complement sum of `data` added to `sum` (not folded, not inverted); data of odd
// length is padded with a zero byte.
std::uint32_t onesSum(std::span<const std::uint8_t> data, std::uint32_t sum = 0);
// Folds a sum to 16 bits and inverts it: the value a checksum field carries.
std::uint16_t finishChecksum(std::uint32_t sum);

}  // namespace zelqa::testbed
