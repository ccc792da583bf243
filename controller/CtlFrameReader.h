// The frame reader of the controller link: turns the link's byte stream back into messages
// (4-byte header, then the body; fragmented messages collected until their last piece).
// Bounded: one body holds at most 65535 bytes, a fragmented message at most kMaxMessage.
// Not thread-safe: one link's reader runs on that link's event-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/ModelRecords.h"
#include "core/ProtoCodes.h"

namespace zelqa {

class CtlFrameReader {
public:
    // Receives each whole message: the type of its (last) frame and its body.
    using Handler = std::function<void(ControllerProtoCtl type, std::vector<std::uint8_t> body)>;

    // The largest message collected from fragments; a longer series is dropped whole.
    static constexpr std::size_t kMaxMessage = 8u * 1024 * 1024;

    explicit CtlFrameReader(Handler handler = {});
    void setHandler(Handler handler) { handler_ = std::move(handler); }

    // Takes the bytes of one arrival; handles every frame they complete, in order. Up to three
    // bytes of a header that is not complete yet wait for the next arrival.
    void feed(std::span<const std::uint8_t> bytes);

    // Back to the initial state: a new link starts with a header.
    void reset();

    const BuffModel& state() const { return buf_; }
    std::size_t unreadHeaderBytes() const { return pendingHeader_.size(); }

private:
    // Returns the number of bytes consumed from `in` (the header and what of its body is there).
    std::size_t analysisPacket(std::span<const std::uint8_t> in);
    void finishPacket();

    Handler handler_;
    BuffModel buf_;
    std::vector<std::uint8_t> pendingHeader_;
    bool droppingSeries_ = false;  // the fragment series in progress went over kMaxMessage
};

}  // namespace zelqa
