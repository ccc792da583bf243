/*
 * Runs a two-state machine over the incoming bytes: packetBuf first gathers a header, then the
 * body, while diffLen counts down what the body still lacks. finishPacket then delivers the body
 * or joins it to the series in appendBuf. All of this carries over between calls, so chunks must
 * be fed in stream order.
 */
#include "dataplane/GatewayReader.h"

#include <algorithm>

namespace zelqa {

std::optional<GatewayReadError> GatewayReader::feed(std::span<const std::uint8_t> bytes,
                                                    std::vector<GatewayPacket>& out) {
    if (failed_) return GatewayReadError::MessageTooLong;
    auto& s = state_;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (s.readState == NIOReadState::ReadHead) {
            // Takes no more than the header lacks: with 3 of its 4 bytes held, one byte is taken
            // and the rest is left for the body.
            const std::size_t take = std::min(kHeaderSize - s.packetBuf.size(), bytes.size() - at);
            s.packetBuf.insert(s.packetBuf.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
            if (s.packetBuf.size() < kHeaderSize) break;
            const GatewayHeader h = decodeGatewayHeader(s.packetBuf);
            // Read before the buffer is cleared for the body, because an unknown type byte cannot
            // be recovered from NONE.
            rawType_ = s.packetBuf[1];
            s.packetBuf.clear();
            s.fragment = h.fragment;
            s.morefrag = h.morefrag;
            s.pktType = h.pktType;
            s.bodyLen = h.bodyLen;
            s.diffLen = h.bodyLen;
            if (s.diffLen == 0) {
                // An empty body is complete with its header, even when no byte follows.
                if (auto e = finishPacket(out)) return e;
                continue;
            }
            s.packetBuf.reserve(static_cast<std::size_t>(s.bodyLen));
            s.readState = NIOReadState::ReadMoreData;
        }
        const std::size_t take = std::min(static_cast<std::size_t>(s.diffLen), bytes.size() - at);
        s.packetBuf.insert(s.packetBuf.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        s.diffLen -= static_cast<std::int64_t>(take);
        if (s.diffLen > 0) break;
        s.readState = NIOReadState::ReadHead;
        if (auto e = finishPacket(out)) return e;
    }
    return std::nullopt;
}

std::optional<GatewayReadError> GatewayReader::finishPacket(std::vector<GatewayPacket>& out) {
    auto& s = state_;
    // An unfragmented packet is delivered at once and leaves appendBuf untouched.
    if (s.fragment == 0) {
        out.push_back(GatewayPacket{s.pktType, rawType_, std::move(s.packetBuf)});
        // A moved-from vector has no specified content, and the next header is counted from this
        // buffer's size.
        s.packetBuf = {};
        return std::nullopt;
    }
    // Tested before joining, so appendBuf never exceeds the bound; a series of exactly maxMessage_
    // bytes still passes.
    if (s.appendBuf.size() + s.packetBuf.size() > maxMessage_) {
        reset();
        // Must follow reset(), which clears the flag.
        failed_ = true;
        return GatewayReadError::MessageTooLong;
    }
    s.appendBuf.insert(s.appendBuf.end(), s.packetBuf.begin(), s.packetBuf.end());
    s.packetBuf.clear();
    if (s.morefrag != 0) return std::nullopt;
    // The series ends here and takes the type of its last fragment.
    out.push_back(GatewayPacket{s.pktType, rawType_, std::move(s.appendBuf)});
    s.appendBuf = {};
    return std::nullopt;
}

bool GatewayReader::midPacket() const {
    // The state is tested as well because packetBuf is empty between a header and the first byte
    // of its body.
    return state_.readState == NIOReadState::ReadMoreData || !state_.packetBuf.empty() ||
           !state_.appendBuf.empty();
}

void GatewayReader::reset() {
    state_ = makeGwBuffModel();
    rawType_ = 0;
    failed_ = false;
}

}  // namespace zelqa
