// The access-policy side of the session without a link: the security-baseline answer, the failure
// of "online", the comparison of local answers and the terminal report's decision.
#include <gtest/gtest.h>

#include <future>

#include "controller/TunnelServerNIOSession.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "tests/support/ControllerTestKit.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Hands one controller answer to the session on its event loop, then waits for decode to finish
// before draining the main queue. The wait is also needed because the posted function refers to
// this call's locals; the drain lets work that decode queued for the main queue run before the
// caller checks.
void feedPolicy(TunnelServerNIOSession& s, const json& answer) {
    std::promise<void> done;
    s.postToEventLoop([&] {
        s.decode(ctlFrame(1, answer.dump()));
        done.set_value();
    });
    done.get_future().wait();
    drainMainQueue();
}

// Builds one baseline rule with the given number of identical conditions. The condition block is
// JSON text inside the JSON rule, so it is parsed on its own and can be malformed while the rule
// around it is well formed.
json policyRule(int conditions, int disposaltype, const std::string& info) {
    json chd = json::array();
    // With a count of 0 the list stays empty, which is how the tables below make a rule that
    // cannot count as violated.
    for (int i = 0; i < conditions; ++i)
        chd.push_back({{"data", {{"fieldName", "os"}, {"value", "x##y"}, {"operator", "eq"}}}});
    return json{{"policycondition", json{{"chd", chd}, {"operate", "and"}}.dump()},
                {"disposaltype", disposaltype},
                {"disposalinfo", info}};
}

// Wraps the content as a successful answer to the baseline command; the content may be of another
// type than an object, which the first row below uses.
json baselineAnswer(json content) {
    return json{{"result", 100}, {"command", "secbaseline"}, {"content", std::move(content)}};
}

// Conditions are not evaluated against the device: the first rule that has any counts as
// violated. Disposal type 4 only informs; any other ends the session.
TEST(AccessPolicy, SecurityBaseline) {
    // One row is one answer and its whole expected effect. `continues` and `closes` are separate
    // checks, so a row also proves that the other outcome did not happen.
    struct Case {
        const char* name;
        json content;
        std::vector<std::string> shown;  // notices in order
        bool continues;                  // the identity step runs (authProcess AuthIdentity)
        bool closes;                     // the session is ended
        std::size_t rules;               // stored in the shared state
    };
    // In both rows with three rules the second one decides and the third, which has conditions
    // too, must not be looked at. In the informative row the third has type 1 and would end the
    // session; in the ending row it has type 4 and would add the notice "c". The number of stored
    // rules is still 3 in both, since storing does not stop at the violated rule.
    const std::vector<Case> cases = {
        {"content not an object", json::array(), {}, true, false, 0},
        {"empty content", json::object(), {}, true, false, 0},
        {"no baseline list", {{"baseline", "x"}}, {}, true, false, 0},
        {"empty list", {{"baseline", json::array()}}, {}, true, false, 0},
        {"no rule has conditions",
         {{"baseline", json::array({policyRule(0, 1, "a"), policyRule(0, 2, "b")})}},
         {},
         true,
         false,
         2},
        {"second of three has a condition, informative only",
         {{"baseline",
           json::array({policyRule(0, 1, "a"), policyRule(1, 4, "请更新系统"), policyRule(2, 1, "c")})}},
         {"请更新系统"},
         true,
         false,
         3},
        {"second of three has a condition, ends the session",
         {{"baseline",
           json::array({policyRule(0, 4, "a"), policyRule(1, 2, "违规"), policyRule(2, 4, "c")})}},
         {"违规"},
         false,
         true,
         3},
        {"condition text that is not JSON counts as none",
         {{"baseline", json::array({json{{"policycondition", "{"}, {"disposaltype", 1}}})}},
         {},
         true,
         false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state and session for each row, so that a stored rule list or an ended session
        // does not carry over to the next.
        SystemInfoTransfer info;
        auto s = TunnelServerNIOSession::create(info);
        std::vector<std::string> shown;
        std::mutex m;
        // The comparison below reads `shown` without the lock, so it depends on feedPolicy
        // returning after decode has run and the main queue is drained.
        s->setNoticeShower([&](const std::string& text) {
            std::lock_guard lock(m);
            shown.push_back(text);
        });
        // Has to exist before the answer is fed, or the post that ends the session would be
        // missed.
        NotificationRecorder notes({note::ctlDisConnected});
        feedPolicy(*s, baselineAnswer(c.content));
        EXPECT_EQ(shown, c.shown);
        // Compared in both directions: a row that ends the session also checks that the identity
        // step was not entered.
        EXPECT_EQ(s->signInState().authProcess() == CertificationProess::AuthIdentity, c.continues);
        EXPECT_EQ(notes.count(note::ctlDisConnected), c.closes ? 1u : 0u);
        // An unset list counts as 0 rules, so the rows with unusable content do not tell an unset
        // list from an empty one.
        EXPECT_EQ(info.baseLineList.get().value_or(std::vector<Baseline>{}).size(), c.rules);
    }
}

// No notice shower is set here, and the text of the violated rule must then turn up in the log
// instead of being lost.
TEST(AccessPolicy, NoticeWithoutAWindowIsLogged) {
    SystemInfoTransfer info;
    auto s = TunnelServerNIOSession::create(info);
    LogCapture log;
    feedPolicy(*s, baselineAnswer({{"baseline", json::array({policyRule(1, 4, "请安装杀毒软件")})}}));
    EXPECT_TRUE(log.contains("请安装杀毒软件"));
}

// Results 334 and 363 are reported as a policy matter, 101 as a plain hint. Both kinds are
// recorded, so the comparison of names also shows that the other one was not posted.
TEST(AccessPolicy, OnlineFailure) {
    struct Case {
        int result;
        std::vector<std::string> posts;
    };
    for (const Case& c :
         std::vector<Case>{{334, {"accesspolicy"}}, {363, {"accesspolicy"}}, {101, {"systemHint"}}}) {
        SCOPED_TRACE(c.result);
        SystemInfoTransfer info;
        auto s = TunnelServerNIOSession::create(info);
        NotificationRecorder notes({note::accesspolicy, note::systemHint});
        feedPolicy(*s, json{{"result", c.result},
                            {"command", "online"},
                            {"comment", "设备不合规"},
                            {"content", {{"reason", "r"}}}});
        EXPECT_EQ(notes.names(), c.posts);
        // The two posts carry different things. The policy one passes the controller's content on
        // with the fixed comment "offline", while the hint carries the controller's own comment as
        // its message. The timeout of 0 ms means no waiting, as the answer has been handled by
        // now.
        if (c.posts.front() == "accesspolicy")
            EXPECT_EQ(notes.waitFor(note::accesspolicy, 0ms)->object,
                      json({{"comment", "offline"}, {"content", {{"reason", "r"}}}}));
        else
            EXPECT_EQ(notes.waitFor(note::systemHint, 0ms)->object.value("msg", ""), "设备不合规");
    }
}

using Texts = std::optional<std::vector<std::string>>;

// Each row sets the current and the last recorded answers and expects the result together with the
// one log line that names the first difference.
TEST(AccessPolicy, CheckLocalChanged) {
    struct Case {
        const char* name;
        bool fileshare, lastFileshare;
        Texts port, lastPort, install, lastInstall, process, lastProcess;
        bool changed;
        const char* logged;  // nullptr: nothing logged
    };
    // An absent list and an empty one are different values here; the fourth row expects a change
    // between them.
    const Texts none;
    const Texts empty = std::vector<std::string>{};
    const Texts a = std::vector<std::string>{"a", "b"};
    const Texts b = std::vector<std::string>{"b", "a"};
    // The rows fix the order of comparison: file sharing, ports, installed software, processes. In
    // the third row all four differ and just the first is logged. In the fifth row the software
    // lists hold the same two names in another order, which counts as a change, and the differing
    // processes behind them are not logged.
    const std::vector<Case> cases = {
        {"all equal and absent", false, false, none, none, none, none, none, none, false, nullptr},
        {"all equal with values", true, true, a, a, a, a, empty, empty, false, nullptr},
        {"file sharing first", true, false, a, b, a, b, a, b, true, "-->文件共享不同"},
        {"an empty list differs from none", false, false, empty, none, none, none, none, none, true,
         "-->端口不同"},
        {"order matters", false, false, a, a, a, b, a, b, true, "-->安装软件不同"},
        {"processes last", false, false, a, a, a, a, a, none, true, "-->进程不同"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemInfoTransfer info;
        auto s = TunnelServerNIOSession::create(info);
        s->postureState().setFileshare(c.fileshare);
        s->postureState().setLastFileshare(c.lastFileshare);
        s->postureState().setPortLocal(c.port);
        s->postureState().setLastPortLocal(c.lastPort);
        s->postureState().setInstallLocal(c.install);
        s->postureState().setLastInstallLocal(c.lastInstall);
        s->postureState().setProcessLocal(c.process);
        s->postureState().setLastProcessLocal(c.lastProcess);
        LogCapture log;
        EXPECT_EQ(s->checkLocalChanged(), c.changed);
        // Looks for all four texts, so a row fails both when its own line is missing and when a
        // later difference is logged as well. With nullptr none of them may appear.
        for (const char* text : {"-->文件共享不同", "-->端口不同", "-->安装软件不同", "-->进程不同"})
            EXPECT_EQ(log.contains(text), c.logged && std::string(c.logged) == text) << text;
    }
}

// Without a process list the report decides itself and always records what it saw; with one it
// asks the main window and sends the report when the window answers.
TEST(AccessPolicy, TerminalReport) {
    SystemInfoTransfer info;
    auto s = TunnelServerNIOSession::create(info);
    s->postureState().setPortLocal(std::vector<std::string>{"22"});
    s->postureState().setInstallLocal(std::vector<std::string>{"vim"});
    LogCapture log;
    // Nothing has been recorded yet, so port "22" and "vim" differ from absent lists. The call
    // reports and records them, which makes the second call below find no difference.
    s->terminfoRequest();
    EXPECT_EQ(log.count("-->terminfoRequest:"), 1u);  // none recorded before: changed
    EXPECT_EQ(s->postureState().lastPortLocal(), Texts(std::vector<std::string>{"22"}));
    EXPECT_EQ(s->postureState().lastInstallLocal(), Texts(std::vector<std::string>{"vim"}));
    s->terminfoRequest();
    EXPECT_EQ(log.count("-->terminfoRequest:"), 1u);  // nothing changed: no report

    // From here on a process list is set, so the next request puts the question to the main window
    // instead of deciding by itself.
    s->postureState().setProcess(std::vector<json>{"sshd"});
    NotificationRecorder notes({note::terminalQueryLocalProcess});
    s->terminfoRequest();
    // Fatal on failure, because the next line reads the object of the notification found here.
    ASSERT_TRUE(notes.waitFor(note::terminalQueryLocalProcess, 0ms));
    EXPECT_EQ(notes.waitFor(note::terminalQueryLocalProcess, 0ms)->object,
              json({{"processType", "terminfo"}}));
    // While the question is out the local answer is an empty list rather than an absent one.
    EXPECT_EQ(s->postureState().processLocal(), Texts(std::vector<std::string>{}));
    EXPECT_EQ(log.count("-->terminfoRequest:"), 1u);
    // Posted by hand in place of the main window's answer. Posting runs the observer at once, so
    // the second report is in the log by the next line.
    NotificationCenter::defaultCenter().post(note::queryLocalProcessOKterminfo);
    EXPECT_EQ(log.count("-->terminfoRequest:"), 2u);
    NotificationCenter::defaultCenter().post(note::queryLocalProcessOKterminfo);  // observer removed
    EXPECT_EQ(log.count("-->terminfoRequest:"), 2u);
}

}  // namespace
