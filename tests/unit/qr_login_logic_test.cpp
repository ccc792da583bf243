// The QR-code tab's logic against a recording view and a recording session, on a main queue whose
// clock the test moves: the code's request and its fetch check, the polls and their budget, the
// authorisation states' looks, renewal with one poll timer, leaving the tab, and answers that
// arrive for a tab no longer shown.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"
#include "platform/Workers.h"
#include "signin/QrLoginLogic.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A main queue on the test's own thread with a clock that moves only when the test says.
class ManualQueue : public MainQueue {
public:
    void post(Task task) override { postAfter(0ms, std::move(task)); }
    void postAfter(std::chrono::milliseconds delay, Task task) override {
        std::lock_guard lock(mutex_);
        due_.emplace(now_ + delay, std::move(task));
    }
    bool isCurrentThread() const override { return true; }
    // Runs everything due by now + `by`, in order of time, moving the clock along.
    void advance(std::chrono::milliseconds by) {
        const auto until = now_ + by;
        for (;;) {
            Task task;
            {
                std::lock_guard lock(mutex_);
                auto it = due_.begin();
                if (it == due_.end() || it->first > until) break;
                now_ = std::max(now_, it->first);
                task = std::move(it->second);
                due_.erase(it);
            }
            task();
        }
        now_ = until;
    }
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return due_.size();
    }

private:
    mutable std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    std::multimap<std::chrono::milliseconds, Task> due_;
};

struct RecordingQrView : QrLoginView {
    std::vector<std::string> calls;
    std::optional<std::string> code;  // none: the placeholder
    QrCover cover = QrCover::none;
    bool glow = false;
    bool progress = false;
    std::string progressText;

    void showCode(const std::optional<std::string>& token) override {
        code = token;
        calls.push_back("code:" + token.value_or("placeholder"));
    }
    void showCover(QrCover c) override {
        cover = c;
        calls.push_back(c == QrCover::scanned ? "scanned" : c == QrCover::refresh ? "refresh" : "uncovered");
    }
    void setGlow(bool on) override { glow = on; }
    void showProgress(const std::string& text) override {
        progress = true;
        progressText = text;
    }
    void dismissProgress() override { progress = false; }
};

class QrLoginLogicTest : public ::testing::Test {
protected:
    QrLoginLogicTest() : saved(Timing::current()) {
        Timing t = saved;
        t.qrKnockDelay = 300ms;
        t.qrFetchCheck = 8000ms;
        t.qrShowDelay = 100ms;
        t.qrPollInterval = 2000ms;
        t.qrPollBudget = 10;  // 6 polls, then the refresh look at the 7th tick
        Timing::setCurrent(t);
        MainQueue::install(queue);
        QrLoginSession s;
        s.ready = [this] { return ready.load(); };
        s.setKnockEndpoint = [this](const std::string& host, const std::string& port) {
            endpoint = host + ":" + port;
        };
        s.useVersion2 = [this] { ++version2; };
        s.knockQrcode = [this] { ++qrKnocks; };
        s.knockAuthorityResult = [this](std::uint64_t under) {
            polledUnder = under;
            ++polls;
        };
        s.attemptNumber = [this] { return attempt.load(); };
        s.leaveRoad = [this] { ++attempt; };
        s.token = [this] {
            std::lock_guard lock(tokenMutex);
            return token;
        };
        logic = std::make_unique<QrLoginLogic>(view, std::move(s), [this](bool w) { wanted.push_back(w); });
    }
    ~QrLoginLogicTest() override {
        logic.reset();
        // Knocks still running on the workers use this fixture's counters.
        test::eventually([] { return Workers::shared().running() == 0; });
        queue->advance(1h);  // what is still queued finds the logic gone
        MainQueue::install(std::make_shared<IoContextMainQueue>());
        Timing::setCurrent(saved);
    }

    static GatewayConfigModel profile() {
        GatewayConfigModel p;
        p.gwHost = "ctl.example.invalid";
        p.gwPort = "55840";
        return p;
    }
    void setToken(const std::string& t) {
        std::lock_guard lock(tokenMutex);
        token = t;
    }
    // The session's "qrcode" notification, as its knock thread posts it.
    void deliver(NoteName name, const json& object = nullptr) {
        NotificationCenter::defaultCenter().post(name, object);
        queue->advance(0ms);
    }
    // The knocks run on worker threads: wait until `n` of them have been sent.
    static bool reaches(const std::atomic<int>& counter, int n) {
        return test::eventually([&] { return counter.load() >= n; }, 5s) && counter.load() == n;
    }
    // The tab entered and its code `t` shown and polled.
    void showCode(const std::string& t) {
        logic->enter(profile());
        queue->advance(300ms);
        setToken(t);
        deliver(note::qrcode);
        queue->advance(100ms);
    }

    Timing saved;
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
    RecordingQrView view;
    std::atomic<bool> ready{false};
    std::string endpoint;
    std::atomic<int> version2{0}, qrKnocks{0}, polls{0};
    std::atomic<std::uint64_t> attempt{0}, polledUnder{0};
    std::mutex tokenMutex;
    std::optional<std::string> token;
    std::vector<bool> wanted;
    std::unique_ptr<QrLoginLogic> logic;
};

TEST_F(QrLoginLogicTest, EnteringAsksForOneCodeAtTheProfileAndTheFetchCheckCoversAMissingOne) {
    logic->enter(profile());
    EXPECT_EQ(endpoint, "ctl.example.invalid:55840");
    EXPECT_EQ(version2.load(), 1);
    EXPECT_EQ(view.code, std::nullopt) << "the placeholder";
    EXPECT_TRUE(view.progress);
    EXPECT_EQ(view.progressText, "正在获取二维码...");
    EXPECT_TRUE(view.glow);
    queue->advance(299ms);
    EXPECT_EQ(qrKnocks.load(), 0) << "the knock waits for its delay";
    queue->advance(1ms);
    EXPECT_TRUE(reaches(qrKnocks, 1));
    // No code came: 8 s after the request the refresh look shows over the placeholder.
    queue->advance(7698ms);
    EXPECT_EQ(view.cover, QrCover::none);
    queue->advance(2ms);
    EXPECT_EQ(view.cover, QrCover::refresh);
    EXPECT_FALSE(view.progress);
    EXPECT_FALSE(view.glow);
    EXPECT_EQ(view.code, std::nullopt);

    // Without a profile, or signed in already, no code is asked for; the check still covers it.
    for (bool signedIn : {false, true}) {
        SCOPED_TRACE(signedIn ? "signed in" : "no profile");
        logic->leave();
        ready = signedIn;
        if (signedIn)
            logic->enter(profile());
        else
            logic->enter(std::nullopt);
        queue->advance(8000ms);
        EXPECT_EQ(qrKnocks.load(), 1);
        EXPECT_EQ(view.cover, QrCover::refresh);
    }
}

// The controller leaves the code's knock unanswered: the tab stops waiting at the end of that
// knock's wait, not at the fetch check, and a click on the cover asks again. An unanswered
// question of another kind, or an unanswered poll, leaves the tab as it is.
TEST_F(QrLoginLogicTest, AnUnansweredCodeKnockEndsTheWaitAndTheNextClickAsksAgain) {
    logic->enter(profile());
    queue->advance(300ms);
    ASSERT_TRUE(reaches(qrKnocks, 1));
    for (const char* other : {"captcha", "authorityresultV2", "featureconfig"}) {
        deliver(note::knockUnanswered, json{{"command", other}});
        EXPECT_TRUE(view.progress) << other;
        EXPECT_EQ(view.cover, QrCover::none) << other;
    }
    deliver(note::knockUnanswered, json{{"command", "qrcode"}});
    EXPECT_FALSE(view.progress) << "the overlay stays";
    EXPECT_EQ(view.cover, QrCover::refresh);
    EXPECT_EQ(view.code, std::nullopt);
    EXPECT_FALSE(view.glow);

    logic->renew();
    EXPECT_TRUE(reaches(qrKnocks, 2)) << "the next try asks again";
    EXPECT_TRUE(view.progress);
    setToken("qr-next");
    deliver(note::qrcode);
    queue->advance(100ms);
    EXPECT_EQ(view.code, std::optional<std::string>("qr-next"));
    EXPECT_FALSE(view.progress);
    EXPECT_TRUE(logic->polling());

    // A poll left unanswered: the code stays and polling goes on.
    queue->advance(2000ms);
    ASSERT_TRUE(reaches(polls, 1));
    deliver(note::knockUnanswered, json{{"command", "authorityresultV2"}});
    EXPECT_EQ(view.cover, QrCover::none);
    EXPECT_TRUE(logic->polling());
}

TEST_F(QrLoginLogicTest, TheBudgetPollsSixTimesThenShowsTheRefreshLookAndStops) {
    showCode("qr-abc");
    EXPECT_EQ(view.code, std::optional<std::string>("qr-abc"));
    EXPECT_FALSE(view.progress);
    for (int tick = 1; tick <= 6; ++tick) {
        queue->advance(2000ms);
        ASSERT_TRUE(reaches(polls, tick)) << "tick " << tick;
        EXPECT_EQ(view.cover, QrCover::none);
    }
    queue->advance(2000ms);
    EXPECT_EQ(view.cover, QrCover::refresh) << "the code expired";
    EXPECT_FALSE(view.glow);
    EXPECT_FALSE(logic->polling());
    EXPECT_EQ(logic->budget(), 10);
    EXPECT_EQ(queue->pending(), 0u) << "no timer is left";
    queue->advance(10000ms);
    EXPECT_EQ(polls.load(), 6);
}

TEST_F(QrLoginLogicTest, EachAuthorisationStateShowsItsLook) {
    struct Case {
        const char* name;
        json object;
        QrCover cover;
        bool polling;
        bool progress;
    };
    const Case cases[] = {
        {"scanned", {{"state", 1}}, QrCover::scanned, true, false},
        {"authorised", {{"state", 2}}, QrCover::none, false, true},
        {"refused", {{"state", 3}}, QrCover::refresh, false, false},
        {"waiting", {{"state", 0}}, QrCover::none, true, false},
        {"a text is not a state", {{"state", "2"}}, QrCover::none, true, false},
        {"no state", json::object(), QrCover::none, true, false},
        {"no object", nullptr, QrCover::none, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logic->leave();
        showCode("qr-1");
        deliver(note::authorityresult, c.object);
        EXPECT_EQ(view.cover, c.cover);
        EXPECT_EQ(logic->polling(), c.polling);
        EXPECT_EQ(view.progress, c.progress);
        if (c.progress) {
            EXPECT_EQ(view.progressText, "授权登录中");
        }
    }
    // Scanned, then refused: the refresh look replaces the scanned one and polling ends.
    logic->leave();
    showCode("qr-2");
    deliver(note::authorityresult, {{"state", 1}});
    deliver(note::authorityresult, {{"state", 3}});
    EXPECT_EQ(view.cover, QrCover::refresh);
    EXPECT_FALSE(logic->polling());
    // A late answer to a poll of the ended code leaves the refresh look alone.
    deliver(note::authorityresult, {{"state", 1}});
    EXPECT_EQ(view.cover, QrCover::refresh);
    // An authorised code whose sign-in then fails is offered anew.
    logic->leave();
    showCode("qr-3");
    deliver(note::authorityresult, {{"state", 2}});
    deliver(note::disConnected);
    EXPECT_EQ(view.cover, QrCover::refresh);
}

TEST_F(QrLoginLogicTest, RenewingAsksForANewCodeAndLeavesExactlyOnePollTimer) {
    showCode("qr-old");
    queue->advance(2000ms);
    ASSERT_TRUE(reaches(polls, 1));
    EXPECT_EQ(polledUnder.load(), 0u);
    deliver(note::authorityresult, {{"state", 1}});
    logic->renew();
    EXPECT_TRUE(reaches(qrKnocks, 2)) << "at once";
    EXPECT_EQ(view.cover, QrCover::none);
    EXPECT_EQ(view.code, std::nullopt);
    EXPECT_TRUE(view.progress);
    setToken("qr-new");
    deliver(note::qrcode);
    queue->advance(100ms);
    EXPECT_EQ(view.code, std::optional<std::string>("qr-new"));
    // A second "qrcode" for the same request changes nothing (it would start a second timer).
    deliver(note::qrcode);
    queue->advance(100ms);
    // The old run's last tick passes without arming again: once both fetch checks have run,
    // the new run's tick is the one timer left.
    queue->advance(2000ms);
    ASSERT_TRUE(reaches(polls, 2));
    EXPECT_EQ(polledUnder.load(), 1u) << "the new code's polls go out under the number its renewal set";
    queue->advance(6000ms);
    EXPECT_EQ(queue->pending(), 1u) << "one poll timer";
    ASSERT_TRUE(reaches(polls, 5));
    EXPECT_EQ(logic->budget(), 10 - 2 * 4) << "the budget started again at the new code";
    EXPECT_EQ(view.cover, QrCover::none) << "the fetch check found the code";
}

// Another attempt begins while a code is polled (a typed sign-in, a registration): the tab hears
// of it only later, and the polls it sends meanwhile go out under the number its code arrived
// with, so that their answers count for nothing (the session drops an answer to a poll whose
// number has moved on).
TEST_F(QrLoginLogicTest, EveryPollOfACodeGoesOutUnderTheNumberItArrivedWith) {
    attempt = 7;
    showCode("qr-1");
    queue->advance(2000ms);
    ASSERT_TRUE(reaches(polls, 1));
    EXPECT_EQ(polledUnder.load(), 7u);
    ++attempt;  // another attempt began on the session's thread
    for (int tick = 2; tick <= 3; ++tick) {
        queue->advance(2000ms);
        ASSERT_TRUE(reaches(polls, tick));
        EXPECT_EQ(polledUnder.load(), 7u) << "poll " << tick << " went out under the new attempt's number";
    }
}

TEST_F(QrLoginLogicTest, LeavingStopsPollingAndLateAnswersSignNobodyIn) {
    showCode("qr-1");
    ASSERT_TRUE(reaches(qrKnocks, 1));
    queue->advance(2000ms);
    ASSERT_TRUE(reaches(polls, 1));
    logic->leave();
    EXPECT_FALSE(logic->polling());
    EXPECT_EQ(logic->budget(), 10);
    EXPECT_EQ(version2.load(), 2);
    EXPECT_GT(attempt.load(), polledUnder.load()) << "the poll sent is left behind with the road";
    queue->advance(20000ms);
    EXPECT_EQ(polls.load(), 1) << "no poll after leaving";
    EXPECT_EQ(queue->pending(), 0u);

    // A late authorisation of the code left behind shows nothing and declines its sign-in.
    view.calls.clear();
    wanted.clear();
    deliver(note::authorityresult, {{"state", 1}});
    deliver(note::authorityresult, {{"state", 2}});
    EXPECT_TRUE(view.calls.empty());
    EXPECT_FALSE(view.progress);
    EXPECT_EQ(wanted, std::vector<bool>{false});

    // A code that arrives after the tab was left is dropped: nothing is drawn or polled.
    logic->enter(profile());
    EXPECT_EQ(wanted, (std::vector<bool>{false, true})) << "asking again wants its sign-in";
    logic->leave();
    queue->advance(300ms);
    view.calls.clear();
    deliver(note::qrcode);
    queue->advance(20000ms);
    EXPECT_TRUE(view.calls.empty());
    EXPECT_FALSE(logic->polling());
    // A knock that had been sent runs on a worker: let them all finish before counting.
    EXPECT_TRUE(test::eventually([] { return Workers::shared().running() == 0; }));
    EXPECT_EQ(polls.load(), 1);
    EXPECT_EQ(qrKnocks.load(), 1) << "the knock of a tab left within its delay is not sent";
}

TEST_F(QrLoginLogicTest, DeviceRefusalAndALostLinkEndTheCode) {
    showCode("qr-1");
    deliver(note::notBind);
    EXPECT_EQ(view.cover, QrCover::refresh);
    EXPECT_FALSE(logic->polling());
    // A lost link while no code has come shows the placeholder under the refresh look; once a
    // code is shown it changes nothing.
    logic->renew();
    deliver(note::disConnected);
    EXPECT_EQ(view.cover, QrCover::refresh);
    EXPECT_EQ(view.code, std::nullopt);
    EXPECT_FALSE(view.progress);
    logic->renew();
    setToken("qr-2");
    deliver(note::qrcode);
    queue->advance(100ms);
    deliver(note::disConnected);
    EXPECT_EQ(view.cover, QrCover::none);
    EXPECT_TRUE(logic->polling());
}

}  // namespace
}  // namespace zelqa
