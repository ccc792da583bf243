// Packets from the tunnel: every header record at every offset the packet path would use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/IPHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> packet(data, size);
    const auto v4 = zelqa::IPv4Header::parse(packet);
    const auto v6 = zelqa::IPv6Header::parse(packet);
    if (v4.has_value() != (size >= 20) || v6.has_value() != (size >= 40)) std::abort();

    std::size_t offset = 40;
    if (v4 && v4->version() == 4) offset = v4->hdrlen();
    const auto tcp = zelqa::TCPHeader::parse(packet, offset);
    const auto udp = zelqa::UDPHeader::parse(packet, offset);
    if (tcp.has_value() != (size >= offset + 20) || udp.has_value() != (size >= offset + 8)) std::abort();
    if (tcp && (tcp->doff() > 60 || tcp->syn() > 1 || tcp->fin() > 1)) std::abort();

    // Offsets near the end of the address space never wrap around into a record.
    if (zelqa::TCPHeader::parse(packet, SIZE_MAX - 10) || zelqa::UDPHeader::parse(packet, SIZE_MAX - 4))
        std::abort();
    return 0;
}
