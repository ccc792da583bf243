// The network and pattern answers: the gateways, their routes and DNS servers, and the SOCKS5
// rules. NOT BUILT YET: each handler only logs that its answer went unhandled.
#include "controller/TunnelServerNIOSession.h"
#include "core/VemLogManager.h"

namespace zelqa {

using nlohmann::json;

void TunnelServerNIOSession::handleNetworkResponse(const json&) {
    notHandledYet("handleNetworkResponse");
}
void TunnelServerNIOSession::handlePatternResponse(const json&) {
    notHandledYet("handlePatternResponse");
}

}  // namespace zelqa
