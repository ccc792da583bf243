/*
 * Turns a tunnel setting into an ordered list of `ip` commands, paired with their undo where there
 * is something to undo, and runs none of them itself. checkSetting has to accept the setting
 * first, because planNetwork dereferences the same conversions without testing them again. Both
 * walk the route lists by gateway index and skip a gateway that has no peer, so a list the check
 * passes over is passed over by the plan too. restoreRouteUndo then builds a better undo for a
 * route step whose destination already had a route.
 */
#include "UTun/NetworkPlan.h"

#include "UTun/Oversize.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/JsonParse.h"
#include "platform/NetworkConfig.h"

namespace zelqa::utun {

namespace {

// Accepts plain decimal digits only, so signs, spaces and empty text are refused. The limit of
// three characters keeps `n` at 999 or less, so the sum cannot overflow before it is compared with
// `max`.
std::optional<int> prefixNumber(const std::string& text, int max) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > max) return std::nullopt;
    return n;
}

// The peer of gateway i (IPv4 or IPv6 map), when it has one.
std::optional<std::string> peerOf(const NetworkSetting& s, std::size_t i, bool v6) {
    // The route and name-server lists are matched to gwHost by index, so a list beyond the last
    // gateway host has no peer and its entries are ignored.
    if (i >= s.gwHost.size()) return std::nullopt;
    const auto& map = v6 ? s.vgate6 : s.vgate;
    auto it = map.find(s.gwHost[i]);
    if (it == map.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

bool ipv6AddressWanted(const NetworkSetting& s) {
    // The two emptiness tests must stay ahead of the [0] accesses. An unset address, "" or "::",
    // means no IPv6 address is configured, which is not an error.
    return !s.vaddr6.empty() && !s.vPrefixLengths.empty() && !s.vaddr6[0].empty() && s.vaddr6[0] != "::" &&
           !s.vPrefixLengths[0].empty();
}

bool insideRoutes(const std::vector<Target>& routes, const std::string& server) {
    in_addr s{};
    if (::inet_pton(AF_INET, server.c_str(), &s) != 1) return false;
    for (const auto& r : routes) {
        auto prefix = maskToPrefix(r.mask);
        if (!prefix) continue;
        auto net = maskedNetwork(r.addr, *prefix, false);
        auto host = maskedNetwork(server, *prefix, false);
        if (net && host && *net == *host) return true;
    }
    return false;
}

std::string family(bool v6) {
    return v6 ? "-6" : "-4";
}

}  // namespace

std::optional<int> maskToPrefix(const std::string& mask) {
    in_addr a{};
    if (::inet_pton(AF_INET, mask.c_str(), &a) != 1) return std::nullopt;
    const std::uint32_t m = ntohl(a.s_addr);
    const std::uint32_t inverted = ~m;
    if ((inverted & (inverted + 1)) != 0) return std::nullopt;  // ones must be contiguous from the top
    int n = 0;
    for (std::uint32_t v = m; v & 0x80000000u; v <<= 1) ++n;
    return n;
}

std::optional<std::string> maskedNetwork(const std::string& address, int prefix, bool v6) {
    std::array<unsigned char, 16> a{};
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), a.data()) != 1) return std::nullopt;
    const int bits = v6 ? 128 : 32;
    if (prefix < 0 || prefix > bits) return std::nullopt;
    for (int i = 0; i < bits / 8; ++i) {
        // The number of leading bits this byte keeps. For prefix 20, bytes 0 and 1 keep 8 (mask
        // 0xFF), byte 2 keeps 20 - 16 = 4 (0xFF00 >> 4 is 0x0FF0, cut to 0xF0), and byte 3 keeps 0
        // (mask 0x00).
        const int keep = std::clamp(prefix - i * 8, 0, 8);
        a[static_cast<std::size_t>(i)] &= static_cast<unsigned char>(0xFF00 >> keep);
    }
    char out[INET6_ADDRSTRLEN];
    if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, a.data(), out, sizeof out)) return std::nullopt;
    return std::string(out);
}

std::optional<std::string> findPeer(const NetworkSetting& s) {
    if (s.vgate.empty()) return std::nullopt;
    for (const auto& host : s.gwHost) {
        auto it = s.vgate.find(host);
        if (it != s.vgate.end()) {
            // An empty entry ends the search: later gateway hosts are not tried, and checkSetting
            // then reports that there is no peer.
            if (it->second.empty()) return std::nullopt;
            return it->second;
        }
    }
    return std::nullopt;
}

bool remoteIsIpv4(const NetworkSetting& s) {
    return s.raddr.find('.') != std::string::npos;
}

// The order of the checks decides which exit code is reported when several values are bad.
std::optional<Failure> checkSetting(const NetworkSetting& s) {
    const auto peer = findPeer(s);
    if (!peer || !isIpv4Address(*peer)) return Failure{kExitNoInterface, " 获取vgate失败"};
    // The family is chosen by the dot in raddr alone, then the whole text must be a valid address
    // of that family.
    if (remoteIsIpv4(s) ? !isIpv4Address(s.raddr) : !isIpv6Address(s.raddr))
        return Failure{kExitHostRoute, " 配置主机路由失败"};
    if (s.vaddr.empty() || !isIpv4Address(s.vaddr[0])) return Failure{kExitAddress, " 配置地址失败"};
    if (ipv6AddressWanted(s) && (!isIpv6Address(s.vaddr6[0]) || !prefixNumber(s.vPrefixLengths[0], 128)))
        return Failure{kExitAddress6, " 配置vaddr6地址失败"};
    for (std::size_t i = 0; i < s.route.size(); ++i) {
        auto g = peerOf(s, i, false);
        // Targets of a gateway without a peer are not checked, since planNetwork makes no route
        // from them.
        if (!g) continue;
        if (!isIpv4Address(*g)) return Failure{kExitRoute, " 配置路由失败"};
        for (const auto& t : s.route[i])
            if (!isIpv4Address(t.addr) || !maskToPrefix(t.mask)) return Failure{kExitRoute, " 配置路由失败"};
    }
    for (std::size_t i = 0; i < s.route6.size(); ++i) {
        auto g = peerOf(s, i, true);
        if (!g) continue;
        if (!isIpv6Address(*g)) return Failure{kExitRoute6, " 配置路由6失败"};
        for (const auto& t : s.route6[i])
            if (!isIpv6Address(t.addr) || !prefixNumber(t.prefixLengths, 128))
                return Failure{kExitRoute6, " 配置路由6失败"};
    }
    // Name servers are checked for all gateways, with or without a peer, because tunnelNameservers
    // collects them regardless. A bad one, IPv6 included, ends with the IPv4 route code.
    for (const auto& list : s.dnses)
        for (const auto& d : list)
            if (!isIpv4Address(d)) return Failure{kExitRoute, " 配置路由失败"};
    for (const auto& list : s.dnses6)
        for (const auto& d : list)
            if (!isIpv6Address(d)) return Failure{kExitRoute, " 配置路由失败"};
    return std::nullopt;
}

std::vector<Step> planNetwork(const PlanInput& in) {
    const auto& s = in.setting;
    const auto& dev = in.interfaceName;
    const std::string peer = findPeer(s).value_or("");
    std::vector<Step> steps;

    // Both ends are /32, so the address itself brings in no wider subnet. The undo names the same
    // peer so that it matches exactly this address.
    steps.push_back({{"-4", "addr", "add", s.vaddr[0] + "/32", "peer", peer + "/32", "dev", dev},
                     {"-4", "addr", "del", s.vaddr[0] + "/32", "peer", peer + "/32", "dev", dev},
                     {kExitAddress, " 配置地址失败"}});
    // Large packets: TCP is handed back to this system's stack in far fewer, larger segments;
    // what is relayed is cut to the relay's size on its way (Oversize.h).
    steps.push_back({{"link", "set", "dev", dev, "mtu", std::to_string(kInterfaceMtu), "up"},
                     {},
                     {kExitAddress, " 配置地址失败"}});
    if (ipv6AddressWanted(s)) {
        // The prefix is written back from its parsed number, so "064" becomes 64.
        const std::string a = s.vaddr6[0] + "/" + std::to_string(*prefixNumber(s.vPrefixLengths[0], 128));
        steps.push_back({{"-6", "addr", "add", a, "dev", dev, "nodad"},
                         {"-6", "addr", "del", a, "dev", dev},
                         {kExitAddress6, " 配置vaddr6地址失败"}});
    }

    // Every gateway, and the controller, keeps its path over the previous default gateway, so no
    // gateway or controller address can be routed into the tunnel by a gateway's routes.
    std::vector<std::string> hosts{s.raddr};
    hosts.insert(hosts.end(), s.gwHost.begin(), s.gwHost.end());
    hosts.push_back(s.ctlHost);
    std::set<std::string> seen;
    for (const auto& h : hosts) {
        const bool v6 = isIpv6Address(h);
        // checkSetting does not look at gwHost or ctlHost, so entries that are not literal
        // addresses are dropped here, as are repeats. `seen` also keeps these hosts out of the
        // tunnel routes for the old name servers below.
        if ((!v6 && !isIpv4Address(h)) || !seen.insert(h).second) continue;
        const auto& gw = v6 ? in.oldGateway6 : in.oldGateway4;
        // Without a previous default route of this family there is no outside path to keep, so the
        // host gets no step.
        if (!gw) continue;
        const std::string dest = h + (v6 ? "/128" : "/32");
        std::vector<std::string> how;
        // A previous default route that names only a device gives a host route with "dev" alone.
        if (gw->via) how = {"via", *gw->via};
        how.insert(how.end(), {"dev", gw->dev});
        std::vector<std::string> apply{family(v6), "route", "replace", dest};
        std::vector<std::string> undo{family(v6), "route", "del", dest};
        apply.insert(apply.end(), how.begin(), how.end());
        undo.insert(undo.end(), how.begin(), how.end());
        steps.push_back({apply, undo, {kExitHostRoute, " 配置主机路由失败"}});
    }

    std::set<std::string> routed;
    auto netRoute = [&](const std::string& dest, const std::string& via, bool v6, Failure failure) {
        // The first gateway to claim a destination keeps it; a later `replace` would take it over,
        // and the destination would be deleted twice on undo. Targets are masked before they get
        // here, so two spellings of one network count as the same destination.
        if (!routed.insert(dest).second) return;
        // "onlink" makes the system accept the peer as next hop on this device without a route
        // that covers it.
        steps.push_back({{family(v6), "route", "replace", dest, "via", via, "dev", dev, "onlink"},
                         {family(v6), "route", "del", dest, "dev", dev},
                         std::move(failure)});
    };
    for (std::size_t i = 0; i < s.route.size(); ++i) {
        auto g = peerOf(s, i, false);
        if (!g) continue;
        for (const auto& t : s.route[i]) {
            // These dereferences hold because checkSetting converted the same mask and address for
            // each gateway that has a peer.
            const int prefix = *maskToPrefix(t.mask);
            netRoute(*maskedNetwork(t.addr, prefix, false) + "/" + std::to_string(prefix), *g, false,
                     {kExitRoute, " 配置路由失败"});
        }
    }
    for (std::size_t i = 0; i < s.route6.size(); ++i) {
        auto g = peerOf(s, i, true);
        if (!g) continue;
        for (const auto& t : s.route6[i]) {
            const int prefix = *prefixNumber(t.prefixLengths, 128);
            netRoute(*maskedNetwork(t.addr, prefix, true) + "/" + std::to_string(prefix), *g, true,
                     {kExitRoute6, " 配置路由6失败"});
        }
    }
    // Name servers of a gateway that its routes do not cover still go through the tunnel.
    for (std::size_t i = 0; i < s.dnses.size(); ++i) {
        auto g = peerOf(s, i, false);
        if (!g) continue;
        const std::vector<Target> none;
        // The name-server lists may outnumber the route lists; a gateway without a route list
        // covers none of its servers.
        const auto& routes = i < s.route.size() ? s.route[i] : none;
        for (const auto& d : s.dnses[i])
            if (!insideRoutes(routes, d)) netRoute(d + "/32", *g, false, {kExitRoute, " 配置路由失败"});
    }
    // The servers the machine used before are sent through the tunnel too, where their queries
    // are steered to the organisation's servers.
    if (!noDnsConfigured(s)) {
        const auto tunnel = tunnelNameservers(s);
        for (const auto& o : in.originDns) {
            // Left out are non-IPv4 servers, loopback resolvers, which must stay on this machine,
            // servers the tunnel itself names, and the hosts considered for a path outside the
            // tunnel above.
            if (!isIpv4Address(o) || o.rfind("127.", 0) == 0 ||
                std::find(tunnel.begin(), tunnel.end(), o) != tunnel.end() || seen.contains(o))
                continue;
            netRoute(o + "/32", peer, false, {kExitRoute, " 配置路由失败"});
        }
    }
    return steps;
}

std::optional<std::vector<std::string>> restoreRouteUndo(const std::vector<std::string>& apply,
                                                         const std::string& existingJson) {
    // Relies on the argument order planNetwork uses: family, "route", "replace", destination. Any
    // other command has no route to restore.
    if (apply.size() < 4 || apply[1] != "route" || apply[2] != "replace") return std::nullopt;
    const bool v6 = apply[0] == "-6";
    auto j = parseOutsideJson(existingJson);
    if (j.is_discarded() || !j.is_array() || j.empty() || !j[0].is_object()) return std::nullopt;
    const auto& r = j[0];
    std::vector<std::string> undo{apply[0], "route", "replace", apply[3]};
    // A missing gateway means a device route and is fine, but an unreadable one gives up, since a
    // route restored without its next hop would lead elsewhere.
    if (r.contains("gateway")) {
        if (!r["gateway"].is_string()) return std::nullopt;
        const std::string gw = r["gateway"];
        if (v6 ? !isIpv6Address(gw) : !isIpv4Address(gw)) return std::nullopt;
        undo.insert(undo.end(), {"via", gw});
    }
    if (!r.contains("dev") || !r["dev"].is_string() || !isValidInterfaceName(r["dev"].get<std::string>()))
        return std::nullopt;
    undo.insert(undo.end(), {"dev", r["dev"].get<std::string>()});
    // Limits protocol and scope to 1 to 16 letters or digits before they become `ip` arguments.
    // Values that fail are left out and do not stop the restore, unlike a bad gateway or device.
    auto word = [](const nlohmann::json& v) {
        if (!v.is_string()) return false;
        const std::string w = v;
        return !w.empty() && w.size() <= 16 && std::all_of(w.begin(), w.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c));
        });
    };
    if (r.contains("protocol") && word(r["protocol"])) undo.insert(undo.end(), {"proto", r["protocol"]});
    if (r.contains("scope") && word(r["scope"])) undo.insert(undo.end(), {"scope", r["scope"]});
    if (r.contains("prefsrc") && r["prefsrc"].is_string() &&
        (v6 ? isIpv6Address(r["prefsrc"].get<std::string>())
            : isIpv4Address(r["prefsrc"].get<std::string>())))
        undo.insert(undo.end(), {"src", r["prefsrc"]});
    // The metric is part of what identifies a route, so without it the `replace` could add a
    // second route beside ours.
    if (r.contains("metric") && r["metric"].is_number_unsigned())
        undo.insert(undo.end(), {"metric", std::to_string(r["metric"].get<std::uint64_t>())});
    if (r.contains("flags") && r["flags"].is_array())
        for (const auto& f : r["flags"])
            if (f == "onlink") undo.push_back("onlink");
    return undo;
}

std::vector<std::string> tunnelNameservers(const NetworkSetting& s) {
    std::vector<std::string> out;
    for (const auto* lists : {&s.dnses, &s.dnses6})
        for (const auto& l : *lists)
            for (const auto& d : l)
                if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    return out;
}

bool noDnsConfigured(const NetworkSetting& s) {
    auto empty = [](const auto& lists) {
        // Having no lists at all also counts as empty, because all_of is true on an empty range.
        return std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); });
    };
    return empty(s.dnses) && empty(s.dnses6);
}

}  // namespace zelqa::utun
