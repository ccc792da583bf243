// The sign-in answers against the testbed: every sign-in path to "ctlConnected" with the shared
// state filled, the certificate activation and the next link's certificate, and the pushes. A
// small stand-in answers what the sign-in window would: the trusted-device and code prompts and
// the process query. The network answer belongs to the capture start, so the stand-in asks for
// the menu once the network request went out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "controller/AccountSession.h"
#include "controller/ConnectionTests.h"
#include "controller/SignInRequest.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/Socket.h"
#include "platform/Deployment.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "testbed/Pki.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace zelqa::testsupport;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOtp = "246810";

unsigned answerFileMode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

const std::vector<NoteName> kWatched = {note::ctlConnected, note::showChallenge,     note::devicebind,
                                        note::challengeRes, note::queryLocalProcess, note::accesspolicy,
                                        note::autoOffline,  note::authProcess,       note::refreshPersonInfo,
                                        note::systemHint,   note::ctlDisConnected};

// What the sign-in and main windows would answer: the trusted-device dialog binds, the code
// prompt sends the code for the step the session asks for, the process queries find no listed
// process.
class WindowStandIn {
public:
    // What the code prompt read from the session when "showChallenge" reached it: its answer
    // soon moves the session on, so this is all a check can see of that moment.
    struct PromptSeen {
        std::string step;
        std::optional<std::string> sharedKey, status;
    };

    explicit WindowStandIn(TunnelServerNIOSession& s) : session(s) {
        auto& c = NotificationCenter::defaultCenter();
        c.addObserver(this, note::devicebind, [this](const json&) {
            MainQueue::shared().post([this] { session.devicebindV2Request(); });
        });
        c.addObserver(this, note::showChallenge, [this](const json&) {
            // Read as the notice arrives, on the thread that posted it: a state written only
            // after the notice is not there yet.
            const auto& state = session.signInState();
            const PromptSeen seen{state.nextcmd(), state.sharedKey(), state.status()};
            {
                const std::lock_guard lock(promptsMutex);
                prompts.push_back(seen);
            }
            MainQueue::shared().post([this, step = seen.step] {
                if (step == "otp")
                    session.otpRequest(kOtp);
                else if (step == "sms")
                    session.smsRequest(kOtp);
                else if (step == "email")
                    session.emailRequest(kOtp);
                else if (step == "challengeV2")
                    session.challengeV2Request(kOtp);
                else
                    session.knockChallengeRequest(kOtp, false, "");
            });
        });
        c.addObserver(this, note::queryLocalProcess, [this](const json& object) {
            const std::string type = object.value("processType", "");
            MainQueue::shared().post([this, type] {
                session.postureState().setProcessLocal(std::vector<std::string>{});
                if (const auto answer = note::queryLocalProcessOK(type))
                    NotificationCenter::defaultCenter().post(*answer);
            });
        });
        // The main window's side: it passes the answer on only when a local answer changed, and
        // records what it saw either way.
        c.addObserver(this, note::terminalQueryLocalProcess, [this](const json& object) {
            const std::string type = object.value("processType", "");
            MainQueue::shared().post([this, type] {
                session.postureState().setProcessLocal(std::vector<std::string>{});
                const bool changed = session.checkLocalChanged();
                session.postureState().setLastProcessLocal(session.postureState().processLocal());
                session.postureState().setLastFileshare(session.postureState().fileshare());
                session.postureState().setLastInstallLocal(session.postureState().installLocal());
                session.postureState().setLastPortLocal(session.postureState().portLocal());
                const auto answer = note::queryLocalProcessOK(type);
                if (changed && answer) NotificationCenter::defaultCenter().post(*answer);
            });
        });
    }
    // The answers it queued on the main queue run before it goes.
    ~WindowStandIn() {
        NotificationCenter::defaultCenter().removeObserver(this);
        if (auto* q = dynamic_cast<IoContextMainQueue*>(&MainQueue::shared())) q->drain();
    }
    WindowStandIn(const WindowStandIn&) = delete;
    WindowStandIn& operator=(const WindowStandIn&) = delete;

    std::vector<PromptSeen> promptsSeen() const {
        const std::lock_guard lock(promptsMutex);
        return prompts;
    }

private:
    TunnelServerNIOSession& session;
    mutable std::mutex promptsMutex;
    std::vector<PromptSeen> prompts;
};

json baseScenario() {
    json s;
    s["users"] = json::array({{{"username", "alice"},
                               {"password", "pw"},
                               {"userid", "u1"},
                               {"otp", kOtp},
                               {"profile", {{"nickname", "Alice"}}}}});
    s["answers"] = {
        {"menu",
         {{"result", 100},
          {"content",
           {{"menus", json::array({{{"menuid", 1}, {"sortname", 20}},
                                   {{"menuid", 7}, {"sortname", 5}},
                                   {{"menuid", 3}, {"sortname", 10}}})}}}}},
        {"accesspolicy", {{"result", 100}, {"content", {{"process", {"sshd"}}}}}},
        {"accesspolicyV2", {{"result", 100}, {"content", {{"process", {"sshd"}}}}}},
        {"access", {{"result", 100}, {"content", {{"action", "pass"}}}}},
        {"resgroup", {{"result", 100}, {"content", json::array()}}},
        {"resource", {{"result", 100}, {"content", json::array()}}},
    };
    return s;
}

class SigninAnswers : public ::testing::Test {
public:  // the case tables below reach into the fixture
    SigninAnswers()
        : pki(sharedControllerPki()),
          home("zelqa-home"),
          resEnv("ZELQA_RESOURCES", pki.c_str()),
          homeEnv("XDG_DATA_HOME", home.path().c_str()),
          timing([](Timing& t) {
              // A knock counts as unanswered after five ticks: one second leaves room for a
              // reply that a loaded machine (or a sanitizer build) delivers late.
              t.knockTick = 200ms;
              t.connectTimeout = 3000ms;
          }) {
        isolateUserDefaults();
    }
    ~SigninAnswers() override {
        window.reset();
        stopControllerTestbed(bed, session);
    }

    void start(json scenario, bool v2) {
        address = ownLoopback(61);
        auto t = startControllerTestbed(info, std::move(scenario), address);
        bed = std::move(t.bed);
        session = std::move(t.session);
        info.netMode = NetMode::Global;
        session->signInState().setVerifyNew(v2);
        window = std::make_unique<WindowStandIn>(*session);
    }

    static bool isRequest(const json& e, const std::string& command) { return isLinkRequest(e, command); }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& e : bed->transcript().entries())
            if (e.value("dir", "") == "recv" && e.value("link", "") == "tls" && e.contains("body") &&
                e["body"].is_object())
                out.push_back(e["body"].value("command", ""));
        return out;
    }
    std::vector<std::string> linkCertificates() const {
        std::vector<std::string> out;
        for (const auto& e : bed->transcript().entries())
            if (e.value("event", "") == "link up") out.push_back(e.value("clientCertificate", ""));
        return out;
    }
    void waitIdle() { test::waitIdle(*session); }
    // Ends one case of a table: the session is released only once nothing it posted is pending,
    // since its posts write into this fixture's `info`.
    void finishCase() {
        window.reset();
        stopControllerTestbed(bed, session);
        bed.reset();
    }
    std::int64_t lastSeq() const {
        const auto entries = bed->transcript().entries();
        return entries.empty() ? -1 : entries.back().value("seq", 0);
    }
    // Stands in for the network answer: once a network request went out after `fromSeq`, asks for
    // the menu.
    bool menuAfterNetwork() {
        const std::int64_t from = fromSeq;
        if (!bed->transcript().waitFor(
                [from](const json& e) { return e.value("seq", 0) > from && isRequest(e, "network"); }, 8s))
            return false;
        session->menuRequest();
        return true;
    }

    // Knocks the controller and answers for the windows until "ctlConnected" (seen by `notes`).
    ::testing::AssertionResult signInToTheEnd(NotificationRecorder& notes) {
        session->knockController();
        if (!menuAfterNetwork())
            return ::testing::AssertionFailure()
                   << "no network request in " << testing::PrintToString(requests());
        if (!notes.waitFor(note::ctlConnected, 8s))
            return ::testing::AssertionFailure()
                   << "not connected after " << testing::PrintToString(requests());
        waitIdle();
        return ::testing::AssertionSuccess();
    }

    // An attempt of carol's (a user `carol()` makes) that gets past the knock and then fails, her
    // code refused; its link is closed then, as the sign-in page closes an attempt that failed.
    ::testing::AssertionResult carolsAttemptFails() {
        NotificationRecorder notes({note::systemHint});
        session->signIn(typedSignIn("carol"));
        const auto said = notes.waitFor(note::systemHint, 8s);
        if (!said || said->object.value("msg", "") != "验证码错误")
            return ::testing::AssertionFailure()
                   << "carol's code was not refused; " << testing::PrintToString(requests());
        session->closeCtlSession();
        waitIdle();
        fromSeq = lastSeq();
        return ::testing::AssertionSuccess();
    }
    // A typed sign-in of `user` with the password "pw" at the testbed's controller.
    SignInRequest typedSignIn(const std::string& user) const {
        SignInRequest request;
        request.host = address;
        request.port = "55860";
        request.user = user;
        request.sealedPassword = *crypt3DES(bed->deployment().des, true, "pw");
        return request;
    }
    // A second user, whose code is not the one the window stand-in answers with.
    static json carol(bool initialPassword) {
        return {{"username", "carol"},
                {"password", "pw"},
                {"userid", "u3"},
                {"otp", "999999"},
                {"initialPassword", initialPassword}};
    }

    const fs::path& pki;
    TempDir home;
    ScopedEnv resEnv, homeEnv;
    ScopedTiming timing;
    std::string address;
    std::int64_t fromSeq = -1;  // transcript entries up to this one belong to an earlier sign-in
    std::unique_ptr<testbed::Testbed> bed;
    SystemInfoTransfer info;
    std::shared_ptr<TunnelServerNIOSession> session;
    std::unique_ptr<WindowStandIn> window;
};

// The state every finished sign-in leaves behind.
void expectSignedIn(TunnelServerNIOSession& s, SystemInfoTransfer& info) {
    EXPECT_TRUE(s.linkReady());
    EXPECT_EQ(s.signInState().authProcess(), CertificationProess::AuthSuccess);
    EXPECT_TRUE(s.signInState().accesskey().has_value() && !s.signInState().accesskey()->empty());
    EXPECT_TRUE(s.accountState().refreshkey().has_value());
    EXPECT_EQ(s.accountState().userId(), std::optional<std::string>("u1"));
    const auto obtained = info.obtainContent.get();
    ASSERT_TRUE(obtained.has_value());
    EXPECT_EQ(obtained->accesskey, s.signInState().accesskey());
    // Menus with an id above 5 are dropped, the rest sorted by their sort position.
    const auto menus = info.menus.get();
    ASSERT_TRUE(menus.has_value());
    ASSERT_EQ(menus->size(), 2u);
    EXPECT_EQ((*menus)[0].menuId, 3);
    EXPECT_EQ((*menus)[1].menuId, 1);
    // The expiry goes to the user defaults, to the minute.
    EXPECT_EQ(UserDefaults::standard().stringForKey("expireTime").size(),
              std::string("yyyy-MM-dd HH:mm").size());
}

}  // namespace

TEST_F(SigninAnswers, VersionTwoChainReachesConnected) {
    json scenario = baseScenario();
    scenario["signin"] = {{"version", 2},
                          {"nextcmd", {"devicebind", "otp", "accesspolicyV2", "access", "onlineV2"}}};
    start(scenario, true);
    NotificationRecorder notes(kWatched);
    LogCapture log;
    session->knockController();
    ASSERT_TRUE(menuAfterNetwork()) << testing::PrintToString(requests());
    ASSERT_TRUE(notes.waitFor(note::ctlConnected, 8s)) << testing::PrintToString(requests());
    waitIdle();
    expectSignedIn(*session, info);

    // Each step's answer named the next; the global mode asks for the pattern before the network.
    const auto sent = requests();
    const std::vector<std::string> chain = {"devicebind", "otp",     "accesspolicyV2", "access",
                                            "onlineV2",   "pattern", "network",        "menu"};
    auto at = sent.begin();
    for (const auto& c : chain) {
        at = std::find(at, sent.end(), c);
        ASSERT_NE(at, sent.end()) << c << " missing or out of order in " << testing::PrintToString(sent);
    }
    // The process query went to the sign-in window, whose answer took the next step.
    const auto query = notes.waitFor(note::queryLocalProcess, 0ms);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->object, json({{"processType", "accesspolicyV2"}}));
    EXPECT_EQ(notes.waitFor(note::challengeRes, 0ms)->object, json({{"msg", ""}, {"result", 100}}));
    EXPECT_EQ(session->postureState().process(), std::optional<std::vector<json>>(std::vector<json>{"sshd"}));
    EXPECT_TRUE(session->signInState().multiauth().has_value());
    EXPECT_FALSE(session->postureState().loginAccessNotifi());  // "pass" leaves no notice
    EXPECT_EQ(session->signInState().entityid(), kTestEntity);
    // The answers carry the keys: none reaches the log.
    for (const auto& line : log.lines()) {
        if (auto k = session->signInState().accesskey()) {
            EXPECT_EQ(line.find(*k), std::string::npos) << line;
        }
        if (auto m = session->signInState().multiauth()) {
            EXPECT_EQ(line.find(*m), std::string::npos) << line;
        }
    }
}

namespace {
struct VersionOneCase {
    const char* name;
    json signin;
    std::vector<std::string> chain;  // requests in order
    bool challenge;                  // the code prompt was shown
};
}  // namespace

TEST_F(SigninAnswers, VersionOnePathsReachConnected) {
    const std::vector<VersionOneCase> cases = {
        {"knock ok: policy, process query, online",
         {{"version", 1}, {"v1path", "ok"}},
         {"accesspolicy", "online", "pattern", "network", "menu"},
         false},
        {"method and obtain",
         {{"version", 1}, {"v1path", "method"}},
         {"method", "obtain", "pattern", "menu"},
         false},
        {"obtain asks for a code",
         {{"version", 1}, {"v1path", "method"}, {"obtainChallenge", true}},
         {"method", "obtain", "challenge", "pattern", "network", "menu"},
         true},
        {"knock asks for a code",
         {{"version", 1}, {"v1path", "challenge"}},
         {"challenge", "network", "menu"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = baseScenario();
        scenario["signin"] = c.signin;
        start(scenario, false);
        NotificationRecorder notes(kWatched);
        ASSERT_TRUE(signInToTheEnd(notes));
        expectSignedIn(*session, info);
        const auto sent = requests();
        auto at = sent.begin();
        for (const auto& r : c.chain) {
            at = std::find(at, sent.end(), r);
            ASSERT_NE(at, sent.end()) << r << " missing or out of order in " << testing::PrintToString(sent);
        }
        EXPECT_EQ(notes.count(note::showChallenge) > 0, c.challenge);
        finishCase();
    }
}

TEST_F(SigninAnswers, ActivationStoresTheIssuedPairAndTheNextLinkPresentsIt) {
    json scenario = baseScenario();
    scenario["signin"] = {{"version", 1}, {"v1path", "ok"}, {"activate", true}};
    start(scenario, false);
    NotificationRecorder notes(kWatched);
    session->knockController();
    ASSERT_TRUE(menuAfterNetwork()) << testing::PrintToString(requests());
    ASSERT_TRUE(notes.waitFor(note::ctlConnected, 8s)) << testing::PrintToString(requests());
    EXPECT_TRUE(session->libraryCertificates());
    const fs::path library = home.path() / "zelqa";
    EXPECT_EQ(answerFileMode(library), 0700u);
    EXPECT_EQ(answerFileMode(library / "client2.crt"), 0600u);
    EXPECT_EQ(answerFileMode(library / "client2.key"), 0600u);
    const auto certs = linkCertificates();
    ASSERT_GE(certs.size(), 2u);
    EXPECT_EQ(certs.front().rfind("zelqa-testbed-client/", 0), std::string::npos) << certs.front();
    EXPECT_EQ(certs.back(), "zelqa-testbed-client/u1/" + std::string(kTestEntity));
}

TEST_F(SigninAnswers, ActivationThatCannotBeStoredSetsNothingAndDoesNotReconnect) {
    json scenario = baseScenario();
    scenario["signin"] = {{"version", 1}, {"v1path", "ok"}, {"activate", true}};
    start(scenario, false);
    // A folder where the issued key is staged: the new pair can never be written, whenever the
    // answer comes, while the first link's own files are untouched.
    const fs::path blocker = home.path() / "zelqa" / "client2.key.issued";
    fs::create_directories(blocker);
    fs::permissions(home.path() / "zelqa", fs::perms::owner_all);
    { std::ofstream((blocker / "keep").string()) << "x"; }
    NotificationRecorder notes(kWatched);
    session->knockController();
    ASSERT_TRUE(bed->transcript().waitFor([](const json& e) { return isRequest(e, "active"); }, 8s));
    const auto hint = notes.waitFor(note::systemHint, 8s);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->object.value("msg", ""), "证书激活失败");
    waitIdle();
    EXPECT_FALSE(session->libraryCertificates());
    EXPECT_EQ(linkCertificates().size(), 1u);  // no second knock and link
    EXPECT_EQ(notes.count(note::ctlDisConnected), 0u);
}

namespace {
struct PushCase {
    const char* name;
    json body;
    bool signedIn;  // isLogin when the push arrives
    std::function<void(SigninAnswers&, NotificationRecorder&, LogCapture&)> check;
};
}  // namespace

TEST_F(SigninAnswers, PushesTakeTheirPaths) {
    auto requestAfterPush = [](SigninAnswers& t, const std::string& command) {
        return t.bed->transcript()
            .waitFor([&](const json& e) { return isRequest(e, command); }, 8s)
            .has_value();
    };
    const std::vector<PushCase> cases = {
        {"offline ends the session",
         {{"command", "offline"}, {"content", {{"message", "管理员下线"}}}},
         true,
         [](SigninAnswers& t, NotificationRecorder& n, LogCapture&) {
             ASSERT_TRUE(n.waitFor(note::autoOffline));
             t.waitIdle();
             EXPECT_FALSE(t.info.isConnect.load());
             EXPECT_TRUE(t.info.manuallyDisconnect.load()) << "a gateway stop would sign back in";
             EXPECT_FALSE(t.session->ctlChannelActive());
         }},
        {"disposal with a second factor notifies, then asks for the code",
         {{"command", "disposal"}, {"content", {{"action", "sms"}, {"status", "2"}, {"sharedkey", "SK-1"}}}},
         true,
         [](SigninAnswers& t, NotificationRecorder& n, LogCapture&) {
             ASSERT_TRUE(n.waitFor(note::showChallenge));
             const auto policy = n.waitFor(note::accesspolicy, 0ms);
             ASSERT_TRUE(policy);
             EXPECT_EQ(policy->object.value("comment", ""), "sms");
             const auto names = n.names();
             EXPECT_LT(std::find(names.begin(), names.end(), "accesspolicy"),
                       std::find(names.begin(), names.end(), "showChallenge"));
             // The prompt's code went out for the step it read; the answer to it has rewritten
             // the session's step, key and status since, so the prompt's own reading is checked.
             ASSERT_TRUE(t.bed->transcript().waitFor([](const json& e) { return isRequest(e, "sms"); }, 8s))
                 << testing::PrintToString(t.requests());
             const auto prompts = t.window->promptsSeen();
             ASSERT_EQ(prompts.size(), 1u);
             EXPECT_EQ(prompts[0].step, "sms");
             EXPECT_EQ(prompts[0].sharedKey, std::optional<std::string>("SK-1"));
             EXPECT_EQ(prompts[0].status, std::optional<std::string>("2"));
         }},
        {"disposal alarm only notifies",
         {{"command", "disposal"}, {"content", {{"action", "alarm"}}}},
         true,
         [](SigninAnswers& t, NotificationRecorder& n, LogCapture&) {
             const auto policy = n.waitFor(note::accesspolicy);
             ASSERT_TRUE(policy);
             EXPECT_EQ(policy->object["content"], json({{"action", "alarm"}}));
             t.waitIdle();
             EXPECT_EQ(n.count(note::showChallenge), 0u);
         }},
        {"disposal without an action sends the terminal report",
         {{"command", "disposal"}},
         true,
         [requestAfterPush](SigninAnswers& t, NotificationRecorder&, LogCapture&) {
             EXPECT_TRUE(requestAfterPush(t, "terminfo"));
         }},
        {"pushed resource step reloads groups and resources",
         {{"command", "pushmessage"}, {"content", {{"nextcmd", "resource"}}}},
         false,
         [](SigninAnswers& t, NotificationRecorder&, LogCapture& log) {
             // The menu answer asked for them once already; the push asks again.
             auto count = [&t](const std::string& c) {
                 const auto r = t.requests();
                 return std::count(r.begin(), r.end(), c);
             };
             const auto until = std::chrono::steady_clock::now() + 8s;
             while ((count("resource") < 2 || count("resgroup") < 2) &&
                    std::chrono::steady_clock::now() < until)
                 std::this_thread::sleep_for(20ms);
             EXPECT_GE(count("resource"), 2);
             EXPECT_GE(count("resgroup"), 2);
             EXPECT_FALSE(log.contains("首次登录无需处理nextcmd"));
         }},
        {"pushed step before sign-in is only logged",
         {{"command", "pushmessage"}, {"content", {{"nextcmd", "accesspolicyV2"}}}},
         false,
         [](SigninAnswers& t, NotificationRecorder&, LogCapture& log) {
             ASSERT_TRUE(log.waitFor("首次登录无需处理nextcmd"));
             t.waitIdle();
             for (const auto& r : t.requests()) EXPECT_NE(r, "accesspolicyV2");
         }},
        {"pushed step while signed in is taken",
         {{"command", "pushmessage"}, {"nextcmd", "access"}},
         true,
         [requestAfterPush](SigninAnswers& t, NotificationRecorder&, LogCapture&) {
             EXPECT_TRUE(requestAfterPush(t, "access"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = baseScenario();
        scenario["signin"] = {{"version", 1}, {"v1path", "method"}};
        // Sent once the sign-in's own answers are in (the network request comes after them): a
        // push timed from the online answer could come before them on a slow run, and their
        // fields (next step, status, shared key) are theirs to set.
        scenario["pushes"] = json::array({{{"on", "signal"}, {"body", c.body}}});
        start(scenario, false);
        info.isLogin = c.signedIn;
        NotificationRecorder notes(kWatched);
        LogCapture log;
        session->knockController();
        ASSERT_TRUE(menuAfterNetwork());
        bed->sendSignalledPushes();
        ASSERT_TRUE(bed->transcript().waitFor(
            [](const json& e) { return e.value("dir", "") == "send" && e.value("type", -1) == 7; }, 8s))
            << "the push never went out";
        c.check(*this, notes, log);
        finishCase();
    }
}

namespace {
struct OnlineCase {
    const char* name;
    std::function<void(SigninAnswers&)> begin;  // starts the sign-in; returns once it is under way
};
}  // namespace

TEST_F(SigninAnswers, RefreshKeyReconnectGoesOnline) {
    const std::vector<OnlineCase> cases = {
        {"reconnect by refresh key after a closed link",
         [](SigninAnswers& t) {
             NotificationRecorder first({note::ctlConnected});
             t.session->knockController();
             ASSERT_TRUE(t.menuAfterNetwork());
             ASSERT_TRUE(first.waitFor(note::ctlConnected, 8s));
             t.session->closeCtlSession();
             t.waitIdle();
             t.session->setLinkReady(false);
             t.fromSeq = t.lastSeq();
             t.session->knockReconnect();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = baseScenario();
        scenario["signin"] = {{"version", 1},
                              {"v1path", "method"},
                              {"qrcode", {{"states", json::array({2})}, {"username", "alice"}}}};
        start(scenario, false);
        fromSeq = -1;
        c.begin(*this);
        NotificationRecorder notes(kWatched);
        ASSERT_TRUE(menuAfterNetwork()) << testing::PrintToString(requests());
        ASSERT_TRUE(notes.waitFor(note::ctlConnected, 8s)) << testing::PrintToString(requests());
        waitIdle();
        expectSignedIn(*session, info);
        std::vector<std::string> after;
        for (const auto& e : bed->transcript().entries())
            if (e.value("seq", 0) > fromSeq && e.value("dir", "") == "recv" && e.value("link", "") == "tls" &&
                e.contains("body") && e["body"].is_object())
                after.push_back(e["body"].value("command", ""));
        auto at = after.begin();
        for (const std::string r : {"accesspolicy", "online", "network", "menu"}) {
            at = std::find(at, after.end(), r);
            ASSERT_NE(at, after.end())
                << r << " missing or out of order in " << testing::PrintToString(after);
        }
        finishCase();
    }
}

TEST_F(SigninAnswers, AccessNoticeIsShownAfterSignInAndRefusalStopsIt) {
    struct Case {
        const char* action;
        bool connects;
    };
    for (const Case c : {Case{"warn", true}, Case{"offline", false}}) {
        SCOPED_TRACE(c.action);
        json scenario = baseScenario();
        // The policy step resets the last reported answers, so the first report after sign-in
        // sees a change and goes out.
        scenario["signin"] = {{"version", 2}, {"nextcmd", {"accesspolicyV2", "access", "onlineV2"}}};
        scenario["answers"]["access"] = {{"result", 100}, {"content", {{"action", c.action}}}};
        start(scenario, true);
        NotificationRecorder notes(kWatched);
        session->knockController();
        if (c.connects) {
            ASSERT_TRUE(menuAfterNetwork()) << testing::PrintToString(requests());
            ASSERT_TRUE(notes.waitFor(note::ctlConnected, 8s));
            // The notice follows the completed sign-in, then the first terminal report.
            const auto notice = notes.waitFor(note::accesspolicy, 8s);
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->object.value("comment", ""), "warn");
            // On a loaded machine the report can take a while: the wait ends as soon as it is seen.
            EXPECT_TRUE(
                bed->transcript().waitFor([](const json& e) { return isRequest(e, "terminfo"); }, 60s));
            EXPECT_FALSE(session->postureState().loginAccessNotifi());
        } else {
            const auto refusal = notes.waitFor(note::accesspolicy, 8s);
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->object.value("comment", ""), "offline");
            waitIdle();
            EXPECT_EQ(session->signInState().authProcess(), CertificationProess::none);
            for (const auto& r : requests()) EXPECT_NE(r, "onlineV2");
        }
        finishCase();
    }
}

// The access notice follows a finished sign-in by a moment. A sign-out within that moment has
// forgotten it with the account: the moment passes and nothing is said, no empty notice.
TEST_F(SigninAnswers, TheAccessNoticeTimerSaysNothingAfterASignOutWithinItsWait) {
    // Long enough that the sign-out surely comes first, even on a loaded machine.
    ScopedTiming later{[](Timing& t) { t.accessNoticeDelay = 1500ms; }};
    json scenario = baseScenario();
    scenario["signin"] = {{"version", 2}, {"nextcmd", {"accesspolicyV2", "access", "onlineV2"}}};
    scenario["answers"]["access"] = {{"result", 100}, {"content", {{"action", "warn"}}}};
    start(scenario, true);
    NotificationRecorder notes({note::ctlConnected, note::accesspolicy});
    session->knockController();
    ASSERT_TRUE(menuAfterNetwork()) << testing::PrintToString(requests());
    ASSERT_TRUE(notes.waitFor(note::ctlConnected, 8s)) << testing::PrintToString(requests());
    accountSessionOf(session)->forget();  // what a sign-out forgets
    EXPECT_FALSE(notes.waitFor(note::accesspolicy, 3s)) << "the forgotten notice was said";
    EXPECT_FALSE(session->postureState().loginAccessNotifi());
    finishCase();
}

// The link of an attempt the user left behind: what its controller sends once another attempt
// began (a push with a second factor for the first account) is not read into the new attempt.
TEST_F(SigninAnswers, TheLinkOfAnAttemptLeftBehindWritesNothingIntoTheNext) {
    json scenario = baseScenario();
    scenario["signin"] = {{"version", 2}, {"nextcmd", {"accesspolicyV2", "access", "onlineV2"}}};
    scenario["pushes"] =
        json::array({{{"on", "signal"},
                      {"body",
                       {{"command", "disposal"},
                        {"content", {{"action", "sms"}, {"status", "2"}, {"sharedkey", "SK-1"}}}}}}});
    start(scenario, true);
    {
        NotificationRecorder connected({note::ctlConnected});
        session->signIn(typedSignIn("alice"));
        ASSERT_TRUE(menuAfterNetwork()) << testing::PrintToString(requests());
        ASSERT_TRUE(connected.waitFor(note::ctlConnected, 8s)) << testing::PrintToString(requests());
        waitIdle();
    }

    // The next attempt knocks a controller that stays silent for as long as the check takes, so
    // it is still under way when the first link's push comes.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    socklen_t length = sizeof where;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&where), &length), 0);
    ScopedTiming slowKnock{[](Timing& t) { t.knockTick = 2000ms; }};
    NotificationRecorder notes({note::showChallenge, note::accesspolicy, note::systemHint});
    SignInRequest next = typedSignIn("alice");
    next.port = std::to_string(ntohs(where.sin_port));
    session->signIn(next);

    const auto before = lastSeq();
    bed->sendSignalledPushes();
    ASSERT_TRUE(bed->transcript().waitFor(
        [before](const json& e) {
            return e.value("seq", 0) > before && e.value("dir", "") == "send" && e.value("type", -1) == 7;
        },
        8s))
        << "the push never went out";
    EXPECT_FALSE(notes.waitFor(note::showChallenge, 2s))
        << "the left link's push asked the new attempt for a code";
    EXPECT_FALSE(notes.waitFor(note::accesspolicy, 0ms));
    EXPECT_NE(session->signInState().sharedKey(), std::optional<std::string>("SK-1"));
    ::close(silent);
    finishCase();
}

TEST_F(SigninAnswers, QrCodeSignInReachesConnected) {
    json scenario = baseScenario();
    scenario["signin"] = {{"version", 2}, {"qrcode", {{"states", json::array({2})}, {"username", "alice"}}}};
    start(scenario, true);
    NotificationRecorder notes({note::qrcode, note::authorityresult, note::ctlConnected});
    // The sign-in window shows the QR code first: nothing else has knocked in this session yet.
    session->knockQrcode();
    ASSERT_TRUE(notes.waitFor(note::qrcode, 8s)) << json(bed->transcript().entries()).dump();
    EXPECT_FALSE(session->accountState().token().value_or("").empty());
    session->knockAuthorityResult();
    ASSERT_TRUE(notes.waitFor(note::authorityresult, 8s));
    ASSERT_TRUE(menuAfterNetwork()) << testing::PrintToString(requests());
    ASSERT_TRUE(notes.waitFor(note::ctlConnected, 8s)) << testing::PrintToString(requests());
    waitIdle();
    expectSignedIn(*session, info);
    // Both knocks named this device.
    std::size_t knocks = 0;
    for (const auto& e : bed->transcript().entries())
        if (e.value("link", "") == "knock" && e.value("dir", "") == "recv") {
            EXPECT_EQ(e.value("accepted", false), true) << e.dump();
            EXPECT_EQ(e.value("entityid", ""), kTestEntity);
            ++knocks;
        }
    EXPECT_EQ(knocks, 2u);
}

// A QR code's sign-in after another user's attempt that failed past the knock: the account that
// attempt reached (carol on her initial password) is not taken for the one the QR code signs in.
TEST_F(SigninAnswers, AQrSignInAfterAnotherUsersFailedAttemptIsItsOwnAccount) {
    json scenario = baseScenario();
    scenario["users"].push_back(carol(true));
    scenario["signin"] = {{"version", 2},
                          {"nextcmd", {"otp", "onlineV2"}},
                          {"qrcode", {{"states", json::array({2})}, {"username", "alice"}}}};
    start(scenario, true);
    ASSERT_TRUE(carolsAttemptFails());
    ASSERT_EQ(session->accountState().pwdstate(), "1") << "carol's knock answer named her initial password";

    NotificationRecorder notes({note::qrcode, note::ctlConnected});
    session->knockQrcode();
    ASSERT_TRUE(notes.waitFor(note::qrcode, 8s));
    session->knockAuthorityResult();
    ASSERT_TRUE(menuAfterNetwork()) << testing::PrintToString(requests());
    ASSERT_TRUE(notes.waitFor(note::ctlConnected, 8s)) << testing::PrintToString(requests());
    waitIdle();
    EXPECT_EQ(session->accountState().userId(), "u1");
    EXPECT_FALSE(accountSessionOf(session)->initialPasswordPending())
        << "alice would be sent to the initial-password sheet";
}

// An access notice raised by an attempt that then failed (carol's) is that attempt's: the next
// user's clean sign-in shows none.
TEST_F(SigninAnswers, TheAccessNoticeOfAFailedAttemptIsNotShownAfterTheNextSignIn) {
    json scenario = baseScenario();
    scenario["users"].push_back(carol(false));
    scenario["signin"] = {{"version", 2}, {"nextcmd", {"accesspolicyV2", "access", "otp", "onlineV2"}}};
    scenario["answers"]["access"] = json::array({{{"result", 100}, {"content", {{"action", "warn"}}}},
                                                 {{"result", 100}, {"content", {{"action", "pass"}}}}});
    start(scenario, true);
    ASSERT_TRUE(carolsAttemptFails());
    ASSERT_TRUE(session->postureState().loginAccessNotifi()) << "carol's access answer raised a notice";

    NotificationRecorder notes({note::ctlConnected, note::accesspolicy});
    session->signIn(typedSignIn("alice"));
    ASSERT_TRUE(menuAfterNetwork()) << testing::PrintToString(requests());
    ASSERT_TRUE(notes.waitFor(note::ctlConnected, 8s)) << testing::PrintToString(requests());
    // The notice would follow the finished sign-in by half a second.
    EXPECT_FALSE(notes.waitFor(note::accesspolicy, 2s)) << "carol's notice is shown to alice";
    EXPECT_FALSE(session->postureState().loginAccessNotifi());
}

// The test knock's outcomes: opened (100), older controller (200), refused with or without a
// comment, and no reply within the first wait (the knock is not sent twice). The test knocks with
// its own account on a session of its own: the session it tests for keeps its account and its
// knock version; a controller that asked for the older knock gets it at the next test.
TEST_F(SigninAnswers, ConnectionTestKnockReportsEachOutcome) {
    struct Case {
        const char* name;
        json reply;  // the scripted knock reply; null: none
        NoteName post;
        std::optional<std::string> msg;
        bool nextKnockV2;  // the test's next knock
    };
    const std::vector<Case> cases = {
        {"answered 100",
         {{"result", 100}, {"comment", "ok"}},
         note::testCon,
         "SPA 发送成功，动态防火墙开启！",
         true},
        {"answered 200", {{"result", 200}, {"comment", "old"}}, note::testConOld, std::nullopt, false},
        {"refused with a comment",
         {{"result", 339}, {"comment", "用户已锁定"}},
         note::testCon,
         "用户已锁定",
         true},
        {"refused without a comment", {{"result", 339}}, note::testCon, "敲门失败！", true},
        {"no reply", nullptr, note::testCon, "未收到敲门回复", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = baseScenario();
        scenario["knocks"] = {{"verifyV2", c.reply}};
        start(scenario, true);
        NotificationRecorder notes({note::testCon, note::testConOld});
        NotificationRecorder overlay({note::dismissHud});
        const std::string password = session->signInState().password();
        const auto tests = connectionTestsOf(session);
        tests->run({ConnectionTestKind::knock, address, "55860", "55860", "bob",
                    *crypt3DES(bed->deployment().des, true, "other")});
        const auto got = notes.waitFor(c.post, 8s);
        ASSERT_TRUE(got) << testing::PrintToString(notes.names());
        if (c.msg) {
            EXPECT_EQ(got->object, json({{"msg", *c.msg}}));
        }
        waitIdle();
        // Every result ends the test's overlay; "testConOld" leaves it for the knock that follows.
        EXPECT_EQ(overlay.count(note::dismissHud), c.msg ? 1u : 0u);
        EXPECT_EQ(notes.names().size(), 1u) << testing::PrintToString(notes.names());
        EXPECT_TRUE(session->signInState().verifyNew());
        EXPECT_EQ(session->signInState().username(), "alice");
        EXPECT_EQ(session->signInState().password(), password);
        EXPECT_EQ(session->signInState().curBehaviorType(), BehaviorType::BehaviorConnect);
        std::size_t knocks = 0;
        for (const auto& e : bed->transcript().entries())
            if (e.value("link", "") == "knock" && e.value("dir", "") == "recv") {
                EXPECT_EQ(e.value("command", json()), "verifyV2");
                EXPECT_EQ(e["request"]["content"].value("username", ""), "bob");
                ++knocks;
            }
        EXPECT_EQ(knocks, 1u);
        // The next knock test of the same tests: the older knock when the controller asked for it.
        NotificationRecorder again({note::testCon});
        tests->run({ConnectionTestKind::knock, address, "55860", "55860", "bob",
                    *crypt3DES(bed->deployment().des, true, "other")});
        ASSERT_TRUE(again.waitFor(note::testCon, 8s));
        std::string lastCommand;
        for (const auto& e : bed->transcript().entries())
            if (e.value("link", "") == "knock" && e.value("dir", "") == "recv")
                lastCommand = e.value("command", "");
        EXPECT_EQ(lastCommand, c.nextKnockV2 ? "verifyV2" : "verify");
        waitIdle();
        EXPECT_TRUE(session->signInState().verifyNew());
        bed->stop();
    }
}

// Signed in, the user opens the connection test with another account: neither test writes the
// signed-in session (its account, its keys, its knock version, what it is doing), and the knock
// test knocks with the test's account.
TEST_F(SigninAnswers, AConnectionTestLeavesTheSignedInSessionAsItWas) {
    json scenario = baseScenario();
    scenario["signin"] = {{"version", 2},
                          {"nextcmd", {"devicebind", "otp", "accesspolicyV2", "access", "onlineV2"}}};
    start(scenario, true);
    NotificationRecorder notes(kWatched);
    ASSERT_TRUE(signInToTheEnd(notes));
    expectSignedIn(*session, info);
    const std::string password = session->signInState().password();
    const auto refreshkey = session->accountState().refreshkey();
    const auto accesskey = session->signInState().accesskey();
    const BehaviorType behaviour = session->signInState().curBehaviorType();
    const auto tests = connectionTestsOf(session);
    const std::string other = *crypt3DES(bed->deployment().des, true, "other");
    const ConnectionTestRequest runs[] = {
        {ConnectionTestKind::knock, address, "55860", "55860", "bob", other},
        {ConnectionTestKind::tcp, address, "55860", "55860", "", ""},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.kind == ConnectionTestKind::knock ? "knock" : "tcp");
        NotificationRecorder tested({note::testCon, note::dismissHud});
        tests->run(run);
        ASSERT_TRUE(tested.waitFor(note::testCon, 8s));
        ASSERT_TRUE(tested.waitFor(note::dismissHud, 8s));
        waitIdle();
        EXPECT_EQ(session->signInState().username(), "alice");
        EXPECT_EQ(session->signInState().password(), password);
        EXPECT_EQ(session->accountState().refreshkey(), refreshkey);
        EXPECT_EQ(session->signInState().accesskey(), accesskey);
        EXPECT_TRUE(session->signInState().verifyNew());
        EXPECT_EQ(session->signInState().curBehaviorType(), behaviour);
        EXPECT_TRUE(session->linkReady());
    }
    std::vector<std::string> knockUsers;
    for (const auto& e : bed->transcript().entries())
        if (e.value("link", "") == "knock" && e.value("dir", "") == "recv" &&
            e.value("command", "").starts_with("verify"))
            knockUsers.push_back(e["request"]["content"].value("username", ""));
    EXPECT_EQ(knockUsers, (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(SigninAnswers, ConnectionTestOverTcp) {
    TCPServer listener("127.0.0.1", 0);
    listener.listen();
    const std::int32_t open = listener.port();
    std::int32_t closed = 0;
    {
        TCPServer gone("127.0.0.1", 0);
        gone.listen();
        closed = gone.port();
    }
    SystemInfoTransfer own;
    auto s = TunnelServerNIOSession::create(own);
    struct Case {
        const char* name;
        std::int32_t port;
        int type;
        const char* msg;
        const char* details;  // the system's words for a failure; none for a success
    };
    const std::vector<Case> cases = {
        {"open, TCP test", open, 0, "连接成功", nullptr},
        {"open, reported as the knock test", open, 1, "SPA 发送成功，动态防火墙开启！", nullptr},
        {"closed", closed, 0, "连接失败，SDP采用单包授权技术，先认证，后连接！", "Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationRecorder notes({note::testCon, note::dismissHud});
        s->testConSocket("127.0.0.1", c.port, c.type);
        const auto result = notes.waitFor(note::testCon, 8s);
        ASSERT_TRUE(result);
        json expected{{"msg", c.msg}};
        if (c.details) expected["details"] = c.details;
        EXPECT_EQ(result->object, expected);
        ASSERT_TRUE(notes.waitFor(note::dismissHud, 8s));
        if (auto* q = dynamic_cast<IoContextMainQueue*>(&MainQueue::shared())) q->drain();
        EXPECT_EQ(s->signInState().curBehaviorType(), BehaviorType::BehaviorConnect);
    }
    // Through the entry point; a port that is not a number is only logged.
    NotificationRecorder notes({note::testCon});
    s->testConnect("127.0.0.1", std::to_string(open), "55860", 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(notes.waitFor(note::testCon, 8s));
    EXPECT_EQ(notes.waitFor(note::testCon, 0ms)->object, json({{"msg", "连接成功"}}));
    ASSERT_TRUE(eventually([&] {
        if (auto* q = dynamic_cast<IoContextMainQueue*>(&MainQueue::shared())) q->drain();
        return s->signInState().curBehaviorType() == BehaviorType::BehaviorConnect;
    }));
    // The test's end (the behaviour back to "connect") runs on the main queue: let it run before
    // the refused calls below set the behaviour again.
    if (auto* q = dynamic_cast<IoContextMainQueue*>(&MainQueue::shared())) q->drain();
    LogCapture log;
    s->testConnect("127.0.0.1", std::to_string(open), "", 1, std::nullopt, std::nullopt);
    s->testConnect("127.0.0.1", "x1", "55860", 0, std::nullopt, std::nullopt);
    // The windows' port parser: a blank or a sign is refused here as it is in the window.
    s->testConnect("127.0.0.1", " " + std::to_string(open), "55860", 0, std::nullopt, std::nullopt);
    s->testConnect("127.0.0.1", std::to_string(open), "+55860", 0, std::nullopt, std::nullopt);
    EXPECT_EQ(log.count("获取远程端口为空"), 4u);
    EXPECT_EQ(notes.count(note::testCon), 1u);
    EXPECT_EQ(s->signInState().curBehaviorType(), BehaviorType::BehaviorTestCon);
}

// After the menu completes the sign-in, the resource lists follow; the device page's requests and
// the logo come back as the windows would read them.
TEST_F(SigninAnswers, ResourcesDevicesAndLogoAfterSignIn) {
    json scenario = baseScenario();
    scenario["signin"] = {{"version", 2}, {"nextcmd", {"onlineV2"}}};
    scenario["answers"]["resource"] = {
        {"result", 100},
        {"content",
         {{"resapplyauth", true}, {"services", json::array({{{"name", "wiki"}, {"resid", "r1"}}})}}}};
    scenario["answers"]["resgroup"] = {
        {"result", 100},
        {"content", {{"resgroup", json::array({{{"groupname", "dev"}, {"groupid", "g1"}}})}}}};
    scenario["answers"]["devicelist"] = {
        {"result", 100},
        {"content", json::array({{{"entityid", kTestEntity}, {"online", "on"}},
                                 {{"entityid", "E2"}, {"online", "on"}}})}};
    scenario["answers"]["offline"] = {{"result", 100}, {"content", {{"entityid", "E2"}}}};
    scenario["answers"]["loginlogo"] = {{"result", 100}, {"content", {{"data", "iVBORw0KGgo="}}}};
    start(scenario, true);
    NotificationRecorder notes({note::ctlConnected, note::refreshResourceList, note::refreshResgroupsList,
                                note::refreshOfflineList, note::refreshDeviceList});
    session->knockController();
    ASSERT_TRUE(menuAfterNetwork()) << testing::PrintToString(requests());
    ASSERT_TRUE(notes.waitFor(note::ctlConnected, 8s));
    ASSERT_TRUE(notes.waitFor(note::refreshResourceList, 8s));
    ASSERT_TRUE(notes.waitFor(note::refreshResgroupsList, 8s));
    EXPECT_TRUE(session->accountState().resapplyauth());
    ASSERT_EQ(session->accountState().serviceList().size(), 1u);
    EXPECT_EQ(session->accountState().serviceList()[0].name, std::optional<std::string>("wiki"));
    ASSERT_EQ(session->accountState().resgroupsList().size(), 1u);

    session->deviceBindList();
    ASSERT_TRUE(notes.waitFor(note::refreshOfflineList, 8s));
    DeviceModel other;
    other.entityid = "E2";
    session->deviceOfflineRequest(other);
    session->loginlogoRequest();
    ASSERT_TRUE(bed->transcript().waitFor([](const json& e) { return isRequest(e, "loginlogo"); }, 8s));
    waitIdle();
    const auto devices = info.deviceList.get();
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].state, std::optional<OnlineState>(OnlineState::Online));
    ASSERT_TRUE(eventually([&] { return info.deviceList.get()->at(1).state == OnlineState::Offline; }, 8s));
    ASSERT_TRUE(eventually([&] { return fs::exists(home.path() / "zelqa" / "logo.png"); }, 8s));
}
