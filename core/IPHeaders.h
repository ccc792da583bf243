// The fixed part of IPv4, IPv6, TCP and UDP headers read from raw packet bytes, shared by the
// application and the helper. Parsing reads only the listed bytes and checks nothing but length:
// the caller picks the record from the version nibble (or the link's family) and gives the
// transport header's offset. Multi-byte values are host integers. The fields the helper rewrites
// are plain members; the rest are fixed once parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zelqa {

class IPv4Header {
public:
    static constexpr std::size_t kSize = 20;
    // Nothing when fewer than 20 bytes are given.
    static std::optional<IPv4Header> parse(std::span<const std::uint8_t> packet);

    std::uint8_t version() const { return version_; }
    std::uint8_t hdrlen() const { return hdrlen_; }  // in bytes
    std::uint16_t totlen() const { return totlen_; }
    std::uint8_t ttl() const { return ttl_; }
    std::uint8_t proto() const { return proto_; }

    std::uint16_t check = 0;
    std::uint32_t saddr = 0;
    std::uint32_t daddr = 0;

private:
    IPv4Header() = default;
    std::uint8_t version_ = 0;
    std::uint8_t hdrlen_ = 0;
    std::uint16_t totlen_ = 0;
    std::uint8_t ttl_ = 0;
    std::uint8_t proto_ = 0;
};

class IPv6Header {
public:
    static constexpr std::size_t kSize = 40;
    // Nothing when fewer than 40 bytes are given.
    static std::optional<IPv6Header> parse(std::span<const std::uint8_t> packet);

    std::uint8_t Version() const { return version_; }
    std::uint8_t TrafficClass() const { return trafficClass_; }
    std::uint32_t FlowLabel() const { return flowLabel_; }  // 20 bits
    std::uint16_t PayLoadLength() const { return payLoadLength_; }
    std::uint8_t NextHeader() const { return nextHeader_; }

    std::uint8_t HopLimit = 0;
    std::uint32_t SourceAddress1 = 0;
    std::uint32_t SourceAddress2 = 0;
    std::uint32_t SourceAddress3 = 0;
    std::uint32_t SourceAddress4 = 0;
    std::uint32_t DestinationAddress1 = 0;
    std::uint32_t DestinationAddress2 = 0;
    std::uint32_t DestinationAddress3 = 0;
    std::uint32_t DestinationAddress4 = 0;

private:
    IPv6Header() = default;
    std::uint8_t version_ = 0;
    std::uint8_t trafficClass_ = 0;
    std::uint32_t flowLabel_ = 0;
    std::uint16_t payLoadLength_ = 0;
    std::uint8_t nextHeader_ = 0;
};

class TCPHeader {
public:
    static constexpr std::size_t kSize = 20;
    // The header starts `offset` bytes into the packet; nothing when fewer than offset + 20 bytes
    // are given.
    static std::optional<TCPHeader> parse(std::span<const std::uint8_t> packet, std::size_t offset);

    std::uint8_t doff() const { return doff_; }  // in bytes
    std::uint8_t res1() const { return res1_; }
    // Each flag is 0 or 1.
    std::uint8_t cwr() const { return cwr_; }
    std::uint8_t ecn() const { return ecn_; }
    std::uint8_t urg() const { return urg_; }
    std::uint8_t ack() const { return ack_; }
    std::uint8_t psh() const { return psh_; }
    std::uint8_t rst() const { return rst_; }
    std::uint8_t syn() const { return syn_; }
    std::uint8_t fin() const { return fin_; }

    std::uint16_t source = 0;
    std::uint16_t dest = 0;
    std::uint16_t check = 0;

private:
    TCPHeader() = default;
    std::uint8_t doff_ = 0;
    std::uint8_t res1_ = 0;
    std::uint8_t cwr_ = 0;
    std::uint8_t ecn_ = 0;
    std::uint8_t urg_ = 0;
    std::uint8_t ack_ = 0;
    std::uint8_t psh_ = 0;
    std::uint8_t rst_ = 0;
    std::uint8_t syn_ = 0;
    std::uint8_t fin_ = 0;
};

struct UDPHeader {
    static constexpr std::size_t kSize = 8;
    // The header starts `offset` bytes into the packet; nothing when fewer than offset + 8 bytes
    // are given.
    static std::optional<UDPHeader> parse(std::span<const std::uint8_t> packet, std::size_t offset);

    std::uint16_t srcPort = 0;
    std::uint16_t dstPort = 0;
    std::uint16_t uhl = 0;  // the UDP length
    std::uint16_t check = 0;
};

}  // namespace zelqa
