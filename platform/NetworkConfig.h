// What the client needs to know and change of the machine's network configuration: the interface
// that carries the default route, the facts of an interface, and the resolver file.
//
// Everything here answers for the network namespace of the calling thread, so it can be run on a
// thread that has entered another namespace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelqa {

// The interface of the IPv4 default route with the lowest metric, else that of the IPv6 default
// route; absent when neither exists.
std::optional<std::string> defaultRouteInterface();

// The same over the given route tables in the kernel's /proc/net/route and /proc/net/ipv6_route
// layouts (tests); unreadable files count as holding no route.
std::optional<std::string> defaultRouteInterfaceIn(const std::filesystem::path& route,
                                                   const std::filesystem::path& ipv6Route);

struct InterfaceFacts {
    std::string name;
    std::string mac;  // "aa:bb:cc:dd:ee:ff", lower case; empty when the interface has none
    bool upAndRunning = false;
    bool loopback = false;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;  // without zone suffix
};

// Every interface of the calling thread's namespace, in the kernel's order.
std::vector<InterfaceFacts> listInterfaces();

// True for a text that can name a Linux interface: 1 to 15 bytes, printable, no blank, no "/",
// no ":" and not starting with "-" (so it can never be taken for an option of a tool).
bool isValidInterfaceName(std::string_view name);

// True for an IPv4 or IPv6 address text (inet_pton).
bool isIpv4Address(std::string_view text);
bool isIpv6Address(std::string_view text);

// The resolver configuration file (normally /etc/resolv.conf; the path is a setting).
//
// The file is always rewritten in place (truncate and write through the same inode), never replaced
// by rename: `ip netns exec` and containers bind-mount it, and a rename would leave the mount
// pointing at the old file.
class ResolverFile {
public:
    static constexpr std::string_view kDefaultPath = "/etc/resolv.conf";

    explicit ResolverFile(std::filesystem::path path = std::filesystem::path(kDefaultPath));

    const std::filesystem::path& path() const { return path_; }

    // The file's bytes exactly as they are; absent when it cannot be read.
    std::optional<std::string> read() const;

    // Replaces the whole content in place with `bytes`; false (and the reason in `error`) when it
    // cannot. A restore of what `read` returned gives the file back byte for byte.
    bool writeInPlace(std::string_view bytes, std::string* error = nullptr) const;

    // The addresses of the "nameserver" lines, in file order.
    static std::vector<std::string> nameservers(std::string_view content);

    // `content` with its "nameserver" lines replaced by one line per server, placed where the first
    // one stood (or at the end); every other line is kept as it was.
    static std::string withNameservers(std::string_view content, const std::vector<std::string>& servers);

private:
    std::filesystem::path path_;
};

}  // namespace zelqa
