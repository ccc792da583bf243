// The request that every knock carries, and the knock launchers of the sign-in window.
#include <charconv>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "controller/TunnelKnockUDPSession.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/MacInfoTool.h"
#include "core/PortCheck.h"
#include "core/VemLogManager.h"
#include "platform/Deployment.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"

namespace zelqa {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Joins the application version and the sub-version with a dot: "1.2" and "7" are reported as
// "1.2.7".
std::string clientVersion(SystemInfoTransfer& info) {
    return MacInfoTool::appVersion() + "." + info.subVersion.get();
}

// The operating-system text the controller is told: the deployment's wire identity.
std::string osText() {
    // A current deployment takes precedence over the machine's own version text, which is read
    // only when no deployment is set.
    if (Deployment::hasCurrent()) return Deployment::current().osVersion;
    return MacInfoTool::osVersionString();
}

}  // namespace

// Accepts one optional sign followed by digits up to the end of the text. Blanks, letters, an
// empty text and a lone sign give none, so a caller can tell an unusable port from port 0, which
// is accepted: "+443" gives 443 and "443x" gives none. A caller that needs a real TCP port has to
// check for at least 1 itself, as connectGwSession does.
std::optional<std::int32_t> TunnelServerNIOSession::parseKnockPort(std::string_view text) {
    std::string_view digits = text;
    // The sign is dropped from this copy only, for the digit check; `text` keeps its minus for the
    // conversion below.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // std::from_chars understands a leading minus but not a plus, so the plus has to go first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits too large for 32 bits, such as "99999999999", are reported through `ec` and refused
    // here.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // "-5" and "65536" convert without error and are stopped by this range check, while "-0"
    // passes as 0.
    if (value < 0 || value > 65535) return std::nullopt;
    return value;
}

// Chooses the command and fills the content for one kind of knock from the sign-in, account and
// system state. The machine facts are read from signIn_, not from sysInfo_, so a launcher must
// call setMacInfo before this method or the content names the device by older facts.
TunnelServerNIOSession::KnockContent TunnelServerNIOSession::buildKnockContent(ConnectType knockType) {
    // The machine facts and the location are copied once, so the fields taken from each belong
    // together even if the state is replaced meanwhile.
    const MacInfo mac = signIn_.macInfo();
    const Location loc = sysInfo_.locationInfo.get();
    const std::string platform = sysInfo_.platform.get();
    const bool v2 = signIn_.verifyNew();
    // A missing account value is sent as an empty text, so its key is still present in the
    // content.
    auto orEmpty = [](const std::optional<std::string>& v) { return v.value_or(""); };
    KnockContent k;
    auto& c = k.content;
    switch (knockType) {
        case ConnectType::Controller:
        // The connection test sends the same content as a sign-in, with the username and password
        // that testConnect has stored beforehand.
        case ConnectType::TestCon:
            k.command = v2 ? "verifyV2" : "verify";
            c = {{"version", clientVersion(sysInfo_)},
                 {"device", "client"},
                 {"platform", platform},
                 {"username", signIn_.username()},
                 {"password", signIn_.password()},
                 {"captcha", signIn_.captchaUser()},
                 {"entityid", mac.entityid},
                 {"cpuid", mac.cpuid},
                 {"diskid", mac.diskid},
                 {"mac", mac.mac},
                 {"ipaddr", loc.ipAddr},
                 {"province", loc.province},
                 {"city", loc.city}};
            // The older command gets one extra field and leaves the switch here; everything in the
            // block below belongs to "verifyV2" alone.
            if (!v2) {
                c["method"] = "common";
                break;
            }
            {
                const auto hosts = gateways_.gwHost();
                bool v6 = false;
                for (const auto& h : hosts)
                    if (h && h->find(':') != std::string::npos) v6 = true;
                const auto addrs = v6 ? sysInfo_.v6localaddrs.get() : sysInfo_.v4localaddrs.get();
                const std::string codeText = signIn_.code();
                c["osversion"] = osText();
                c["longitude"] = loc.longitude;
                c["latitude"] = loc.latitude;
                // Only the first address is sent. The empty check is needed because front() must
                // not be called on an empty list.
                c["localip"] = addrs.empty() ? std::string() : addrs.front();
                c["hostname"] = "promotion";
                // The mode has meaning only together with a code, so without a code both are sent
                // empty.
                c["mode"] = codeText.empty() ? std::string() : signIn_.type();
                c["code"] = codeText;
                c["knockaddr"] = signIn_.knockaddr();
                c["uuid"] = mac.uuid;
                c["osbuild"] = mac.osbuild;
            }
            break;
        case ConnectType::Gateway:
        // Both kinds identify the user by the refresh key and user id of the account, so no
        // password is sent again.
        case ConnectType::ReConnCtl:
            k.command = "refreshkey";
            c = {{"refreshkey", orEmpty(account_.refreshkey())},
                 {"device", "client"},
                 {"userid", orEmpty(account_.userId())},
                 {"username", signIn_.username()},
                 {"entityid", mac.entityid}};
            break;
        case ConnectType::Qrcode:
            k.command = "qrcode";
            // No user is named here: the content describes only the device and its platform.
            c = {{"device", "client"}, {"platform", platform}, {"entityid", mac.entityid}};
            break;
        case ConnectType::Authorityresult:
            k.command = v2 ? "authorityresultV2" : "authorityresult";
            c = {{"entityid", mac.entityid},
                 {"token", orEmpty(account_.token())},
                 {"knockaddr", signIn_.knockaddr()}};
            if (v2) {
                // These fields join the three set above. No key occurs twice, so the result does
                // not depend on which of two values an insert would keep.
                c.insert({{"device", "client"},
                          {"platform", platform},
                          {"refreshkey", orEmpty(account_.refreshkey())},
                          {"osversion", osText()},
                          {"hostname", "promotion"},
                          {"cpuid", mac.cpuid},
                          {"diskid", mac.diskid},
                          {"mac", mac.mac},
                          {"ipaddr", loc.ipAddr},
                          {"province", loc.province},
                          {"city", loc.city},
                          {"longitude", loc.longitude},
                          {"latitude", loc.latitude},
                          {"version", clientVersion(sysInfo_)},
                          {"uuid", mac.uuid},
                          {"osbuild", mac.osbuild}});
            }
            break;
        case ConnectType::Captcha:
            k.command = "captcha";
            c = {{"username", signIn_.username()}, {"entityid", mac.entityid}};
            break;
        case ConnectType::Authmode:
            k.command = "authmode";
            break;
        case ConnectType::Featureconfig:
            k.command = "featureconfig";
            break;
        case ConnectType::Multiauthconfig:
            break;  // the caller names the command and the content
    }
    return k;
}

// Wraps a content as an object with "command" and "content". A null content becomes an empty
// object, so the "content" member is an object in that case too.
std::string TunnelServerNIOSession::initAdditionalJson(const json& contentDict, const std::string& cmd) {
    try {
        json envelope{{"command", cmd}, {"content", contentDict.is_null() ? json::object() : contentDict}};
        // dump throws when a text is not valid UTF-8; the caller then gets an empty string instead
        // of an exception.
        return envelope.dump(2);
    } catch (const json::exception& e) {
        ZLOG(DEBUG, e.what());
        return {};
    }
}

void TunnelServerNIOSession::knockQrcode() {
    signIn_.setCurBehaviorType(BehaviorType::BehaviorOnline);
    // connectGwSession builds its sessions from this stored mode, so the current system mode is
    // copied over before the knock goes out.
    gateways_.setNetMode(sysInfo_.netMode.load());
    // The QR code may be the first knock of the process: the record and the content must name
    // this device, so the facts are taken here as every other knock launcher does.
    signIn_.setMacInfo(sysInfo_.macInfo.get());
    const KnockContent c = buildKnockContent(ConnectType::Qrcode);
    // No completion is passed, unlike knockAuthorityResult, which continues with
    // authorityresult().
    launchKnock(ConnectType::Qrcode, initAdditionalJson(c.content, c.command), {});
}

// `polledUnder` ties the knock to the sign-in attempt it was polled for: a poll from attempt 4
// still passes 4 when the current number is already 5. Without it the current attempt number is
// used.
void TunnelServerNIOSession::knockAuthorityResult(std::optional<std::uint64_t> polledUnder) {
    signIn_.setCurBehaviorType(BehaviorType::BehaviorOnline);
    gateways_.setNetMode(sysInfo_.netMode.load());
    signIn_.setMacInfo(sysInfo_.macInfo.get());
    signIn_.setErrnotice(std::string());
    const KnockContent c = buildKnockContent(ConnectType::Authorityresult);
    auto self = shared_from_this();
    launchKnock(
        ConnectType::Authorityresult, initAdditionalJson(c.content, c.command),
        [self] { self->authorityresult(); }, polledUnder.value_or(attemptNumber()));
}

// The shared path of the captcha, authmode and featureconfig requests. It leaves the behaviour
// type and the net mode alone, so a query does not disturb what a sign-in has set, but it does
// clear the earlier error notice.
void TunnelServerNIOSession::knockQuery(ConnectType queryType, std::function<void()> completion) {
    signIn_.setMacInfo(sysInfo_.macInfo.get());
    signIn_.setErrnotice(std::string());
    const KnockContent c = buildKnockContent(queryType);
    launchKnock(queryType, initAdditionalJson(c.content, c.command), std::move(completion));
}

void TunnelServerNIOSession::getCaptcha() {
    // The captcha content names the username held in the sign-in state at this moment, so it has
    // to be set before the call.
    knockQuery(ConnectType::Captcha, [] {});
}

void TunnelServerNIOSession::getAuthmode() {
    knockQuery(ConnectType::Authmode, [] {});
}

void TunnelServerNIOSession::getFeatureconfig() {
    knockQuery(ConnectType::Featureconfig, [] {});
}

// The caller supplies both command and content, so buildKnockContent is not used; the machine
// facts are still refreshed before the launch.
void TunnelServerNIOSession::forgetPwdRequest(const std::string& command, const json& contentDict) {
    signIn_.setMacInfo(sysInfo_.macInfo.get());
    const std::string envelope = initAdditionalJson(contentDict, command);
    signIn_.setErrnotice(std::string());
    launchKnock(ConnectType::Multiauthconfig, envelope, [] {});
}

// ---- Connection test

namespace {

constexpr const char* kSpaOpened = "SPA 发送成功，动态防火墙开启！";

// `details`: the system's own words for a failure ("Connection refused", "timed out"), which the
// window shows under the message.
void postTestCon(const std::string& msg, const std::string& details = {}) {
    json object{{"msg", msg}};
    // The key is left out when there are no details, so its presence alone marks a failure with a
    // system text.
    if (!details.empty()) object["details"] = details;
    NotificationCenter::defaultCenter().post(note::testCon, object);
}

// One TCP test: the lookup, the connect and the deadline over both. Every handler runs on the
// session's one event-loop thread, so `finished` needs no lock; whichever ends first reports.
struct TestConAttempt {
    // The handlers share one attempt through a shared_ptr, so these objects live until the last
    // pending handler has run or been dropped.
    explicit TestConAttempt(asio::io_context& io) : resolver(io), socket(io), deadline(io) {}
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
    bool finished = false;
};

}  // namespace

// Type 0 tests a plain TCP connect to `portText`; any other type sends a sign-in knock to
// `kportText` and waits for its answer. Results arrive as testCon notifications, not through a
// return value.
void TunnelServerNIOSession::testConnect(const std::string& ip, const std::string& portText,
                                         const std::string& kportText, int testType,
                                         const std::optional<std::string>& testConUname,
                                         const std::optional<std::string>& testConPwd) {
    signIn_.setCurBehaviorType(BehaviorType::BehaviorTestCon);
    // The same parser as the windows' port check: what the window accepted is taken here.
    const auto kport = parsePortText(kportText);
    const auto tcpPort = parsePortText(portText);
    // Both ports must be readable for either type, although each test uses only one of them.
    if (!kport || !tcpPort) {
        ZLOG(WARN, "获取远程端口为空");
        return;
    }
    if (testType == 0) {
        testConSocket(ip, *tcpPort, 0);
        return;
    }
    // buildKnockContent reads the credentials from the sign-in state, so they are stored there
    // before the content is built, replacing what was held.
    signIn_.setUsername(testConUname.value_or(""));
    signIn_.setPassword(testConPwd.value_or(""));
    signIn_.setMacInfo(sysInfo_.macInfo.get());  // the test may come before any sign-in knock
    const KnockContent c = buildKnockContent(ConnectType::TestCon);
    auto knock = TunnelKnockUDPSession::create(shared_from_this());
    // Called by the reply handler only for an answer with result 100.
    auto answered = [](std::optional<std::string>, std::optional<std::uint16_t>) {
        MainQueue::shared().post([] {
            NotificationCenter::defaultCenter().post(note::dismissHud);
            postTestCon(kSpaOpened);
        });
    };
    knock->sendUDPData(ip, ConnectType::TestCon, initAdditionalJson(c.content, c.command), 0, *kport,
                       std::move(answered));
}

// Returns at once. On the event loop the path is deadline and lookup, then connectTo, then
// `finish`, which every ending goes through.
void TunnelServerNIOSession::testConSocket(const std::string& host, std::int32_t tcpPort, int testType) {
    auto attempt = std::make_shared<TestConAttempt>(eventLoop());
    // A weak reference, so a running test does not keep the session alive; if it is gone, the
    // overlay is still removed and only the behaviour reset is skipped.
    std::weak_ptr<TunnelServerNIOSession> weak = weak_from_this();
    // Reports once: the result, then (on the main queue) the overlay removed and the test over.
    auto finish = [attempt, weak, testType](const std::string& failure) {
        // Cancelling the timer, the lookup and the socket makes their pending handlers run with an
        // error and call `finish` again; those later calls end here.
        if (attempt->finished) return;
        attempt->finished = true;
        attempt->deadline.cancel();
        attempt->resolver.cancel();
        boost::system::error_code ignored;
        // The overload with an error code is used because closing must not throw, whatever state
        // the connect has reached.
        attempt->socket.close(ignored);
        if (failure.empty()) {
            postTestCon(testType == 1 ? kSpaOpened : "连接成功");
        } else {
            ZLOG(ERROR, "test connect: " + failure);
            postTestCon("连接失败，SDP采用单包授权技术，先认证，后连接！", failure);
        }
        MainQueue::shared().post([weak] {
            NotificationCenter::defaultCenter().post(note::dismissHud);
            if (auto self = weak.lock())
                self->signInState().setCurBehaviorType(BehaviorType::BehaviorConnect);
        });
    };
    auto connectTo = [attempt, finish](const asio::ip::tcp::resolver::results_type& endpoints) {
        asio::async_connect(attempt->socket, endpoints,
                            [finish](const boost::system::error_code& ec, const asio::ip::tcp::endpoint&) {
                                // An empty text is the success signal for `finish`, so a failure
                                // must pass a non-empty one. async_connect tries the endpoints in
                                // turn and succeeds with the first that accepts.
                                finish(ec ? ec.message() : std::string());
                            });
    };
    const std::string service = std::to_string(tcpPort);
    // Started on the event loop: the caller (a window on the GUI thread) never waits for the
    // lookup or the connect, and the sockets belong to the loop's thread.
    asio::post(eventLoop(), [attempt, finish, connectTo, host, service] {
        attempt->deadline.expires_after(Timing::current().testConnectTimeout);
        attempt->deadline.async_wait([finish](const boost::system::error_code& ec) {
            // A cancelled wait arrives with an error and stays silent; only a deadline that really
            // ran out is reported.
            if (!ec) finish("timed out");
        });
        attempt->resolver.async_resolve(
            host, service, asio::ip::tcp::resolver::numeric_service,
            [finish, connectTo](const boost::system::error_code& ec,
                                const asio::ip::tcp::resolver::results_type& endpoints) {
                if (ec) {
                    finish("lookup: " + ec.message());
                    return;
                }
                connectTo(endpoints);
            });
    });
}

}  // namespace zelqa
