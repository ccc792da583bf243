// Whether a local socket listens on a TCP port, read from /proc/net/tcp and tcp6. Port texts come
// from the controller, so they are parsed strictly and never reach a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zelqa {

// Decimal digits only, 1..65535; anything else (signs, spaces, quotes, empty) gives no value.
std::optional<std::uint16_t> parsePortText(std::string_view text);

// True when some IPv4 or IPv6 TCP socket is in the LISTEN state on `port`.
bool isTcpPortListening(std::uint16_t port);

// The same over the given files (tests); unreadable files count as no listener.
bool isTcpPortListeningIn(std::uint16_t port, const std::filesystem::path& tcp,
                          const std::filesystem::path& tcp6);

}  // namespace zelqa
