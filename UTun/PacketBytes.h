// Internal: the big-endian 16-bit fields of a packet and the IP protocol numbers that the packet
// code of the helper reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UTun/Checksums.h"

namespace zelqa::utun {

// IP protocol numbers (the IPv4 "protocol" and IPv6 "next header" fields).
inline constexpr std::uint8_t kIcmp = 1;
inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;
inline constexpr std::uint8_t kIcmp6 = 58;

inline void put16(Packet& p, std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}

inline std::uint16_t get16(const Packet& p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

}  // namespace zelqa::utun
