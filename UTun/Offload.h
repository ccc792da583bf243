// The offload header (the virtio-net header) that a TUN interface opened with offloads puts in
// front of every packet, both ways. With checksum and segmentation offloads the system's stack
// hands the helper TCP segments of up to 64 KiB whose checksum it has not computed ("partial":
// the checksum field holds only the sum of the pseudo-header, and the rest is summed from
// `checksumStart` by whoever needs a complete one), and takes such packets back the same way, so
// no per-packet checksum is computed by anyone while a packet stays on this machine.
//
// A packet that leaves the machine (the relay to the application carries it to a gateway) must
// have its checksum completed first: `completeChecksum`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "UTun/Checksums.h"

namespace zelqa::utun {

struct OffloadHeader {
    static constexpr std::size_t kSize = 10;

    static constexpr std::uint8_t kNeedsChecksum = 1;  // the checksum is partial
    static constexpr std::uint8_t kDataValid = 2;      // the checksum was verified on the way in

    static constexpr std::uint8_t kGsoNone = 0;
    static constexpr std::uint8_t kGsoTcpV4 = 1;
    static constexpr std::uint8_t kGsoUdp = 3;
    static constexpr std::uint8_t kGsoTcpV6 = 4;
    static constexpr std::uint8_t kGsoEcn = 0x80;

    std::uint8_t flags = 0;
    std::uint8_t gsoType = kGsoNone;
    std::uint16_t headerLength = 0;  // the headers' length, for segmentation
    std::uint16_t gsoSize = 0;       // payload bytes per segment
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;  // of the checksum field, from checksumStart

    bool partial() const { return (flags & kNeedsChecksum) != 0; }
    bool segmented() const { return (gsoType & ~kGsoEcn) != kGsoNone; }

    // The interface is set to little-endian headers (the virtio 1.0 layout) on every machine.
    static OffloadHeader parse(std::span<const std::uint8_t, kSize> bytes);
    void write(std::span<std::uint8_t, kSize> bytes) const;
    bool operator==(const OffloadHeader&) const = default;
};

// Where the checksum field of a partial packet lies, when it lies within the packet's IP length
// and behind its IP header; 0 when it does not.
std::size_t partialChecksumField(const Packet& packet, const OffloadHeader& header);

// Sums a partial packet from `checksumStart` to the end of its IP length (the pseudo-header's
// sum already in the field) and writes the complete checksum; the header then says so. A UDP
// checksum that comes out 0 is sent as 0xFFFF. False, with nothing changed, when the header does
// not fit the packet.
bool completeChecksum(Packet& packet, OffloadHeader& header);

}  // namespace zelqa::utun
