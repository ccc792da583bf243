// The SOCKS5 messages a local client sends before its connection is relayed (the greeting and the
// request, RFC 1928, no authentication), read from a byte buffer without any I/O. The reader looks
// at no more than one message (at most 262 bytes), so a caller's handshake buffer stays small.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/ProtoCodes.h"
#include "dataplane/ChannelProperties.h"

namespace zelqa {

namespace Socks5 {
inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;
inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;
// Reply codes used by the server.
inline constexpr std::uint8_t kRepSucceeded = 0;
inline constexpr std::uint8_t kRepGeneralFailure = 1;
inline constexpr std::uint8_t kRepNotAllowed = 2;
inline constexpr std::uint8_t kRepHostUnreachable = 4;
inline constexpr std::uint8_t kRepConnectionRefused = 5;
inline constexpr std::uint8_t kRepCommandNotSupported = 7;
inline constexpr std::uint8_t kRepAddressTypeNotSupported = 8;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;
// Longest greeting (2 + 255 methods) and longest request (4 + 1 + 255 name bytes + 2).
inline constexpr std::size_t kMaxGreeting = 257;
inline constexpr std::size_t kMaxRequest = 262;
}  // namespace Socks5

enum class Socks5Verdict {
    NeedMore,        // the message is not complete yet; nothing consumed
    Greeting,        // a greeting was consumed: answer socks5MethodReply()
    NoMethod,        // a greeting without "no authentication" was consumed: answer
                     // socks5NoMethodReply() and close
    Connect,         // a CONNECT request was consumed: `target` is its destination
    Refused,         // BIND, UDP ASSOCIATE or command 4 consumed: answer socks5Reply(rep); read on
    BadAddressType,  // a request with an address type we do not read: answer socks5Reply(rep) and
                     // close, since the request's length is unknown; nothing consumed
    Unreachable,     // a CONNECT that no gateway can open (port 0, empty name) was consumed:
                     // answer socks5Reply(rep) and close
    Close,           // wrong version or unknown command: close without a reply; nothing consumed
};

struct Socks5Target {
    std::string host;  // dotted IPv4 text, IPv6 text or the host name (UTF-8, invalid bytes replaced)
    std::uint16_t port = 0;
    SendAddrType type = SendAddrType::FQDN;
};

struct Socks5Parse {
    Socks5Verdict verdict = Socks5Verdict::NeedMore;
    std::size_t consumed = 0;
    std::uint8_t cmd = 0;  // requests: the command byte
    std::uint8_t rep = 0;  // Refused, BadAddressType, Unreachable: the reply code to send
    Socks5Target target;   // Connect, Refused and Unreachable requests: the requested destination
    std::string reason;    // Close, Refused, BadAddressType, Unreachable: what to log
};

// Reads the message that `step` expects (`begin`: greeting, `auth`: request) from the front of
// `bytes`. `ready` connections carry stream data, which is not parsed: the verdict is Close.
Socks5Parse parseSocks5(SocksStep step, std::span<const std::uint8_t> bytes);

// 05 00: no authentication, the one method the server speaks.
std::array<std::uint8_t, 2> socks5MethodReply();
// 05 FF: none of the client's methods is acceptable.
std::array<std::uint8_t, 2> socks5NoMethodReply();
// 05 rep 00 01 00 00 00 00 00 00 (bound address 0.0.0.0:0).
std::array<std::uint8_t, 10> socks5Reply(std::uint8_t rep);

// True when `name` is four decimal numbers from 0 to 255 (one or two digits, or three without a
// leading zero) joined by dots.
bool isDottedIPv4Name(std::string_view name);
// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8WithReplacement(std::span<const std::uint8_t> bytes);

}  // namespace zelqa
