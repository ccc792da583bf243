// Cuts the decrypted byte stream of a gateway channel into packets: bodies continued over several
// reads, headers split across reads, and fragment series joined into one message. A pure state
// machine (bytes in, packets out) with no socket, clock or log, so the channel's session drives it
// and tests feed it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ModelRecords.h"
#include "core/ProtoCodes.h"
#include "dataplane/GatewayPackets.h"

namespace zelqa {

struct GatewayPacket {
    GatewayProto type = GatewayProto::NONE;  // NONE also for a type byte outside 0x30..0x3A
    std::uint8_t rawType = 0;                // the type byte as received (of the last fragment)
    GatewayBytes body;
    bool operator==(const GatewayPacket&) const = default;
};

enum class GatewayReadError {
    // A fragment series grew beyond the reader's bound; the link cannot be trusted any more.
    MessageTooLong,
};

// Bound of one reassembled fragment series: far above any JSON message or IP packet of the link.
inline constexpr std::size_t kMaxGatewayMessage = std::size_t{1} << 20;

// One reader per channel; a new link starts with a fresh reader (or reset()).
//
// feed() always takes every byte it is given: a header, body or fragment series that is still
// incomplete is kept inside the reader, never left in the caller's buffer. So after any feed the
// reader wants more bytes, and the channel reads again whenever its flow credit allows; no
// remainder, however short, can leave a packet waiting for bytes that have already arrived.
class GatewayReader {
public:
    explicit GatewayReader(std::size_t maxMessage = kMaxGatewayMessage) : maxMessage_(maxMessage) {}

    // Appends every packet completed by `bytes` to `out`, in stream order. Packets of unknown type
    // are delivered as NONE (their body is skipped over, so the stream stays in step). Returns an
    // error when the stream broke a bound: packets completed before that point are still appended,
    // and the reader then takes nothing more until reset(); the caller closes the link.
    std::optional<GatewayReadError> feed(std::span<const std::uint8_t> bytes,
                                         std::vector<GatewayPacket>& out);

    bool failed() const { return failed_; }
    // True while part of a packet (header, body or fragment series) is held.
    bool midPacket() const;
    // Back to a fresh state, as for a new link.
    void reset();
    // The reassembly state. While the state is ReadHead, `packetBuf` holds the 0 to 3 header bytes
    // that have arrived so far.
    const GwBuffModel& state() const { return state_; }

private:
    std::optional<GatewayReadError> finishPacket(std::vector<GatewayPacket>& out);

    std::size_t maxMessage_;
    GwBuffModel state_ = makeGwBuffModel();
    std::uint8_t rawType_ = 0;
    bool failed_ = false;
};

}  // namespace zelqa
