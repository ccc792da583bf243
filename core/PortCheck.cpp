/*
 * Answers port questions in two independent ways: a strict decimal parse of a port text, and a
 * scan of socket tables in the /proc/net/tcp layout for a LISTEN row whose local port matches. The
 * tables are read again on each call, so an answer holds only for that moment.
 */
#include "core/PortCheck.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace zelqa {

std::optional<std::uint16_t> parsePortText(std::string_view text) {
    // Five digits are enough for 65535 and keep the sum at 99999 or less, so it cannot overflow.
    // Leading zeros pass: "00080" gives 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

namespace {

// Lines look like: "  0: 00000000:1F90 00000000:0000 0A ..."; state 0A is LISTEN.
bool fileHasListener(const std::filesystem::path& file, std::uint16_t port) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        if (state != "0A") continue;
        // The port is the hexadecimal text after the last colon: "00000000:1F90" gives 0x1F90,
        // which is 8080.
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned value = 0;
        const char* first = local.data() + colon + 1;
        const char* last = local.data() + local.size();
        auto [ptr, ec] = std::from_chars(first, last, value, 16);
        if (ec == std::errc() && ptr == last && value == port) return true;
    }
    return false;
}

}  // namespace

bool isTcpPortListeningIn(std::uint16_t port, const std::filesystem::path& tcp,
                          const std::filesystem::path& tcp6) {
    return fileHasListener(tcp, port) || fileHasListener(tcp6, port);
}

bool isTcpPortListening(std::uint16_t port) {
    return isTcpPortListeningIn(port, "/proc/net/tcp", "/proc/net/tcp6");
}

}  // namespace zelqa
