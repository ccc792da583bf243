// The main window's connection logic against a recording view, with a boot clock the test moves:
// the clock and its limit, the credit for time in the background, the connect switch, the network
// watch, the bounded recovery of a lost tunnel, the proxies of each mode and the sign-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/RecordingRootView.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using C = SessionCall;

std::string callNames(const std::vector<SessionCall>& calls) {
    std::string out;
    for (auto c : calls) out += std::string(out.empty() ? "" : ",") + toString(c);
    return out;
}

class RootConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Timing t = Timing::current();
        t.connectionClockTick = 5ms;
        t.sessionExpiredAlertDelay = 10ms;
        t.networkReturnReconnectDelay = 20ms;
        t.autoOpenSsoDelay = 10ms;
        t.backToLoginDelay = 10ms;
        // Out of the way unless a test wants them.
        t.terminalReport = t.gatewayStatusCheck = 1h;
        Timing::setCurrent(t);
        rig.sysInfo.netMode = NetMode::Tunnat;
    }
    // The logic loaded and the controller link up (as after a sign-in).
    void connected() {
        rig.sysInfo.isConnect = true;
        rig.link->linkReady = true;
        rig.load();
        post(note::ctlConnected);
        test::drainMain();
    }
    void post(NoteName name) {
        NotificationCenter::defaultCenter().post(name);
        test::drainMain();
    }
    static void pressSwitch(test::RootConnectionRig& local) {
        local.with([](RootConnection& c) { c.connectButtonAction(); });
    }
    // What happens to the window in the tables: the controller's notices, the switch (with the
    // link's session saying ready: the question, answered as the rig says; or not: the knock) and
    // the network's return.
    enum class Event { ctlConnected, ctlDisConnected, userEnds, autoOffline, switchKnocks, networkBack };
    void play(test::RootConnectionRig& local, Event event) {
        switch (event) {
            case Event::ctlConnected:
                post(note::ctlConnected);
                return;
            case Event::ctlDisConnected:
                post(note::ctlDisConnected);
                return;
            case Event::userEnds:
                local.link->linkReady = true;
                pressSwitch(local);
                return;
            case Event::autoOffline:
                post(note::autoOffline);
                return;
            case Event::switchKnocks:
                local.link->linkReady = false;
                pressSwitch(local);
                return;
            case Event::networkBack:
                local.with([](RootConnection& c) { c.reachabilityChanged(true); });
                return;
        }
    }
    // `local` loaded with its link up (the switch's question answered 确定), then brought into
    // `from` the way the application gets there.
    void bringInto(test::RootConnectionRig& local, LinkState from) {
        local.sysInfo.isConnect = true;
        local.link->linkReady = true;
        local.view.answer = AlertAnswer::confirmed;
        local.load();
        post(note::ctlConnected);
        if (from == LinkState::closing || from == LinkState::ended) pressSwitch(local);
        if (from == LinkState::down || from == LinkState::ended) post(note::ctlDisConnected);
        if (from == LinkState::signedOff) post(note::autoOffline);
        ASSERT_EQ(local.read<LinkState>([](RootConnection& c) { return c.state(); }), from);
    }
    std::int64_t timeValue() {
        return rig.read<std::int64_t>([](RootConnection& c) { return c.timeValue(); });
    }
    bool waitForClock(const std::string& digits) {
        return eventually([&] { return rig.view.state().clock == std::string("连接时间") + digits; }, 5s);
    }

    test::RootConnectionRig rig;
};

TEST(RootConnectionClock, FormatsHoursMinutesAndSeconds) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "00:00:00"},     {59, "00:00:59"},    {3600, "01:00:00"},   {3725, "01:02:05"},
        {28799, "07:59:59"}, {28800, "08:00:00"}, {360000, "100:00:00"}};
    for (auto [seconds, text] : cases) EXPECT_EQ(RootConnection::formatConnectTime(seconds), text) << seconds;
}

// Rows: the link's state, an event, and the state it leads to with what belongs to that state (the
// clock, the terminal report, the proxies of a socks5 session, the header), the session calls, and
// whether the signed-in session is over for the web sign-in's cookies: at the controller's sign-off
// (a verdict, a refusal) and at a lost link, not at the user's own switch.
TEST_F(RootConnectionTest, EachEventEntersItsStateWithWhatBelongsToIt) {
    struct Row {
        LinkState from;
        Event event;
        LinkState to;
        bool running;  // the clock, the terminal report and the proxies
        bool shown;    // "已连接"
        const char* calls;
        const char* said = "";  // the failure the event shows: only a link lost while up
        bool ends = false;      // "sessionEnded"
    };
    using S = LinkState;
    using E = Event;
    const Row rows[] = {
        {S::down, E::ctlConnected, S::up, true, true, ""},
        {S::down, E::ctlDisConnected, S::down, false, false, ""},
        {S::down, E::userEnds, S::ended, false, false, "closeCtlSession"},
        {S::down, E::autoOffline, S::signedOff, false, false, "closeCtlSession", "", true},
        {S::up, E::ctlConnected, S::up, true, true, ""},
        {S::up, E::ctlDisConnected, S::down, false, false, "", RootConnection::kLinkLost, true},
        {S::up, E::userEnds, S::closing, true, true, "closeCtlSession"},
        {S::up, E::autoOffline, S::signedOff, false, true, "closeCtlSession", "", true},
        {S::closing, E::ctlConnected, S::up, true, true, ""},
        {S::closing, E::ctlDisConnected, S::ended, false, false, ""},
        {S::closing, E::userEnds, S::closing, true, true, "closeCtlSession"},
        {S::closing, E::autoOffline, S::signedOff, false, true, "closeCtlSession", "", true},
        {S::ended, E::ctlConnected, S::up, true, true, ""},
        {S::ended, E::ctlDisConnected, S::ended, false, false, ""},
        {S::ended, E::userEnds, S::ended, false, false, "closeCtlSession"},
        {S::ended, E::autoOffline, S::signedOff, false, false, "closeCtlSession", "", true},
        {S::signedOff, E::ctlConnected, S::signedOff, false, true, ""},
        {S::signedOff, E::ctlDisConnected, S::signedOff, false, true, ""},
        {S::signedOff, E::userEnds, S::signedOff, false, true, ""},
        {S::signedOff, E::autoOffline, S::signedOff, false, true, ""},
    };
    auto state = [](test::RootConnectionRig& r) {
        return r.read<LinkState>([](RootConnection& c) { return c.state(); });
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(toString(row.from)) + " event " +
                     std::to_string(static_cast<int>(row.event)));
        test::RootConnectionRig local;
        local.sysInfo.netMode = NetMode::Socks5;
        local.link->socksRules = true;
        // Into the row's first state the way the application gets there.
        bringInto(local, row.from);
        if (HasFatalFailure()) return;
        local.takeCalls();

        local.link->linkReady = true;  // the down link's session still says ready: the question
        const std::size_t toastsBefore = local.view.state().toasts.size();
        test::NotificationRecorder ends({note::sessionEnded});
        play(local, row.event);
        EXPECT_EQ(state(local), row.to);
        EXPECT_EQ(local.read<bool>([](RootConnection& c) { return c.clockRunning(); }), row.running);
        EXPECT_EQ(local.read<bool>([](RootConnection& c) { return c.terminfoTimerRunning(); }), row.running);
        EXPECT_EQ(local.read<bool>([](RootConnection& c) { return c.proxiesStarted(); }), row.running);
        EXPECT_EQ(local.view.state().connected, row.shown);
        EXPECT_EQ(callNames(local.takeCalls()), row.calls);
        const auto toasts = local.view.state().toasts;
        EXPECT_EQ(toasts.size() > toastsBefore ? toasts.back() : std::string(), row.said);
        EXPECT_EQ(ends.count(note::sessionEnded), row.ends ? 1u : 0u);
    }
}

// The strip says what is true now: the user's try again (the switch's knock) takes the last
// failure away, and a link that comes up from down or ended leaves none about its loss or a failed
// try; a second "ctlConnected" of a link already up keeps what the strip says of this session (a
// desktop proxy left as it was), and nothing else clears it.
TEST_F(RootConnectionTest, TheStripGoesWithATryAgainAndALinkThatComesUp) {
    struct Row {
        LinkState from;
        Event event;
        bool stays;  // the strip shown before the event
    };
    using S = LinkState;
    using E = Event;
    const Row rows[] = {
        {S::down, E::switchKnocks, false},  {S::down, E::ctlConnected, false},
        {S::ended, E::switchKnocks, false}, {S::ended, E::ctlConnected, false},
        {S::up, E::ctlConnected, true},     {S::closing, E::ctlConnected, true},
        {S::up, E::userEnds, true},         {S::down, E::ctlDisConnected, true},
        {S::down, E::networkBack, true},    {S::signedOff, E::ctlConnected, true},
    };
    constexpr const char* kEarlier = "服务器没有响应，请确认网关的地址和端口，并检查网络";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(toString(row.from)) + " event " +
                     std::to_string(static_cast<int>(row.event)));
        test::RootConnectionRig local;
        bringInto(local, row.from);
        if (HasFatalFailure()) return;
        // A failure is on the strip (a failed try, a lost link, a setting left as it was).
        local.view.showFailureToast(kEarlier);
        play(local, row.event);
        test::drainMain();
        EXPECT_EQ(local.view.state().strip, row.stays ? kEarlier : "");
    }

    // The whole road: a link lost while up says so; the switch's try takes it away; the try's own
    // failure is said; the next try and the link that comes up leave the strip empty.
    rig.sysInfo.isConnect = true;
    rig.link->linkReady = true;
    rig.load();
    post(note::ctlDisConnected);
    EXPECT_EQ(rig.view.state().strip, RootConnection::kLinkLost);
    rig.link->linkReady = false;
    rig.with([](RootConnection& c) { c.connectButtonAction(); });
    EXPECT_EQ(rig.view.state().strip, "");
    rig.view.showFailureToast(kEarlier);
    rig.with([](RootConnection& c) { c.connectButtonAction(); });
    EXPECT_EQ(rig.view.state().strip, "");
    rig.view.showFailureToast(kEarlier);  // a hint that came late, of the try before
    post(note::ctlConnected);
    EXPECT_EQ(rig.view.state().connected, true);
    EXPECT_EQ(rig.view.state().strip, "");
}

// Rows: what a lost tunnel calls for, from the link's state, the network, the recoveries made, the
// shared flag of a session ended on purpose and a gateway channel found closed.
TEST(RootConnectionTunnelLoss, RebuildsWhileUpKnocksAfterAClosedChannelAndGivesUpWhenSpent) {
    using S = LinkState;
    using L = TunnelLoss;
    struct Row {
        S link;
        bool networkUp;
        std::int64_t recoveries;
        bool endedOnPurpose;
        bool channelClosed;
        L expected;
    };
    const Row rows[] = {
        {S::up, true, 0, false, false, L::rebuild},     {S::up, true, 1, false, true, L::rebuild},
        {S::up, true, 2, false, false, L::giveUp},      {S::up, true, 0, true, false, L::nothing},
        {S::up, false, 0, false, false, L::nothing},    {S::closing, true, 0, true, false, L::nothing},
        {S::down, true, 0, false, false, L::nothing},   {S::down, true, 0, false, true, L::knockAgain},
        {S::down, true, 2, false, true, L::knockAgain}, {S::down, true, 3, false, true, L::giveUp},
        {S::down, true, 0, true, true, L::nothing},     {S::down, false, 0, false, true, L::nothing},
        {S::ended, true, 0, true, true, L::nothing},    {S::signedOff, true, 0, false, true, L::nothing},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(toString(r.link)) + (r.networkUp ? " net" : " no net") +
                     " n=" + std::to_string(r.recoveries) + (r.endedOnPurpose ? " ended" : "") +
                     (r.channelClosed ? " closed" : ""));
        EXPECT_EQ(tunnelLoss({r.link, r.networkUp, r.recoveries, r.endedOnPurpose, r.channelClosed}),
                  r.expected);
    }
}

TEST_F(RootConnectionTest, TheClockCountsBootTimeAndKeepsTheLastTimeWhenStopped) {
    connected();
    EXPECT_EQ(rig.view.state().connected, true);
    EXPECT_TRUE(waitForClock("00:00:00"));
    rig.advance(59s);
    EXPECT_TRUE(waitForClock("00:00:59"));
    EXPECT_TRUE(rig.view.state().clockAccented);
    rig.advance(41s);
    ASSERT_TRUE(waitForClock("00:01:40"));
    // A second "ctlConnected" goes on from the running clock.
    post(note::ctlConnected);
    EXPECT_EQ(timeValue(), 100);
    rig.advance(1s);
    EXPECT_TRUE(waitForClock("00:01:41"));

    post(note::ctlDisConnected);
    const auto s = rig.view.state();
    EXPECT_EQ(s.connected, false);
    EXPECT_EQ(s.clock, "连接时间00:01:41") << "the last time stays visible";
    EXPECT_FALSE(s.clockAccented);
    EXPECT_EQ(timeValue(), 0);
    EXPECT_FALSE(rig.read<bool>([](RootConnection& c) { return c.clockRunning(); }));
    rig.advance(10s);
    test::drainMain();
    EXPECT_EQ(rig.view.state().clock, "连接时间00:01:41");
}

TEST_F(RootConnectionTest, TheSessionLimitSignsOutAndShowsTheAlert) {
    struct Case {
        std::chrono::seconds limit;
        std::chrono::seconds before;  // clock reading just under the limit
    };
    for (const Case c : {Case{28800s, 28799s}, Case{5s, 4s}}) {
        SCOPED_TRACE(c.limit.count());
        test::RootConnectionRig local;
        Timing t = Timing::current();
        t.sessionLimit = c.limit;
        Timing::setCurrent(t);
        local.sysInfo.isConnect = true;
        local.link->linkReady = true;
        local.load();
        NotificationCenter::defaultCenter().post(note::ctlConnected);
        test::drainMain();
        local.advance(c.before);
        ASSERT_TRUE(eventually([&] {
            return local.view.state().clock ==
                   "连接时间" + RootConnection::formatConnectTime(c.before.count());
        }));
        EXPECT_TRUE(local.takeCalls().empty());
        local.advance(1s);
        ASSERT_TRUE(eventually(
            [&] { return !local.read<bool>([](RootConnection& r) { return r.clockRunning(); }); }));
        EXPECT_EQ(local.view.state().clock, "连接时间" + RootConnection::formatConnectTime(c.limit.count()));
        EXPECT_EQ(callNames(local.takeCalls()), "closeCtlSession");
        EXPECT_TRUE(local.sysInfo.manuallyDisconnect);
        // The close's "ctlDisConnected" keeps the last time on the label.
        NotificationCenter::defaultCenter().post(note::ctlDisConnected);
        test::drainMain();
        EXPECT_EQ(local.view.state().clock, "连接时间" + RootConnection::formatConnectTime(c.limit.count()));
        EXPECT_FALSE(local.view.state().clockAccented);
        ASSERT_TRUE(eventually([&] { return local.view.state().expiredAlerts == 1; }, 5s));
        EXPECT_TRUE(local.link->noticeShown);
        local.with([&](RootConnection&) { local.view.closeExpiredAlert(); });
        EXPECT_FALSE(local.link->noticeShown);
        // No second close and no second alert.
        local.advance(1h);
        test::drainMain();
        EXPECT_TRUE(local.takeCalls().empty());
        EXPECT_EQ(local.view.state().expiredAlerts, 1);
    }
}

TEST_F(RootConnectionTest, TimeInTheBackgroundIsCreditedFromTheBootClock) {
    struct Case {
        const char* name;
        bool connectedOnReturn;
        std::chrono::milliseconds away;
        std::int64_t expected;  // timeValue after the return
        bool limitHit;
    };
    const Case cases[] = {
        {"connected, 30.4 s away", true, 30400ms, 130, false},
        {"disconnected meanwhile: nothing credited", false, 30400ms, 0, false},
        {"away past the limit", true, 8h, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RootConnectionRig local;
        local.sysInfo.netMode = NetMode::Tunnat;
        local.sysInfo.isConnect = true;
        local.link->linkReady = true;
        local.load();
        NotificationCenter::defaultCenter().post(note::ctlConnected);
        test::drainMain();
        local.advance(100s);
        ASSERT_TRUE(eventually([&] {
            return local.read<std::int64_t>([](RootConnection& r) { return r.timeValue(); }) == 100;
        }));
        local.with([](RootConnection& r) { r.didEnterBackground(); });
        // The wall clock may be set anywhere meanwhile: only time since boot counts.
        local.advance(c.away);
        if (!c.connectedOnReturn) {
            NotificationCenter::defaultCenter().post(note::ctlDisConnected);
            test::drainMain();
        }
        local.with([](RootConnection& r) { r.didRecomeActive(); });
        test::drainMain();
        EXPECT_EQ(local.read<std::int64_t>([](RootConnection& r) { return r.timeValue(); }), c.expected);
        const auto calls = local.takeCalls();
        EXPECT_EQ(callNames(calls), c.limitHit ? "closeCtlSession" : "");
        if (c.connectedOnReturn && !c.limitHit) {
            EXPECT_EQ(local.view.state().clock, "连接时间00:02:10");
        }
    }
}

TEST_F(RootConnectionTest, TheConnectSwitchKnocksOrAsksBeforeItDisconnects) {
    rig.load();
    EXPECT_EQ(rig.view.state().connected, false);
    rig.with([](RootConnection& c) { c.connectButtonAction(); });
    EXPECT_EQ(callNames(rig.takeCalls()), "knockReconnect");
    EXPECT_EQ(rig.view.state().huds, std::vector<std::string>{"连接中..."});
    EXPECT_TRUE(rig.view.state().questions.empty());

    // Down, but the session still says ready: the question, not a knock.
    rig.link->linkReady = true;
    rig.view.answer = AlertAnswer::cancelled;
    rig.with([](RootConnection& c) { c.connectButtonAction(); });
    EXPECT_EQ(rig.view.state().questions, std::vector<std::string>{"是否断开连接"});
    EXPECT_TRUE(rig.takeCalls().empty()) << "取消 does nothing";
    rig.view.answer = AlertAnswer::confirmed;
    rig.with([](RootConnection& c) { c.connectButtonAction(); });
    EXPECT_EQ(callNames(rig.takeCalls()), "closeCtlSession");
    EXPECT_TRUE(rig.sysInfo.manuallyDisconnect);
    EXPECT_TRUE(rig.read<bool>([](RootConnection& c) { return c.manuallyDisconnect(); }));

    post(note::ctlConnected);
    EXPECT_GE(rig.view.state().dismissed, 1);
    EXPECT_FALSE(rig.sysInfo.manuallyDisconnect);
    EXPECT_TRUE(rig.sysInfo.isConnect);
    EXPECT_EQ(rig.view.state().connected, true);
}

TEST_F(RootConnectionTest, NetworkLossClosesALiveLinkAndItsReturnReconnects) {
    struct Case {
        const char* name;
        bool ready;
        bool isReonline;
        bool manual;
        const char* onLoss;
        const char* onReturn;
    };
    const Case cases[] = {
        {"link up", true, true, false, "closeCtlSession", "knockReconnect"},
        {"link down, gateways lost", false, true, false, "", "knockReconnect"},
        {"link down, nothing to bring back", false, false, false, "", ""},
        {"ended by the user", false, true, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RootConnectionRig local;
        local.sysInfo.netMode = NetMode::Tunnat;
        local.link->linkReady = c.ready;
        local.load();
        if (c.manual) {
            local.link->linkReady = true;
            local.view.answer = AlertAnswer::confirmed;
            local.with([](RootConnection& r) { r.connectButtonAction(); });
            local.link->linkReady = false;
            local.takeCalls();
        }
        local.with([](RootConnection& r) { r.reachabilityChanged(false); });
        EXPECT_EQ(local.view.state().toasts, std::vector<std::string>{"当前网络不可用"});
        EXPECT_FALSE(local.sysInfo.netStatus);
        EXPECT_EQ(callNames(local.takeCalls()), c.onLoss);
        local.link->linkReady = false;  // close-all ran
        local.sysInfo.isReonline = c.isReonline;
        EXPECT_EQ(local.view.state().failuresCleared, 0);
        local.with([](RootConnection& r) { r.reachabilityChanged(true); });
        EXPECT_TRUE(local.sysInfo.netStatus);
        EXPECT_EQ(local.view.state().failuresCleared, 1) << "the failure goes with the loss";
        if (*c.onReturn) {
            EXPECT_TRUE(eventually([&] { return callNames(local.takeCalls()) == c.onReturn; }, 5s));
        } else {
            std::this_thread::sleep_for(Timing::current().networkReturnReconnectDelay + 300ms);
            EXPECT_EQ(callNames(local.takeCalls()), "");
        }
    }
}

// Rows: what the tunnel's loss does with the link state and the recovery count.
TEST_F(RootConnectionTest, ALostTunnelIsRebuiltWithinItsCountThenGivenUp) {
    connected();
    rig.with([](RootConnection& c) { c.reachabilityChanged(true); });
    rig.takeCalls();
    struct Step {
        const char* name;
        bool linkUp;         // "ctlConnected" before, else "ctlDisConnected"
        bool ioOnClosed;     // a gateway write found its channel closed
        bool helperRestart;  // the helper started again meanwhile (it zeroes the shared count)
        const char* calls;
        std::int64_t count;
        int listenerStops;
        bool manual;
    };
    const Step steps[] = {
        {"first loss: rebuilt", true, false, false, "closeGatewaySessions,refreshNetworkLater", 1, 1, false},
        {"second loss after a helper restart: rebuilt", true, false, true,
         "closeGatewaySessions,refreshNetworkLater", 2, 2, false},
        {"third loss while connected: given up", true, false, true, "closeCtlSession", 2, 2, true},
        {"the close's own loss: nothing more", true, false, false, "", 2, 2, true},
        {"link down, channel closed, given up: no knock", false, true, false, "", 2, 2, true},
    };
    test::LogCapture log;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.linkUp && !rig.sysInfo.isConnect) post(note::ctlConnected);
        if (!s.linkUp && rig.sysInfo.isConnect) post(note::ctlDisConnected);
        rig.link->closedChannel = s.ioOnClosed;
        if (s.helperRestart) rig.sysInfo.tunReconCount = 0;
        post(note::tunConnected);
        EXPECT_TRUE(rig.read<bool>([](RootConnection& c) { return c.gwStatusTimerRunning(); }));
        rig.takeCalls();  // autoopenRequest
        post(note::tunDisConnected);
        EXPECT_FALSE(rig.read<bool>([](RootConnection& c) { return c.gwStatusTimerRunning(); }));
        EXPECT_EQ(callNames(rig.takeCalls()), s.calls);
        EXPECT_EQ(rig.read<std::int64_t>([](RootConnection& c) { return c.recoveries(); }), s.count);
        EXPECT_EQ(rig.listenerStops.load(), s.listenerStops);
        EXPECT_EQ(rig.sysInfo.manuallyDisconnect.load(), s.manual);
    }
    EXPECT_TRUE(log.contains("超过连接次数，断开"));
    // Said to the user too, once: the session ended because its losses ran out.
    const auto toasts = rig.view.state().toasts;
    EXPECT_EQ(std::count(toasts.begin(), toasts.end(), std::string(RootConnection::kGiveUp)), 1);
    // Once given up, nothing knocks again, however often the channel reports closed.
    post(note::ctlDisConnected);
    for (int i = 0; i < 5; ++i) {
        rig.link->closedChannel = true;
        post(note::tunDisConnected);
    }
    EXPECT_EQ(callNames(rig.takeCalls()), "");

    // The user connects again: a new session with a budget of its own.
    rig.link->linkReady = false;
    rig.with([](RootConnection& c) { c.connectButtonAction(); });
    EXPECT_EQ(callNames(rig.takeCalls()), "knockReconnect");
    post(note::ctlConnected);
    EXPECT_FALSE(rig.sysInfo.manuallyDisconnect);
    post(note::tunConnected);
    rig.takeCalls();
    post(note::tunDisConnected);
    EXPECT_EQ(callNames(rig.takeCalls()), "closeGatewaySessions,refreshNetworkLater");
}

TEST_F(RootConnectionTest, KnocksAfterClosedChannelsStopAtTheLimit) {
    rig.load();
    rig.with([](RootConnection& c) { c.reachabilityChanged(true); });
    std::string all;
    for (int i = 0; i < 6; ++i) {
        rig.link->closedChannel = true;
        rig.sysInfo.tunReconCount = 0;  // each knock's new session starts the helper afresh
        post(note::tunDisConnected);
        const std::string calls = callNames(rig.takeCalls());
        all += (all.empty() ? "" : "|") + calls;
        if (!calls.empty()) {
            EXPECT_FALSE(rig.link->closedChannel) << "cleared by the loss it reported";
        }
        if (calls == "closeCtlSession") post(note::ctlDisConnected);
    }
    EXPECT_EQ(all, "knockController|knockController|knockController|closeCtlSession||");
}

TEST_F(RootConnectionTest, ProxiesStartOnlyInSocks5AndGlobalModesAndStopAsStarted) {
    struct Case {
        NetMode mode;
        bool rules;
        int starts;
    };
    for (const Case c : {Case{NetMode::Tunnat, true, 0}, Case{NetMode::Socks5, true, 1},
                         Case{NetMode::Global, true, 1}, Case{NetMode::Socks5, false, 0}}) {
        SCOPED_TRACE(std::string(toString(c.mode)) + (c.rules ? " with rules" : " without rules"));
        test::RootConnectionRig local;
        local.sysInfo.netMode = c.mode;
        local.link->socksRules = c.rules;
        local.sysInfo.isConnect = true;
        local.load();
        NotificationCenter::defaultCenter().post(note::ctlConnected);
        NotificationCenter::defaultCenter().post(note::ctlConnected);
        test::drainMain();
        // The start runs on the session's worker.
        EXPECT_TRUE(eventually([&] { return local.proxyStarts.load() == c.starts; }));
        EXPECT_EQ(local.read<bool>([](RootConnection& r) { return r.proxiesStarted(); }), c.starts > 0);
        NotificationCenter::defaultCenter().post(note::ctlDisConnected);
        test::drainMain();
        local.destroy();
        EXPECT_TRUE(eventually([&] { return local.proxyStops.load() == c.starts; }));
        EXPECT_EQ(local.proxyStarts.load(), c.starts);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(local.proxyStops.load(), c.starts) << "stopped once, and only when started";
    }
}

// When the desktop's proxy could not be pointed at the script, the session goes on and the window
// says why, naming the port another program holds (and the port of its own SOCKS5 server, which
// the user can set by hand: another Zelqa may hold the product's) or the folder where the user's
// setting could not be saved; a start that pointed it says nothing.
TEST_F(RootConnectionTest, ADesktopProxyLeftAsItWasIsAFailureTheWindowShows) {
    using Left = SocksProxiesStart::DesktopLeft;
    struct Case {
        const char* what;
        std::optional<Left> left;
        std::string shown;  // the failure strip's text; empty: none
        std::optional<std::uint16_t> socks = 1081;
    };
    for (const Case& c :
         {Case{"pointed at the script", std::nullopt, ""},
          Case{"the script's port taken", Left::scriptPortTaken,
               "端口 127.0.0.1:8091 已被其他程序占用，无法设置系统代理（系统代理保持不变）；"
               "本程序的 SOCKS5 代理在 127.0.0.1:1081，可在系统代理中手动设置"},
          Case{"the script's port taken, no SOCKS5 server", Left::scriptPortTaken,
               "端口 127.0.0.1:8091 已被其他程序占用，无法设置系统代理（系统代理保持不变）", std::nullopt},
          Case{"no template", Left::noScript,
               "缺少代理脚本模板 sdp.js，无法设置系统代理（系统代理保持不变）"},
          Case{"the user's setting not kept", Left::settingNotKept,
               "无法在 /home/alice/.config/zelqa 保存系统代理的原设置，系统代理保持不变，"
               "请检查该文件夹的存储空间和权限"},
          Case{"the address not taken", Left::addressNotTaken,
               "桌面的设置服务没有保存代理脚本地址，无法设置系统代理（系统代理保持不变）"}}) {
        SCOPED_TRACE(c.what);
        test::RootConnectionRig local;
        local.proxiesStart =
            SocksProxiesStart{c.socks, c.left, 8091, "/home/alice/.config/zelqa/desktop-proxy.json"};
        local.sysInfo.netMode = NetMode::Global;
        local.link->socksRules = true;
        local.sysInfo.isConnect = true;
        local.load();
        NotificationCenter::defaultCenter().post(note::ctlConnected);
        test::drainMain();
        ASSERT_TRUE(eventually([&] { return local.proxyStarts.load() == 1; }));
        if (!c.shown.empty()) {
            EXPECT_TRUE(eventually([&] {
                test::drainMain();
                return !local.view.state().toasts.empty();
            }));
        } else {
            std::this_thread::sleep_for(50ms);
            test::drainMain();
        }
        const auto toasts = local.view.state().toasts;
        EXPECT_EQ(toasts.empty() ? std::string() : toasts.back(), c.shown);
        EXPECT_TRUE(local.read<bool>([](RootConnection& r) { return r.proxiesStarted(); }))
            << "the session goes on with its SOCKS5 server";
        local.destroy();
    }
}

TEST_F(RootConnectionTest, SignOffEmptiesTheListsStopsEverythingAndReturnsToSignIn) {
    connected();
    test::NotificationRecorder posts({note::refreshResourceList, note::refreshResgroupsList});
    post(note::tunConnected);
    rig.takeCalls();
    rig.with([](RootConnection& c) { c.reachabilityChanged(true); });
    rig.takeCalls();
    post(note::autoOffline);
    EXPECT_EQ(callNames(rig.takeCalls()), "closeCtlSession");
    // The close-all takes the tunnel down: no rebuild of a session signed off.
    post(note::tunDisConnected);
    EXPECT_EQ(callNames(rig.takeCalls()), "");
    EXPECT_EQ(posts.names(), (std::vector<std::string>{"refreshResourceList", "refreshResgroupsList"}));
    // The account is forgotten at once, the same list as a sign-out from the account pages
    // forgets (the account role's tests check that list against a session).
    EXPECT_EQ(rig.account->forgets.load(), 1);
    EXPECT_FALSE(rig.read<bool>([](RootConnection& c) { return c.clockRunning(); }));
    EXPECT_FALSE(rig.read<bool>([](RootConnection& c) { return c.gwStatusTimerRunning(); }));
    EXPECT_FALSE(rig.read<bool>([](RootConnection& c) { return c.terminfoTimerRunning(); }));
    ASSERT_TRUE(eventually([&] { return rig.view.state().backToLogin == 1; }));
    EXPECT_EQ(rig.account->nextSignIns.load(), 1) << "the next sign-in is a fresh connect";
    post(note::autoOffline);
    std::this_thread::sleep_for(Timing::current().backToLoginDelay + 100ms);
    test::drainMain();
    EXPECT_EQ(rig.view.state().backToLogin, 1) << "one return only";
    EXPECT_EQ(rig.account->forgets.load(), 1);
}

TEST_F(RootConnectionTest, TheRepeatingTimersAskTheSessionWhileTheirStateLasts) {
    Timing t = Timing::current();
    t.terminalReport = 20ms;
    t.gatewayStatusCheck = 20ms;
    Timing::setCurrent(t);
    connected();
    auto count = [&](SessionCall which) { return rig.link->count(which); };
    EXPECT_TRUE(eventually([&] { return count(C::terminfoRequest) >= 2; }));
    EXPECT_EQ(count(C::reconnectGwSession), 0u);
    post(note::tunConnected);
    EXPECT_TRUE(eventually([&] { return count(C::reconnectGwSession) >= 2; }));
    post(note::tunDisConnected);
    post(note::ctlDisConnected);
    rig.takeCalls();
    std::this_thread::sleep_for(100ms);
    test::drainMain();
    const auto after = rig.takeCalls();
    EXPECT_EQ(std::count(after.begin(), after.end(), C::terminfoRequest), 0);
    EXPECT_EQ(std::count(after.begin(), after.end(), C::reconnectGwSession), 0);
}

TEST_F(RootConnectionTest, TheHeadIconIsFetchedOverHttpOnlyOffTheGuiThread) {
    const std::string png = "\x89PNG\r\n\x1a\nicon-bytes";
    test::LocalHttpServer server("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                                 std::to_string(png.size()) + "\r\nConnection: close\r\n\r\n" + png);
    struct Case {
        std::string url;
        bool fetched;
    };
    for (const Case& c : {Case{server.url("/head.png"), true}, Case{"file:///etc/hostname", false},
                          Case{"ftp://127.0.0.1/head.png", false}}) {
        SCOPED_TRACE(c.url);
        test::RootConnectionRig local;
        ObtainContent user;
        user.iconurl = c.url;
        local.sysInfo.obtainContent.set(user);
        RootConnectionEnvironment e = local.environment();
        e.fetchImage = fetchHttpImage;
        local.load(std::move(e));
        NotificationCenter::defaultCenter().post(note::tunConnected);
        if (c.fetched) {
            EXPECT_TRUE(eventually([&] { return local.view.state().headIcon == png; }));
        } else {
            std::this_thread::sleep_for(200ms);
            test::drainMain();
            EXPECT_EQ(local.view.state().headIcon, "");
        }
    }
    EXPECT_GE(server.requestCount(), 2u) << "fetched at load and when the tunnel came up";
}

}  // namespace
}  // namespace zelqa
