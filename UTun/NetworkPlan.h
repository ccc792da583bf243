// The network changes of one tunnel session, worked out before any is made: every address and
// prefix of the setting is checked first (inet_pton, prefix ranges), and each change comes with the
// command that undoes it. Commands are `ip` argument vectors; no text reaches a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/HelperRecords.h"

namespace zelqa::utun {

// Exit codes of the helper; 0 is the stop after the termination signal.
enum ExitCode : int {
    kExitNoSetting = 1,       // NetworkSettingsPresent missing
    kExitNotText = 2,         // not convertible to text
    kExitUnreadable = 3,      // not a readable setting
    kExitNoDefaultRoute = 4,  // no previous default gateway
    kExitNoInterface = 5,     // interface not opened, or no tunnel peer for any gateway
    kExitAddress = 6,         // no interface name, or the IPv4 address failed
    kExitHostRoute = 7,       // host route to a gateway failed
    kExitRoute = 8,           // an IPv4 net route or a name-server route failed
    kExitAddress6 = 9,        // the IPv6 address failed
    kExitRoute6 = 10,         // an IPv6 net route failed
    kExitLinks = 11,          // a loopback link to the application could not be set up
    kExitSetuid = 12,         // started setuid: refused
    kExitHelperRuns = 13,     // an earlier helper still runs and cannot be ended (another user's)
};

struct Failure {
    int code;
    std::string text;
};

// A default route's next hop: the gateway address (absent for a device route) and the device.
struct NextHop {
    std::optional<std::string> via;
    std::string dev;
};

struct Step {
    std::vector<std::string> apply;  // `ip` arguments
    std::vector<std::string> undo;   // `ip` arguments; empty when nothing needs undoing
    Failure failure;                 // how the helper ends when `apply` fails
};

struct PlanInput {
    NetworkSetting setting;
    std::string interfaceName;
    std::optional<NextHop> oldGateway4;
    std::optional<NextHop> oldGateway6;
    std::vector<std::string> originDns;  // name servers in use before the change
};

// The tunnel peer: the vgate entry of the first gateway host that has one.
std::optional<std::string> findPeer(const NetworkSetting& setting);

// True when `raddr` is taken as IPv4 (it contains ".").
bool remoteIsIpv4(const NetworkSetting& setting);

// Checks every address and prefix the plan will use; the first fault found, with its exit code.
std::optional<Failure> checkSetting(const NetworkSetting& setting);

// The changes, in the order they are made. Only valid for a setting that passed checkSetting.
std::vector<Step> planNetwork(const PlanInput& input);

// The undo of `apply` (a `route replace`) when the main table already holds a route for the same
// destination, given as one entry of `ip -j route show exact DEST`: putting that route back
// instead of deleting ours. Absent when the entry cannot be rebuilt from checked fields.
std::optional<std::vector<std::string>> restoreRouteUndo(const std::vector<std::string>& apply,
                                                         const std::string& existingJson);

// Every name server of the tunnel, IPv4 lists first, each once, in order.
std::vector<std::string> tunnelNameservers(const NetworkSetting& setting);

// True when the setting names no name server at all.
bool noDnsConfigured(const NetworkSetting& setting);

// A dotted netmask as a prefix length; absent when not a contiguous mask.
std::optional<int> maskToPrefix(const std::string& mask);

// `address` with the bits beyond `prefix` cleared, as text; absent when not an address.
std::optional<std::string> maskedNetwork(const std::string& address, int prefix, bool v6);

}  // namespace zelqa::utun
