// The sign-in page's start-up questions against real peers on loopback: the controller checks
// arrive as knocks at the chosen profile's knock port, and the public-address and place lookups go
// to the deployment's endpoints (here local HTTP servers) only when the deployment names them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/TunnelServerNIOSession.h"
#include "core/FailureText.h"
#include "core/NetworkManager.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/LoginPageLogic.h"
#include "testbed/Wire.h"
#include "tests/support/FailureTextPrinting.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/RecordingLoginView.h"
#include "tests/support/TestDeployment.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

using nlohmann::json;
using test::LocalHttpServer;
using test::onMainQueue;
using namespace std::chrono_literals;

// A UDP port on loopback that decodes the knocks it receives into their requests.
class KnockCatcher {
public:
    // Binds with port 0, so the kernel picks a free port that getsockname then reads back for
    // port(). A failed bind is recorded with ADD_FAILURE because a constructor has no result to
    // return, and the test runs on to report it.
    explicit KnockCatcher(const DesKey& key) : key_(key) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Without this limit a knock that never comes would block recv for good. With it, next()
        // gives up after ten seconds and returns nothing.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~KnockCatcher() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

    // The next knock's request, or nothing when none arrives in time.
    std::optional<json> next() {
        // Larger than the biggest UDP payload IPv4 can carry (65507 bytes), so a knock is not cut
        // short before it is decrypted.
        std::vector<std::uint8_t> buffer(65536);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // A time-out gives -1 and an empty datagram gives 0; both count as no knock.
        if (n <= 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        const auto plain = testbed::desDecrypt(key_, buffer);
        // A knock that arrives but cannot be decoded becomes a JSON string, so that it is not
        // mistaken for silence, which is the empty optional. A payload that is not JSON comes back
        // as a discarded value, since parse is told not to throw.
        if (!plain) return json("undecipherable");
        const auto record = testbed::parseKnockRecord(*plain);
        if (!record) return json("unparsable");
        return json::parse(record->payload, nullptr, false);
    }

private:
    DesKey key_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class LoginPageChecks : public ::testing::Test {
protected:
    void SetUp() override {
        Deployment::setCurrent(deployment.deployment);
        Timing t = Timing::current();
        // The three start-up checks fall due 20 ms apart, soon enough for a test to wait for them.
        // Tests that need the questions only on demand override these values before loading the
        // page.
        t.signinFeatureCheck = 20ms;
        t.signinCaptchaCheck = 40ms;
        t.signinMultiauthCheck = 60ms;
        t.knockTick = 20ms;  // unanswered knocks end quickly
        Timing::setCurrent(t);
        defaults.set("isFirstLoad", "isFirstLoad");
        defaults.set("isReusePort", 1);
    }

    // The page gets the address of the fixture's http, not a manager of its own, so whatever is
    // passed here has to outlive the page.
    LoginPageEnvironment environment() {
        LoginPageEnvironment e = rig.environment();
        e.http = &http;
        return e;
    }
    // Writes the profile where the sign-in settings keep the current one, with the port as decimal
    // text. Tests call it before load(), so that the page starts with the profile in place.
    void storeProfile(const std::string& host, std::uint16_t port, const std::string& account) {
        GatewayConfigModel p;
        p.gwTitle = "本地";
        p.gwHost = host;
        p.gwPort = std::to_string(port);
        p.gwAccount = account;
        defaults.set("currentModel", encodeGatewayConfigModel(p));
    }
    void load(LoginPageEnvironment e) { rig.load(std::move(e)); }

    test::TestDeployment deployment = test::TestDeployment::generate();
    // Declared before rig because members are destroyed in reverse order: the rig and its page go
    // first, while the manager they were given still exists.
    NetworkManager http{2s};
    test::LoginPageRig rig;
    // These are references into rig, so rig must stay declared above them. Since page refers to
    // the rig's pointer itself, it follows each load() and destroyPage() without being set again.
    UserDefaults& defaults = rig.defaults;
    SystemInfoTransfer& sysInfo = rig.sysInfo;
    std::shared_ptr<TunnelServerNIOSession>& session = rig.session;
    std::unique_ptr<LoginPageLogic>& page = rig.page;
};

TEST_F(LoginPageChecks, AfterLoadingThePageAsksTheProfilesController) {
    KnockCatcher controller(deployment.deployment.des);
    storeProfile("127.0.0.1", controller.port(), "alice");
    load(environment());

    std::vector<std::string> commands;
    std::optional<json> captcha, multiauth;
    // The knocks are collected by name and sorted afterwards, so their arrival order does not
    // matter. A repeated question still fails: captcha, captcha, featureconfig differs from the
    // expected list and leaves multiauth empty.
    for (int i = 0; i < 3; ++i) {
        auto request = controller.next();
        ASSERT_TRUE(request) << "knock " << i << " never arrived";
        const std::string command = request->value("command", "");
        commands.push_back(command);
        if (command == "captcha") captcha = request;
        if (command == "multiauthconfig") multiauth = request;
    }
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, (std::vector<std::string>{"captcha", "featureconfig", "multiauthconfig"}));
    ASSERT_TRUE(multiauth);
    EXPECT_EQ((*multiauth)["content"], (json{{"username", "alice"}}));
    ASSERT_TRUE(captcha);
    // Only the presence of the account is required here, in whichever field, while the multiauth
    // content above must match exactly.
    EXPECT_EQ(captcha->dump().find("alice") != std::string::npos, true) << captcha->dump();
    EXPECT_EQ(session->signInState().knockaddr(), "127.0.0.1");

    // The profile picker closing asks again, whatever thread it posts from.
    std::thread([] { NotificationCenter::defaultCenter().post(note::checkMultiauthconfig); }).join();
    auto again = controller.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value("command", ""), "multiauthconfig");
}

// Each question the page asks ends, when the controller leaves it unanswered, with the page
// saying the server did not answer; the question is asked again as ever, and what it would
// have changed stays as it was.
TEST_F(LoginPageChecks, AQuestionLeftUnansweredSaysTheServerDidNotAnswer) {
    Timing t = Timing::current();
    // An hour keeps the start-up timers out of this test, so every knock caught and every failure
    // counted comes from an explicit call in the loop below.
    t.signinFeatureCheck = t.signinCaptchaCheck = t.signinMultiauthCheck = std::chrono::hours(1);
    Timing::setCurrent(t);
    KnockCatcher controller(deployment.deployment.des);
    storeProfile("127.0.0.1", controller.port(), "alice");
    load(environment());
    const FailureText noAnswer = plainFailure("连接超时");
    const std::size_t start = rig.view.state().failures.size();
    const struct {
        const char* command;
        void (LoginPageLogic::*ask)();
    } rows[] = {{"featureconfig", &LoginPageLogic::checkFeatureconfig},
                {"captcha", &LoginPageLogic::checkCaptcha},
                {"multiauthconfig", &LoginPageLogic::checkMultiauth}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        // Taken afresh for each row, because failures pile up in the view. If two are already
        // shown, the first attempt waits for three and the second for four.
        const std::size_t before = rig.view.state().failures.size();
        for (int attempt = 1; attempt <= 2; ++attempt) {
            onMainQueue([&] { ((*page).*(row.ask))(); });
            const auto request = controller.next();
            ASSERT_TRUE(request) << "attempt " << attempt << " was not asked";
            EXPECT_EQ(request->value("command", ""), row.command);
            // The second attempt starts only after the first has ended in a failure, which shows
            // that an unanswered question does not block the next one.
            ASSERT_TRUE(test::eventually([&] {
                return rig.view.state().failures.size() == before + static_cast<std::size_t>(attempt);
            })) << "attempt "
                << attempt << " ended without a word";
            EXPECT_EQ(rig.view.state().failures.back(), noAnswer);
        }
    }
    const auto shown = rig.view.state();
    // Three questions asked twice each make six failures, counted from start so that anything
    // shown while loading is left out.
    EXPECT_EQ(shown.failures.size() - start, 6u) << "one word per unanswered question";
    EXPECT_EQ(shown.forgetPwdVisible, std::nullopt);
    EXPECT_TRUE(shown.captchas.empty());
}

TEST_F(LoginPageChecks, NothingIsAskedWhileSignedInOrWithoutAProfile) {
    load(environment());  // no profile stored
    onMainQueue([&] {
        page->checkFeatureconfig();
        page->checkCaptcha();
        page->checkMultiauth();
    });
    // An empty knock address stands for nothing having been asked: in the first test, asking the
    // controller leaves the profile's host there.
    EXPECT_EQ(session->signInState().knockaddr(), "");

    // Signed in before the profile arrives: the checks the start-up timers run meanwhile must
    // not ask either.
    session->setLinkReady(true);
    onMainQueue([&] {
        page->selectProfile([] {
            GatewayConfigModel p;
            p.gwHost = "127.0.0.1";
            p.gwPort = "9";
            return p;
        }());
    });
    // A profile with a host and port is now selected, so unlike in the first half only the ready
    // link can hold these checks back.
    onMainQueue([&] {
        page->checkFeatureconfig();
        page->checkCaptcha();
        page->checkMultiauth();
    });
    EXPECT_EQ(session->signInState().knockaddr(), "");
    session->setLinkReady(false);
}

// Each row: which endpoints the deployment names, and what the page then learns and sends.
TEST_F(LoginPageChecks, LookupsGoOnlyToTheDeploymentsEndpoints) {
    const std::string key = "geo-key-0123456789abcdef0123456";
    std::mutex linesMutex;
    std::vector<std::string> lines;
    // Lines may be logged from threads other than the test's, so the sink appends under a mutex.
    SystemLog::setSinkForTesting([&](std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });

    struct Case {
        const char* name;
        bool publicEndpoint;
        bool geoEndpoint;
        bool publicAnswers;  // else the public lookup fails (its server answers no JSON)
        Location expected;
        std::string geoQuery;  // the geolocation request's query; empty: no request
    };
    const Location place{"203.0.113.9", "浙江省", "杭州市", "120.15", "30.28"};
    const std::vector<Case> cases = {
        {"both", true, true, true, place, "ak=" + key + "&coor=bd09ll&ip=203.0.113.9"},
        {"public lookup fails",
         true,
         true,
         false,
         {"", "浙江省", "杭州市", "120.15", "30.28"},
         "ak=" + key + "&coor=bd09ll&ip="},
        {"geolocation only",
         false,
         true,
         true,
         {"", "浙江省", "杭州市", "120.15", "30.28"},
         "ak=" + key + "&coor=bd09ll&ip="},
        {"public only", true, false, true, {}, ""},
        {"neither", false, false, true, {}, ""},
    };
    LocalHttpServer answeringPublic(
        LocalHttpServer::response(200, "application/json", R"({"code":0,"data":{"ip":"203.0.113.9"}})"));
    // This answers with status 200, so the lookup fails on the body and not on the HTTP status.
    LocalHttpServer busyPublic(LocalHttpServer::response(200, "text/html", "<html>busy</html>"));
    // The point's x is sent as a string and its y as a number, yet the expected location holds
    // both as text, so both forms must be accepted.
    LocalHttpServer geoServer(LocalHttpServer::response(
        200, "application/json",
        R"({"status":0,"content":{"address_detail":{"province":"浙江省","city":"杭州市"},)"
        R"("point":{"x":"120.15","y":30.28}}})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row found; otherwise a row expecting the same place would pass
        // at once, and the page would have nothing left to look up.
        sysInfo.locationInfo.set(Location{});
        LocalHttpServer& publicServer = c.publicAnswers ? answeringPublic : busyPublic;
        // The servers are shared between rows, so each row compares with the count before it. The
        // checks ask only for an increase, as loading and the reachability change may each start a
        // lookup.
        const std::size_t publicBefore = publicServer.requestCount();
        const std::size_t geoBefore = geoServer.requestCount();
        LoginPageEnvironment e = environment();
        if (c.publicEndpoint) e.publicAddressUrl = publicServer.url("/ip?format=json");
        if (c.geoEndpoint) {
            e.geolocationUrl = geoServer.url("/location/ip");
            e.geolocationKey = key;
        }
        {
            // A manager for this row alone, so that leaving the block ends its requests and the
            // counts read afterwards are final. The page is destroyed first because it holds this
            // manager's address.
            NetworkManager requests{2s};
            e.http = &requests;
            load(std::move(e));
            onMainQueue([&] { page->reachabilityChanged(true); });  // looks up again while unknown
            if (!c.geoQuery.empty()) {
                ASSERT_TRUE(test::eventually([&] { return sysInfo.locationInfo.get() == c.expected; }));
            }
            rig.destroyPage();
        }  // every request sent has ended here

        EXPECT_EQ(sysInfo.locationInfo.get(), c.expected);
        // The public address is looked up only to be passed on to geolocation: in the "public
        // only" row, true and false give false, so no request may arrive.
        EXPECT_EQ(publicServer.requestCount() > publicBefore, c.publicEndpoint && c.geoEndpoint);
        EXPECT_EQ(geoServer.requestCount() > geoBefore, c.geoEndpoint);
        if (!c.geoQuery.empty()) {
            // rfind from position 0 tests for a prefix. Including the protocol version pins the
            // end of the query, so after a failed public lookup nothing may follow "ip=".
            EXPECT_EQ(geoServer.lastRequest().rfind("GET /location/ip?" + c.geoQuery + " HTTP/1.1\r\n", 0),
                      0u)
                << geoServer.lastRequest();
        }
        if (c.publicEndpoint && c.geoEndpoint) {
            EXPECT_EQ(publicServer.lastRequest().rfind("GET /ip?format=json HTTP/1.1\r\n", 0), 0u);
        }
    }
    // The sink refers to locals of this test, so it is removed before they go out of scope.
    SystemLog::setSinkForTesting({});
    std::lock_guard lock(linesMutex);
    bool sawPlace = false;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(key), std::string::npos) << "the geolocation key reached the log: " << line;
        if (line.find("ip:203.0.113.9,浙江省-杭州市,(120.15,30.28)") != std::string::npos) sawPlace = true;
    }
    // Proves that the log was really captured; with no lines at all, the search for the key above
    // would pass without checking anything.
    EXPECT_TRUE(sawPlace);
}

}  // namespace
}  // namespace zelqa
