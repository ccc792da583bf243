// Writing edited header records back into a packet, and the checksums that must be valid again
// before the packet re-enters the system's network stack (RFC 1071 sums over the IPv4 header and
// over the TCP and UDP pseudo-headers of IPv4 and IPv6), summed whole or adjusted for a rewrite.
//
// Every operation leaves a packet unchanged when it is too short for what it would touch, or when
// its length fields do not fit the bytes present; nothing here reads or writes past the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/IPHeaders.h"

namespace zelqa::utun {

using Packet = std::vector<std::uint8_t>;

// The changeable fields (check, saddr, daddr; the rest as parsed) into bytes 0..19.
void writeBack(const IPv4Header& ip, Packet& packet);
// All 40 bytes of the fixed header.
void writeBack(const IPv6Header& ip, Packet& packet);
// Ports and checksum at `offset` (flags and data offset as parsed).
void writeBack(const TCPHeader& tcp, Packet& packet, std::size_t offset);
void writeBack(const UDPHeader& udp, Packet& packet, std::size_t offset);

// The folded 16-bit ones' complement sum of `bytes` added to `start` (an odd length is padded with
// a zero byte). Chaining the result as the next start sums several pieces.
std::uint16_t onesComplementSum(std::uint32_t start, std::span<const std::uint8_t> bytes);

// The checksum field `check` once the bytes `before` (an even number, at an even offset of the
// summed data) read `after` instead: RFC 1624's incremental update, ~(~check + ~before + after).
std::uint16_t adjustedChecksum(std::uint16_t check, std::span<const std::uint8_t> before,
                               std::span<const std::uint8_t> after);

// What a rewrite of addresses and ports may change, taken before the rewrite, so that the
// checksums can be brought up to date from the difference alone instead of a sum over the whole
// packet. Only for a packet whose headers were found sound (IPv4 header length and total length,
// or the IPv6 payload length, fit the bytes; the transport header follows at `offset`).
struct RewriteMark {
    bool v6 = false;
    std::uint8_t protocol = 0;  // 6 TCP, 17 UDP
    std::size_t offset = 0;
    std::array<std::uint8_t, 32> addresses{};  // source and destination
    std::array<std::uint8_t, 4> ports{};
};
RewriteMark markRewrite(const Packet& packet, bool v6, std::uint8_t protocol, std::size_t offset);
// After the rewrite: the IPv4 header checksum and the TCP or UDP checksum adjusted for what
// changed since `mark`. The result equals a full recompute for a packet whose checksums were
// valid; an IPv4 UDP packet sent without checksum (0) keeps none, and an IPv6 UDP packet that
// arrived without one gets it computed whole.
//
// A partial checksum (`ChecksumForm::pseudoHeader`: the field holds only the folded sum of the
// pseudo-header, and the rest is summed later by whoever completes it) is adjusted for the
// addresses alone, since the ports are summed when it is completed.
enum class ChecksumForm { complete, pseudoHeader };
void updateChecksums(Packet& packet, const RewriteMark& mark, ChecksumForm form = ChecksumForm::complete);

void ipv4HeaderChecksum(Packet& packet);
void tcpChecksum(Packet& packet);   // IPv4
void udpChecksum(Packet& packet);   // IPv4; a computed 0 is sent as 0xFFFF (0 means "no checksum")
void tcpChecksum6(Packet& packet);  // IPv6, transport right after the fixed header
void udpChecksum6(Packet& packet);  // IPv6; a computed 0 is sent as 0xFFFF

}  // namespace zelqa::utun
