// What the controller session does with each frame and answer it reads: the type switch, the
// answer parser, the dispatch of successes and the default failure handling. No link is up, so
// the requests that answers trigger are dropped silently.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "controller/TunnelServerNIOSession.h"
#include "platform/Deployment.h"
#include "platform/MainQueue.h"
#include "platform/Timing.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TestDeployment.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs decode on the session's event loop and waits for it, so its direct effects are in place on
// return. The wait is also what lets the lambda hold bytes and done by reference. Work that decode
// passes on to the main queue still needs drainMainQueue.
void feedBytes(TunnelServerNIOSession& s, const std::vector<std::uint8_t>& bytes) {
    std::promise<void> done;
    s.postToEventLoop([&] {
        s.decode(bytes);
        done.set_value();
    });
    done.get_future().wait();
}

// The notes are compared as a whole and in order, so an empty list means that neither a hint nor a
// disconnect may be posted. The logs are only searched for, and further lines do no harm.
struct DispatchCase {
    const char* name;
    std::uint8_t type;
    std::string body;
    std::vector<std::string> notes;  // "systemHint:<msg>" for hints
    std::vector<std::string> logs;   // texts that must be logged
    // The sign-in step the answer leads to; absent: not checked.
    std::optional<CertificationProess> step = std::nullopt;
};

TEST(ControllerDispatch, FramesAndAnswers) {
    // The frame type decides how a bad body ends: on type 1 it closes the session with a parse
    // hint, on type 3 it gives just a hint about the resources. A result counts as success as the
    // number 100 or the text "100", but accesspolicy has codes of its own, 200 to go on and 201 to
    // show the comment. A failed secbaseline does not stop the sign-in, whereas a failed offline
    // closes the session.
    const std::vector<DispatchCase> cases = {
        {"header-only keepalive", 0, "", {}, {"属性长度太短"}},
        {"keepalive with a body", 0, "abcd", {}, {"保活"}},
        {"unknown type", 10, "{\"x\":1}", {}, {"proto:NONE", "不支持的包类型"}},
        {"not JSON on an answer type", 1, "nonsense", {"systemHint:解析失败", "ctlDisConnected"}, {}},
        {"not JSON on the resource type", 3, "nonsense", {"systemHint:获取资源失败"}, {}},
        {"unknown command, success",
         1,
         R"({"result":100,"command":"verify"})",
         {},
         {"invalid command:verify"}},
        {"unknown command, failure",
         1,
         R"({"result":500,"command":"verify","comment":"c"})",
         {},
         {"invalid command:verify"}},
        {"result as text 100 is success",
         1,
         R"({"result":"100","command":"obtain","comment":"challenge"})",
         {},
         {"command:obtain"}},
        {"accesspolicy 201 shows the comment",
         1,
         R"({"result":201,"command":"accesspolicy","comment":"不合规"})",
         {"systemHint:不合规"},
         {}},
        // That the "online" request goes out is checked against the testbed (ControllerLink).
        {"accesspolicy 200 asks to go online",
         1,
         R"({"result":200,"command":"accesspolicy","comment":"x"})",
         {},
         {}},
        {"offline failure ends the session",
         6,
         R"({"result":1,"command":"offline","comment":"已下线"})",
         {"ctlDisConnected", "systemHint:已下线"},
         {}},
        {"terminfo success does nothing",
         8,
         R"({"result":100,"command":"terminfo"})",
         {},
         {"command:terminfo"}},
        {"secbaseline failure goes on",
         1,
         R"({"result":3,"command":"secbaseline"})",
         {},
         {"secbaseline"},
         CertificationProess::AuthIdentity},
        {"autoopen failure is only logged",
         3,
         R"({"result":3,"command":"autoopen","comment":"nope"})",
         {},
         {"comment:nope"}},
        {"other failure shows the comment",
         6,
         R"({"result":3,"command":"devicelist","comment":"失败了"})",
         {"systemHint:失败了"},
         {}},
        {"push goes to the push handler", 7, R"({"pushmessage":1})", {}, {"ctl push msg:"}},
        // Nested far beyond any real answer (a failure is logged and its content copied): refused
        // as not JSON, and the session lives on.
        {"deeply nested failure answer",
         1,
         R"({"result":3,"command":"devicelist","comment":"x","content":{"a":)" + std::string(30000, '[') +
             std::string(30000, ']') + "}}",
         {"systemHint:解析失败", "ctlDisConnected"},
         {}},
        {"network answer is dispatched",
         5,
         R"({"result":100,"command":"network"})",
         {"systemHint:获取网络配置失败"},
         {"获取网络配置失败"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemInfoTransfer info;
        // Starts as connected so that a close can be seen: the flag must have dropped exactly in
        // the cases that posted ctlDisConnected.
        info.isConnect = true;
        auto s = TunnelServerNIOSession::create(info);
        LogCapture log;
        NotificationRecorder notes({note::systemHint, note::ctlDisConnected});
        // Kept apart from notes, whose list is compared exactly and would otherwise fail on each
        // report of a sign-in step.
        NotificationRecorder progress({note::authProcess});
        feedBytes(*s, ctlFrame(c.type, c.body));
        std::vector<std::string> seen;
        for (const auto& p : notes.posts())
            seen.push_back(p.name == "systemHint" ? "systemHint:" + p.object.value("msg", "") : p.name);
        EXPECT_EQ(seen, c.notes);
        for (const auto& l : c.logs) EXPECT_TRUE(log.contains(l)) << l;
        if (c.step) {
            EXPECT_EQ(s->signInState().authProcess(), *c.step);
        }
        // Close-all reports the link as down through the main queue.
        drainMainQueue();
        const bool closed = notes.count(note::ctlDisConnected) > 0;
        // Read after the main queue has been drained, because that is where the flag is cleared.
        // An earlier look could still find it true.
        EXPECT_EQ(info.isConnect.load(), !closed);
        // The report carries the step it was posted for.
        if (c.step) {
            const auto reports = progress.posts();
            ASSERT_FALSE(reports.empty());
            // Takes the last report, since the step the answer leads to is the one posted last.
            EXPECT_EQ(reports.back().object, nlohmann::json({{"step", static_cast<int>(*c.step)}}));
        }
    }
}

// Two requests of a sign-in wait; the answer to the later one comes first. The earlier one is
// still unanswered, and the wait that runs out names it, not the one that was answered.
TEST(ControllerDispatch, AnAnswerCountsForTheRequestItNames) {
    // Cuts the wait for an answer to 300 ms before either request starts waiting, which leaves
    // ample room within the 5 s allowed for the hint.
    ScopedTiming shortWait{[](Timing& t) { t.signinAnswer = 300ms; }};
    SystemInfoTransfer info;
    auto s = TunnelServerNIOSession::create(info);
    NotificationRecorder notes({note::systemHint});
    s->expectAnswer("pattern");
    s->expectAnswer("terminfo");
    // Answers terminfo, the request registered second. If answers were matched by order of
    // arrival, this would settle "pattern" and the hint below would name the wrong request.
    feedBytes(*s, ctlFrame(8, R"({"result":100,"command":"terminfo"})"));
    const auto hint = notes.waitFor(note::systemHint, 5s);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->object,
              json({{"msg", "连接超时"}, {"result", 0}, {"wait", "answer"}, {"request", "pattern"}}));
    drainMainQueue();
}

TEST(ControllerDispatch, MethodAnswerStoresTheMethod) {
    SystemInfoTransfer info;
    auto s = TunnelServerNIOSession::create(info);
    feedBytes(*s, ctlFrame(1, R"({"result":100,"command":"method","content":{"method":"otp"}})"));
    EXPECT_EQ(s->signInState().method(), "otp");
    // A method that is not text clears the stored one. Keeping "otp" from the answer before would
    // let an old value pass for the new answer.
    feedBytes(*s, ctlFrame(1, R"({"result":100,"command":"method","content":{"method":5}})"));
    EXPECT_EQ(s->signInState().method(), std::nullopt);
    // Another frame type and command, but the same path: the value from content ends up in the
    // sign-in state.
    feedBytes(*s, ctlFrame(2, R"({"result":100,"command":"refresh","content":{"accesskey":"ak-9"}})"));
    EXPECT_EQ(s->signInState().accesskey(), "ak-9");
}

// Closing has to reset the state and tell the listeners even when no link was ever opened.
TEST(ControllerDispatch, CloseAllWithoutLink) {
    SystemInfoTransfer info;
    info.netMode = NetMode::Socks5;
    auto s = TunnelServerNIOSession::create(info);
    s->setLinkReady(true);
    s->signInState().setNextcmd("onlineV2");
    // Marks the sign-in as finished, and so challengeRemove must not be posted below.
    s->signInState().setAuthProcess(CertificationProess::AuthSuccess);
    info.tunReconCount = 3;
    NotificationRecorder notes(
        {note::ctlDisConnected, note::challengeRemove, note::disConnected, note::refreshDeviceList});
    s->closeCtlSession();
    drainMainQueue();
    EXPECT_FALSE(s->linkReady());
    EXPECT_EQ(s->signInState().nextcmd(), "");
    EXPECT_EQ(info.tunReconCount.load(), 0);
    EXPECT_EQ(notes.count(note::ctlDisConnected), 1u);
    EXPECT_EQ(notes.count(note::challengeRemove), 0u);  // signed in
    // Waits, because this notification may come after the main queue has been drained.
    // disConnected is counted only afterwards, so it must have been posted by the time the device
    // list is refreshed.
    ASSERT_TRUE(notes.waitFor(note::refreshDeviceList, 2s));
    EXPECT_EQ(notes.count(note::disConnected), 1u);
}

// With no link there is no channel loop to put the timer on. The call must log that and return
// without leaving a timer marked as scheduled.
TEST(ControllerDispatch, KeepaliveNeedsALink) {
    SystemInfoTransfer info;
    auto s = TunnelServerNIOSession::create(info);
    LogCapture log;
    s->setupKeepaliveTimer();
    EXPECT_TRUE(log.contains("eventloop为空"));
    EXPECT_FALSE(s->keepaliveScheduled());
}

// Without a spare host there is nothing to switch to: the user gets one hint, the second-try mark
// stays off and the knock address is left as it was.
TEST(ControllerDispatch, SpareAddressFallback) {
    SystemInfoTransfer info;
    auto s = TunnelServerNIOSession::create(info);
    NotificationRecorder notes({note::systemHint});
    s->signInState().setKnockaddr("127.0.0.1");
    s->trySecondConnect();  // no spare host: gives up at once
    EXPECT_EQ(notes.count(note::systemHint), 1u);
    EXPECT_FALSE(s->signInState().secondTry());
    EXPECT_EQ(s->signInState().knockaddr(), "127.0.0.1");
}

TEST(ControllerDispatch, EmptyOrBadServicePortOpensNothing) {
    SystemInfoTransfer info;
    auto s = TunnelServerNIOSession::create(info);
    // An empty port, one that is not a number and zero all end in the same hint. The host is valid
    // each time, so the port alone is the cause.
    for (const char* port : {"", "abc", "0"}) {
        // A new recorder for each port, so that the hint of the port before cannot satisfy the
        // wait.
        NotificationRecorder notes({note::systemHint});
        s->signInState().setSvrhost("127.0.0.1");
        s->signInState().setSvrport(port);
        s->start();
        auto hint = notes.waitFor(note::systemHint, 1s);
        ASSERT_TRUE(hint) << port;
        EXPECT_EQ(hint->object.value("msg", ""), "获取控制器地址或端口为空");
    }
}

}  // namespace

namespace {

TEST(ControllerDispatch, GatewayRecordWithoutGatewaySession) {
    Deployment::setCurrent(test::TestDeployment::generate().deployment);
    // Without a gateway session the record cannot go out, and the gateway is marked as failed in
    // both rounds. The rounds differ in the startup group, which is left only while the tunnel is
    // down.
    for (const bool tunnelUp : {false, true}) {
        SCOPED_TRACE(tunnelUp ? "tunnel up" : "tunnel down");
        SystemInfoTransfer info;
        auto s = TunnelServerNIOSession::create(info);
        MacInfo mac;
        mac.entityid = std::string(36, 'E');
        s->signInState().setMacInfo(mac);
        s->setTunnelConnected(tunnelUp);
        // One member is outstanding. With the tunnel down the failure leaves the group once, 1 - 1
        // = 0. With the tunnel up it does not leave, and 1 stays outstanding.
        s->setGroupEnterCount(1);
        // The entry has the address that sendSPA is given, which is how the failure finds it. Its
        // status starts at 0, so the 2 expected below can only come from this call.
        s->gatewayState().setGwCenterList({GwCenterModel{"gw", "192.0.2.1", "1", 0, ""}});
        LogCapture log;
        s->sendSPA(ConnectType::Gateway, "192.0.2.1", 5);
        EXPECT_TRUE(log.contains("未找到退出"));
        EXPECT_EQ(s->groupLeaveCount(), tunnelUp ? 0 : 1);
        EXPECT_EQ(s->startupGroup().outstanding(), tunnelUp ? 1 : 0);
        EXPECT_EQ(s->gatewayState().gwCenterList()[0].gwStatus, 2);
        EXPECT_EQ(s->gatewayState().gwCenterList()[0].gwResult, "连接异常");
    }
}

}  // namespace
