#include "dataplane/GatewayPackets.h"

#include <nlohmann/json.hpp>

namespace zelqa {

namespace {

using nlohmann::json;

// Text from outside (user name, host names) may not be valid UTF-8; such a request is not sent.
std::optional<std::string> dumpJson(const json& j, int indent) {
    try {
        return j.dump(indent);
    } catch (const json::type_error&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<GatewayBytes> gatewayPacket(GatewayProto type, std::span<const std::uint8_t> body) {
    if (body.size() > kMaxGatewayBody) return std::nullopt;
    GatewayHeader h;
    h.pktType = type;
    h.bodyLen = static_cast<std::uint16_t>(body.size());
    const auto head = encodeGatewayHeader(h);
    GatewayBytes out;
    out.reserve(kHeaderSize + body.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<GatewayBytes> gatewayPacket(GatewayProto type, std::string_view body) {
    return gatewayPacket(type, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

GatewayBytes keepalivePacket() {
    return *gatewayPacket(GatewayProto::KEEPALIVE, std::span<const std::uint8_t>{});
}

std::optional<GatewayBytes> tcpDataflowPacket(std::uint16_t sport, std::span<const std::uint8_t> data) {
    if (data.size() > kMaxDataflowPayload) return std::nullopt;
    GatewayHeader h;
    h.pktType = GatewayProto::TCP_DATAFLOW;
    h.bodyLen = static_cast<std::uint16_t>(2 + data.size());
    const auto head = encodeGatewayHeader(h);
    GatewayBytes out;
    out.reserve(kHeaderSize + 2 + data.size());
    out.insert(out.end(), head.begin(), head.end());
    out.push_back(static_cast<std::uint8_t>(sport >> 8));
    out.push_back(static_cast<std::uint8_t>(sport & 0xFF));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<GatewayBytes> ipDataflowPacket(std::span<const std::uint8_t> packet) {
    if (packet.empty() || packet.size() > kMaxIpDataflowPacket) return std::nullopt;
    return gatewayPacket(GatewayProto::IP_DATAFLOW, packet);
}

std::optional<std::string> onlineRequestBody(const OnlineRequest& r) {
    return dumpJson(json{{"command", "online"},
                         {"content",
                          {{"username", r.username},
                           {"accesskey", r.accesskey},
                           {"userid", r.userid},
                           {"entityid", r.entityid}}}},
                    2);
}

std::optional<std::string> addressRequestBody(const std::string& userid) {
    return dumpJson(json{{"command", "address"}, {"content", {{"mode", "tunnat"}, {"userid", userid}}}}, 2);
}

std::optional<std::string> openflowRequestBody(const OpenflowRequest& r) {
    json content{{"addrtype", std::string(toString(r.addrtype))},
                 {"dhost", r.dhost},
                 {"dport", std::to_string(r.dport)},
                 {"sport", r.sport},
                 {"platform", r.platform},
                 {"appname", "unknown"},
                 {"appsign", "unknown"},
                 {"mac", r.mac}};
    if (r.dname) content["dname"] = *r.dname;
    return dumpJson(json{{"command", "openflow"}, {"content", std::move(content)}}, -1);
}

std::string closeflowRequestBody(std::uint16_t sport) {
    return json{{"command", "closeflow"}, {"content", {{"sport", sport}}}}.dump();
}

}  // namespace zelqa
