// The records the application and the helper exchange: the network setting handed to the helper
// at launch, and the original-destination query and answer of the loopback link. Both programs
// read and write them here, so the JSON form cannot drift apart.
//
// Reading is strict: every listed key is required, a value of the wrong JSON type or a number out
// of the field's range makes the whole document unreadable; unknown keys are ignored. Writing
// emits every field, compactly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelqa {

// The loopback UDP ports of the two programs' links. Packets: helper 52765 <-> application 52762
// (the application's TCP listener for redirected connections has the same number). Original
// destinations: application 52764 -> helper 52763, answers back to 52764.
inline constexpr std::uint16_t kAppPacketPort = 52762;
inline constexpr std::uint16_t kHelperOrgdstPort = 52763;
inline constexpr std::uint16_t kAppOrgdstPort = 52764;
inline constexpr std::uint16_t kHelperPacketPort = 52765;

// One IPv4 route: network address text and dotted netmask.
struct Target {
    std::string addr;
    std::string mask;
    bool operator==(const Target&) const = default;
};

// One IPv6 route: network address text and prefix-length text.
struct Target6 {
    std::string addr;
    std::string prefixLengths;
    bool operator==(const Target6&) const = default;
};

struct NetworkSetting {
    std::string raddr;                              // remote address of the last gateway that answered
    std::vector<std::string> vaddr;                 // virtual IPv4 addresses
    std::vector<std::string> vaddr6;                // virtual IPv6 addresses
    std::vector<std::string> vmask;                 // netmask of the vaddr entry of the same index
    std::vector<std::string> vPrefixLengths;        // prefix of the vaddr6 entry of the same index
    std::map<std::string, std::string> vgate;       // gateway address text -> tunnel peer (IPv4)
    std::map<std::string, std::string> vgate6;      // the same for IPv6
    std::vector<std::vector<Target>> route;         // per gateway
    std::vector<std::vector<Target6>> route6;       // per gateway
    std::vector<std::vector<std::string>> dnses;    // per gateway
    std::vector<std::vector<std::string>> dnses6;   // per gateway
    std::vector<std::vector<std::string>> domains;  // per gateway
    std::vector<std::string> gwHost;                // per gateway
    // The controller's address: it keeps its path outside the tunnel like the gateways. Empty when
    // unknown; written to the record only when set.
    std::string ctlHost;
    bool operator==(const NetworkSetting&) const = default;
};

// An IPv4 destination; the address with its first octet in the most significant byte.
struct TCPv4Entry {
    std::uint32_t daddr = 0;
    std::uint16_t dport = 0;
    bool operator==(const TCPv4Entry&) const = default;
};

// An IPv6 destination as four words, address byte 0 most significant in daddr1.
struct TCPv6Entry {
    std::uint32_t daddr1 = 0;
    std::uint32_t daddr2 = 0;
    std::uint32_t daddr3 = 0;
    std::uint32_t daddr4 = 0;
    std::uint16_t dport = 0;
    bool operator==(const TCPv6Entry&) const = default;
};

// Original-destination query and answer (the record name is spelled so on the wire's side too).
// A query carries the client port in `id` and, so that two connections from the same client port
// cannot be confused, the redirected connection's peer address (the original destination
// address) in `dst` or `dst6` with port 0; all zero when the asker does not know it.
struct OrginalDest {
    std::uint16_t id = 0;
    TCPv4Entry dst;
    TCPv6Entry dst6;
    std::int64_t type = 4;  // 4 or 6
    std::vector<std::string> dname;
    bool operator==(const OrginalDest&) const = default;
};

std::string encodeNetworkSetting(const NetworkSetting& setting);
std::optional<NetworkSetting> decodeNetworkSetting(std::string_view json);

std::string encodeOrginalDest(const OrginalDest& record);
std::optional<OrginalDest> decodeOrginalDest(std::string_view json);

}  // namespace zelqa
