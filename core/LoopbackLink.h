// The sockets of the two programs' loopback links. Each end is bound without address reuse, so no
// other local program can share its port, and connected to its one peer, so the system itself drops
// a datagram from anybody else. The application makes the helper's ends too and hands them over as
// inherited descriptors: a port another program holds ends the start instead of being worked round.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace zelqa {

// The descriptor numbers at which the helper finds the ends it was handed.
inline constexpr int kInheritedOrgdstLink = 3;  // 127.0.0.1:52763, connected to 52764
inline constexpr int kInheritedPacketLink = 4;  // 127.0.0.1:52765, connected to 52762

struct LoopbackLink {
    int fd = -1;       // the socket (close-on-exec, non-blocking), or -1
    int error = 0;     // errno of the step that failed
    std::string step;  // "socket", "bind" or "connect" when it failed
    // Another program holds the port.
    bool portTaken() const;
};

// 127.0.0.1:`port`.
sockaddr_in loopbackAddress(std::uint16_t port);

// A UDP socket on 127.0.0.1:`local` that only hears 127.0.0.1:`peer`; anything that reached it
// between its bind and its connect is dropped.
LoopbackLink openLoopbackLink(std::uint16_t local, std::uint16_t peer);

// True when `fd` is a UDP socket bound to 127.0.0.1:`local` and connected to 127.0.0.1:`peer`.
bool isLoopbackLink(int fd, std::uint16_t local, std::uint16_t peer);

}  // namespace zelqa
