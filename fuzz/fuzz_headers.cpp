// Both 4-byte frame header decoders take any bytes; a decoded header must encode and decode
// back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/ProtoCodes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);

    const auto gw = zelqa::decodeGatewayHeader(in);
    if (zelqa::decodeGatewayHeader(zelqa::encodeGatewayHeader(gw)) != gw) std::abort();
    if (gw.version > 15 || gw.fragment > 1 || gw.morefrag > 1) std::abort();

    const auto ctl = zelqa::decodeControllerHeader(in);
    if (zelqa::decodeControllerHeader(zelqa::encodeControllerHeader(ctl)) != ctl) std::abort();
    if (size >= zelqa::kHeaderSize && ctl.bodyLen != gw.bodyLen) std::abort();
    return 0;
}
