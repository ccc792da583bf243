// The gateway stream reader takes any bytes in any cutting: fed in the reads that the input's
// first bytes choose, it must give exactly what it gives for one read and what a plain
// whole-buffer reference cut gives, and its held state must stay within the frame and series
// bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "dataplane/GatewayReader.h"

namespace {

using zelqa::GatewayPacket;

constexpr std::size_t kSeriesBound = 4096;

// Cuts a whole buffer; stops (and reports) where a series breaks the bound.
std::vector<GatewayPacket> reference(std::span<const std::uint8_t> in, bool& failed) {
    std::vector<GatewayPacket> out;
    std::vector<std::uint8_t> series;
    failed = false;
    std::size_t at = 0;
    while (in.size() - at >= 4) {
        const std::uint8_t flags = in[at];
        const std::uint8_t type = in[at + 1];
        const std::size_t len = std::size_t{in[at + 2]} << 8 | in[at + 3];
        if (in.size() - at - 4 < len) break;
        const auto body = in.subspan(at + 4, len);
        at += 4 + len;
        const auto known = zelqa::gatewayProtoFromRaw(type).value_or(zelqa::GatewayProto::NONE);
        if (!(flags & 0x02)) {
            out.push_back(GatewayPacket{known, type, {body.begin(), body.end()}});
            continue;
        }
        if (series.size() + len > kSeriesBound) {
            failed = true;
            return out;
        }
        series.insert(series.end(), body.begin(), body.end());
        if (!(flags & 0x01)) {
            out.push_back(GatewayPacket{known, type, series});
            series.clear();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t cuts = data[0] % 8 + 1;
    if (size < 1 + cuts) return 0;
    const std::span<const std::uint8_t> sizes(data + 1, cuts);
    const std::span<const std::uint8_t> stream(data + 1 + cuts, size - 1 - cuts);

    bool refFailed = false;
    const auto expected = reference(stream, refFailed);

    zelqa::GatewayReader whole(kSeriesBound);
    std::vector<GatewayPacket> got;
    const bool wholeFailed = whole.feed(stream, got).has_value();
    if (wholeFailed != refFailed || got != expected) std::abort();

    zelqa::GatewayReader chunked(kSeriesBound);
    std::vector<GatewayPacket> gotChunked;
    bool failed = false;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(stream.size() - at, sizes[i % cuts] + 1u);
        failed = chunked.feed(stream.subspan(at, n), gotChunked).has_value() || failed;
        at += n;
        const auto& s = chunked.state();
        if (s.packetBuf.size() > 0xFFFF || s.appendBuf.size() > kSeriesBound) std::abort();
        if (s.diffLen < 0 || s.diffLen > 0xFFFF) std::abort();
    }
    if (failed != refFailed || gotChunked != expected) std::abort();
    return 0;
}
