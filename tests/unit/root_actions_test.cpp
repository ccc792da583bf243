// The main window's answers to the controller against a recording view: verdicts (one sign-off for
// "offline" however many come, one policy sheet at a time, nothing for "pass"), the process
// question with its "last" lists, resources and addresses to open (web addresses only), hints and
// the gateway-centre state.
#include <gtest/gtest.h>

#include <mutex>

#include "home/RootActions.h"
#include "platform/NotificationCenter.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/RecordingLoginView.h"
#include "tests/support/RecordingResources.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Stands in for the window and writes down what the logic asks of it. Calls arrive on the main
// queue while the tests read from their own thread, so the record is changed under a lock and read
// as a copy.
class RecordingActionsView : public RootActionsView {
public:
    // One counter or list for each view call, in the order of the calls. Entries of hints and
    // hintDetails with the same index belong to the same hint.
    struct State {
        int fronts = 0;
        std::vector<AccessPolicyNotice> sheets;
        std::vector<json> handedOver;
        int dismissed = 0;
        std::vector<std::string> hints;
        std::vector<std::string> hintDetails;
        std::vector<std::string> opened;
        std::vector<std::int64_t> gwStatus;
    };
    // Returns a copy, so a test that looks again for newer calls has to ask again.
    State state() const {
        std::lock_guard lock(mutex);
        return s;
    }
    // The callback of the latest sheet, kept so that a test can play the user closing it, even
    // after the logic is gone. It is run on the main queue, where the view calls are made.
    std::function<void()> closeSheet;

    void bringToFront() override {
        change([&] { ++s.fronts; });
    }
    void showAccessPolicy(const AccessPolicyNotice& notice, std::function<void()> closed) override {
        change([&] { s.sheets.push_back(notice); });
        // A later sheet replaces the callback of the one before, so closeSheet always refers to
        // the last one shown.
        closeSheet = std::move(closed);
    }
    void handOverVerdict(const json& verdict) override {
        change([&] { s.handedOver.push_back(verdict); });
    }
    void dismissHud() override {
        change([&] { ++s.dismissed; });
    }
    void showHint(const FailureText& failure) override {
        // Both texts go in under one lock, so a copy never holds a reason without its details.
        change([&] {
            s.hints.push_back(failure.reason);
            s.hintDetails.push_back(failure.details);
        });
    }
    void openUrl(const std::string& url) override {
        change([&] { s.opened.push_back(url); });
    }
    void showGwCenterStatus(std::int64_t status) override {
        change([&] { s.gwStatus.push_back(status); });
    }

private:
    // Runs the change with the mutex held. The mutex is not recursive, so the change must not call
    // state() or change() itself.
    template <typename F>
    void change(F&& f) {
        std::lock_guard lock(mutex);
        f();
    }
    mutable std::mutex mutex;
    State s;
};

class RootActionsTest : public ::testing::Test {
protected:
    // Shortens the delay before a policy sheet to 20 ms. The tests that expect no sheet then wait
    // 60 ms, three times as long.
    void SetUp() override {
        Timing t = Timing::current();
        t.policyWindowDelay = 20ms;
        Timing::setCurrent(t);
    }
    // The logic is destroyed on the main queue, where it was created and loaded, and while the
    // view it refers to still exists. Only then are the former timings put back for the tests that
    // follow.
    void TearDown() override {
        test::onMainQueue([&] { logic.reset(); });
        Timing::setCurrent(saved);
    }
    // Builds the logic around the recorders and loads its page. Each test calls it itself, so that
    // it can prepare the resources beforehand.
    void load() {
        RootActionsEnvironment e;
        e.resources = resources;
        // Reads the set when it is asked and not when it is created, so a test can change the
        // running processes between two questions.
        e.localFacts = localFactsOf(session, [this] {
            std::lock_guard lock(mutex);
            return running;
        });
        // Only counts; the session itself is not signed off.
        e.signOff = [this] { ++signOffs; };
        // Runs the work at once on the calling thread, so there is no worker to wait for and
        // draining the main queue is enough.
        e.offThread = [](std::function<void()> work) { work(); };
        e.singleLogin = [this](const std::string& appcode, const std::string& link,
                               const std::string& resid) {
            std::lock_guard lock(mutex);
            ssoCalls.push_back({appcode, link, resid});
        };
        test::onMainQueue([&] {
            logic = std::make_unique<RootActions>(view, std::move(e));
            // If the second call registered the observers again, each note would be handled twice
            // and the exact counts in the tests would fail.
            logic->viewDidLoad();
            logic->viewDidLoad();  // once per page, however often asked
        });
    }
    // Returns once the main queue has been drained, so immediate effects can be checked on the
    // next line. A policy sheet comes only after its delay and needs a wait of its own.
    void post(NoteName name, const json& object) {
        NotificationCenter::defaultCenter().post(name, object);
        test::drainMain();
    }

    // Taken when the fixture is constructed, before SetUp changes the timings.
    Timing saved = Timing::current();
    // Declared before the session because the session is created from it; members are initialised
    // in this order and destroyed in reverse.
    SystemInfoTransfer sysInfo;
    // The resources and the blocking notice as recorded; the session behind the local facts,
    // whose lists the process answer moves.
    std::shared_ptr<test::RecordingResources> resources = std::make_shared<test::RecordingResources>();
    std::shared_ptr<TunnelServerNIOSession> session = TunnelServerNIOSession::create(sysInfo);
    RecordingActionsView view;
    std::unique_ptr<RootActions> logic;
    std::atomic<int> signOffs{0};
    // Guards running and ssoCalls; the view has a mutex of its own.
    std::mutex mutex;
    std::set<std::string> running;
    std::vector<std::vector<std::string>> ssoCalls;
};

TEST(RootActionsNotice, ShowDetailTakesTheTruthOfAnyValueAndIsOnWhenAbsent) {
    // Numbers count by being zero or not, texts by their meaning ("YES" and "t" are on, "no" is
    // off), and an empty array is off. Null is treated like a missing member and is therefore on.
    const std::pair<json, bool> cases[] = {
        {json::object(), true},
        {{{"showdetail", true}}, true},
        {{{"showdetail", false}}, false},
        {{{"showdetail", 0}}, false},
        {{{"showdetail", 2}}, true},
        {{{"showdetail", "YES"}}, true},
        {{{"showdetail", "t"}}, true},
        {{{"showdetail", "no"}}, false},
        {{{"showdetail", json::array()}}, false},
        {{{"showdetail", nullptr}}, true},
    };
    for (const auto& [content, detail] : cases)
        EXPECT_EQ(RootActions::policyNotice(content).showDetail, detail) << content.dump();
    // The inner braces make an array of a text and a number, and both entries are kept. A solution
    // that is a number is not converted but read as empty.
    const auto n = RootActions::policyNotice(
        {{"prompttitle", "请修复"}, {"nonconformity", {"a", 5}}, {"solution", 7}, {"policyname", "基线"}});
    EXPECT_EQ(n.prompttitle, "请修复");
    EXPECT_EQ(n.nonconformity.size(), 2u);
    EXPECT_EQ(n.solution, "");
    EXPECT_EQ(n.policyname, "基线");
}

TEST(RootActionsAddress, OnlyWebAddressesWithAHostOpen) {
    const std::pair<const char*, bool> cases[] = {
        {"https://intra.example/wiki?a=1", true},
        {"HTTP://10.0.0.1:8080/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://share/x", false},
        {"https://", false},
        {"https:///path", false},
        {"https://a b", false},
        {"intra.example", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(RootActions::isWebAddress(text), ok) << text;
}

TEST_F(RootActionsTest, OfflineSignsOffOnceAndHandsTheVerdictOver) {
    load();
    const json content{{"prompttitle", "设备不合规"}};
    post(note::accesspolicy, {{"comment", "offline"}, {"content", content}});
    // Further verdicts, whatever they are, change nothing once signed off.
    post(note::accesspolicy, {{"comment", "offline"}, {"content", content}});
    post(note::accesspolicy, {{"comment", "alarm"}, {"content", content}});
    // Longer than the 20 ms sheet delay, so a sheet wrongly scheduled by the alarm would have
    // appeared by now.
    std::this_thread::sleep_for(60ms);
    test::drainMain();
    const auto s = view.state();
    EXPECT_EQ(signOffs.load(), 1);
    ASSERT_EQ(s.handedOver.size(), 1u);
    // The whole verdict is handed over, comment included, and not just its content.
    EXPECT_EQ(s.handedOver[0], (json{{"comment", "offline"}, {"content", content}}));
    EXPECT_EQ(s.fronts, 1);
    EXPECT_TRUE(s.sheets.empty());
}

TEST_F(RootActionsTest, AVerdictOpensOneSheetAtATimeAndPassShowsNothing) {
    load();
    post(note::accesspolicy, {{"comment", "pass"}, {"content", {{"prompttitle", "x"}}}});
    // No comment at all counts as an unknown verdict; a content of another type as empty.
    post(note::accesspolicy, {{"content", {{"prompttitle", "请关闭共享"}, {"showdetail", 0}}}});
    // The sheet comes after a delay, so the condition is polled, and each round drains the main
    // queue to let the delayed work run.
    ASSERT_TRUE(test::eventually([&] {
        test::drainMain();
        return view.state().sheets.size() == 1;
    }));
    auto s = view.state();
    EXPECT_EQ(s.fronts, 1) << "pass does not bring the window forward";
    EXPECT_EQ(s.sheets[0].prompttitle, "请关闭共享");
    EXPECT_FALSE(s.sheets[0].showDetail);
    // The mark is set while the sheet is up. It lives in the resources and not in the logic, so it
    // can be seen from outside this page.
    EXPECT_TRUE(resources->alarm);

    post(note::accesspolicy, {{"comment", "alarm"}, {"content", "not a dictionary"}});
    std::this_thread::sleep_for(60ms);
    test::drainMain();
    EXPECT_EQ(view.state().sheets.size(), 1u) << "a second verdict while the sheet is up opens nothing";

    // Closing clears the mark, which lets the same verdict, refused a moment ago, open the second
    // sheet.
    test::onMainQueue([&] { view.closeSheet(); });
    EXPECT_FALSE(resources->alarm);
    post(note::accesspolicy, {{"comment", "alarm"}, {"content", "not a dictionary"}});
    ASSERT_TRUE(test::eventually([&] {
        test::drainMain();
        return view.state().sheets.size() == 2;
    }));
    // The text content is read as an empty one: no title, and details on because showdetail is
    // absent.
    EXPECT_EQ(view.state().sheets[1].prompttitle, "");
    EXPECT_TRUE(view.state().sheets[1].showDetail);
    EXPECT_EQ(signOffs.load(), 0);

    // A sheet that outlives the page (the window signed off under it) still clears the mark, or
    // no later notice of the sign-in page could show.
    EXPECT_TRUE(resources->alarm);
    // The logic goes first and the callback runs afterwards, so the callback must not depend on
    // the logic being alive.
    test::onMainQueue([&] { logic.reset(); });
    test::onMainQueue([&] { view.closeSheet(); });
    EXPECT_FALSE(resources->alarm);
}

TEST_F(RootActionsTest, TheProcessAnswerFollowsChangesAndMovesTheLastLists) {
    load();
    // The name of the answer depends on processType: terminfo and accesspolicyV2 each have a note
    // of their own.
    test::NotificationRecorder answers(
        {note::queryLocalProcessOKterminfo, note::queryLocalProcessOKaccesspolicyV2});
    auto ask = [&](const json& object) {
        NotificationCenter::defaultCenter().post(note::terminalQueryLocalProcess, object);
        test::drainMain();
    };
    // No process list: always answered, with nothing found.
    session->postureState().setProcessLocal(std::vector<std::string>{"stale"});
    ask({{"processType", "terminfo"}});
    ask({{"processType", "terminfo"}});
    EXPECT_EQ(answers.count(note::queryLocalProcessOKterminfo), 2u);
    // The stale name is replaced by an empty list, so the value is present and not unset.
    EXPECT_EQ(session->postureState().processLocal(), std::vector<std::string>{});

    // A list with a long name (beyond the kernel's 15 bytes) and a non-text entry.
    answers.clear();
    session->postureState().setProcess(std::vector<json>{"a-long-process-name-of-ours", "b", 5});
    {
        std::lock_guard lock(mutex);
        // "init" runs but was not asked for, so it must not show up in the result; the number 5 in
        // the question is dropped.
        running = {"b", "a-long-process-name-of-ours", "init"};
    }
    ask({{"processType", "terminfo"}});
    EXPECT_EQ(answers.count(note::queryLocalProcessOKterminfo), 1u);
    const std::vector<std::string> both{"a-long-process-name-of-ours", "b"};
    EXPECT_EQ(session->postureState().processLocal(), both);
    // The "last" list now equals the current one, and this is what the next question is compared
    // with.
    EXPECT_EQ(session->postureState().lastProcessLocal(), both);

    // Nothing changed: no answer. Another list changed: answered, and the lists move.
    ask({{"processType", "terminfo"}});
    EXPECT_EQ(answers.count(note::queryLocalProcessOKterminfo), 1u);
    // The processes are the same as before, so only the changed port list can make the next answer
    // due.
    session->postureState().setPortLocal(std::vector<std::string>{"8080"});
    ask({{"processType", "accesspolicyV2"}});
    EXPECT_EQ(answers.count(note::queryLocalProcessOKaccesspolicyV2), 1u);
    EXPECT_EQ(session->postureState().lastPortLocal(), std::vector<std::string>{"8080"});
    ask({{"processType", "terminfo"}});
    // The comparison is shared by both types: the accesspolicyV2 answer has already moved the
    // lists, so terminfo finds nothing new.
    EXPECT_EQ(answers.count(note::queryLocalProcessOKterminfo), 1u);
    {
        std::lock_guard lock(mutex);
        // A process that has ended is a change as well, so the count rises from 1 to 2.
        running = {"b"};
    }
    ask({{"processType", "terminfo"}});
    EXPECT_EQ(answers.count(note::queryLocalProcessOKterminfo), 2u);
    EXPECT_EQ(session->postureState().lastProcessLocal(), std::vector<std::string>{"b"});

    // No type: no answer.
    answers.clear();
    // The new port would make an answer due, so the silence below can only come from the type:
    // "processtype" with a small t is not accepted for processType.
    session->postureState().setPortLocal(std::vector<std::string>{"9090"});
    ask({{"processtype", "terminfo"}});
    ask(json::object());
    EXPECT_TRUE(answers.names().empty());
}

TEST_F(RootActionsTest, AutoopenOpensWebAddressesAndSignsResourcesOnWhenAsked) {
    // Four resources for the four outcomes: marked for single sign-on, a plain link whose empty
    // ssourl counts as none, an ssourl alone, and a link that is not a web address.
    ServiceContent sso;
    sso.resid = "r1";
    sso.appcode = "app1";
    sso.link = "https://sso.example/";
    sso.issso = true;
    ServiceContent plain;
    plain.resid = "r2";
    plain.link = "https://wiki.example/";
    plain.ssourl = "";
    ServiceContent byUrl;
    byUrl.resid = "r3";
    byUrl.ssourl = "https://login.example/";
    ServiceContent local;
    local.resid = "r4";
    local.link = "file:///usr/bin/xterm";
    resources->services = {sso, plain, byUrl, local};
    load();
    const json objects[] = {
        {{"type", "url"}, {"value", "https://intra.example/page"}},
        {{"type", "url"}, {"value", "file:///etc/passwd"}},
        {{"type", "url"}, {"value", "not an address"}},
        {{"type", "resource"}, {"value", "r1"}},
        {{"type", "resource"}, {"value", "r2"}},
        {{"type", "resource"}, {"value", "r3"}},
        {{"type", "resource"}, {"value", "r4"}},
        {{"type", "resource"}, {"value", "unknown"}},
        {{"type", "other"}, {"value", "https://x.example/"}},
        {{"value", "https://x.example/"}},
        {{"type", "url"}},
    };
    for (const json& o : objects) post(note::autoopen, o);
    const auto s = view.state();
    // Only the first address and r2 open. The file addresses, the unknown id, the unknown type and
    // the objects lacking a type or value open nothing.
    EXPECT_EQ(s.opened, (std::vector<std::string>{"https://intra.example/page", "https://wiki.example/"}));
    std::lock_guard lock(mutex);
    // r1 signs on because of issso, r3 because of its ssourl. Members that r3 does not have arrive
    // as empty texts, and the ssourl itself is not passed on.
    EXPECT_EQ(ssoCalls, (std::vector<std::vector<std::string>>{{"app1", "https://sso.example/", "r1"},
                                                               {"", "", "r3"}}));
}

TEST_F(RootActionsTest, HintsAndGatewayStatesReachTheView) {
    load();
    // The only one of the four hints whose msg is a text, so it alone is shown and dismisses the
    // HUD once; the others do neither.
    post(note::systemHint, {{"msg", "申请失败：资源不存在"}, {"result", 0}});
    post(note::systemHint, {{"msg", 5}});
    post(note::systemHint, json::object());
    post(note::systemHint, nullptr);
    post(note::updateGwCenterStatus, {{"status", 2}});
    // A status given as text is ignored and not converted. The recorded 1 is the number posted
    // last, which is why it follows the 2.
    post(note::updateGwCenterStatus, {{"status", "1"}});
    post(note::updateGwCenterStatus, json::object());
    post(note::updateGwCenterStatus, {{"status", 1}});
    const auto s = view.state();
    EXPECT_EQ(s.hints, std::vector<std::string>{"申请失败：资源不存在"});
    EXPECT_EQ(s.dismissed, 1);
    EXPECT_EQ(s.gwStatus, (std::vector<std::int64_t>{2, 1}));
}

TEST_F(RootActionsTest, NothingReachesTheViewOnceTheLogicIsGone) {
    load();
    post(note::accesspolicy, {{"comment", "alarm"}, {"content", json::object()}});
    // The alarm has been taken in but its sheet is still waiting for the delay, so removing the
    // logic here must also keep that pending sheet from showing.
    test::onMainQueue([&] { logic.reset(); });
    std::this_thread::sleep_for(60ms);
    // These two arrive after the logic is gone and show that its observers went with it: no hint,
    // and no sign-off even for "offline".
    post(note::systemHint, {{"msg", "late"}});
    post(note::accesspolicy, {{"comment", "offline"}, {"content", json::object()}});
    const auto s = view.state();
    EXPECT_TRUE(s.sheets.empty());
    EXPECT_TRUE(s.hints.empty());
    EXPECT_EQ(signOffs.load(), 0);
}

}  // namespace
}  // namespace zelqa
