/*
 * Sets per-link DNS in systemd-resolved by running busctl, and builds and replays the record that
 * undoes it. setTunnelLinkDns records the undo, then derives servers and domains from the setting
 * and hands them to a ResolvedLink; the busctl one flattens them into a D-Bus signature with its
 * values and spawns a process for each call. On the way back, replayResolvedUndo parses the
 * recorded words and reverts the link unless its index has passed to another interface.
 */
#include "UTun/ResolvedLink.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "UTun/CommandText.h"
#include "UTun/NetworkPlan.h"
#include "core/VemLogManager.h"
#include "platform/NetworkConfig.h"
#include "platform/Spawn.h"

namespace zelqa::utun {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// StateStore replays only entries whose first word it knows, this one among them, so a new tag
// must be added there too, and records already on disk would no longer match.
constexpr const char* kUndoTag = "resolved";
constexpr const char* kStub = "127.0.0.53";
// Bounds the whole busctl process. The --timeout=5 given to busctl is shorter, so an unanswered
// call ends with busctl's own error before this limit.
constexpr std::chrono::seconds kCallLimit{10};

// Options come before the verb, and values starts with the D-Bus signature, followed by one
// argument per basic value. Each stays a separate element, so nothing needs quoting.
std::vector<std::string> callArguments(const std::string& busAddress, const char* service, const char* path,
                                       const char* interface, std::string_view method,
                                       const std::vector<std::string>& values) {
    std::vector<std::string> args{"--address=" + busAddress, "--timeout=5", "call", service, path, interface,
                                  std::string(method)};
    args.insert(args.end(), values.begin(), values.end());
    return args;
}

class BusctlResolvedLink : public ResolvedLink {
public:
    explicit BusctlResolvedLink(std::string address) : address_(std::move(address)) {}

    // Asks the bus daemon, not resolved, so the question itself does not start the service. busctl
    // prints a boolean reply as its type letter and value, hence the prefix test; a failed call
    // counts as not available.
    bool available() override {
        auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      {"s", kService});
        return r && r->rfind("b true", 0) == 0;
    }

    bool setLinkDns(int ifindex, const std::vector<std::string>& servers) override {
        return manager("SetLinkDNS", setLinkDnsValues(ifindex, servers));
    }

    bool setLinkDomains(int ifindex, const std::vector<LinkDomain>& domains) override {
        return manager("SetLinkDomains", setLinkDomainsValues(ifindex, domains));
    }

    bool revertLink(int ifindex) override { return manager("RevertLink", {"i", std::to_string(ifindex)}); }

private:
    bool manager(std::string_view method, const std::vector<std::string>& values) {
        return call(kService, kPath, kManager, method, values).has_value();
    }

    // The call's reply as busctl prints it, or nothing when it failed.
    std::optional<std::string> call(const char* service, const char* path, const char* interface,
                                    std::string_view method, const std::vector<std::string>& values) {
        auto busctl = findProgram("busctl");
        if (!busctl) {
            ZLOG(WARN, "busctl not found: no per-link DNS");
            return std::nullopt;
        }
        const auto args = callArguments(address_, service, path, interface, method, values);
        SpawnOptions o;
        o.environment = environmentWithFixedPath();
        o.mergeStderr = true;
        o.timeout = kCallLimit;
        auto r = spawnProgram(busctl->string(), args, o);
        if (r.status != 0) {
            ZLOG(WARN, "busctl " + std::string(method) + " -> " + std::to_string(r.status) + ": " + r.out);
            return std::nullopt;
        }
        return r.out;
    }

    std::string address_;
};

void appendAddress(std::vector<std::string>& values, const std::string& server) {
    unsigned char bytes[16];
    const bool v4 = isIpv4Address(server);
    if (::inet_pton(v4 ? AF_INET : AF_INET6, server.c_str(), bytes) != 1) return;
    const int size = v4 ? 4 : 16;
    values.push_back(std::to_string(v4 ? AF_INET : AF_INET6));
    values.push_back(std::to_string(size));
    for (int i = 0; i < size; ++i) values.push_back(std::to_string(bytes[i]));
}

// The whole text must be a number above zero: 7x, -3, an overflowing value and 0, which
// if_nametoindex returns for no interface, all give nothing.
std::optional<int> parseIndex(const std::string& text) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
    return v;
}

}  // namespace

std::unique_ptr<ResolvedLink> makeBusctlResolvedLink(std::string busAddress) {
    return std::make_unique<BusctlResolvedLink>(std::move(busAddress));
}

std::vector<std::string> busctlArguments(const std::string& busAddress, std::string_view method,
                                         const std::vector<std::string>& signatureAndValues) {
    return callArguments(busAddress, kService, kPath, kManager, method, signatureAndValues);
}

std::vector<std::string> setLinkDnsValues(int ifindex, const std::vector<std::string>& servers) {
    std::vector<std::string> entries;
    std::size_t count = 0;
    for (const auto& s : servers) {
        if (!isIpv4Address(s) && !isIpv6Address(s)) continue;
        appendAddress(entries, s);
        ++count;
    }
    std::vector<std::string> values{"ia(iay)", std::to_string(ifindex), std::to_string(count)};
    values.insert(values.end(), entries.begin(), entries.end());
    return values;
}

std::vector<std::string> setLinkDomainsValues(int ifindex, const std::vector<LinkDomain>& domains) {
    std::vector<std::string> values{"ia(sb)", std::to_string(ifindex), std::to_string(domains.size())};
    for (const auto& d : domains) {
        values.push_back(d.name);
        values.push_back(d.routingOnly ? "true" : "false");
    }
    return values;
}

int interfaceIndex(const std::string& name) {
    return static_cast<int>(::if_nametoindex(name.c_str()));
}

// all_of holds for an empty list, so a file without name servers needs the separate test. A single
// other server beside the stub makes this false.
bool pointsAtLocalStub(std::string_view resolverContent) {
    const auto servers = ResolverFile::nameservers(resolverContent);
    return !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const std::string& s) {
        return s == kStub || s == "127.0.0.54";
    });
}

std::vector<LinkDomain> tunnelDomains(const NetworkSetting& setting) {
    std::vector<LinkDomain> out;
    // Each name is trimmed on a copy, so ~.corp.example. becomes corp.example and matches a plain
    // corp.example already in the list. A name of dots alone ends up empty and is left out.
    for (const auto& list : setting.domains)
        for (std::string d : list) {
            while (!d.empty() && (d.front() == '.' || d.front() == '~')) d.erase(d.begin());
            while (!d.empty() && d.back() == '.') d.pop_back();
            // A domain is letters, digits, '-', '_' and dots; anything else is not sent.
            const bool plain = !d.empty() && d.size() <= 253 && std::all_of(d.begin(), d.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
            });
            if (!plain) {
                ZLOG(WARN, "domain left out of the link's routing domains");
                continue;
            }
            if (std::none_of(out.begin(), out.end(), [&](const LinkDomain& l) { return l.name == d; }))
                out.push_back({d, true});
        }
    // Also reached when every listed name was left out. The dot is the root, which every name lies
    // below.
    if (out.empty()) out.push_back({".", true});
    return out;
}

bool setTunnelLinkDns(ResolvedLink& resolved, int ifindex, const std::string& interfaceName,
                      const NetworkSetting& setting,
                      const std::function<bool(const std::vector<std::string>&)>& record) {
    if (!record(resolvedUndo(ifindex, interfaceName))) return false;
    const auto servers = tunnelNameservers(setting);
    const auto domains = tunnelDomains(setting);
    // A failed first call skips the second. Nothing is reverted here: the undo is already
    // recorded, and its RevertLink clears both servers and domains, whichever were set.
    bool ok = resolved.setLinkDns(ifindex, servers);
    ok = ok && resolved.setLinkDomains(ifindex, domains);
    std::string names;
    for (const auto& d : domains) names += (names.empty() ? "~" : " ~") + d.name;
    const std::string what =
        "link " + interfaceName + " name servers " + joinedArguments(servers) + ", domains " + names;
    if (ok) {
        ZLOG(INFO, what);
    } else {
        ZLOG(ERROR, "not all set: " + what);
    }
    return ok;
}

std::vector<std::string> resolvedUndo(int ifindex, const std::string& interfaceName) {
    return {kUndoTag, "revert", std::to_string(ifindex), interfaceName};
}

// Checks every field, as entries may have come back from a file; replayResolvedUndo relies on this
// before it reads undo[2] and undo[3].
bool isResolvedUndo(const std::vector<std::string>& undo) {
    return undo.size() == 4 && undo[0] == kUndoTag && undo[1] == "revert" && parseIndex(undo[2]) &&
           isValidInterfaceName(undo[3]);
}

void replayResolvedUndo(ResolvedLink& resolved, const std::vector<std::string>& undo) {
    if (!isResolvedUndo(undo)) return;
    const int ifindex = *parseIndex(undo[2]);
    char name[IF_NAMESIZE] = {};
    // Gone with its interface (resolved forgets it then; the revert is for a stand-in that does
    // not) or still ours: reverted. Given to another interface since: not ours to touch.
    if (::if_indextoname(static_cast<unsigned>(ifindex), name) && undo[3] != name) {
        ZLOG(INFO, "link " + undo[2] + " is " + name + " now; its DNS left alone");
        return;
    }
    if (!resolved.revertLink(ifindex))
        ZLOG(DEBUG, "RevertLink " + undo[2] + " failed (" + joinedArguments(undo) + ")");
}

}  // namespace zelqa::utun
