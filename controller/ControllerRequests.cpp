// Every request the client sends on the controller link: its command, packet type and body.
// Two encodings: A, a pretty-printed object whose content values are all text; B, a compact
// object whose content may also hold flags and lists.
#include "controller/TunnelServerNIOSession.h"
#include "core/MacInfoTool.h"
#include "core/Redact.h"
#include "core/VemLogManager.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"

namespace zelqa {

using nlohmann::json;
using P = ControllerProtoCtl;

namespace {

// On the wire an absent value and a stored empty string look the same: both are sent as "", so a
// text member keeps its key and never turns into null.
std::string orEmpty(const std::optional<std::string>& v) {
    return v.value_or("");
}

// An absent list becomes [] and not null, so the receiver gets an array whether or not there is
// anything to list. A stored empty list gives the same [].
json textArray(const std::optional<std::vector<std::string>>& v) {
    return v ? json(*v) : json::array();
}

// Wraps a content object in the outer object that carries the command name. With no content the
// key is left out altogether: request("menu") dumps as {"command":"menu"}. An empty object is not
// null, so it would still be sent as "content":{}.
json request(const char* command, json content = nullptr) {
    json r{{"command", command}};
    if (!content.is_null()) r["content"] = std::move(content);
    return r;
}

}  // namespace

// The common exit for the requests below: it turns the body into text and passes it to sendRequest
// with the packet type. The builder name serves for the error log, while the command found in the
// body is what goes along with the packet. A body that fails to dump is never sent, and
// closeOnFailure decides whether the session is closed as well.
void TunnelServerNIOSession::sendBody(const char* builder, const json& body, ControllerProtoCtl proto,
                                      bool pretty, bool closeOnFailure) {
    std::string text;
    // dump() throws when a string in the body is not valid UTF-8, which can happen with text taken
    // from the machine or typed by the user. The try covers the dump alone, so an exception from
    // sendRequest is not caught here.
    try {
        text = pretty ? body.dump(2) : body.dump();
    } catch (const json::exception& e) {
        ZLOG(ERROR, std::string(builder) + " 封装失败: " + e.what());
        if (closeOnFailure) closeCtlSession();
        return;
    }
    // The object test must come first, because value() throws on anything that is not an object.
    // Bodies made by request() hold a command, so the builder name is a fallback.
    sendRequest(text, proto, body.is_object() ? body.value("command", std::string(builder)) : builder);
}

// Both sources are copied into locals first, so the members of each group come from one reading.
// The key spellings are a contract inside this code too: addDev and terminfoRequest2 look members
// up by these exact names, and reading a missing key from a const json object is undefined
// behaviour. Rename a key in all of these places together. The entityid is not included, so
// callers add it themselves.
json TunnelServerNIOSession::devMembers() const {
    const MacInfo mac = signIn_.macInfo();
    const Location loc = sysInfo_.locationInfo.get();
    return json{{"osverion", mac.osverion},   {"cpuid", mac.cpuid},
                {"diskid", mac.diskid},       {"mac", mac.mac},
                {"hostname", mac.hostname},   {"avtype", mac.avtype},
                {"avversion", mac.avversion}, {"ipaddr", loc.ipAddr},
                {"province", loc.province},   {"city", loc.city},
                {"longitude", loc.longitude}, {"latitude", loc.latitude}};
}

// The result mixes lists and booleans, so a request that adds these members has to use encoding B.
// Absent posture lists go out as [] through textArray.
json TunnelServerNIOSession::posMembers() const {
    return json{{"port", textArray(posture_.portLocal())},
                {"install", textArray(posture_.installLocal())},
                {"process", textArray(posture_.processLocal())},
                {"patch", json::array()},
                {"deskmgr", json::array()},
                {"firewall", false},
                {"antivirus", false},
                {"fileshare", posture_.fileshare()}};
}

namespace {

// The seven device members and the five location members of DEV, for the encoding-A requests.
void addDev(json& content, const json& dev) {
    for (const char* k : {"osverion", "cpuid", "diskid", "mac", "hostname", "avtype", "avversion", "ipaddr",
                          "province", "city", "longitude", "latitude"})
        content[k] = dev[k];
}

// Assignment through [] overwrites, so on a duplicate key the value from members replaces the one
// already in content.
void addAll(json& content, const json& members) {
    for (auto it = members.begin(); it != members.end(); ++it) content[it.key()] = it.value();
}

// The signed-in user's name, access key and id: the content of the list requests, to which some
// requests add members of their own.
json userKeys(const TunnelServerNIOSession& s, json more = json::object()) {
    json c{{"username", s.signInState().username()},
           {"accesskey", orEmpty(s.signInState().accesskey())},
           {"userid", orEmpty(s.accountState().userId())}};
    addAll(c, more);
    return c;
}

// A change of the user's common resources.
json commonResources(const TunnelServerNIOSession& s, const char* command,
                     const std::vector<std::string>& resid) {
    return request(command, {{"userid", orEmpty(s.accountState().userId())}, {"resid", resid}});
}

}  // namespace

// Needs no user name or key, so it can be built before anything about the user is known.
void TunnelServerNIOSession::queryMethod() {
    sendBody("queryMethod", request("method", {{"device", "client"}, {"platform", sysInfo_.platform.get()}}),
             P::ACCESSKEY, true);
}

// The content includes the password as signIn_ holds it, so the body should not be written to a
// log as it stands.
void TunnelServerNIOSession::obtainMethod() {
    json c{{"method", orEmpty(signIn_.method())},
           {"username", signIn_.username()},
           {"password", signIn_.password()},
           {"entityid", signIn_.macInfo().entityid},
           {"version", MacInfoTool::appVersion()}};
    addDev(c, devMembers());
    sendBody("obtainMethod", request("obtain", c), P::ACCESSKEY, true);
}

// The method comes from cmethod() here, while obtainMethod and knockOnlineRequest use method().
// Likewise mainacctid is read from the sign-in state but apmainacctid is the caller's argument.
// The 16 members set here, 12 from devMembers and 8 from posMembers share no key, so the content
// ends up with 36.
void TunnelServerNIOSession::knockChallengeRequest(const std::string& codeText, bool smsconfirm,
                                                   const std::string& apmainacctid) {
    json c{{"method", orEmpty(signIn_.cmethod())},
           {"state", orEmpty(signIn_.state())},
           {"code", codeText},
           {"userid", orEmpty(account_.userId())},
           {"username", signIn_.username()},
           {"refreshkey", orEmpty(account_.refreshkey())},
           {"entityid", signIn_.macInfo().entityid},
           {"version", MacInfoTool::appVersion()},
           {"device", "client"},
           {"platform", sysInfo_.platform.get()},
           {"triggergoldbank", orEmpty(signIn_.triggergoldbank())},
           {"goldbankmethod", orEmpty(signIn_.goldbankmethod())},
           {"smsconfirm", smsconfirm},
           {"mainacctid", orEmpty(signIn_.mainacctid())},
           {"mainacctmobile", orEmpty(signIn_.mainacctmobile())},
           {"apmainacctid", apmainacctid}};
    addAll(c, devMembers());
    addAll(c, posMembers());
    sendBody("knockChallengeRequest", request("challenge", c), P::ACCESSKEY, false);
}

// The one request sent with the REFRESHKEY packet type.
void TunnelServerNIOSession::refreshMethod() {
    sendBody("refreshMethod",
             request("refresh", {{"username", signIn_.username()},
                                 {"refreshkey", orEmpty(account_.refreshkey())},
                                 {"userid", orEmpty(account_.userId())}}),
             P::REFRESHKEY, true);
}

void TunnelServerNIOSession::resourceMethod() {
    sendBody("resourceMethod", request("resource", userKeys(*this)), P::RESOURCE, true);
}

// The mode is expressed twice: Socks5 selects the command "pattern" and every other mode
// "network", and the mode's text is in the content as well. Both commands travel in the same
// NETWORK packet type.
void TunnelServerNIOSession::networkConfig(NetMode mode) {
    sendBody(
        "networkConfig",
        request(mode == NetMode::Socks5 ? "pattern" : "network",
                userKeys(*this, {{"mode", std::string(toString(mode))}, {"ctrladdr", signIn_.knockaddr()}})),
        P::NETWORK, true);
}

void TunnelServerNIOSession::deviceBindList() {
    sendBody("deviceBindList", request("devicelist", userKeys(*this)), P::DEVICE, true);
}

// Binding and unbinding share one command, and the bind flag tells them apart. Being a JSON
// boolean, it requires encoding B. The entity is the caller's choice and need not be this machine.
void TunnelServerNIOSession::deviceBindRequest(const std::string& entity, bool bind) {
    sendBody("deviceBindRequest",
             request("devicebind", {{"userid", orEmpty(account_.userId())},
                                    {"accesskey", orEmpty(signIn_.accesskey())},
                                    {"entityid", entity},
                                    {"bind", bind}}),
             P::DEVICE, false);
}

// Uses the same command text as deviceBindRequest, but with another packet type and other content.
// The command alone therefore does not tell which of the two was sent.
void TunnelServerNIOSession::devicebindV2Request() {
    sendBody("devicebindV2Request",
             request("devicebind", {{"refreshkey", orEmpty(account_.refreshkey())},
                                    {"entityid", signIn_.macInfo().entityid}}),
             P::ACCESSKEY, false);
}

// The entityid is taken from signIn_.entityid(), not from macInfo() as in most requests, so the
// two must not be swapped without checking. The last argument keeps the session open if the body
// cannot be dumped.
void TunnelServerNIOSession::deviceBindChallengeRequest(const std::string& codeText) {
    sendBody("deviceBindChallengeRequest",
             request("devicebindcheck", {{"userid", orEmpty(account_.userId())},
                                         {"entityid", signIn_.entityid()},
                                         {"multiauth", orEmpty(signIn_.multiauth())},
                                         {"code", codeText}}),
             P::DEVICE, false, false);
}

void TunnelServerNIOSession::modifyPwdRequest(const std::string& oldPwd, const std::string& newPwd) {
    sendBody(
        "modifyPwdRequest",
        request(
            "modifypwd",
            userKeys(*this, {{"method", orEmpty(signIn_.method())}, {"oldpwd", oldPwd}, {"newpwd", newPwd}})),
        P::DEVICE, true);
}

// Both numbers are written as text because encoding A carries text values only.
void TunnelServerNIOSession::softWareSiteRequest() {
    sendBody("softWareSiteRequest",
             request("softwaresite", userKeys(*this, {{"softwareType", "1"}, {"pageSize", "100"}})),
             P::DEVICE, true);
}

// The device is the one described by the model, not necessarily this machine. A model without an
// entityid is sent with "".
void TunnelServerNIOSession::deviceOfflineRequest(const DeviceModel& model) {
    sendBody(
        "deviceOfflineRequest",
        request("offline", {{"userid", orEmpty(account_.userId())}, {"entityid", orEmpty(model.entityid)}}),
        P::DEVICE, true);
}

// Has 6 members of its own and gains 12 from addDev. All are text, unlike the posture members, so
// encoding A still fits.
void TunnelServerNIOSession::reOnlineRequest() {
    json c{{"userid", orEmpty(account_.userId())},         {"username", signIn_.username()},
           {"refreshkey", orEmpty(account_.refreshkey())}, {"entityid", signIn_.macInfo().entityid},
           {"version", MacInfoTool::appVersion()},         {"device", "client"}};
    addDev(c, devMembers());
    sendBody("reOnlineRequest", request("reonline", c), P::REONLINE, true);
}

void TunnelServerNIOSession::addCommonResourceMethod(const std::vector<std::string>& resid) {
    sendBody("addCommonResourceMethod", commonResources(*this, "addcomres", resid), P::RESOURCE, false);
}

void TunnelServerNIOSession::getSharedKeyRequest() {
    sendBody("getSharedKeyRequest",
             request("sharedkey", {{"username", signIn_.username()}, {"method", orEmpty(signIn_.cmethod())}}),
             P::ACCESSKEY, true);
}

void TunnelServerNIOSession::registerAccountRequest() {
    sendBody("registerAccountRequest",
             request("register", {{"username", signIn_.username()},
                                  {"password", signIn_.password()},
                                  {"device", "client"},
                                  {"platform", sysInfo_.platform.get()}}),
             P::DEVICE, true);
}

void TunnelServerNIOSession::watermarkRequest() {
    sendBody("watermarkRequest", request("watermark"), P::DEVICE, true);
}

// A failed dump is logged and leaves the session open, as in deviceBindChallengeRequest.
void TunnelServerNIOSession::menuRequest() {
    sendBody("menuRequest", request("menu"), P::DEVICE, true, false);
}

// Combines sign-in, device and posture members, 10 + 12 + 8 = 30 keys, and needs encoding B for
// the posture flags and lists.
void TunnelServerNIOSession::knockOnlineRequest() {
    json c{{"userid", orEmpty(account_.userId())},
           {"method", orEmpty(signIn_.method())},
           {"username", signIn_.username()},
           {"refreshkey", orEmpty(account_.refreshkey())},
           {"entityid", signIn_.macInfo().entityid},
           {"version", MacInfoTool::appVersion()},
           {"device", "client"},
           {"platform", sysInfo_.platform.get()},
           {"clienttime", signIn_.clienttime()},
           {"screenlock", posture_.screenlock()}};
    addAll(c, devMembers());
    addAll(c, posMembers());
    sendBody("knockOnlineRequest", request("online", c), P::ACCESSKEY, false);
    // The observer is dropped after one send, so later notifications of this name do not repeat
    // the request unless it is registered again. This also runs after a failed dump, since
    // sendBody handles that exception itself.
    NotificationCenter::defaultCenter().removeObserver(this, note::queryLocalProcessOKaccesspolicy);
}

void TunnelServerNIOSession::visibleresMethod() {
    sendBody("visibleresMethod", request("visibleres", userKeys(*this)), P::DEVICE, true);
}

// resid is a list, so this needs encoding B although the other members are text.
void TunnelServerNIOSession::applyresMethod(const std::vector<std::string>& resid,
                                            const std::string& typeText) {
    sendBody("applyresMethod", request("applyres", userKeys(*this, {{"resid", resid}, {"type", typeText}})),
             P::DEVICE, false);
}

void TunnelServerNIOSession::resgroupMethod() {
    sendBody("resgroupMethod", request("resgroup"), P::RESOURCE, true);
}

void TunnelServerNIOSession::activeRequest() {
    sendBody(
        "activeRequest",
        request("active", {{"userid", orEmpty(account_.userId())}, {"entityid", signIn_.macInfo().entityid}}),
        P::ACCESSKEY, true);
}

void TunnelServerNIOSession::loginlogoRequest() {
    sendBody("loginlogoRequest", request("loginlogo"), P::DEVICE, true);
}

void TunnelServerNIOSession::syslogoRequest() {
    sendBody("syslogoRequest", request("syslogo"), P::DEVICE, true);
}

void TunnelServerNIOSession::accesspolicyRequest() {
    sendBody("accesspolicyRequest",
             request("accesspolicy", {{"userid", orEmpty(account_.userId())},
                                      {"platform", sysInfo_.platform.get()},
                                      {"version", MacInfoTool::appVersion()}}),
             P::ACCESSKEY, true);
}

// Picks device members one by one because it sends a subset: cpuid, diskid, avtype and avversion
// stay out. The body is built once and used for both the log and the send.
void TunnelServerNIOSession::terminfoRequest2() {
    const json dev = devMembers();
    json c{{"userid", orEmpty(account_.userId())},
           {"entityid", signIn_.macInfo().entityid},
           {"ipaddr", dev["ipaddr"]},
           {"province", dev["province"]},
           {"city", dev["city"]},
           {"mac", dev["mac"]},
           {"hostname", dev["hostname"]},
           {"clienttime", signIn_.clienttime()},
           {"screenlock", posture_.screenlock()},
           {"osverion", dev["osverion"]},
           {"version", MacInfoTool::appVersion() + "." + sysInfo_.subVersion.get()},
           {"longitude", dev["longitude"]},
           {"latitude", dev["latitude"]}};
    addAll(c, posMembers());
    const json body = request("terminfo", c);
    // redactSecrets works from a const body, so what is logged can differ from what is sent
    // without altering the request.
    ZLOG(DEBUG, "-->terminfoRequest:" + logText(redactSecrets(body)));
    sendBody("terminfoRequest2", body, P::REONLINE, false);
    // Ends the one-time wait for this request. The name differs from the one in
    // knockOnlineRequest, so each removes its own observer and leaves the other registered.
    NotificationCenter::defaultCenter().removeObserver(this, note::queryLocalProcessOKterminfo);
}

// Carries the sign-in state value where the otp, sms and email requests carry multiauth.
void TunnelServerNIOSession::challengeV2Request(const std::string& codeText) {
    sendBody("challengeV2Request",
             request("challengeV2", {{"refreshkey", orEmpty(account_.refreshkey())},
                                     {"entityid", signIn_.macInfo().entityid},
                                     {"code", codeText},
                                     {"state", orEmpty(signIn_.state())}}),
             P::ACCESSKEY, true);
}

namespace {

// The otp, sms and email requests share this content, so a change here affects all three; the
// command is what distinguishes them.
json secondFactor(TunnelServerNIOSession& s, const std::string& codeText) {
    return json{{"refreshkey", s.accountState().refreshkey().value_or("")},
                {"entityid", s.signInState().macInfo().entityid},
                {"multiauth", s.signInState().multiauth().value_or("")},
                {"code", codeText}};
}

}  // namespace

void TunnelServerNIOSession::otpRequest(const std::string& codeText) {
    sendBody("otpRequest", request("otp", secondFactor(*this, codeText)), P::ACCESSKEY, true);
}

void TunnelServerNIOSession::smsRequest(const std::string& codeText) {
    sendBody("smsRequest", request("sms", secondFactor(*this, codeText)), P::ACCESSKEY, true);
}

void TunnelServerNIOSession::emailRequest(const std::string& codeText) {
    sendBody("emailRequest", request("email", secondFactor(*this, codeText)), P::ACCESSKEY, true);
}

// Identifies the sender by refresh key and entityid, where accesspolicyRequest sends the user id.
void TunnelServerNIOSession::accesspolicyV2Request() {
    sendBody("accesspolicyV2Request",
             request("accesspolicyV2", {{"refreshkey", orEmpty(account_.refreshkey())},
                                        {"entityid", signIn_.macInfo().entityid},
                                        {"platform", sysInfo_.platform.get()},
                                        {"version", MacInfoTool::appVersion()}}),
             P::ACCESSKEY, true);
}

// Takes hostname and osverion straight from macInfo() and sends no location members. The boolean
// passwdply and the posture members require encoding B. With 7 members here and 8 from posMembers
// the content has 15.
void TunnelServerNIOSession::accessRequest() {
    json c{{"refreshkey", orEmpty(account_.refreshkey())}, {"entityid", signIn_.macInfo().entityid},
           {"hostname", signIn_.macInfo().hostname},       {"passwdply", true},
           {"clienttime", signIn_.clienttime()},           {"screenlock", posture_.screenlock()},
           {"osverion", signIn_.macInfo().osverion}};
    addAll(c, posMembers());
    sendBody("accessRequest", request("access", c), P::ACCESSKEY, false);
}

void TunnelServerNIOSession::onlineV2Request() {
    sendBody("onlineV2Request",
             request("onlineV2", {{"refreshkey", orEmpty(account_.refreshkey())},
                                  {"entityid", signIn_.macInfo().entityid}}),
             P::ACCESSKEY, true);
}

// Same content and packet type as addCommonResourceMethod, under a different command.
void TunnelServerNIOSession::addCommonResV2Method(const std::vector<std::string>& resid) {
    sendBody("addCommonResV2Method", commonResources(*this, "addcomresV2", resid), P::RESOURCE, false);
}

void TunnelServerNIOSession::delCommonResV2Method(const std::vector<std::string>& resid) {
    sendBody("delCommonResV2Method", commonResources(*this, "delcomresV2", resid), P::RESOURCE, false);
}

void TunnelServerNIOSession::autoopenRequest() {
    sendBody("autoopenRequest", request("autoopen"), P::RESOURCE, true);
}

// The link may contain quotes or backslashes: dump() escapes them, so callers should pass it
// unescaped.
void TunnelServerNIOSession::singleLoginRequest(const std::string& appcode, const std::string& link,
                                                const std::string& resid) {
    sendBody("singleLoginRequest",
             request("ssoV2", {{"userid", orEmpty(account_.userId())},
                               {"username", signIn_.username()},
                               {"appcode", appcode},
                               {"link", link},
                               {"resid", resid}}),
             P::RESOURCE, true);
}

// Refreshes the list that posMembers later sends as "install". It sends nothing itself, so it has
// to finish before a request that should carry the new result.
void TunnelServerNIOSession::queryLocalInstall() {
    // Clears the previous result first. If posMembers is called while the query runs, or if the
    // query throws, it reports [] and not an outdated list.
    posture_.setInstallLocal(std::vector<std::string>{});
    posture_.setInstallLocal(MacInfoTool::queryLocalInstall(posture_.install()));
}

}  // namespace zelqa
