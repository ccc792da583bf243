// The sockets of the two programs' loopback links. Each end is bound without address reuse, so no
// other local program can share its port, and connected to its one peer, so the system itself drops
// a datagram from anybody else. The application makes both ends of each link on ports the system
// chooses and hands the helper its ends as inherited descriptors: no other local user can hold a
// port the tunnel needs, and none can tell in advance which ports they will be. Only a helper
// started by hand, without those descriptors, makes its own ends on the fixed ports.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace zelqa {

// The descriptor numbers at which the helper finds the ends it was handed.
inline constexpr int kInheritedOrgdstLink = 3;  // the original-destination link
inline constexpr int kInheritedPacketLink = 4;  // the packet link
// The read end of a pipe whose write end only the application holds: it reads end-of-file (and
// polls as hung up) once the application is gone, however it ended.
inline constexpr int kInheritedLifeLine = 5;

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

// Both ends of one link, each on a port of the system's choice and connected to the other; on
// failure the first end holds what failed and neither socket is open.
struct LoopbackPair {
    LoopbackLink first, second;
};
LoopbackPair openLoopbackPair();

// The port a socket is bound to, or 0.
std::uint16_t boundPort(int fd);

// True when `fd` is a UDP socket bound to 127.0.0.1 and connected to a port of 127.0.0.1.
bool isLoopbackLink(int fd);

}  // namespace zelqa
