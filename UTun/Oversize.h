// Packets that are larger than the relay to the application carries. The interface's MTU is far
// above what the relay takes, because every TCP packet is handed back to this system's own stack
// and large segments cost the helper far less per byte; everything else leaves through the relay,
// whose packets may not exceed `kRelayMtu`. Such a packet is cut the way a router on a smaller
// link would: an IPv4 packet that may be fragmented becomes fragments, and for the others the
// sender learns the relay's size from the ICMP error a router sends ("fragmentation needed", IPv6
// "packet too big"), so that its stack fragments or sizes its next packets to fit.
//
// Every function takes a packet whose header and length fields were found sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "UTun/Checksums.h"

namespace zelqa::utun {

// The largest packet relayed to the application: the Ethernet size, well within what the
// gateway's IP data carries and above IPv6's minimum of 1280.
inline constexpr std::size_t kRelayMtu = 1500;
// The tunnel interface's MTU.
inline constexpr std::size_t kInterfaceMtu = 65535;

// True when the IPv4 packet's "don't fragment" bit is set.
bool dontFragment4(const Packet& packet);

// The IPv4 packet cut into fragments of at most `mtu` bytes (the header repeated, offsets in units
// of 8 bytes, a fragment's own offset and more-fragments bit kept); empty when the header leaves no
// room for 8 bytes of payload.
std::vector<Packet> fragment4(const Packet& packet, std::size_t mtu);

// The ICMP "fragmentation needed" error (type 3, code 4, next-hop MTU `mtu`) for the IPv4 packet,
// from its destination to its source; none for a packet that itself is an ICMP error.
std::optional<Packet> fragmentationNeeded4(const Packet& packet, std::uint16_t mtu);

// The ICMPv6 "packet too big" error (type 2, MTU `mtu`) for the IPv6 packet, from its destination
// to its source, quoting as much of the packet as keeps the error within 1280 bytes; none for a
// packet that itself is an ICMPv6 error.
std::optional<Packet> packetTooBig6(const Packet& packet, std::uint32_t mtu);

}  // namespace zelqa::utun
