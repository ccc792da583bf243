/*
 * Frames payloads for the gateway link and writes the JSON texts that travel inside such frames.
 * The framing functions test the size before they narrow it to the 16-bit length field, and give
 * no packet when it does not fit. The request builders return bare text without a header, which
 * the text overload of gatewayPacket can frame. No state is kept between calls.
 */
#include "dataplane/GatewayPackets.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/JsonText.h"

namespace zelqa {

namespace {

using nlohmann::json;

// Text from outside (user name, host names) may not be valid UTF-8; such a request is not sent.
std::optional<std::string> dumpJson(const json& j, int indent) {
    // With its default error handler, dump throws type_error on invalid UTF-8; other exceptions,
    // such as running out of memory, pass through to the caller.
    try {
        return j.dump(indent);
    } catch (const json::type_error&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<GatewayBytes> gatewayPacket(GatewayProto type, std::span<const std::uint8_t> body) {
    // Has to come before the cast below: a body of 65536 bytes would be announced as length 0, and
    // the receiver would read its bytes as further headers.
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
    // Only views the characters as bytes; the other overload copies them, so the text need not
    // outlive the call.
    return gatewayPacket(type, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

GatewayBytes keepalivePacket() {
    // An empty body is always within the bound, so the optional holds a value here.
    return *gatewayPacket(GatewayProto::KEEPALIVE, std::span<const std::uint8_t>{});
}

std::optional<GatewayBytes> tcpDataflowPacket(std::uint16_t sport, std::span<const std::uint8_t> data) {
    if (data.size() > kMaxDataflowPayload) return std::nullopt;
    GatewayHeader h;
    h.pktType = GatewayProto::TCP_DATAFLOW;
    // The length counts the key as well: the largest payload, 65533 bytes, gives 65535, which just
    // fits the field.
    h.bodyLen = static_cast<std::uint16_t>(2 + data.size());
    const auto head = encodeGatewayHeader(h);
    GatewayBytes out;
    out.reserve(kHeaderSize + 2 + data.size());
    out.insert(out.end(), head.begin(), head.end());
    // High byte first, the order splitDataflowBody reads: key 8080 (0x1F90) goes out as 1F 90.
    out.push_back(static_cast<std::uint8_t>(sport >> 8));
    out.push_back(static_cast<std::uint8_t>(sport & 0xFF));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<GatewayBytes> ipDataflowPacket(std::span<const std::uint8_t> packet) {
    // This bound is tighter than the one in gatewayPacket, so the call below does not fail on
    // size.
    if (packet.empty() || packet.size() > kMaxIpDataflowPacket) return std::nullopt;
    return gatewayPacket(GatewayProto::IP_DATAFLOW, packet);
}

// Every flow channel sends the online and openflow requests and most send closeflow, on the way
// to the flow's first byte or right after it. Of plain texts (core/JsonText.h) they are written
// directly, in exactly the form the JSON writer gives (keys in its order); other texts go through
// the JSON writer, which escapes them or refuses what is not UTF-8.

std::optional<std::string> onlineRequestBody(const OnlineRequest& r) {
    // One text that is not plain sends the whole request through the writer. Both branches must
    // produce the same bytes, so a key added to one belongs in the other too.
    if (plainJsonText(r.username) && plainJsonText(r.accesskey) && plainJsonText(r.userid) &&
        plainJsonText(r.entityid)) {
        // Spells out the layout of dump(2), with two spaces for each level and the keys in
        // alphabetical order.
        std::string out = "{\n  \"command\": \"online\",\n  \"content\": {\n    \"accesskey\": \"";
        out.append(r.accesskey).append("\",\n    \"entityid\": \"").append(r.entityid);
        out.append("\",\n    \"userid\": \"").append(r.userid).append("\",\n    \"username\": \"");
        out.append(r.username).append("\"\n  }\n}");
        return out;
    }
    // The order of the keys in this initialiser does not matter, as nlohmann::json keeps object
    // keys sorted.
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
    // An absent dname passes, and so does an empty list, since all_of is true for an empty range.
    if (plainJsonText(r.dhost) && plainJsonText(r.platform) && plainJsonText(r.mac) &&
        (!r.dname || std::all_of(r.dname->begin(), r.dname->end(), plainJsonText))) {
        std::string out = R"({"command":"openflow","content":{"addrtype":")";
        out.append(toString(r.addrtype)).append(R"(","appname":"unknown","appsign":"unknown","dhost":")");
        out.append(r.dhost).append("\"");
        if (r.dname) {
            out.append(R"(,"dname":[)");
            appendPlainJsonItems(out, *r.dname);
            out += ']';
        }
        // The port is quoted but the flow key is not: dport 443 and sport 5000 give "dport":"443"
        // and "sport":5000.
        out.append(R"(,"dport":")").append(std::to_string(r.dport)).append(R"(","mac":")").append(r.mac);
        out.append(R"(","platform":")").append(r.platform).append(R"(","sport":)");
        out.append(std::to_string(r.sport)).append("}}");
        return out;
    }
    json content{{"addrtype", std::string(toString(r.addrtype))},
                 {"dhost", r.dhost},
                 {"dport", std::to_string(r.dport)},
                 {"sport", r.sport},
                 {"platform", r.platform},
                 {"appname", "unknown"},
                 {"appsign", "unknown"},
                 {"mac", r.mac}};
    // Added only when present, so that an absent list leaves the key out instead of writing null.
    if (r.dname) content["dname"] = *r.dname;
    return dumpJson(json{{"command", "openflow"}, {"content", std::move(content)}}, -1);
}

std::string closeflowRequestBody(std::uint16_t sport) {
    // The only variable part is a number, so nothing needs escaping and the result is not
    // optional.
    return R"({"command":"closeflow","content":{"sport":)" + std::to_string(sport) + "}}";
}

}  // namespace zelqa
