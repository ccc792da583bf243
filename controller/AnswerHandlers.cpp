// The handlers of the sign-in, access-policy, resource and network answers and of push messages.
// The dispatch reaches each of them already; their behaviour is NOT BUILT YET: each one only logs
// that its answer went unhandled, so nothing acts on these answers until they are written.
#include "controller/TunnelServerNIOSession.h"
#include "core/VemLogManager.h"

namespace zelqa {

using nlohmann::json;

void TunnelServerNIOSession::notHandledYet(std::string_view handler) {
    ZLOG(WARN, std::string(handler) + ": not yet handled");
}

void TunnelServerNIOSession::handleObtainResponse(const std::string&, const json&) {
    notHandledYet("handleObtainResponse");
}
void TunnelServerNIOSession::handleChallengeResponse(const std::string&, const json&) {
    notHandledYet("handleChallengeResponse");
}
void TunnelServerNIOSession::handleResourceResponse(const json&) {
    notHandledYet("handleResourceResponse");
}
void TunnelServerNIOSession::handleDeviceResponse(const json&) {
    notHandledYet("handleDeviceResponse");
}
void TunnelServerNIOSession::handleDevicebindResponse(const json&) {
    notHandledYet("handleDevicebindResponse");
}
void TunnelServerNIOSession::handleDevicebindcheckResponse(const std::string&, const json&) {
    notHandledYet("handleDevicebindcheckResponse");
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
void TunnelServerNIOSession::handleOnlineResponse(const std::string&, const json&) {
    notHandledYet("handleOnlineResponse");
}
void TunnelServerNIOSession::handleSharedkeyResponse(const std::string&, const json&) {
    notHandledYet("handleSharedkeyResponse");
}
void TunnelServerNIOSession::handleRegisterResponse(const std::string&, const json&) {
    notHandledYet("handleRegisterResponse");
}
void TunnelServerNIOSession::handleWatermarkResponse(const std::string&, const json&) {
    notHandledYet("handleWatermarkResponse");
}
void TunnelServerNIOSession::handleMenuResponse(const json&) {
    notHandledYet("handleMenuResponse");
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
void TunnelServerNIOSession::handleActiveResponse(const std::string&, const json&) {
    notHandledYet("handleActiveResponse");
}
void TunnelServerNIOSession::handleLogoResponse(const json&, const std::string&) {
    notHandledYet("handleLogoResponse");
}
void TunnelServerNIOSession::handleAccesspolicyResponse(const std::string&, const json&) {
    notHandledYet("handleAccesspolicyResponse");
}
void TunnelServerNIOSession::handleChallengeV2Response(const std::string&, const json&) {
    notHandledYet("handleChallengeV2Response");
}
void TunnelServerNIOSession::handleAccesspolicyV2Response(const json&) {
    notHandledYet("handleAccesspolicyV2Response");
}
void TunnelServerNIOSession::handleAccessResponse(const json&) {
    notHandledYet("handleAccessResponse");
}
void TunnelServerNIOSession::handleOnlineV2Response(const std::string&, const json&) {
    notHandledYet("handleOnlineV2Response");
}
void TunnelServerNIOSession::handleAutoopenResponse(const json&) {
    notHandledYet("handleAutoopenResponse");
}
void TunnelServerNIOSession::handleSsoV2Response(const json&) {
    notHandledYet("handleSsoV2Response");
}
void TunnelServerNIOSession::handlePushMsgResponse(const std::vector<std::uint8_t>&) {
    notHandledYet("handlePushMsgResponse");
}
void TunnelServerNIOSession::handleVerifyV2Response() {
    notHandledYet("handleVerifyV2Response");
}
void TunnelServerNIOSession::handleChallengeFailure(std::int64_t, const std::string&) {
    notHandledYet("handleChallengeFailure");
}
void TunnelServerNIOSession::handleModifypwdFailure(std::int64_t, const std::string&) {
    notHandledYet("handleModifypwdFailure");
}
void TunnelServerNIOSession::handleOnlineFailure(std::int64_t, const std::string&, const json&) {
    notHandledYet("handleOnlineFailure");
}
void TunnelServerNIOSession::enterIdentityStep() {
    notHandledYet("enterIdentityStep");
}

}  // namespace zelqa
