// Arbitrary bytes, cut into arrivals at arbitrary points, to the controller link's frame reader.
// Whatever the cuts, the reader must hand out the same messages and stay within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "controller/CtlFrameReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = data[0] == 0 ? size : data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    std::vector<std::vector<std::uint8_t>> whole, pieces;
    zelqa::CtlFrameReader a(
        [&](zelqa::ControllerProtoCtl, std::vector<std::uint8_t> b) { whole.push_back(b); });
    zelqa::CtlFrameReader b(
        [&](zelqa::ControllerProtoCtl, std::vector<std::uint8_t> m) { pieces.push_back(m); });
    a.feed(stream);
    for (std::size_t at = 0; at < stream.size(); at += step)
        b.feed(stream.subspan(at, std::min(step, stream.size() - at)));
    if (whole != pieces) std::abort();
    if (a.state().appendBuf.size() > zelqa::CtlFrameReader::kMaxMessage) std::abort();
    if (a.state().packetBuf.size() > 0xFFFF || a.unreadHeaderBytes() > 3) std::abort();
    return 0;
}
