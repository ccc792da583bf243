#include "core/AddressText.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>

namespace zelqa {

std::string ipv4String(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xffu, (address >> 16) & 0xffu,
                  (address >> 8) & 0xffu, address & 0xffu);
    return text;
}

std::string ipv6String(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3) {
    char text[40];
    std::snprintf(text, sizeof text, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", w0 >> 16, w0 & 0xffffu,
                  w1 >> 16, w1 & 0xffffu, w2 >> 16, w2 & 0xffffu, w3 >> 16, w3 & 0xffffu);
    return text;
}

std::string ipv6ToAll2(std::string_view ipStr) {
    std::array<unsigned char, 16> address{};
    // inet_pton reads up to a NUL: a text with one inside would be judged by its head alone. A
    // failed conversion may leave part of the buffer written.
    if (ipStr.find('\0') != std::string_view::npos ||
        ::inet_pton(AF_INET6, std::string(ipStr).c_str(), address.data()) != 1)
        address.fill(0);
    std::string bits;
    bits.reserve(128);
    for (unsigned char byte : address)
        for (int bit = 7; bit >= 0; --bit) bits.push_back(((byte >> bit) & 1u) ? '1' : '0');
    return bits;
}

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// One part: \d{1,2} | 1\d\d | 2[0-4]\d | 25[0-5], ASCII digits only.
bool isOctetText(std::string_view part) {
    for (char c : part)
        if (!isDigit(c)) return false;
    switch (part.size()) {
        case 1:
        case 2:
            return true;
        case 3:
            return part[0] == '1' || (part[0] == '2' && part[1] <= '4') ||
                   (part[0] == '2' && part[1] == '5' && part[2] <= '5');
        default:
            return false;
    }
}

}  // namespace

bool isValidIPv4(std::string_view text) {
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        if (!isOctetText(text.substr(0, dot))) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

}  // namespace zelqa
