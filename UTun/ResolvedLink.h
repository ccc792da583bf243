// Split DNS on desktops whose resolver file points at systemd-resolved's local stub: the tunnel
// interface gets the organisation's name servers and its domains as routing domains through
// resolved's D-Bus interface (org.freedesktop.resolve1), so only the organisation's names go to
// its servers. The change is recorded before it is made and undone with RevertLink, like every
// other change of the helper.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/HelperRecords.h"

namespace zelqa::utun {

struct LinkDomain {
    std::string name;
    bool routingOnly = true;  // "~name": names below it are sent to the link, nothing else
    bool operator==(const LinkDomain&) const = default;
};

// resolved's per-link calls; each returns false when the call failed.
class ResolvedLink {
public:
    virtual ~ResolvedLink() = default;
    // True when resolved runs: its name on the bus has an owner.
    virtual bool available() = 0;
    virtual bool setLinkDns(int ifindex, const std::vector<std::string>& servers) = 0;
    virtual bool setLinkDomains(int ifindex, const std::vector<LinkDomain>& domains) = 0;
    virtual bool revertLink(int ifindex) = 0;
};

// The calls made by busctl run as an argument vector on the bus at `busAddress` (a D-Bus address
// such as "unix:path=/run/dbus/system_bus_socket"), each bounded by a time-out.
std::unique_ptr<ResolvedLink> makeBusctlResolvedLink(std::string busAddress);

// busctl's arguments for each call (after the program name). Servers that are not addresses are
// left out.
std::vector<std::string> busctlArguments(const std::string& busAddress, std::string_view method,
                                         const std::vector<std::string>& signatureAndValues);
std::vector<std::string> setLinkDnsValues(int ifindex, const std::vector<std::string>& servers);
std::vector<std::string> setLinkDomainsValues(int ifindex, const std::vector<LinkDomain>& domains);

// The index of interface `name`; 0 when there is none.
int interfaceIndex(const std::string& name);

// True when the resolver file's name servers are systemd-resolved's local stub.
bool pointsAtLocalStub(std::string_view resolverContent);

// The domains the tunnel's link routes: each organisation domain once, routing-only; when the
// setting names none, the root domain, so every name goes to the tunnel's servers as it would
// through the resolver file.
std::vector<LinkDomain> tunnelDomains(const NetworkSetting& setting);

// Gives interface `ifindex` (named `interfaceName`) the tunnel's name servers and domains. The
// undo goes through `record` first; when it cannot be recorded nothing is changed. False when
// the undo could not be recorded or a call failed.
bool setTunnelLinkDns(ResolvedLink& resolved, int ifindex, const std::string& interfaceName,
                      const NetworkSetting& setting,
                      const std::function<bool(const std::vector<std::string>&)>& record);

// The undo entry recorded before the link is changed, and its replay. The entry names the
// interface too: a link number that now belongs to another interface is left alone.
std::vector<std::string> resolvedUndo(int ifindex, const std::string& interfaceName);
bool isResolvedUndo(const std::vector<std::string>& undo);
void replayResolvedUndo(ResolvedLink& resolved, const std::vector<std::string>& undo);

}  // namespace zelqa::utun
