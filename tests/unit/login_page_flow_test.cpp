// The sign-in page's logic with no controller session at all: a recorder of the sign-in flow
// stands in for it, and the tests read what the page hands the flow (the questions before a
// sign-in and whom they name, the sign-in's one request, how an attempt is ended).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Cipher.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "platform/Workers.h"
#include "signin/LoginPageLogic.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/RecordingLoginView.h"
#include "tests/support/RecordingSignInFlow.h"
#include "tests/support/TestDeployment.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

using nlohmann::json;
using test::onMainQueue;
using namespace std::chrono_literals;

// The account here, alice, differs from the name typed and the name the flow holds in the first
// test, so a recorded call shows which of the three was used.
GatewayConfigModel flowHeadOffice() {
    GatewayConfigModel p;
    p.gwTitle = "总部";
    p.gwHost = "ctl.example.test";
    p.gwPort = "55840";
    p.gwAccount = "alice";
    p.spareHost = "ctl2.example.test";
    return p;
}

class LoginPageFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Deployment::setCurrent(test::TestDeployment::generate().deployment);
        // Starts from the current timings and replaces only those named below, leaving the others
        // as they were.
        Timing t = Timing::current();
        // The timed checks stay away: each test asks for the one it reads.
        t.signinFeatureCheck = t.signinCaptchaCheck = t.signinMultiauthCheck = std::chrono::hours(1);
        // Cut to a millisecond so that the page's delayed steps don't hold up the tests.
        t.signinSwapDelay = t.signinHintDelay = 1ms;
        Timing::setCurrent(t);
        rig.defaults.set("isFirstLoad", "isFirstLoad");  // no privacy notice among the alerts
        rig.defaults.set("isReusePort", 1);
    }
    // The page goes first, so that it can start no more work; then the running jobs are waited
    // for, as one left over could reach into the next test.
    void TearDown() override {
        rig.destroyPage();
        EXPECT_TRUE(test::eventually([] { return Workers::shared().running() == 0; }));
    }

    // Loads the page on `flow` alone (no session), with `profile` stored as the current one.
    void load(const std::optional<GatewayConfigModel>& profile) {
        if (profile) {
            // The profile is stored second, behind a default-constructed entry, which is why the
            // current index is 1.
            rig.defaults.set("gatewayList",
                             json::array({encodeGatewayConfigModel({}), encodeGatewayConfigModel(*profile)}));
            rig.defaults.set("currentIndex", 1);
            rig.defaults.set("currentModel", encodeGatewayConfigModel(*profile));
        }
        LoginPageEnvironment e;
        e.defaults = &rig.defaults;
        e.sysInfo = &rig.sysInfo;
        // The page and the fixture share the same recorder, so the test can read calls while the
        // page is using it. A test that wants a new recorder must assign it before calling load.
        e.flow = flow;
        rig.load(std::move(e));
        // Work queued on the main thread while loading is run first; otherwise it could touch the
        // view after the reset and be taken for the test's own doing.
        test::drainMain();
        rig.view.reset();
    }
    // The flow's calls once the page's background work is done, leaving out the device facts and
    // the steps cleared at loading.
    std::vector<std::string> calls() {
        // The wait sits inside an EXPECT, so a timeout is reported and the calls recorded so far
        // are still returned. The list keeps growing over the flow's life, so callers compare only
        // what was added since an earlier count.
        EXPECT_TRUE(test::eventually([] { return Workers::shared().running() == 0; }));
        return flow->calls();
    }

    test::LoginPageRig rig;
    std::shared_ptr<test::RecordingSignInFlow> flow = std::make_shared<test::RecordingSignInFlow>();
};

// Calls each question directly on a freshly loaded page. While signed in, or with no profile
// stored, the page must ask the flow nothing.
TEST_F(LoginPageFlowTest, EachQuestionIsAimedAtTheProfileWithItsOwnUser) {
    using Ask = void (LoginPageLogic::*)();
    // The ask member is a pointer to the page method under test; profile and signedIn set the
    // scene, and calls lists what that one method may add to the record.
    struct Case {
        const char* name;
        Ask ask;
        bool profile;
        bool signedIn;
        std::vector<std::string> calls;
    };
    // The features name the user the flow last named; the captcha and the multi-factor
    // configuration the account typed.
    const std::vector<Case> cases = {
        {"features",
         &LoginPageLogic::checkFeatureconfig,
         true,
         false,
         {"aim ctl.example.test:55840 carol", "ask features"}},
        {"captcha",
         &LoginPageLogic::checkCaptcha,
         true,
         false,
         {"aim ctl.example.test:55840 bob", "ask captcha"}},
        {"multi-factor",
         &LoginPageLogic::checkMultiauth,
         true,
         false,
         {"aim ctl.example.test:55840 bob", "forgotten multiauthconfig"}},
        {"features while signed in", &LoginPageLogic::checkFeatureconfig, true, true, {}},
        {"captcha while signed in", &LoginPageLogic::checkCaptcha, true, true, {}},
        {"multi-factor while signed in", &LoginPageLogic::checkMultiauth, true, true, {}},
        {"features without a profile", &LoginPageLogic::checkFeatureconfig, false, false, {}},
        {"captcha without a profile", &LoginPageLogic::checkCaptcha, false, false, {}},
        {"multi-factor without a profile", &LoginPageLogic::checkMultiauth, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old page is destroyed before its stored profile and its recorder are replaced. The
        // list and the current model are removed so that a row without a profile doesn't find the
        // one saved by the row before.
        rig.destroyPage();
        rig.defaults.remove("gatewayList");
        rig.defaults.remove("currentModel");
        flow = std::make_shared<test::RecordingSignInFlow>();
        // The flow names carol and the account field will hold bob, so "aim ctl.example.test:55840
        // carol" proves that the features question used the flow's user, and bob that the typed
        // account was used.
        flow->user = "carol";
        flow->signedInNow = c.signedIn;
        load(c.profile ? std::optional(flowHeadOffice()) : std::nullopt);
        // Loading may record calls of its own, so they are counted here and skipped in the
        // comparison below.
        const std::size_t before = calls().size();
        rig.view.typeAccount("bob");
        rig.withPage([&](LoginPageLogic& page) { (page.*c.ask)(); });
        const auto all = calls();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                  c.calls);
        if (c.calls.empty()) continue;
        // The recorded call doesn't show what was sent, so the multi-factor question's content is
        // checked apart: one request, holding the typed user name and nothing else.
        if (c.ask == &LoginPageLogic::checkMultiauth) {
            EXPECT_EQ(flow->forgottenPasswordContents(), (std::vector<json>{json{{"username", "bob"}}}));
        }
    }
}

// Signs in once and compares the request, then sends the same page a series of events and checks
// how each one ends, or leaves alone, the attempt or session.
TEST_F(LoginPageFlowTest, ASignInHandsTheFlowOneRequestAndTheAttemptsEndsGoThroughIt) {
    load(flowHeadOffice());
    // The device facts reach the flow at loading.
    ASSERT_TRUE(flow->deviceFacts());
    EXPECT_EQ(flow->deviceFacts()->mac, LoginPageLogic::kPlaceholderMac);

    rig.view.typeAccount("alice");
    rig.view.typePassword("Passw0rd!");
    rig.view.typeCode("x7k2");
    rig.withPage([](LoginPageLogic& page) { page.loginAction(); });
    ASSERT_EQ(flow->signIns().size(), 1u);
    const SignInRequest sent = flow->signIns()[0];
    SignInRequest expected;
    expected.host = "ctl.example.test";
    expected.port = "55840";
    expected.spareHost = "ctl2.example.test";
    expected.user = "alice";
    // The sealed text is taken from the request itself, so the equality check is about the other
    // fields. The password is checked on its own below, by opening the sealed text and comparing
    // it with what was typed.
    expected.sealedPassword = sent.sealedPassword;
    expected.captcha = "x7k2";
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(crypt3DES(false, sent.sealedPassword), "Passw0rd!");

    // One event on the page: whether the flow counts as signed in beforehand, the calls the event
    // adds, and the value manuallyDisconnect must have afterwards.
    struct Case {
        const char* name;
        bool signedIn;
        std::function<void(LoginPageLogic&)> event;
        std::vector<std::string> calls;
        bool manuallyDisconnected;
    };
    // Losing the network closes only when signed in. An offline verdict also forgets the session
    // and is the one row that marks the disconnect as manual; another verdict changes nothing.
    const std::vector<Case> cases = {
        {"the network lost while signed in",
         true,
         [](LoginPageLogic& p) { p.reachabilityChanged(false); },
         {"close"},
         false},
        {"the network lost before signing in",
         false,
         [](LoginPageLogic& p) { p.reachabilityChanged(false); },
         {},
         false},
        {"an offline verdict",
         false,
         [](LoginPageLogic& p) {
             p.accesspolicy(json{{"comment", "offline"}, {"content", json::object()}});
         },
         {"forget and close"},
         true},
        {"another verdict",
         false,
         [](LoginPageLogic& p) {
             p.accesspolicy(json{{"comment", "pass"}, {"content", json::object()}});
         },
         {},
         false},
        {"the answer of an attempt given up",
         true,
         [](LoginPageLogic& p) {
             // The order is the point: the attempt is given up first and its answer arrives
             // afterwards, so the connection is closed later instead of being taken as a sign-in.
             p.signInAbandoned();
             p.isConnected();
         },
         {"close later"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flow->signedInNow = c.signedIn;
        // All rows share one page and one state object, so the flag is cleared each time; without
        // this the offline row's true would carry over into the next row, which expects false.
        rig.sysInfo.manuallyDisconnect = false;
        const std::size_t before = calls().size();
        rig.withPage(c.event);
        // Lets anything the event put on the main queue run before the calls and the flag are
        // read.
        test::drainMain();
        const auto all = calls();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                  c.calls);
        EXPECT_EQ(rig.sysInfo.manuallyDisconnect.load(), c.manuallyDisconnected);
    }
}

}  // namespace
}  // namespace zelqa
