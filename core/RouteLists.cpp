/*
 * Splits "address/prefix" texts at the slash, reads the prefix through parsePrefixNumber and
 * builds route or address records from the halves. Unusable list entries are skipped one at a
 * time, so a bad text does not stop the rest. The address half is copied as text and not checked
 * here.
 */
#include "core/RouteLists.h"

#include <cstdio>

#include "platform/SystemLog.h"

namespace zelqa {

namespace {

// Empty parts are kept, so "a/" gives "a" and "". The list has at least one part even for empty
// text, which the front() and back() calls in parseVRoute and parseVRoute6 rely on.
std::vector<std::string> splitSlash(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find('/', start);
        parts.emplace_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

void routeWarning(std::string_view text, int line) {
    SystemLog::writePlain("[WARN] 该路由不合规: " + std::string(text), __FILE__, line);
}

}  // namespace

std::optional<std::uint32_t> parsePrefixNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the value below 2^32 before the next multiplication, so
        // a digit string of any length cannot overflow the 64 bits.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<Target> routeTargets(const std::vector<std::string>& texts) {
    std::vector<Target> out;
    for (const auto& t : texts) {
        auto parts = splitSlash(t);
        if (parts.size() != 2) continue;
        auto n = parsePrefixNumber(parts[1]);
        if (n && *n != 0) {
            if (*n > 32) {
                routeWarning(t, __LINE__);
                continue;
            }
            out.push_back(Target{parts[0], prefixToMask(*n)});
            continue;
        }
        // The two halves cover every address without replacing the system's own default route.
        out.push_back(Target{"0.0.0.0", "128.0.0.0"});
        out.push_back(Target{"128.0.0.0", "128.0.0.0"});
    }
    return out;
}

std::vector<Target6> routeTargets6(const std::vector<std::string>& texts) {
    std::vector<Target6> out;
    for (const auto& t : texts) {
        auto parts = splitSlash(t);
        if (parts.size() != 2) continue;
        auto n = parsePrefixNumber(parts[1]);
        if (!n || *n == 0) continue;
        if (*n > 128) {
            routeWarning(t, __LINE__);
            continue;
        }
        out.push_back(Target6{parts[0], parts[1]});
    }
    return out;
}

std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts)
        if (!t.empty()) out.push_back(t);
    return out;
}

std::string prefixToMask(std::uint32_t prefix) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0. A prefix of 20
    // shifts by 12 and gives 255.255.240.0.
    const std::uint32_t mask = prefix == 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - prefix));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF,
                  mask & 0xFF);
    return buf;
}

VRoute parseVRoute(std::string_view text) {
    auto parts = splitSlash(text);
    VRoute r{parts.front(), ""};
    auto n = parsePrefixNumber(parts.back());
    if (n && *n >= 1 && *n <= 32) r.mask = prefixToMask(*n);
    return r;
}

VRoute6 parseVRoute6(std::string_view text) {
    auto parts = splitSlash(text);
    return VRoute6{parts.front(), parts.back()};
}

}  // namespace zelqa
