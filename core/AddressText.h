// Address texts as the controller client and the data plane compare them: the dotted IPv4 form,
// the full-width IPv6 form, an IPv6 address as 128 binary digits for prefix matching, and the
// dotted-quad check. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelqa {

// "a.b.c.d" of a 32-bit word, most significant byte first: 0xc0a80101 -> "192.168.1.1".
std::string ipv4String(std::uint32_t address);

// The full form of an IPv6 address given as four 32-bit words, most significant first: eight
// groups of four lower-case hexadecimal digits, no group shortened ("fe80:0000:...:0001"). Two
// texts of this form are equal exactly when the addresses are.
std::string ipv6String(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3);

// The address as 128 characters '0' and '1', eight per byte, most significant bit first, so that
// the first p characters are the first p bits of the address. A text that is not an IPv6 address
// (host names, prefixes such as "fd00::/8", scoped "fe80::1%eth0", embedded NULs) gives 128 zeros,
// the same text as the address "::".
std::string ipv6ToAll2(std::string_view ipStr);

// Four decimal parts of one to three ASCII digits, 0..255, joined by dots; a part may have one
// leading zero ("01"), three digits may not ("012"). No blanks, signs or other characters.
bool isValidIPv4(std::string_view text);

}  // namespace zelqa
