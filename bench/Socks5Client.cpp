// SOCKS5 CONNECT, client side.
#include "bench/Socks5Client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelqa::run {

// Takes ownership of `given`: each failure path closes it, so the caller must not close it again
// after -1. Only numeric addresses work, as nothing here resolves names; a colon selects IPv6,
// since dotted IPv4 has none.
int connectTcp(const std::string& address, std::uint16_t port, int given) {
    // Large enough for either family, and zeroed so that the IPv6 flow and scope fields not set
    // below stay 0.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        // inet_pton returns 0 for malformed text and -1 for an unsupported family, so only 1
        // counts as success.
        if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) {
            if (given >= 0) ::close(given);
            return -1;
        }
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) {
            if (given >= 0) ::close(given);
            return -1;
        }
        len = sizeof *a;
    }
    // A socket made here is close-on-exec, so programs started later don't inherit it; a given one
    // keeps the flags it came with.
    const int fd = given >= 0 ? given : ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r = 0;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    // Sends small writes at once instead of holding them for an acknowledgement. The result is
    // ignored because the connection works without it.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::vector<std::uint8_t> socks5ConnectRequest(const std::string& host, std::uint16_t port) {
    std::vector<std::uint8_t> out{0x05, 0x01, 0x00};
    in_addr v4{};
    in6_addr v6{};
    // Literals are tried before the name form. inet_pton already stores network byte order, so the
    // address bytes are copied as they lie.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        out.push_back(0x01);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
        out.insert(out.end(), b, b + 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        out.push_back(0x04);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&v6);
        out.insert(out.end(), b, b + 16);
    } else {
        // The length travels in one byte, hence the limit of 255. The empty vector is the error
        // signal socks5Connect tests for.
        if (host.empty() || host.size() > 255) return {};
        out.push_back(0x03);
        out.push_back(static_cast<std::uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    // High byte first, whatever the host's order: 8080 is 0x1f90, sent as 1f then 90.
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xff));
    return out;
}

namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a closed peer an error
// return rather than a SIGPIPE that would end the process.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Never asks for more than the bytes still due, so whatever follows the reply stays in the socket
// for the caller. `wait` starts anew at each poll, so a peer that trickles bytes can stretch the
// total beyond it.
bool readExact(int fd, std::uint8_t* p, std::size_t n, std::chrono::milliseconds wait) {
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        const int r = ::poll(&pf, 1, static_cast<int>(wait.count()));
        if (r < 0 && errno == EINTR) continue;
        // Zero is the timeout and a negative value an error; both end the read.
        if (r <= 0) return false;
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the peer closed before all n bytes arrived.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Code 0 is success and is handled by the caller, so it has no case here.
const char* replyText(std::uint8_t code) {
    switch (code) {
        case 1:
            return "general failure";
        case 2:
            return "not allowed by the rule set";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown reply code";
    }
}

}  // namespace

// Leaves `fd` open on failure, part way through the exchange; the caller must close it, as
// socks5Open does.
std::variant<std::monostate, Socks5Failure> socks5Connect(int fd, const std::string& host, std::uint16_t port,
                                                          std::chrono::milliseconds wait) {
    // Built before anything is sent, so an unusable name fails without touching the connection.
    const std::vector<std::uint8_t> request = socks5ConnectRequest(host, port);
    if (request.empty()) return Socks5Failure{"the destination name is empty or longer than 255 bytes"};
    const std::uint8_t greeting[] = {0x05, 0x01, 0x00};
    if (!writeAll(fd, greeting, sizeof greeting))
        return Socks5Failure{"the proxy closed before the greeting"};
    std::uint8_t choice[2];
    if (!readExact(fd, choice, 2, wait)) return Socks5Failure{"no answer to the greeting"};
    if (choice[0] != 0x05) return Socks5Failure{"the proxy does not speak SOCKS5"};
    // Only method 0 was offered, so any other choice ends here, including 0xff, the answer for no
    // acceptable method.
    if (choice[1] != 0x00) return Socks5Failure{"the proxy wants authentication"};
    if (!writeAll(fd, request.data(), request.size()))
        return Socks5Failure{"the proxy closed before CONNECT"};
    std::uint8_t head[4];
    if (!readExact(fd, head, 4, wait)) return Socks5Failure{"no answer to CONNECT"};
    if (head[0] != 0x05) return Socks5Failure{"malformed CONNECT reply"};
    if (head[1] != 0x00) return Socks5Failure{std::string("CONNECT refused: ") + replyText(head[1])};
    // Counts the bound address plus two port bytes: 6 for IPv4, 18 for IPv6, n + 2 for a name
    // after its length byte.
    std::size_t rest = 0;
    if (head[3] == 0x01) {
        rest = 4 + 2;
    } else if (head[3] == 0x04) {
        rest = 16 + 2;
    } else if (head[3] == 0x03) {
        std::uint8_t n = 0;
        if (!readExact(fd, &n, 1, wait)) return Socks5Failure{"truncated CONNECT reply"};
        rest = std::size_t{n} + 2;
    } else {
        return Socks5Failure{"malformed CONNECT reply"};
    }
    // The longest case, a 255-byte name and the port, needs 257 bytes. The content is unused but
    // must be read, or it would appear as the first bytes from the destination.
    std::uint8_t bound[258];
    if (!readExact(fd, bound, rest, wait)) return Socks5Failure{"truncated CONNECT reply"};
    return std::monostate{};
}

// Owns the descriptor until success hands it to the caller. The handshake uses the default wait
// for its reads; the connect before it has no limit set here.
std::variant<int, Socks5Failure> socks5Open(const std::string& proxyAddress, std::uint16_t proxyPort,
                                            const std::string& host, std::uint16_t port) {
    const int fd = connectTcp(proxyAddress, proxyPort);
    if (fd < 0) return Socks5Failure{"cannot connect to the proxy: " + std::string(std::strerror(errno))};
    auto r = socks5Connect(fd, host, port);
    if (auto* f = std::get_if<Socks5Failure>(&r)) {
        ::close(fd);
        return *f;
    }
    return fd;
}

}  // namespace zelqa::run
