// The data plane's start and stop for the headless runner.
//
// DATA PLANE HOOK: the gateway sessions (TunnelGatewayNIOSession), the SOCKS5 server
// (Socks5ProxyManager) and the packet proxy (TunnelPacketNIOProxy) are not in this build yet.
// When they are:
//   prepareDataPlane: session.setGatewaySessionFactory(...) making a TunnelGatewayNIOSession per
//     channel key, FlowFrontEnds::shared().setGateway(...) with the product's FlowGateway, and for
//     tunnat/global session.setTunnelLauncher(...) starting the packet proxy and the helper;
//   startDataPlane: for socks5/global start Socks5ProxyManager on settings.socks5 (loopback only)
//     on session.eventLoop(), return available=true with its bound endpoint in `socks5`;
//   stopDataPlane: what close-all does not already stop (session.closeCtlSession() stops the
//     front ends installed through setCaptureFrontEnds).
// The runner prints "socks5 ready on ADDR:PORT" from `socks5`; scripts/bench and scripts/demo
// wait for that line.
#include "bench/DataPlaneStart.h"

#include "controller/TunnelServerNIOSession.h"

namespace zelqa::run {

namespace {
constexpr const char* kMissing =
    "not available yet (the gateway sessions, the SOCKS5 server and the packet proxy are not in this build)";
}

DataPlaneStatus prepareDataPlane(TunnelServerNIOSession&, const RunSettings&) {
    return DataPlaneStatus{false, kMissing, std::nullopt};
}

DataPlaneStatus startDataPlane(TunnelServerNIOSession&, const RunSettings&) {
    return DataPlaneStatus{false, kMissing, std::nullopt};
}

void stopDataPlane(TunnelServerNIOSession&) {}

}  // namespace zelqa::run
