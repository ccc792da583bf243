// The answer handlers whose behaviour is NOT BUILT YET: the dispatch reaches each of them, and
// each one only logs that its answer went unhandled, so nothing acts on these answers until they
// are written.
#include "controller/TunnelServerNIOSession.h"
#include "core/VemLogManager.h"

namespace zelqa {

using nlohmann::json;

void TunnelServerNIOSession::notHandledYet(std::string_view handler) {
    ZLOG(WARN, std::string(handler) + ": not yet handled");
}

void TunnelServerNIOSession::handleResourceResponse(const json&) {
    notHandledYet("handleResourceResponse");
}
void TunnelServerNIOSession::handleDeviceResponse(const json&) {
    notHandledYet("handleDeviceResponse");
}
void TunnelServerNIOSession::handleModifypwdResponse(const std::string&) {
    notHandledYet("handleModifypwdResponse");
}
void TunnelServerNIOSession::handleSoftSiteResponse(const json&) {
    notHandledYet("handleSoftSiteResponse");
}
void TunnelServerNIOSession::handleOfflineResponse(const json&) {
    notHandledYet("handleOfflineResponse");
}
void TunnelServerNIOSession::handleWatermarkResponse(const std::string&, const json&) {
    notHandledYet("handleWatermarkResponse");
}
void TunnelServerNIOSession::handleSecbaselineResponse(const json&) {
    notHandledYet("handleSecbaselineResponse");
}
void TunnelServerNIOSession::handleVisibleresResponse(const json&) {
    notHandledYet("handleVisibleresResponse");
}
void TunnelServerNIOSession::handleResgroupResponse(const json&) {
    notHandledYet("handleResgroupResponse");
}
void TunnelServerNIOSession::handleLogoResponse(const json&, const std::string&) {
    notHandledYet("handleLogoResponse");
}
void TunnelServerNIOSession::handleAutoopenResponse(const json&) {
    notHandledYet("handleAutoopenResponse");
}
void TunnelServerNIOSession::handleSsoV2Response(const json&) {
    notHandledYet("handleSsoV2Response");
}
void TunnelServerNIOSession::handleOnlineFailure(std::int64_t, const std::string&, const json&) {
    notHandledYet("handleOnlineFailure");
}

}  // namespace zelqa
