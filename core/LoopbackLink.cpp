#include "core/LoopbackLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

namespace zelqa {

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

namespace {

bool isLoopbackPort(const sockaddr_in& a, std::uint16_t port) {
    return a.sin_family == AF_INET && a.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
           a.sin_port == htons(port);
}

}  // namespace

bool LoopbackLink::portTaken() const {
    return error == EADDRINUSE;
}

namespace {

LoopbackLink failed(LoopbackLink& link, const char* step) {
    // Saved before close, which may overwrite errno.
    link.error = errno;
    link.step = step;
    if (link.fd >= 0) ::close(link.fd);
    // The caller's own link is changed as well as the returned copy; connectTo relies on this when
    // it ignores the result.
    link.fd = -1;
    return link;
}

// A UDP socket bound to 127.0.0.1:`port` (0: the system's choice).
LoopbackLink boundSocket(std::uint16_t port) {
    LoopbackLink link;
    link.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (link.fd < 0) return failed(link, "socket");
    const auto self = loopbackAddress(port);
    if (::bind(link.fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0)
        return failed(link, "bind");
    return link;
}

// Connects `link` to 127.0.0.1:`peer`, then drops whatever arrived before: it may be anybody's.
LoopbackLink& connectTo(LoopbackLink& link, std::uint16_t peer) {
    const auto other = loopbackAddress(peer);
    // For UDP this sends nothing; from here on the kernel delivers only datagrams from that peer,
    // but those queued since bind remain and are drained below.
    if (::connect(link.fd, reinterpret_cast<const sockaddr*>(&other), sizeof other) != 0) {
        failed(link, "connect");
        return link;
    }
    std::array<char, 1> drop{};
    // An empty datagram returns 0, hence `>= 0`: stopping at 0 would leave later ones queued. One
    // byte of buffer is enough, as the rest of each datagram is discarded. An empty queue returns
    // -1 and ends the loop.
    while (::recv(link.fd, drop.data(), drop.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
    return link;
}

std::optional<sockaddr_in> address(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0 || a.sin_family != AF_INET) return std::nullopt;
    return a;
}

}  // namespace

LoopbackLink openLoopbackLink(std::uint16_t local, std::uint16_t peer) {
    auto link = boundSocket(local);
    if (link.fd < 0) return link;
    return connectTo(link, peer);
}

LoopbackPair openLoopbackPair() {
    LoopbackPair pair{boundSocket(0), boundSocket(0)};
    auto fail = [&pair](LoopbackLink& culprit) {
        // Copied out first, since `culprit` may be an element of `pair`, which is overwritten
        // below.
        LoopbackLink what{-1, culprit.error, culprit.step};
        for (auto* end : {&pair.first, &pair.second})
            if (end->fd >= 0) ::close(end->fd);
        pair = LoopbackPair{what, {}};
        return pair;
    };
    for (auto* end : {&pair.first, &pair.second})
        if (end->fd < 0) return fail(*end);
    // Both sockets were bound to port 0, so the ports chosen by the system must be asked for.
    const std::uint16_t firstPort = boundPort(pair.first.fd), secondPort = boundPort(pair.second.fd);
    if (firstPort == 0 || secondPort == 0) {
        LoopbackLink what{-1, errno, "getsockname"};
        return fail(what);
    }
    if (connectTo(pair.first, secondPort).fd < 0) return fail(pair.first);
    if (connectTo(pair.second, firstPort).fd < 0) return fail(pair.second);
    return pair;
}

std::uint16_t boundPort(int fd) {
    const auto a = address(fd, false);
    // 0 stands for failure and also for a socket not yet bound.
    return a ? ntohs(a->sin_port) : 0;
}

bool isLoopbackLink(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    // Also turns away descriptors that are not sockets, for which getsockopt fails.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) return false;
    const auto self = address(fd, false);
    const auto other = address(fd, true);
    // Each address is checked against its own port, so isLoopbackPort tests only family and
    // address here; the ports need just be non-zero. An unconnected socket has no peer address and
    // gives false.
    return self && other && isLoopbackPort(*self, ntohs(self->sin_port)) &&
           isLoopbackPort(*other, ntohs(other->sin_port)) && self->sin_port != 0 && other->sin_port != 0;
}

}  // namespace zelqa
