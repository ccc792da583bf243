// What this client reads out of the packets a gateway sends: the JSON reply envelope, the flow
// key in front of stream data, and the notice of a push message. Pure functions, safe from any
// thread; the gateway session dispatches on their results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "dataplane/FlowPorts.h"

namespace zelqa {

// The envelope shared by the replies to ONLINE, ADDRESS, TCP_OPENFLOW and TCP_CLOSEFLOW.
struct GatewayReply {
    std::int64_t result = 0;  // 100 is success; a missing or non-numeric "result" counts as 0
    std::string comment;      // empty when absent
    std::string command;      // "online", "address", "openflow", "closeflow"; empty when absent
    nlohmann::json reply;     // the whole reply object, for the command's own fields
};

// Absent when the body is not a JSON object (the caller logs "解析失败").
std::optional<GatewayReply> parseGatewayReply(std::span<const std::uint8_t> body);

// What a refused OPENFLOW ("result" other than 100) says about the destination. The gateway's
// refusals follow the HTTP status meanings: 403 the destination is not allowed, 404 its name
// cannot be resolved, 503 it refused the connection, 504 it could not be reached. Any other
// result is a general failure.
FlowFailure openflowFailure(std::int64_t result);

// TCP_DATAFLOW body: the 2-byte big-endian flow key, then the stream data. A body shorter than 2
// bytes gives key 0 (which no front end holds) and the whole body as data.
struct DataflowBody {
    std::uint16_t sport = 0;
    std::span<const std::uint8_t> data;
};
DataflowBody splitDataflowBody(std::span<const std::uint8_t> body);

// The text to show for a push message: only the command "rejected" has one. Its message is shown
// as it is, except that an empty message or "0" gives the fixed notice naming the target. Absent
// for other commands and for a body that is not a JSON object.
std::optional<std::string> pushMessageNotice(std::span<const std::uint8_t> body);

}  // namespace zelqa
