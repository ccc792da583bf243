// The UDP knock against the testbed controller and plain loopback peers: every reply branch, the
// resend and the spare host, replies from other senders, oversized datagrams, address families
// and the gateway knock expiry.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "controller/SignInRequest.h"
#include "controller/SpaRecord.h"
#include "controller/TunnelKnockUDPSession.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "platform/Deployment.h"
#include "platform/MainQueue.h"
#include "platform/Timing.h"
#include "testbed/Pki.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace zelqa::testsupport;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The notifications recorded for each reply case. The case's list is compared with everything
// recorded, so a notification whose name is missing here would be posted without the test
// noticing.
const std::vector<NoteName> kNotes = {
    note::systemHint,      note::getCaptcha,     note::checkCaptcha,    note::showGoldChallenge,
    note::authorityresult, note::qrcode,         note::testConOld,      note::testCon,
    note::autoOffline,     note::getAuthmode,    note::getWechatLogin,  note::getDingTalkLogin,
    note::getCasLogin,     note::getPelmarLogin, note::multiauthconfig, note::requestcode,
    note::checkcode,       note::resetpwd,       note::errorRes,        note::ctlDisConnected};

// Shortens the knock tick to 20 ms while it lives, so that unanswered knocks run out quickly, and
// puts the earlier timings back afterwards. A test that needs a longer wait lays a ScopedTiming
// over it, which ends first because it is local to the test body.
struct ShortTimings {
    ShortTimings() {
        saved = Timing::current();
        Timing t = saved;
        t.knockTick = 20ms;
        Timing::setCurrent(t);
    }
    ~ShortTimings() { Timing::setCurrent(saved); }
    Timing saved;
};

std::shared_ptr<TunnelServerNIOSession> newSession(SystemInfoTransfer& info) {
    MacInfo mac;
    mac.entityid = kTestEntity;
    mac.cpuid = mac.uuid = kTestEntity;
    info.macInfo.set(mac);
    auto s = TunnelServerNIOSession::create(info);
    // The identity goes both into the shared info and into the sign-in state, as the session keeps
    // its own copy there.
    s->signInState().setMacInfo(mac);
    s->signInState().setKnockaddr("127.0.0.1");
    return s;
}

// Records how a knock's completion was called. The callback holds a pointer to this object, so the
// object must outlive each knock it is given to.
struct Completion {
    std::atomic<int> calls{0};
    std::optional<std::string> host;
    std::optional<std::uint16_t> sport;
    TunnelKnockUDPSession::Completion fn() {
        return [this](std::optional<std::string> h, std::optional<std::uint16_t> p) {
            host = std::move(h);
            sport = p;
            // Counted last: a test that sees the atomic count rise also sees the host and port
            // written before it.
            ++calls;
        };
    }
};

// Encrypts a reply with the deployment's key, as the knocking side expects to read it. It must be
// the deployment set as current, or the knock could not decrypt the datagram.
Bytes encryptReply(const Deployment& d, const json& reply) {
    const std::string text = reply.dump();
    return *encryptSpaData(d.des, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---- Every reply branch, against the testbed's scripted knock replies.

struct ReplyCase {
    // Shown in failure traces, and also compared with "200 on version 2 falls back" to tell the
    // one case that must relaunch; renaming that case means changing the comparison too.
    const char* name;
    ConnectType type;
    // What the testbed sends back, word for word, to the knock that names this case.
    json reply;
    std::vector<std::string> notes;  // synchronous posts, in order ("systemHint:<msg>" for hints)
    // Whether the completion runs: exactly once if true, not at all if false.
    bool completes;
    // Looks at the session and the knock once the reply has been handled; may be empty when the
    // notifications say it all.
    std::function<void(TunnelServerNIOSession&, TunnelKnockUDPSession&)> check;
};

// The table of replies with their expected effects. It is built twice, for the testbed's script
// and for the test, and a case is found by its position, so both calls must give the same order.
std::vector<ReplyCase> replyCases() {
    using S = TunnelServerNIOSession;
    using K = TunnelKnockUDPSession;
    // Builds a check for the cases where the chosen behaviour is the only thing of interest.
    const auto behaviour = [](BehaviorType b) {
        return [b](S& s, K&) { EXPECT_EQ(s.signInState().curBehaviorType(), b); };
    };
    return {
        {"challenge",
         ConnectType::Controller,
         {{"result", 100},
          {"comment", "challenge"},
          {"command", "verifyV2"},
          {"content",
           {{"method", "otp"},
            {"state", "st"},
            {"status", 2},
            {"refreshkey", "rk-1"},
            {"captcha", ""},
            {"goldbankmethod", "sms"},
            {"mainacctid", ""},
            {"apmainacctlist", json::array({{{"name", "a"}, {"mainacctid", "m1"}}})}}}},
         {"showGoldChallenge"},
         true,
         [](S& s, K&) {
             // A challenge is told by the comment of the reply: it carries no next command and yet
             // chooses its own behaviour.
             EXPECT_EQ(s.signInState().curBehaviorType(), BehaviorType::BehaviorChallenge);
             // The one "method" of the reply fills both fields.
             EXPECT_EQ(s.signInState().cmethod(), "otp");
             EXPECT_EQ(s.signInState().method(), "otp");
             // The reply holds the number 2, the state keeps text.
             EXPECT_EQ(s.signInState().status(), "2");
             EXPECT_EQ(s.accountState().refreshkey(), "rk-1");
             // Unlike mainacctid below, an empty captcha in the reply is stored as it is.
             EXPECT_EQ(s.signInState().captcha(), "");
             EXPECT_EQ(s.signInState().mainacctid(), "kept");  // empty in the answer: kept
             ASSERT_EQ(s.signInState().apmainacctlist().size(), 1u);
             EXPECT_EQ(s.signInState().apmainacctlist()[0].mainacctid, "m1");
             // The link of a challenge goes to the knock host on the default port.
             EXPECT_EQ(s.signInState().svrhost(), "127.0.0.1");
             EXPECT_EQ(s.signInState().svrport(), "55860");
         }},
        {"version 2 ok",
         ConnectType::Controller,
         {{"result", 100},
          {"comment", "ok"},
          {"command", "verifyV2"},
          {"nextcmd", "onlineV2"},
          {"content",
           {{"userid", "u1"},
            {"refreshkey", "rk"},
            {"multiauth", "mfa"},
            {"controller", {{"host", "127.0.0.9"}, {"port", 55999}}}}}},
         {},
         true,
         [](S& s, K&) {
             // A version 2 "ok" with a next command goes on by that command, and the link goes to
             // the address in the controller object instead of the knock host.
             EXPECT_EQ(s.signInState().curBehaviorType(), BehaviorType::BehaviorNextcmd);
             EXPECT_EQ(s.signInState().svrhost(), "127.0.0.9");
             // The port comes as the number 55999 and is kept as text.
             EXPECT_EQ(s.signInState().svrport(), "55999");
             EXPECT_EQ(s.signInState().nextcmd(), "onlineV2");
             EXPECT_EQ(s.accountState().userId(), "u1");
             EXPECT_EQ(s.signInState().multiauth(), "mfa");
             // The reply names no shared key, so the field stays unset rather than becoming empty
             // text.
             EXPECT_EQ(s.signInState().sharedKey(), std::nullopt);
         }},
        {"version 2 finished without a controller object",
         ConnectType::Controller,
         {{"result", 100}, {"comment", "finished"}, {"command", "verifyV2"}, {"nextcmd", "otp"}},
         {},
         true,
         [](S& s, K&) {
             // The comment "finished" is treated like "ok" here: the next command is taken over
             // even though there is no content at all.
             EXPECT_EQ(s.signInState().nextcmd(), "otp");
             EXPECT_EQ(s.signInState().svrhost(), "127.0.0.1");  // no controller object
             EXPECT_EQ(s.signInState().svrport(), "55860");
         }},
        {"version 2 controller without port",
         ConnectType::Controller,
         {{"result", 100},
          {"comment", "ok"},
          {"command", "verifyV2"},
          {"content", {{"controller", {{"host", "h"}}}}}},
         {},
         true,
         [](S& s, K&) {
             // A controller object without a port is set aside as a whole: its host "h" is not
             // taken either, and both values fall back to the knock host and the default port.
             EXPECT_EQ(s.signInState().svrhost(), "127.0.0.1");
             EXPECT_EQ(s.signInState().svrport(), "55860");
             // No next command in the reply leaves empty text, not the absence of a value.
             EXPECT_EQ(s.signInState().nextcmd(), "");
         }},
        {"version 1 ok ignores a controller object",
         ConnectType::Controller,
         {{"result", 100},
          {"comment", "ok"},
          {"command", "verify"},
          {"content", {{"method", "common"}, {"userid", "u"}, {"controller", {{"host", "h"}, {"port", 1}}}}}},
         {},
         true,
         [](S& s, K&) {
             // The command "verify" marks version 1, which goes online directly instead of by a
             // next command, and for which the controller object has no meaning.
             EXPECT_EQ(s.signInState().curBehaviorType(), BehaviorType::BehaviorOnline);
             EXPECT_EQ(s.signInState().svrhost(), "127.0.0.1");
             EXPECT_EQ(s.signInState().svrport(), "55860");
             EXPECT_EQ(s.signInState().method(), "common");
             // The reply has no captcha, and the field is emptied accordingly.
             EXPECT_EQ(s.signInState().captcha(), "");
         }},
        {"success without comment",
         ConnectType::Controller,
         {{"result", 100}, {"command", "verify"}},
         {},
         true,
         [](S& s, K&) {
             // The link's address is set and the completion runs even without a comment, but the
             // behaviour is not the BehaviorOnline that an "ok" would give.
             EXPECT_EQ(s.signInState().svrhost(), "127.0.0.1");
             EXPECT_EQ(s.signInState().svrport(), "55860");
             EXPECT_EQ(s.signInState().curBehaviorType(), BehaviorType::BehaviorConnect);
         }},
        {"339 on version 2",
         ConnectType::Controller,
         {{"result", 339}, {"comment", "账号已锁定"}, {"command", "verifyV2"}},
         {"systemHint:账号已锁定"},
         false,
         nullptr},
        {"200 on version 2 falls back",
         ConnectType::Controller,
         {{"result", 200}, {"command", "verifyV2"}},
         {},
         false,
         [](S& s, K&) { EXPECT_FALSE(s.signInState().verifyNew()); }},
        {"200 on version 1 does nothing",
         ConnectType::Controller,
         {{"result", 200}, {"command", "verify"}},
         {},
         false,
         [](S& s, K&) { EXPECT_TRUE(s.signInState().verifyNew()); }},
        {"110 takes the captcha",
         ConnectType::Controller,
         {{"result", 110}, {"command", "verifyV2"}, {"content", {{"captcha", "abcd"}}}},
         {"getCaptcha", "systemHint:未知错误"},
         false,
         [](S& s, K&) { EXPECT_EQ(s.signInState().captcha(), "abcd"); }},
        {"other code without captcha",
         ConnectType::Controller,
         {{"result", 101}, {"comment", "用户名或密码错误"}, {"command", "verifyV2"}},
         {"getCaptcha", "checkCaptcha", "systemHint:用户名或密码错误"},
         false,
         [](S& s, K&) { EXPECT_EQ(s.signInState().captcha(), ""); }},
        {"result as text is no success",
         ConnectType::Controller,
         {{"result", "100"}, {"command", "verifyV2"}},
         {"getCaptcha", "checkCaptcha", "systemHint:未知错误"},
         false,
         nullptr},
        {"command captcha replaces the type",
         ConnectType::Controller,
         {{"result", 110}, {"command", "captcha"}, {"content", {{"captcha", "c2"}}}},
         {"getCaptcha"},
         false,
         [](S& s, K& k) {
             // The same result 110 under "verifyV2" also posts a hint; here the command turns the
             // knock into a captcha question, so only getCaptcha is posted.
             EXPECT_EQ(s.signInState().captcha(), "c2");
             EXPECT_EQ(k.type(), ConnectType::Captcha);
         }},
        {"gateway remain",
         ConnectType::Gateway,
         {{"result", 100}, {"remain", 600}},
         {},
         true,
         [](S& s, K& k) {
             // The 600 seconds are kept twice: as the number in the knock, and as a point in time
             // per host in the gateway state, which must lie in the future right after the reply.
             EXPECT_EQ(k.knockRemain(), 600);
             const auto m = s.gatewayState().knockGwHostRemainTime();
             ASSERT_EQ(m.count("127.0.0.1"), 1u);
             EXPECT_TRUE(isLaterThanNow(m.at("127.0.0.1")));
             // A gateway's answer does not touch the sign-in: no step is chosen.
             EXPECT_EQ(s.signInState().curBehaviorType(), BehaviorType::BehaviorConnect);
         }},
        {"gateway refused",
         ConnectType::Gateway,
         {{"result", 500}, {"comment", "网关拒绝"}},
         {"systemHint:网关拒绝"},
         false,
         [](S& s, K&) {
             // The test has entered the group once, so this one leave balances it; a refused
             // gateway must not leave the start-up waiting.
             EXPECT_EQ(s.groupLeaveCount(), 1);
             // The row was put in with status 0 and the knocked address; the refusal finds it by
             // that address, sets 2 and keeps the reply's comment as its result.
             EXPECT_EQ(s.gatewayState().gwCenterList()[0].gwStatus, 2);
             EXPECT_EQ(s.gatewayState().gwCenterList()[0].gwResult, "网关拒绝");
         }},
        {"reconnect 331", ConnectType::ReConnCtl, {{"result", 331}}, {"autoOffline"}, false, nullptr},
        {"reconnect other",
         ConnectType::ReConnCtl,
         {{"result", 500}, {"comment", "x"}},
         {"systemHint:x"},
         false,
         nullptr},
        {"reconnect next step",
         ConnectType::ReConnCtl,
         {{"result", 100},
          {"nextcmd", "accesspolicyV2"},
          {"content", {{"userid", "u9"}, {"state", "ignored"}}}},
         {},
         true,
         [](S& s, K&) {
             // A reconnection goes on by a next command if the reply has one; the plain reply in
             // the following case goes online instead.
             EXPECT_EQ(s.signInState().curBehaviorType(), BehaviorType::BehaviorNextcmd);
             EXPECT_EQ(s.signInState().nextcmd(), "accesspolicyV2");
             EXPECT_EQ(s.accountState().userId(), "u9");
             EXPECT_EQ(s.signInState().state(), "before");  // not part of this answer
         }},
        {"reconnect plain",
         ConnectType::ReConnCtl,
         {{"result", 100}},
         {},
         true,
         behaviour(BehaviorType::BehaviorOnline)},
        {"test 200",
         ConnectType::TestCon,
         {{"result", 200}},
         {"testConOld"},
         false,
         [](S& s, K&) { EXPECT_FALSE(s.signInState().verifyNew()); }},
        {"test failure without comment",
         ConnectType::TestCon,
         {{"result", 500}},
         {"testCon"},
         false,
         nullptr},
        {"test success",
         ConnectType::TestCon,
         {{"result", 100}},
         {},
         true,
         behaviour(BehaviorType::BehaviorTestCon)},
        {"qr token",
         ConnectType::Qrcode,
         {{"result", 110}, {"content", {{"token", "t1"}}}},
         {"qrcode"},
         false,
         [](S& s, K&) { EXPECT_EQ(s.accountState().token(), "t1"); }},
        {"qr authorised",
         ConnectType::Authorityresult,
         {{"result", 100}, {"content", {{"state", 1}, {"userid", "u"}, {"username", "alice"}}}},
         {"authorityresult"},
         true,
         [](S& s, K&) {
             // The account name and state come from the reply, and the link goes to the knock host
             // as after a typed sign-in.
             EXPECT_EQ(s.signInState().curBehaviorType(), BehaviorType::BehaviorOnline);
             EXPECT_EQ(s.signInState().username(), "alice");
             // Sent as the number 1, kept as text.
             EXPECT_EQ(s.signInState().state(), "1");
             EXPECT_EQ(s.signInState().svrhost(), "127.0.0.1");
         }},
        {"qr 352 state 2",
         ConnectType::Authorityresult,
         {{"result", 352}, {"content", {{"state", 2}}}},
         {},
         false,
         nullptr},
        {"qr 352 state 1",
         ConnectType::Authorityresult,
         {{"result", 352}, {"content", {{"state", 1}}}},
         {"authorityresult"},
         false,
         nullptr},
        {"qr 110 without content",
         ConnectType::Authorityresult,
         {{"result", 110}},
         {"authorityresult"},
         false,
         nullptr},
        {"captcha 110",
         ConnectType::Captcha,
         {{"result", 110}, {"content", {{"captcha", "zz"}}}},
         {"getCaptcha"},
         false,
         [](S& s, K&) { EXPECT_EQ(s.signInState().captcha(), "zz"); }},
        {"captcha success",
         ConnectType::Captcha,
         {{"result", 100}},
         {},
         true,
         behaviour(BehaviorType::BehaviorOnline)},
        {"authmode",
         ConnectType::Authmode,
         {{"result", 120}, {"content", {{"mode", 2}}}},
         {"getAuthmode"},
         false,
         [](S& s, K&) {
             // Here the mode stays a number, unlike status and state.
             EXPECT_EQ(s.signInState().authmode(), 2);
             // The content has no such field, and it ends as empty text.
             EXPECT_EQ(s.signInState().goldbankmethod(), "");
         }},
        {"authmode without mode", ConnectType::Authmode, {{"result", 120}}, {}, false, nullptr},
        {"featureconfig list",
         ConnectType::Featureconfig,
         {{"result", 120},
          {"content",
           {{"thirdauthconfig", json::array({{{"type", "wechat"}, {"loginurl", "https://w"}},
                                             {{"type", "cas"}},
                                             {{"loginurl", "x"}}})}}}},
         {"getWechatLogin", "getCasLogin"},
         false,
         [](S& s, K&) {
             // Three entries make two offers: "wechat" with its address, "cas" without one, and
             // the entry that has no type is passed over and posts nothing.
             EXPECT_TRUE(s.signInState().webLoginOffer("wechat").offered);
             EXPECT_EQ(s.signInState().webLoginOffer("wechat").url, "https://w");
             EXPECT_TRUE(s.signInState().webLoginOffer("cas").offered);
             // An offer without an address is still an offer; the missing address must stay
             // distinguishable from an empty one.
             EXPECT_EQ(s.signInState().webLoginOffer("cas").url, std::nullopt);
             EXPECT_FALSE(s.signInState().webLoginOffer("dingtalk").offered);
         }},
        {"featureconfig empty",
         ConnectType::Featureconfig,
         {{"result", 120}, {"content", {{"thirdauthconfig", json::array()}}}},
         {"getWechatLogin"},
         false,
         [](S& s, K&) { EXPECT_FALSE(s.signInState().webLoginOffer("wechat").offered); }},
        {"requestcode",
         ConnectType::Multiauthconfig,
         {{"result", 110}, {"command", "requestcode"}},
         {"requestcode"},
         false,
         nullptr},
        {"unknown multi-factor command",
         ConnectType::Multiauthconfig,
         {{"result", 110}, {"command", "other"}},
         {},
         false,
         nullptr},
    };
}

// Runs the whole table against one testbed shared by the suite. Each reply is registered under the
// key "case" plus its index, and the knock sends that key as its command, so the testbed knows
// which reply to give.
class KnockReplies : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        json knocks = json::object();
        auto cases = replyCases();
        for (std::size_t i = 0; i < cases.size(); ++i) knocks["case" + std::to_string(i)] = cases[i].reply;
        bed = std::make_unique<LocalTestbed>(json{{"knocks", knocks}});
        // The knocks must use the keys of this testbed, or neither side could read the other's
        // datagrams.
        Deployment::setCurrent(bed->deployment());
    }
    // Destroyed here rather than at process exit, when other static objects may already be gone.
    static void TearDownTestSuite() { bed.reset(); }
    static std::unique_ptr<LocalTestbed> bed;
    ShortTimings timings;
};
std::unique_ptr<LocalTestbed> KnockReplies::bed;

// Each case gets a fresh session, knock and recorder, so nothing carries over from one reply to
// the next. It sends a real knock, waits for the log line that closes it, and then compares
// notifications, completion, relaunch and fields.
TEST_F(KnockReplies, EveryBranchSetsItsFieldsNotificationsAndNextStep) {
    const auto cases = replyCases();
    const auto endpoint = bed->bed.controllerEndpoint();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ReplyCase& c = cases[i];
        SCOPED_TRACE(c.name);
        SystemInfoTransfer info;
        auto session = newSession(info);
        // Marker values: a case can tell from them whether the reply overwrote a field or left it
        // alone.
        session->signInState().setMainacctid("kept");
        session->signInState().setState("before");
        // One group entry and one row for the testbed's address, which the refused gateway's case
        // needs in order to count its leave and to mark the row.
        session->setGroupEnterCount(1);
        session->gatewayState().setGwCenterList({GwCenterModel{"gw", "127.0.0.1", "1", 0, ""}});
        // The capture, the recorder and the completion are in place before the knock is sent, so
        // that a quick reply cannot slip past them.
        LogCapture log;
        NotificationRecorder notes(kNotes);
        Completion done;
        std::atomic<int> relaunched{0};
        auto knock = TunnelKnockUDPSession::create(session);
        // Stands in for the fresh knock that follows a fallback to version 1; the test only counts
        // it.
        knock->setRelaunch([&] { ++relaunched; });
        // The command in the envelope picks the scripted reply: the third case sends "case2".
        const std::string envelope =
            TunnelServerNIOSession::initAdditionalJson(json::object(), "case" + std::to_string(i));
        knock->sendUDPData(endpoint.address, c.type, envelope, 0, endpoint.port, done.fn());
        ASSERT_TRUE(log.waitFor("关闭敲门UDP成功")) << "the knock was not answered and closed";

        // Reduces each post to its name, adding the message for hints only, so that the list can
        // be compared with the table.
        std::vector<std::string> seen;
        for (const auto& p : notes.posts())
            seen.push_back(p.name == "systemHint" ? "systemHint:" + p.object.value("msg", "") : p.name);
        // Compares the whole list, so an extra post, a missing one and a changed order all fail.
        EXPECT_EQ(seen, c.notes);
        EXPECT_EQ(done.calls.load(), c.completes ? 1 : 0);
        if (c.completes) {
            EXPECT_EQ(done.host, endpoint.address);
            // The source port given to sendUDPData comes back unchanged in the completion.
            EXPECT_EQ(done.sport, 0);
        }
        EXPECT_EQ(relaunched.load(), std::string(c.name) == "200 on version 2 falls back" ? 1 : 0);
        if (c.check) c.check(*session, *knock);
        // Secrets of the reply never reach the log.
        for (const auto& line : log.lines()) {
            // "rk-1" is the refresh key in the challenge reply, and "mfa" is the multiauth value
            // of the version 2 one. The quotes around the second look for it as a JSON string and
            // not as a part of some other word.
            EXPECT_EQ(line.find("rk-1"), std::string::npos) << line;
            EXPECT_EQ(line.find("\"mfa\""), std::string::npos) << line;
        }
    }
}

// The table compares testCon by name only; here the payload is checked, a default message for a
// reply without a comment. The text goes straight into the reply handler, so no socket and no
// testbed reply are involved.
TEST_F(KnockReplies, TestFailureWithoutCommentTellsTheWindow) {
    SystemInfoTransfer info;
    auto session = newSession(info);
    NotificationRecorder notes({note::testCon});
    auto knock = TunnelKnockUDPSession::create(session);
    knock->setType(ConnectType::TestCon);
    knock->handleReplyText(R"({"result": 500})");
    auto post = notes.waitFor(note::testCon, 5s);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->object, json({{"msg", "敲门失败！"}}));
}

// Crosses three kinds of successful answer with three places for "nextcmd": at the top, inside
// "content", and in both with different values. Only the top one may count.
TEST(KnockNextStep, OnlyTheTopLevelNextCommandChoosesTheStep) {
    struct Knock {
        const char* what;
        ConnectType type;
        json reply;  // a successful answer; "nextcmd" is added per placement
    };
    const Knock knocks[] = {
        {"verify", ConnectType::Controller, {{"result", 100}, {"comment", "ok"}, {"command", "verifyV2"}}},
        {"reconnect", ConnectType::ReConnCtl, {{"result", 100}, {"comment", "ok"}}},
        {"QR authorisation", ConnectType::Authorityresult, {{"result", 100}, {"comment", "ok"}}},
    };
    struct Placement {
        const char* what;
        std::optional<std::string> top, inside;
        // The next command expected afterwards; empty when the reply has none at the top level.
        std::string step;
        // Expected for the reconnect and QR answers only; a verify answer has the same behaviour
        // in each placement.
        BehaviorType behaviour;
    };
    const Placement placements[] = {
        {"top level only", "otp", std::nullopt, "otp", BehaviorType::BehaviorNextcmd},
        {"inside content only", std::nullopt, "otp", "", BehaviorType::BehaviorOnline},
        {"both, different", "accesspolicyV2", "otp", "accesspolicyV2", BehaviorType::BehaviorNextcmd},
    };
    for (const auto& k : knocks) {
        for (const auto& p : placements) {
            SCOPED_TRACE(std::string(k.what) + ", " + p.what);
            SystemInfoTransfer info;
            auto session = newSession(info);
            // A marker that shows whether the field was left alone ("before") or cleared ("").
            session->signInState().setNextcmd("before");
            json reply = k.reply;
            // Replaces the content as a whole, so the next command is put in after this line.
            reply["content"] = {{"userid", "u1"}, {"status", "1"}, {"sharedkey", "sk"}};
            if (p.top) reply["nextcmd"] = *p.top;
            if (p.inside) reply["content"]["nextcmd"] = *p.inside;
            auto knock = TunnelKnockUDPSession::create(session);
            knock->setType(k.type);
            knock->handleReplyText(reply.dump());

            // A verify answer always goes on by the next step, empty when the reply names none.
            const bool verify = k.type == ConnectType::Controller;
            EXPECT_EQ(session->signInState().curBehaviorType(),
                      verify ? BehaviorType::BehaviorNextcmd : p.behaviour);
            if (p.step.empty() && !verify) {
                // Never the step inside "content"; a QR authorisation starts an attempt of its own,
                // with no step left from an earlier one.
                EXPECT_EQ(session->signInState().nextcmd(),
                          k.type == ConnectType::Authorityresult ? "" : "before");
                // Where no step is taken, the version 2 fields are not looked at.
                continue;
            }
            // A verify answer with the command only inside "content" gets here too: its step is
            // "", so the marker must have been cleared and "otp" not taken.
            EXPECT_EQ(session->signInState().nextcmd(), p.step);
            // The rest of the version 2 set comes from "content".
            EXPECT_EQ(session->accountState().userId(), "u1");
            EXPECT_EQ(session->signInState().status(), "1");
            EXPECT_EQ(session->signInState().sharedKey(), "sk");
        }
    }
}

// The multi-factor answer passes its next command to the window in the notification. With
// "requestcode" at the top and "other" inside, the payload shows which one was used.
TEST(KnockNextStep, TheMultiFactorAnswerHandsOnTheTopLevelNextCommand) {
    SystemInfoTransfer info;
    auto session = newSession(info);
    NotificationRecorder notes({note::multiauthconfig});
    auto knock = TunnelKnockUDPSession::create(session);
    knock->handleReplyText(json{{"result", 110},
                                {"command", "multiauthconfig"},
                                {"nextcmd", "requestcode"},
                                {"content", {{"nextcmd", "other"}, {"mobile", "138****0000"}}}}
                               .dump());
    const auto post = notes.waitFor(note::multiauthconfig, 5s);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->object.value("nextcmd", ""), "requestcode");
}

// ---- Unanswered knocks, other senders, oversized datagrams, families.

class KnockPeers : public ::testing::Test {
protected:
    // Makes the fixture's deployment current again for each test, as another fixture in this
    // process may have set its own.
    KnockPeers() : dep(TestDeploymentFor()) { Deployment::setCurrent(dep); }
    // The keys are made and loaded once, on first use. All tests of this fixture then share one
    // deployment, so encryptReply(dep, ...) matches what the knock decrypts.
    static Deployment TestDeploymentFor() {
        static const Deployment d = [] {
            ScratchDir dir;
            testbed::makePki(dir.path(), "ctl.zelqa.test");
            return Deployment::load(dir.path() / "deployment.json");
        }();
        return d;
    }
    Deployment dep;
    ShortTimings timings;
};

// Traces a sign-in knock to its very end: two datagrams to the main address, two to the spare one,
// then a single hint to the user. Two separate peers make it visible which address was knocked and
// how often.
TEST_F(KnockPeers, NoReplyResendsOnceThenTriesTheSpareHostThenGivesUp) {
    SystemInfoTransfer info;
    auto session = newSession(info);
    UdpPeer main, spare;
    session->signInState().setKnockport(std::to_string(main.port()));
    session->signInState().setSecondhost("127.0.0.1");
    session->signInState().setSecondport(std::to_string(spare.port()));
    NotificationRecorder notes({note::systemHint});
    LogCapture log;
    session->knockController();

    auto first = main.receive(10s);
    auto second = main.receive(10s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bytes, second->bytes);  // the same datagram, resent once
    // 100 ms are five ticks of 20 ms, enough for a third datagram to show up if one were sent.
    EXPECT_FALSE(main.receive(100ms));
    auto spare1 = spare.receive(10s);
    auto spare2 = spare.receive(10s);
    ASSERT_TRUE(spare1 && spare2);
    auto hint = notes.waitFor(note::systemHint, 10s);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->object, json({{"msg", "连接超时"}, {"result", 0}, {"wait", "knock"}}))
        << "the knock went unanswered";
    // The mark for the second try is cleared again, so a later attempt starts from the beginning.
    EXPECT_FALSE(session->signInState().secondTry());
    EXPECT_EQ(session->signInState().secondhost(), "127.0.0.1");
    // The spare port has become the knock port: the move to the spare address stays in the state
    // after the failure.
    EXPECT_EQ(session->signInState().knockport(), std::to_string(spare.port()));
    // One line for each address that ran out of attempts.
    EXPECT_EQ(log.count("达到最大敲门次数"), 2u);
    // Two sends to each of two addresses make four; other lines with the same text may add to it,
    // hence at least.
    EXPECT_GE(log.count("敲门时长:0s"), 4u);
}

// A reconnection whose knocks all go unanswered says so once, when nothing is left to try:
// without a spare address after its own knock, with one after the spare's.
TEST_F(KnockPeers, AnUnansweredReconnectionSaysSoOnce) {
    for (const bool withSpare : {false, true}) {
        SCOPED_TRACE(withSpare ? "with a spare address" : "without a spare address");
        SystemInfoTransfer info;
        auto session = newSession(info);
        UdpPeer main, spare;
        session->signInState().setKnockport(std::to_string(main.port()));
        if (withSpare) {
            session->signInState().setSecondhost("127.0.0.1");
            session->signInState().setSecondport(std::to_string(spare.port()));
        }
        // Set up before the knock, since with short ticks the hint may come soon after it.
        NotificationRecorder notes({note::systemHint});
        session->knockReconnect();
        ASSERT_TRUE(main.receive(10s));
        if (withSpare) {
            ASSERT_TRUE(spare.receive(10s)) << "the spare address is knocked";
        }
        auto hint = notes.waitFor(note::systemHint, 10s);
        ASSERT_TRUE(hint);
        EXPECT_EQ(hint->object, json({{"msg", "连接超时"}, {"result", 0}, {"wait", "knock"}}));
        // Every knock of the reconnection is over once nothing holds the session any more.
        ASSERT_TRUE(eventually([&] { return session.use_count() == 1; }, 10s));
        // Counted only now that no knock is left, so a second hint cannot come after the count.
        EXPECT_EQ(notes.count(note::systemHint), 1u);
    }
}

// A sign-in's knock still waiting when the user begins another attempt belongs to the attempt
// left: its answer changes nothing of the session and opens no link, and the end of its wait
// says nothing. The attempt begun since goes on by its own knock, and says its own word.
TEST_F(KnockPeers, ASignInKnockOfAnAttemptNoLongerCurrentChangesNothing) {
    // Replaces the fixture's 20 ms, under which the first knock could end by itself before the
    // second sign-in.
    ScopedTiming waits{[](Timing& t) { t.knockTick = 300ms; }};  // the second attempt begins well within
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered late" : "left unanswered");
        SystemInfoTransfer info;
        auto session = newSession(info);
        // One peer for each attempt, so the receiving peer tells whose knock arrived.
        UdpPeer first, second;
        LogCapture log;
        NotificationRecorder notes({note::systemHint});
        const auto request = [](std::uint16_t port, const char* user) {
            SignInRequest r;
            r.host = "127.0.0.1";
            r.port = std::to_string(port);
            r.user = user;
            return r;
        };
        session->signIn(request(first.port(), "alice"));
        const auto left = first.receive(5s);
        ASSERT_TRUE(left);
        session->signIn(request(second.port(), "bob"));
        ASSERT_TRUE(second.receive(5s)) << "the new attempt's knock";
        if (answered) {
            // Sent by the peer that was knocked and to the port that knock came from, since a
            // reply from another sender would be ignored for that reason and prove nothing here.
            first.sendTo(
                "127.0.0.1", left->fromPort,
                encryptReply(dep, {{"result", 100},
                                   {"comment", "ok"},
                                   {"command", "verifyV2"},
                                   {"nextcmd", "onlineV2"},
                                   {"content", {{"userid", "u-alice"}, {"refreshkey", "rk-alice"}}}}));
            // The late answer is read and the old knock's socket closed; the checks that follow
            // then show that its content was not applied, not merely that it had yet to arrive.
            ASSERT_TRUE(log.waitFor("关闭敲门UDP成功")) << "the answer was not taken";
            EXPECT_EQ(session->accountState().userId(), std::nullopt) << "the attempt left wrote its account";
            EXPECT_EQ(session->accountState().refreshkey(), std::nullopt);
            EXPECT_EQ(session->signInState().nextcmd(), "");
        }
        // The new attempt's knock goes unanswered too: its word is the only one.
        ASSERT_TRUE(notes.waitFor(note::systemHint, 10s));
        ASSERT_TRUE(eventually([&] { return session.use_count() == 1; }, 10s));
        // Alice's knock ended too, answered or not, but may not add a hint of its own.
        EXPECT_EQ(notes.count(note::systemHint), 1u);
        EXPECT_EQ(session->signInState().username(), "bob");
    }
}

// Every question a window waits on ends, when the controller leaves it unanswered, with one
// "knockUnanswered" naming its command at the end of its one wait; an answer that comes after
// that finds the knock over and changes nothing.
TEST_F(KnockPeers, AnUnansweredQuestionEndsWithOneWordNamingIt) {
    using S = TunnelServerNIOSession;
    // One row for each question: the command expected in the closing word, the call that asks it,
    // and the notification its answer would post.
    const struct {
        const char* command;
        std::function<void(S&)> ask;
        NoteName answered;  // what the answer would have posted
    } rows[] = {
        {"captcha", [](S& s) { s.getCaptcha(); }, note::getCaptcha},
        {"authmode", [](S& s) { s.getAuthmode(); }, note::getAuthmode},
        {"featureconfig", [](S& s) { s.getFeatureconfig(); }, note::getWechatLogin},
        {"qrcode", [](S& s) { s.knockQrcode(); }, note::qrcode},
        {"authorityresultV2", [](S& s) { s.knockAuthorityResult(); }, note::authorityresult},
        {"multiauthconfig",
         [](S& s) {
             s.forgetPwdRequest("multiauthconfig", json{{"username", "alice"}});
         },
         note::multiauthconfig},
        {"requestcode",
         [](S& s) {
             s.forgetPwdRequest("requestcode", json{{"username", "alice"}, {"multiauth", "m"}});
         },
         note::requestcode},
        {"checkcode",
         [](S& s) {
             s.forgetPwdRequest("checkcode", json{{"username", "alice"}, {"multiauth", "m"}, {"code", "1"}});
         },
         note::checkcode},
        {"resetpwd",
         [](S& s) {
             s.forgetPwdRequest("resetpwd", json{{"token", "t"}, {"newpwd", "x"}});
         },
         note::resetpwd},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        SystemInfoTransfer info;
        auto session = newSession(info);
        session->signInState().setVerifyNew(true);
        UdpPeer controller;
        session->signInState().setKnockport(std::to_string(controller.port()));
        // Listens both for the closing word and for the answer's notification, so that the second
        // can be shown to be absent.
        NotificationRecorder notes({note::knockUnanswered, row.answered});
        row.ask(*session);
        const auto knock = controller.receive(5s);
        ASSERT_TRUE(knock);
        const auto word = notes.waitFor(note::knockUnanswered, 10s);
        ASSERT_TRUE(word) << "the wait ended without a word";
        // The command lets a window tell its own question from another one that ended at the same
        // time.
        EXPECT_EQ(word->object, json({{"command", row.command}}));
        // The datagram received above was the only one: a question is not repeated the way a
        // sign-in knock is.
        EXPECT_FALSE(controller.receive(100ms)) << "resent";
        // The answer, late: nobody reads it.
        controller.sendTo(
            "127.0.0.1", knock->fromPort,
            encryptReply(dep, {{"result", 110},
                               {"command", row.command},
                               {"content", {{"captcha", "late"}, {"token", "late"}, {"state", 1}}}}));
        ASSERT_TRUE(eventually([&] { return session.use_count() == 1; }, 10s));
        // Leaves time for a notification that a late answer might still cause before the counts
        // are read.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(notes.count(row.answered), 0u) << "a late answer was read";
        EXPECT_EQ(notes.count(note::knockUnanswered), 1u);
        // Still unset: the content of the late answer carries a captcha for each row, so a value
        // here would mean that it was read.
        EXPECT_EQ(session->signInState().captcha(), std::nullopt);
    }
}

// A QR code's poll whose answer authorises the code only after the user moved on: a typed
// attempt began meanwhile, or the QR tab was left. The answer changes nothing of the session; on
// the QR road still, the same answer begins the QR code's attempt.
TEST_F(KnockPeers, ALateQrAuthorisationChangesNothingOfTheRoadTakenSince) {
    // A successful authorisation under a name that neither the test's session nor the typed
    // attempt uses, so any trace of it is plain to see.
    const json authorised{{"result", 100},
                          {"comment", "ok"},
                          {"content", {{"state", 2}, {"userid", "u-qr"}, {"username", "mallory"}}}};
    const struct {
        const char* since;
        // What the user does between the poll's start and its answer; the last case does nothing
        // and shows that the same answer does work on the QR road.
        std::function<void(TunnelServerNIOSession&, std::uint16_t knockPort)> moveOn;
        bool authorises;
    } cases[] = {
        {"a typed attempt began",
         [](TunnelServerNIOSession& s, std::uint16_t knockPort) {
             SignInRequest typed;
             typed.host = "127.0.0.1";
             typed.port = std::to_string(knockPort);
             typed.user = "alice";
             typed.sealedPassword = "sealed";
             s.signIn(typed);
         },
         false},
        {"the QR tab was left", [](TunnelServerNIOSession& s, std::uint16_t) { s.leaveQrRoad(); }, false},
        {"still on the QR road", [](TunnelServerNIOSession&, std::uint16_t) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since);
        SystemInfoTransfer info;
        auto session = newSession(info);
        UdpPeer controller;  // takes the typed attempt's knock and stays silent
        auto poll = TunnelKnockUDPSession::create(session);
        poll->setType(ConnectType::Authorityresult);
        // Notes the attempt under which the poll began. This has to happen before moveOn, because
        // the later comparison with the session's current attempt is what makes the answer late.
        poll->setPolledUnder(session->attemptNumber());
        Completion done;
        poll->setCompletion(done.fn());
        c.moveOn(*session, controller.port());
        // Read after moving on: the answer must leave the new road's values alone, and in the
        // first case the name is already "alice".
        const std::string user = session->signInState().username();
        const BehaviorType behaviour = session->signInState().curBehaviorType();
        // Created after moveOn, so that what moving on may post itself is not mistaken for an
        // effect of the answer.
        NotificationRecorder notes({note::authorityresult});

        poll->handleReplyText(authorised.dump());
        if (c.authorises) {
            EXPECT_EQ(session->signInState().username(), "mallory");
            EXPECT_EQ(session->accountState().userId(), "u-qr");
            EXPECT_EQ(done.calls.load(), 1) << "the QR code's sign-in goes on";
            EXPECT_TRUE(notes.waitFor(note::authorityresult, 5s));
        } else {
            EXPECT_EQ(session->signInState().username(), user);
            EXPECT_EQ(session->signInState().curBehaviorType(), behaviour);
            EXPECT_FALSE(session->accountState().userId());
            // No controller address was stored, so there is nothing a link could be opened to.
            EXPECT_EQ(session->signInState().svrhost(), "");
            EXPECT_EQ(done.calls.load(), 0) << "no link is opened for it";
            EXPECT_FALSE(notes.waitFor(note::authorityresult, 300ms));
        }
        poll.reset();  // it holds the session
        // The typed attempt's unanswered knock may still hold the session, so it is let go of
        // before info is destroyed.
        releaseSession(session);
    }
}

// Sends the waiting knock a success from the wrong port, then an oversized datagram from the right
// one, then a proper answer. Only the last may end the knock, which also shows that the first two
// did not stop it from listening.
TEST_F(KnockPeers, ReplyFromAnotherPortIsIgnoredAndOversizedIsDropped) {
    SystemInfoTransfer info;
    auto session = newSession(info);
    UdpPeer target, forger;
    LogCapture log;
    Completion done;
    auto knock = TunnelKnockUDPSession::create(session);
    knock->sendUDPData("127.0.0.1", ConnectType::Controller, "{}", 0, target.port(), done.fn());
    auto knockDatagram = target.receive(3s);
    ASSERT_TRUE(knockDatagram);

    // A forged success from another local port, and an oversized datagram from the target.
    forger.sendTo(
        "127.0.0.1", knockDatagram->fromPort,
        encryptReply(dep, {{"result", 100}, {"comment", "ok"}, {"content", {{"method", "forged"}}}}));
    target.sendTo("127.0.0.1", knockDatagram->fromPort, std::vector<std::uint8_t>(2045, 0x41));
    ASSERT_TRUE(log.waitFor("IP包长度太大了"));
    // The forged success was sent before the oversized datagram, and neither has called the
    // completion.
    EXPECT_EQ(done.calls.load(), 0);

    target.sendTo(
        "127.0.0.1", knockDatagram->fromPort,
        encryptReply(dep, {{"result", 100}, {"comment", "ok"}, {"content", {{"method", "genuine"}}}}));
    ASSERT_TRUE(log.waitFor("关闭敲门UDP成功"));
    EXPECT_EQ(done.calls.load(), 1);
    // The method names the reply that was taken: "forged" here would mean that the sender was not
    // checked.
    EXPECT_EQ(session->signInState().method(), "genuine");
}

// The family of the socket must come from the address being knocked, and not from the first
// gateway in the list, which is IPv4 here while the target is IPv6.
TEST_F(KnockPeers, SocketFamilyFollowsTheTarget) {
    SystemInfoTransfer info;
    auto session = newSession(info);
    session->gatewayState().setGwHost({std::string("127.0.0.1")});  // an IPv4 first gateway
    UdpPeer v6("::1");
    LogCapture log;
    NotificationRecorder notes({note::gatewayUnanswered, note::systemHint});
    auto knock = TunnelKnockUDPSession::create(session);
    // An empty completion is allowed: nobody is told of success, but the time-out is still
    // reported.
    knock->sendUDPData("::1", ConnectType::Gateway, "{}", 3, v6.port(), {});
    auto d = v6.receive(3s);
    ASSERT_TRUE(d) << "an IPv6 gateway must be knocked over IPv6";
    EXPECT_EQ(d->fromAddress, "::1");
    EXPECT_TRUE(log.waitFor("达到最大敲门次数"));
    // A gateway that never answers is said, as a refusing one is: to the front ends by its
    // address, and to the user as the hint "连接超时".
    const auto silent = notes.waitFor(note::gatewayUnanswered, 3s);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->object.value("host", ""), "::1");
    const auto hint = notes.waitFor(note::systemHint, 3s);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->object.value("msg", ""), "连接超时");
}

// The knock address must be a numeric one. The ending .invalid is reserved and never resolves, but
// the refusal is expected for the form of the address, with its own message and the session
// closed.
TEST_F(KnockPeers, HostNameIsRefusedAndClosesTheSession) {
    SystemInfoTransfer info;
    auto session = newSession(info);
    session->signInState().setKnockaddr("controller.invalid");
    NotificationRecorder notes({note::systemHint, note::ctlDisConnected});
    LogCapture log;
    session->knockController();
    auto hint = notes.waitFor(note::systemHint, 3s);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->object.value("msg", ""), "网关地址无效");
    // The disconnect is expected to have been posted by the time the hint is seen, and only once.
    EXPECT_EQ(notes.count(note::ctlDisConnected), 1u);
    EXPECT_TRUE(log.contains("无效地址:controller.invalid"));
    // Close-all reports to the shared state through the main queue; let it land before `info` goes.
    if (auto* q = dynamic_cast<IoContextMainQueue*>(&MainQueue::shared())) q->drain();
}

TEST(KnockValidity, EachStoredTextIsJudgedAfresh) {
    // In this order on one thread: a validity that looks like the one before must not take its
    // answer.
    const std::string future = dateStringAddingSeconds(600), past = dateStringAddingSeconds(-600);
    // The valid text returns after a past one, after a malformed one and after none, so a result
    // kept from the previous call would show. Trailing characters spoil a text: a future time
    // followed by a space is not accepted.
    const struct {
        std::optional<std::string> text;
        bool later;
    } cases[] = {{future, true},        {past, false},  {future, true},       {"2026-13-45 99:99:99x", false},
                 {std::nullopt, false}, {future, true}, {future + " ", false}};
    for (const auto& c : cases) EXPECT_EQ(isLaterThanNow(c.text), c.later) << c.text.value_or("(none)");
}

// A gateway knock whose validity still runs is skipped, and its completion is called at once as
// though the gateway had answered; with an expired one a datagram is sent. Both are checked for a
// plain gateway knock and for a flow channel's.
TEST_F(KnockPeers, ValidGatewayKnockIsSkippedAndAnExpiredOneKnocks) {
    SystemInfoTransfer info;
    auto session = newSession(info);
    UdpPeer gw;
    // Sixty seconds ahead, far longer than the test takes, and keyed by host, so the port plays no
    // part.
    session->gatewayState().setKnockGwHostRemainTime({{"127.0.0.1", dateStringAddingSeconds(60)}});
    Completion skipped;
    TunnelKnockUDPSession::create(session)->sendUDPData("127.0.0.1", ConnectType::Gateway, "{}", 7, gw.port(),
                                                        skipped.fn());
    EXPECT_EQ(skipped.calls.load(), 1);  // at once, on the calling thread
    EXPECT_EQ(skipped.sport, 7);
    // Nothing reaches the gateway, so the completion above came from the stored validity and not
    // from an answer.
    EXPECT_FALSE(gw.receive(200ms));
    // A flow channel's knock of that gateway: the same, with the flow's key.
    auto flowCalls = std::make_shared<Completion>();
    // Shared, like flowCalls, and held by the callbacks themselves: the last knock of this test is
    // left unanswered, and its failure callback may run after the test body has ended.
    auto flowFailed = std::make_shared<std::atomic<int>>(0);
    const auto knocked = [flowCalls](std::optional<std::string> h, std::optional<std::uint16_t> p) {
        flowCalls->fn()(std::move(h), p);
    };
    session->knockFlowGateway(9, "127.0.0.1", gw.port(), knocked, [flowFailed] { ++*flowFailed; });
    EXPECT_EQ(flowCalls->calls.load(), 1);
    EXPECT_EQ(flowCalls->host, "127.0.0.1");
    // The flow's key comes back in place of the source port, so the caller can tell which flow may
    // go on.
    EXPECT_EQ(flowCalls->sport, 9);
    EXPECT_FALSE(gw.receive(200ms));

    // The entry is still there but a minute old: an expired validity counts as none.
    session->gatewayState().setKnockGwHostRemainTime({{"127.0.0.1", dateStringAddingSeconds(-60)}});
    LogCapture log;
    TunnelKnockUDPSession::create(session)->sendUDPData("127.0.0.1", ConnectType::Gateway, "{}", 7, gw.port(),
                                                        {});
    EXPECT_TRUE(gw.receive(3s));
    EXPECT_TRUE(log.waitFor("达到最大敲门次数"));  // left unanswered, it ends on its own
    session->knockFlowGateway(9, "127.0.0.1", gw.port(), knocked, [flowFailed] { ++*flowFailed; });
    EXPECT_TRUE(gw.receive(3s));
    // Still the one call from the skipped knock.
    EXPECT_EQ(flowCalls->calls.load(), 1);  // waits for the gateway's answer
    EXPECT_EQ(flowFailed->load(), 0);
}

namespace {

// Whether UDP port `port` of this machine is free: nothing holds it, so a socket can take it.
bool udpPortFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The address is left at zero, meaning all local addresses, so the bind fails if a socket
    // holds the port on any one of them. When no socket could be made the port counts as not free.
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Closed at once, or the check itself would keep the port taken for the next call.
    if (fd >= 0) ::close(fd);
    return free;
}

}  // namespace

// A query (and a connection test) that gets no answer is sent once and ends with its wait: its
// socket closes, so a controller that never answers one costs no socket and no thread for long.
TEST_F(KnockPeers, AQueryWithoutReplyIsSentOnceAndClosesItsSocketAtTheEndOfItsWait) {
    ScopedTiming waits{[](Timing& t) { t.knockTick = 200ms; }};  // the open socket is seen meanwhile
    // The kinds of knock that ask or test something; sign-in, reconnection and gateway knocks are
    // not among them and have tests of their own.
    for (const ConnectType type :
         {ConnectType::Captcha, ConnectType::Authmode, ConnectType::Featureconfig, ConnectType::Qrcode,
          ConnectType::Authorityresult, ConnectType::Multiauthconfig, ConnectType::TestCon}) {
        SCOPED_TRACE(static_cast<int>(type));
        SystemInfoTransfer info;
        auto session = newSession(info);
        UdpPeer target;
        // The test keeps no reference to the knock, so it has to stay alive by itself until its
        // wait is over.
        TunnelKnockUDPSession::create(session)->sendUDPData("127.0.0.1", type, "{}", 0, target.port(), {});
        const auto knock = target.receive(3s);
        ASSERT_TRUE(knock);
        // Must hold first, or finding the port free later would say nothing about the socket
        // having been closed.
        ASSERT_FALSE(udpPortFree(knock->fromPort)) << "the knock's socket holds its port while it waits";
        // Polls up to a deadline instead of sleeping for a fixed time: the wait is short, but a
        // loaded machine may need longer.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!udpPortFree(knock->fromPort) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(udpPortFree(knock->fromPort)) << "the socket stays open after the wait";
        EXPECT_FALSE(target.receive(200ms)) << "resent";
    }
}

// The controller checks the captcha it handed out last: the answer to the knock that reached it
// last. A captcha question still waiting when the user signs in must not have its late answer
// replace the sign-in's captcha, whichever answer comes first.
TEST_F(KnockPeers, TheCaptchaKeptIsTheAnswerToTheKnockSentLast) {
    ScopedTiming slow{[](Timing& t) { t.knockTick = 1s; }};  // nothing is resent meanwhile
    // Two different captchas, so that the value left at the end names the answer it came from.
    const json questionAnswer{{"result", 110}, {"command", "captcha"}, {"content", {{"captcha", "Q9xR"}}}};
    const json signInAnswer{{"result", 110},
                            {"comment", "请输入验证码"},
                            {"command", "verifyV2"},
                            {"content", {{"captcha", "c7Kp"}}}};
    for (const bool signInAnsweredFirst : {true, false}) {
        SCOPED_TRACE(signInAnsweredFirst ? "the sign-in answered first" : "answered in order");
        SystemInfoTransfer info;
        auto session = newSession(info);
        UdpPeer controller;
        LogCapture log;
        // Each knock's datagram as the controller receives it: the question's before the sign-in's.
        auto knock = [&](ConnectType type) {
            TunnelKnockUDPSession::create(session)->sendUDPData("127.0.0.1", type, "{}", 0, controller.port(),
                                                                {});
            return controller.receive(3s);
        };
        const auto question = knock(ConnectType::Captcha);
        ASSERT_TRUE(question);
        const auto signIn = knock(ConnectType::Controller);
        ASSERT_TRUE(signIn);

        std::vector<std::pair<std::uint16_t, json>> answers{{question->fromPort, questionAnswer},
                                                            {signIn->fromPort, signInAnswer}};
        // Swapped, "c7Kp" comes first and the question's "Q9xR" after it, and the later arrival
        // must not win. Unswapped, the second answer simply replaces the first.
        if (signInAnsweredFirst) std::swap(answers[0], answers[1]);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            controller.sendTo("127.0.0.1", answers[i].first, encryptReply(dep, answers[i].second));
            // Waits for the first closing line, then for the second, so the answers are handled
            // one after the other in the chosen order.
            ASSERT_TRUE(log.waitFor("关闭敲门UDP成功", 5s, i + 1)) << "answer " << i << " was not taken";
        }
        EXPECT_EQ(session->signInState().captcha(), "c7Kp");
        // A knock that closed its socket may still hold the session a moment.
        releaseSession(session);
    }
}

// A connection test without a reply tells its window so, in words that differ from those for a
// refusing reply, and takes the session back out of the test behaviour.
TEST_F(KnockPeers, TestKnockWithoutReplyTellsTheWindow) {
    SystemInfoTransfer info;
    auto session = newSession(info);
    // Set by hand, as sendUDPData is called directly here; without it the final check could not
    // show a change.
    session->signInState().setCurBehaviorType(BehaviorType::BehaviorTestCon);
    UdpPeer target;
    NotificationRecorder notes({note::testCon});
    TunnelKnockUDPSession::create(session)->sendUDPData("127.0.0.1", ConnectType::TestCon, "{}", 0,
                                                        target.port(), {});
    ASSERT_TRUE(target.receive(3s));
    auto post = notes.waitFor(note::testCon, 3s);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->object, json({{"msg", "未收到敲门回复"}}));
    EXPECT_FALSE(target.receive(100ms));  // nothing is resent
    IoContextMainQueue* q = dynamic_cast<IoContextMainQueue*>(&MainQueue::shared());
    // The behaviour may be put back by a task on the main queue, so the queue is emptied before
    // the state is read.
    if (q) q->drain();
    EXPECT_EQ(session->signInState().curBehaviorType(), BehaviorType::BehaviorConnect);
}

}  // namespace
