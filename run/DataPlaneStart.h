// Where the headless runner brings the data plane up and down: the gateway sessions, the SOCKS5
// server and the packet proxy. Everything the runner needs of the data plane goes through these
// three calls, so wiring the data plane in touches DataPlaneStart.cpp only.
#pragma once

#include <optional>
#include <string>

#include "dataplane/UTunnelProviderManager.h"
#include "run/RunSettings.h"

namespace zelqa {
class TunnelServerNIOSession;
}

namespace zelqa::run {

struct DataPlaneStatus {
    bool available = false;  // false: this build has no data plane yet (`detail` says what is missing)
    std::string detail;
    std::optional<HostPort> socks5;  // the SOCKS5 server's bound endpoint once it listens
    // Why the desktop's proxy setting was left as it was although the settings asked for it
    // ("desktopProxy"); empty when it points at the run's script or was not asked for.
    std::string desktopProxyLeft;
};

// Before the knock: installs what the controller session needs while it signs in (the gateway
// session factory and the tunnel launcher), because the network answer starts the gateways.
DataPlaneStatus prepareDataPlane(TunnelServerNIOSession& session, const RunSettings& settings);
// After the sign-in: starts the front ends of the settings' mode.
DataPlaneStatus startDataPlane(TunnelServerNIOSession& session, const RunSettings& settings);
// Stops what the two calls above started; safe when nothing was started.
void stopDataPlane(TunnelServerNIOSession& session);
// The exit code of the last tunnel helper that ended by itself; none while none has.
std::optional<int> helperFailureExit();
// The signal that ended the last tunnel helper the runner did not stop; none while none has.
std::optional<int> helperFailureSignal();
// Why the last start of the tunnel helper ended before it ran; none when it ran.
std::optional<HelperStartRefusal> helperStartRefusal();

}  // namespace zelqa::run
