#include "core/LoopbackLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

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

LoopbackLink openLoopbackLink(std::uint16_t local, std::uint16_t peer) {
    LoopbackLink link;
    auto fail = [&link](const char* step) {
        link.error = errno;
        link.step = step;
        if (link.fd >= 0) ::close(link.fd);
        link.fd = -1;
        return link;
    };
    link.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (link.fd < 0) return fail("socket");
    const auto self = loopbackAddress(local);
    if (::bind(link.fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) return fail("bind");
    const auto other = loopbackAddress(peer);
    if (::connect(link.fd, reinterpret_cast<const sockaddr*>(&other), sizeof other) != 0)
        return fail("connect");
    // Whatever arrived before the connect may be anybody's.
    std::array<char, 1> drop{};
    while (::recv(link.fd, drop.data(), drop.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
    return link;
}

bool isLoopbackLink(int fd, std::uint16_t local, std::uint16_t peer) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) return false;
    sockaddr_in self{};
    len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || !isLoopbackPort(self, local))
        return false;
    sockaddr_in other{};
    len = sizeof other;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &len) == 0 && isLoopbackPort(other, peer);
}

}  // namespace zelqa
