// The client side of a SOCKS5 CONNECT (RFC 1928, no authentication) over blocking sockets, for the
// benchmark and the end-to-end checks that go through the client's SOCKS5 server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zelqa::run {

// A TCP connection to address:port (numeric IPv4 or IPv6), TCP_NODELAY set; -1 on failure.
// `fd`, when given, is an unconnected socket of the address's family to use (another network
// namespace's); it is closed on failure.
int connectTcp(const std::string& address, std::uint16_t port, int fd = -1);

// The request bytes of CONNECT to `host`:`port`: an IPv4 or IPv6 literal goes as such, anything
// else as a domain name (at most 255 bytes, else empty).
std::vector<std::uint8_t> socks5ConnectRequest(const std::string& host, std::uint16_t port);

struct Socks5Failure {
    std::string reason;
};

// Greets the proxy at `fd` (no authentication), asks for CONNECT and reads the whole reply.
// Success leaves `fd` carrying the destination's bytes. Each read waits at most `wait`.
std::variant<std::monostate, Socks5Failure> socks5Connect(
    int fd, const std::string& host, std::uint16_t port,
    std::chrono::milliseconds wait = std::chrono::seconds(10));

// Connects to the proxy and asks for the destination; the connected descriptor or the failure.
std::variant<int, Socks5Failure> socks5Open(const std::string& proxyAddress, std::uint16_t proxyPort,
                                            const std::string& host, std::uint16_t port);

}  // namespace zelqa::run
