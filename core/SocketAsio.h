// Hands the connected descriptor of a TCPClient to a Boost.Asio socket, which then owns it alone:
// the client forgets the descriptor only once the Asio socket holds it, so it is closed exactly
// once whatever happens.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/Socket.h"

namespace zelqa {

// True when `target` now owns the descriptor. On failure (no descriptor, an unknown family, or the
// assign fails) `ec` says why and the client still owns its descriptor.
inline bool handOver(TCPClient& client, boost::asio::ip::tcp::socket& target, boost::system::error_code& ec) {
    ec.clear();
    auto fd = client.fd();
    if (!fd) {
        ec = boost::asio::error::not_connected;
        return false;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        ec.assign(errno, boost::system::system_category());
        return false;
    }
    boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
    if (local.ss_family == AF_INET6) {
        protocol = boost::asio::ip::tcp::v6();
    } else if (local.ss_family != AF_INET) {
        ec = boost::asio::error::address_family_not_supported;
        return false;
    }
    target.assign(protocol, *fd, ec);
    if (ec) return false;
    client.release();
    return true;
}

}  // namespace zelqa
