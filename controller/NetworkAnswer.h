// The controller's network answer read into per-gateway lists. Every list holds exactly one
// entry per gateway of the answer, at the gateway's index, so a gateway that lacks a field can
// never shift the routes, DNS servers or host of the gateways after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/HelperRecords.h"
#include "core/ModelRecords.h"

namespace zelqa {

struct NetworkAnswer {
    std::vector<std::optional<std::string>> gwHost;       // "gwhost"; none when absent
    std::vector<std::optional<std::string>> gwPort;       // "gwport"; none when absent
    std::vector<std::optional<std::string>> gwKnockPort;  // "kport"; none when absent
    std::vector<GwCenterModel> gwCenterList;              // status 0, empty result
    // route, route6, dnses, dnses6, domains and gwHost filled, one entry per gateway (an empty
    // list or text where the gateway has none); the address fields stay empty.
    NetworkSetting setting;
};

// The "content" list of a network answer record; none when "content" is not a list.
std::optional<NetworkAnswer> readNetworkAnswer(const nlohmann::json& record);

// The aggregate of the gateway-centre rows: 1 when every counted row is up, 2 when every counted
// row failed, 0 otherwise (mixed, any row still starting, or no rows).
std::int64_t gwCenterAggregate(const std::vector<GwCenterModel>& rows);

// The gateway index that serves a flow to `addr` by the per-gateway routes: the first gateway
// (lowest index, routes in order) with a route covering the address, else 0. A text with a "."
// is read as IPv4 (anything the parser rejects counts as 0.0.0.0), any other as IPv6 (anything
// the parser rejects counts as ::).
std::size_t routeGatewayIndex(const NetworkSetting& setting, std::string_view addr);

// The gateway index for an IP packet to `addr`: the first gateway whose DNS servers list the
// address (IPv6 compared as addresses, whatever their notation), else 0.
std::size_t dnsGatewayIndex(const NetworkSetting& setting, std::string_view addr);

// The first proxy rule of the pattern answer that covers a flow to `host` (an address or a name),
// matched as the proxy auto-configuration script matches it, so that what the script sends to
// the SOCKS5 server finds its rule: "domain" patterns cover the name and every name below it (a
// leading "*." or "." is allowed), "express" patterns are shell expressions ("*", "?") over the
// whole name, "subnet" patterns (ADDR/1..32) cover IPv4 addresses. Names are compared without
// regard to case; a name is never resolved here (the gateway resolves it), so it meets no subnet.
// None when no rule covers it.
std::optional<std::size_t> patternRuleIndex(const std::vector<Socks5Response>& rules, std::string_view host);

// An IPv4 text as a number, first byte most significant; 0 for anything that is not an address.
std::uint32_t ipToNumber(std::string_view text);

}  // namespace zelqa
