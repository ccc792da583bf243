// Turns the route and address texts of the controller's network answer and of a gateway's address
// reply into the records handed to the helper. Plain functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/HelperRecords.h"

namespace zelqa {

// A virtual IPv4 address with its dotted netmask ("" when the reply's prefix was unusable).
struct VRoute {
    std::string addr;
    std::string mask;
    bool operator==(const VRoute&) const = default;
};

// A virtual IPv6 address with its prefix-length text.
struct VRoute6 {
    std::string addr;
    std::string prefixLengths;
    bool operator==(const VRoute6&) const = default;
};

// A prefix text read as an unsigned 32-bit decimal: optional leading "+", digits only.
std::optional<std::uint32_t> parsePrefixNumber(std::string_view text);

// "address/prefix" texts as IPv4 routes. A prefix of 0, empty or not a number stands for the
// default route and gives the two halves 0.0.0.0/1 and 128.0.0.0/1; a prefix above 32 is logged
// and skipped; a text without exactly one "/" is skipped.
std::vector<Target> routeTargets(const std::vector<std::string>& texts);

// The same for IPv6; there is no default-route split: ::/0 and unusable prefixes are dropped, a
// prefix above 128 is logged. The prefix text is kept as written.
std::vector<Target6> routeTargets6(const std::vector<std::string>& texts);

// The list without its empty texts, order kept.
std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& texts);

// A prefix length 0..32 as a dotted netmask.
std::string prefixToMask(std::uint32_t prefix);

VRoute parseVRoute(std::string_view text);
VRoute6 parseVRoute6(std::string_view text);

}  // namespace zelqa
