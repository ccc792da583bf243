// Builders of every packet this client sends on a gateway channel: the 4-byte header (version 0,
// no flags) followed by the body. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ProtoCodes.h"

namespace zelqa {

using GatewayBytes = std::vector<std::uint8_t>;

// Every bound follows from the 16-bit length field of the header.
inline constexpr std::size_t kMaxGatewayBody = 0xFFFF;
// Stream data of one TCP_DATAFLOW packet; the 2-byte flow key comes on top.
inline constexpr std::size_t kMaxDataflowPayload = kMaxGatewayBody - 2;
// One IP packet sent as IP_DATAFLOW, so that header and packet together fit 65535 bytes.
inline constexpr std::size_t kMaxIpDataflowPacket = kMaxGatewayBody - kHeaderSize;

// Header and body; absent when the body is longer than kMaxGatewayBody.
std::optional<GatewayBytes> gatewayPacket(GatewayProto type, std::span<const std::uint8_t> body);
std::optional<GatewayBytes> gatewayPacket(GatewayProto type, std::string_view body);

// Exactly 00 30 00 00.
GatewayBytes keepalivePacket();

// TCP_DATAFLOW: the flow key big-endian, then the data. Absent when the data is longer than
// kMaxDataflowPayload; the caller cuts its stream into chunks.
std::optional<GatewayBytes> tcpDataflowPacket(std::uint16_t sport, std::span<const std::uint8_t> data);

// IP_DATAFLOW: one whole IP packet, nothing before it. Absent when it is empty or longer than
// kMaxIpDataflowPacket.
std::optional<GatewayBytes> ipDataflowPacket(std::span<const std::uint8_t> packet);

// The JSON bodies below are absent only when a text is not valid UTF-8 (nothing may be sent then).

struct OnlineRequest {
    std::string username;
    std::string accesskey;  // empty when the session has none
    std::string userid;     // empty when unset
    std::string entityid;
};
// {"command": "online", "content": {...}}, pretty printed.
std::optional<std::string> onlineRequestBody(const OnlineRequest& request);

// {"command": "address", "content": {"mode": "tunnat", "userid": ...}}, pretty printed.
std::optional<std::string> addressRequestBody(const std::string& userid);

struct OpenflowRequest {
    SendAddrType addrtype = SendAddrType::FQDN;
    std::string dhost;
    std::uint16_t dport = 0;
    std::uint16_t sport = 0;  // the flow key
    std::string platform;     // the platform text the client reports
    std::string mac;          // the device's MAC address text
    // Host names of the destination; sent only for flows of the packet proxy (absent: no "dname").
    std::optional<std::vector<std::string>> dname;
};
// {"command": "openflow", "content": {...}}, compact; "dport" is decimal text, "sport" a number.
std::optional<std::string> openflowRequestBody(const OpenflowRequest& request);

// {"command": "closeflow", "content": {"sport": key}}, compact.
std::string closeflowRequestBody(std::uint16_t sport);

}  // namespace zelqa
