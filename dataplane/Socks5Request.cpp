/*
 * Reads the two messages a SOCKS5 client sends before relaying, and builds the byte replies to
 * them. parseSocks5 picks the reader by the caller's step; each reader checks the buffer front to
 * back, returns NeedMore while a byte it needs is absent, and otherwise gives a verdict. No state
 * is kept between calls, so after NeedMore the caller must pass the same bytes again with more
 * appended, and after a consumed message drop `consumed` bytes from the front. Names in requests
 * go through utf8WithReplacement and then isDottedIPv4Name, which decides the target's address
 * type.
 */
#include "dataplane/Socks5Request.h"

#include <arpa/inet.h>

#include <algorithm>

namespace zelqa {

namespace {

// Network byte order: 01 BB gives 443. There is no bounds check here, so callers compare the
// buffer with the full message length first.
std::uint16_t readPort(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// `consumed` stays 0 here; a path that did take a message sets it afterwards.
Socks5Parse verdict(Socks5Verdict v, std::string reason = {}) {
    Socks5Parse p;
    p.verdict = v;
    p.reason = std::move(reason);
    return p;
}

Socks5Parse parseGreeting(std::span<const std::uint8_t> b) {
    if (b.empty()) return verdict(Socks5Verdict::NeedMore);
    // Checked before the length, so a client of another protocol is turned away on its first byte
    // instead of being waited for.
    if (b[0] != Socks5::kVersion)
        return verdict(Socks5Verdict::Close, "不支持version:" + std::to_string(b[0]));
    if (b.size() < 2) return verdict(Socks5Verdict::NeedMore);
    // 05 02 00 02 gives 2 + 2 = 4. With a method count of 0 the length is 2, the search finds
    // nothing and the verdict is NoMethod.
    const std::size_t length = 2 + std::size_t{b[1]};
    if (b.size() < length) return verdict(Socks5Verdict::NeedMore);
    const auto methods = b.subspan(2, length - 2);
    const bool noAuth = std::find(methods.begin(), methods.end(), Socks5::kMethodNoAuth) != methods.end();
    Socks5Parse p = noAuth ? verdict(Socks5Verdict::Greeting)
                           : verdict(Socks5Verdict::NoMethod, "socks5: no acceptable method offered");
    p.consumed = length;
    return p;
}

Socks5Parse parseRequest(std::span<const std::uint8_t> b) {
    if (b.empty()) return verdict(Socks5Verdict::NeedMore);
    if (b[0] != Socks5::kVersion)
        return verdict(Socks5Verdict::Close, "不支持version:" + std::to_string(b[0]));
    if (b.size() < 2) return verdict(Socks5Verdict::NeedMore);
    const std::uint8_t cmd = b[1];
    // Command 4 passes here so that its request is read whole and refused with a reply, instead of
    // being closed without one.
    if (cmd < 1 || cmd > 4) return verdict(Socks5Verdict::Close, "不支持的数据包类型");
    // The address type in the fourth byte decides the length. The third byte is not looked at.
    if (b.size() < 4) return verdict(Socks5Verdict::NeedMore);

    Socks5Target target;
    std::size_t length = 0;
    switch (b[3]) {
        case Socks5::kAtypIPv4: {
            length = 4 + 4 + 2;
            if (b.size() < length) return verdict(Socks5Verdict::NeedMore);
            target.host = std::to_string(b[4]) + "." + std::to_string(b[5]) + "." + std::to_string(b[6]) +
                          "." + std::to_string(b[7]);
            target.type = SendAddrType::IPv4;
            target.port = readPort(b, 8);
            break;
        }
        case Socks5::kAtypDomain: {
            if (b.size() < 5) return verdict(Socks5Verdict::NeedMore);
            const std::size_t nameLength = b[4];
            // A name of 11 bytes makes 5 + 11 + 2 = 18, with the port at offset 16.
            length = 5 + nameLength + 2;
            if (b.size() < length) return verdict(Socks5Verdict::NeedMore);
            target.host = utf8WithReplacement(b.subspan(5, nameLength));
            target.type = isDottedIPv4Name(target.host) ? SendAddrType::IPv4 : SendAddrType::FQDN;
            target.port = readPort(b, 5 + nameLength);
            break;
        }
        case Socks5::kAtypIPv6: {
            length = 4 + 16 + 2;
            if (b.size() < length) return verdict(Socks5Verdict::NeedMore);
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET6, b.data() + 4, text, sizeof text);
            target.host = text;
            target.type = SendAddrType::IPv6;
            target.port = readPort(b, 20);
            break;
        }
        default: {
            Socks5Parse p = verdict(Socks5Verdict::BadAddressType, "不支持的数据包类型");
            p.cmd = cmd;
            p.rep = Socks5::kRepAddressTypeNotSupported;
            return p;
        }
    }

    Socks5Parse p;
    p.consumed = length;
    p.cmd = cmd;
    p.target = std::move(target);
    if (cmd == Socks5::kCmdConnect && (p.target.port == 0 || p.target.host.empty())) {
        // Nothing can be reached there: the client hears so at once, no gateway is asked.
        p.verdict = Socks5Verdict::Unreachable;
        // Only a domain of length 0 leaves the host empty. It outranks the port: with both faults
        // the reply is 4, not 1.
        p.rep = p.target.host.empty() ? Socks5::kRepHostUnreachable : Socks5::kRepGeneralFailure;
        p.reason = p.target.host.empty() ? "socks5: empty destination name" : "socks5: destination port 0";
    } else if (cmd == Socks5::kCmdConnect) {
        p.verdict = Socks5Verdict::Connect;
    } else {
        p.verdict = Socks5Verdict::Refused;
        p.rep = Socks5::kRepCommandNotSupported;
        if (cmd == 4) p.reason = "Unsupported command: 4";
    }
    return p;
}

// One number of a dotted IPv4 name: \d{1,2} | 1\d\d | 2[0-4]\d | 25[0-5].
bool isOctetText(std::string_view t) {
    for (char c : t)
        if (c < '0' || c > '9') return false;
    // Two digits may start with a zero, so "07" passes and "007" does not. Empty text fails at the
    // next check.
    if (t.size() == 1 || t.size() == 2) return true;
    if (t.size() != 3) return false;
    if (t[0] == '1') return true;
    if (t[0] != '2') return false;
    // "249" passes on its second digit alone; "255" passes and "256" fails on the third.
    return t[1] < '5' || (t[1] == '5' && t[2] <= '5');
}

}  // namespace

Socks5Parse parseSocks5(SocksStep step, std::span<const std::uint8_t> bytes) {
    switch (step) {
        case SocksStep::begin:
            return parseGreeting(bytes);
        case SocksStep::auth:
            return parseRequest(bytes);
        case SocksStep::ready:
            break;
    }
    return verdict(Socks5Verdict::Close, "relayed data is not a request");
}

std::array<std::uint8_t, 2> socks5MethodReply() {
    return {Socks5::kVersion, Socks5::kMethodNoAuth};
}

std::array<std::uint8_t, 2> socks5NoMethodReply() {
    return {Socks5::kVersion, Socks5::kMethodNoneAcceptable};
}

std::array<std::uint8_t, 10> socks5Reply(std::uint8_t rep) {
    return {Socks5::kVersion, rep, 0x00, Socks5::kAtypIPv4, 0, 0, 0, 0, 0, 0};
}

bool isDottedIPv4Name(std::string_view name) {
    int parts = 0;
    while (true) {
        const auto dot = name.find('.');
        const std::string_view part = name.substr(0, dot);
        if (!isOctetText(part)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        // A dot after the fourth number ends it here, so "1.2.3.4." is not an address.
        if (parts == 4) return false;
        name.remove_prefix(dot + 1);
    }
    return parts == 4;
}

std::string utf8WithReplacement(std::span<const std::uint8_t> bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    // Only a starting size: a bad byte grows to three, so the result can be longer than the input.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // These bounds hold for the second byte alone; later ones may be anything from 80 to BF.
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) lo = 0xA0;  // no overlong forms
            if (lead == 0xED) hi = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) lo = 0x90;  // no overlong forms
            if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest valid start of the sequence is replaced by one U+FFFD when it breaks off.
        std::size_t got = 0;
        while (got < need && i + 1 + got < bytes.size()) {
            const std::uint8_t c = bytes[i + 1 + got];
            const std::uint8_t min = got == 0 ? lo : 0x80;
            const std::uint8_t max = got == 0 ? hi : 0xBF;
            if (c < min || c > max) break;
            ++got;
        }
        if (got == need) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
        } else {
            out += kReplacement;
        }
        // The byte that broke the sequence is not skipped but read again as a possible start: E2
        // 82 41 gives one U+FFFD, moves on by 2 and then yields "A".
        i += got + 1;
    }
    return out;
}

}  // namespace zelqa
