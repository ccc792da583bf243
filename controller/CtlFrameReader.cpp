// Reassembly of the controller link's frames.
#include "controller/CtlFrameReader.h"

#include <algorithm>
#include <string>

#include "core/VemLogManager.h"

namespace zelqa {

CtlFrameReader::CtlFrameReader(Handler handler) : handler_(std::move(handler)), buf_(makeBuffModel()) {}

// The handler stays installed. Clearing droppingSeries_ matters: left set, it would swallow the
// next link's first fragment series.
void CtlFrameReader::reset() {
    buf_ = makeBuffModel();
    pendingHeader_.clear();
    droppingSeries_ = false;
}

void CtlFrameReader::feed(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> joined;
    std::span<const std::uint8_t> in = bytes;
    if (!pendingHeader_.empty()) {
        // At most three kept bytes go in front of the arrival, so a split header is decoded whole.
        // The vector is declared outside this block because `in` views it through the whole loop.
        joined = pendingHeader_;
        joined.insert(joined.end(), bytes.begin(), bytes.end());
        pendingHeader_.clear();
        in = joined;
    }
    std::size_t pos = 0;
    while (pos < in.size()) {
        const std::size_t r = in.size() - pos;
        if (buf_.readState == NIOReadState::ReadHead) {
            if (r < kHeaderSize) {
                pendingHeader_.assign(in.begin() + static_cast<std::ptrdiff_t>(pos), in.end());
                return;
            }
            pos += analysisPacket(in.subspan(pos));
            continue;
        }
        // Above zero here, since analysisPacket enters this state only when the body is short. An
        // arrival of exactly the missing bytes completes the body.
        const auto missing = static_cast<std::size_t>(buf_.diffLen);
        if (missing > r) {
            buf_.packetBuf.insert(buf_.packetBuf.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
                                  in.end());
            buf_.diffLen -= static_cast<std::int64_t>(r);
            return;
        }
        const auto from = in.begin() + static_cast<std::ptrdiff_t>(pos);
        buf_.packetBuf.insert(buf_.packetBuf.end(), from, from + static_cast<std::ptrdiff_t>(missing));
        pos += missing;
        buf_.diffLen = 0;
        buf_.readState = NIOReadState::ReadHead;
        finishPacket();
    }
}

// Needs at least kHeaderSize bytes, which feed checks first. With bodyLen 10 and 11 bytes in `in`,
// r is 7: those 7 are stored, diffLen becomes 3 and 11 is returned, so feed collects the rest from
// the next arrival.
std::size_t CtlFrameReader::analysisPacket(std::span<const std::uint8_t> in) {
    const ControllerHeader h = decodeControllerHeader(in.first(kHeaderSize));
    ZLOG(INFO, "version:" + std::to_string(h.version) + ",fragment:" + std::to_string(h.fragment) +
                   ",mf:" + std::to_string(h.morefrag) + ",proto:" + std::string(toString(h.pktType)) +
                   ",blen:" + std::to_string(h.bodyLen));
    buf_.pktType = h.pktType;
    buf_.bodyLen = h.bodyLen;
    buf_.fragment = h.fragment;
    buf_.morefrag = h.morefrag;
    buf_.packetBuf.clear();
    const std::size_t r = in.size() - kHeaderSize;
    const auto body = in.begin() + static_cast<std::ptrdiff_t>(kHeaderSize);
    // A bodyLen of zero also lands here and finishes at once with an empty body.
    if (h.bodyLen <= r) {
        buf_.packetBuf.assign(body, body + h.bodyLen);
        buf_.readState = NIOReadState::ReadHead;
        finishPacket();
        return kHeaderSize + h.bodyLen;
    }
    buf_.diffLen = static_cast<std::int64_t>(h.bodyLen - r);
    buf_.packetBuf.assign(body, in.end());
    buf_.readState = NIOReadState::ReadMoreData;
    return in.size();
}

void CtlFrameReader::finishPacket() {
    std::vector<std::uint8_t> piece;
    piece.swap(buf_.packetBuf);
    const ControllerProtoCtl type = buf_.pktType;
    // An unfragmented frame goes straight out and leaves a series collected in appendBuf
    // untouched.
    if (buf_.fragment != 1) {
        if (handler_) handler_(type, std::move(piece));
        return;
    }
    // Checked before appending: a total of 8388608 bytes still passes, one more drops the series.
    if (!droppingSeries_ && buf_.appendBuf.size() + piece.size() > kMaxMessage) {
        ZLOG(WARN, "fragmented message longer than " + std::to_string(kMaxMessage) + " bytes; dropped");
        droppingSeries_ = true;
        // Swapping with a temporary releases the memory, which clear() would keep as capacity.
        std::vector<std::uint8_t>().swap(buf_.appendBuf);
    }
    if (!droppingSeries_) buf_.appendBuf.insert(buf_.appendBuf.end(), piece.begin(), piece.end());
    if (buf_.morefrag != 0) return;
    // The flag lasts until the piece with morefrag 0, so the tail of an oversized series is not
    // taken for a new message.
    if (droppingSeries_) {
        droppingSeries_ = false;
        return;
    }
    std::vector<std::uint8_t> message;
    message.swap(buf_.appendBuf);
    if (handler_) handler_(type, std::move(message));
}

}  // namespace zelqa
