// The sign-in page's web sign-in entry without its widget or a session: which offer the entry
// shows and the button opens, and the sign-in a captured code starts, against a recorder of the
// sign-in flow.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "signin/WebSignInLogic.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/RecordingSignInFlow.h"

namespace zelqa {
namespace {

using RecordingFlow = test::RecordingSignInFlow;

// Checks WebSignInLogic by feeding it offers, captured codes and controller answers, then
// comparing what it asked of its view, in order, with a table of cases. This view writes each
// request as one line of text into a log, while a recording flow keeps the sign-ins started. Every
// case builds its own flow, view and logic, so nothing recorded carries over to the next. The last
// test goes through the shared notification center instead, and counts the notes that come back.
class RecordingWebView : public WebSignInView {
public:
    std::vector<std::string> seen;
    // Set by a test and only read back: showProgress() logs its text but leaves this as it was, so
    // a case decides by itself whether a sign-in looks under way.
    bool progress = false;

    void showWebEntry(const WebLoginProvider* p) override {
        // A null provider means no entry to show, logged as "entry none".
        seen.push_back("entry " + std::string(p ? p->title : "none"));
    }
    void openWebLogin(const WebLoginProvider& p, const std::string& url) override {
        // An empty address leaves a trailing space in the line, which the DingTalk case below
        // expects.
        seen.push_back("open " + std::string(p.windowTitle) + " " + url);
    }
    void showAlertSheet(const std::string& text) override { seen.push_back("alert " + text); }
    void showNoProfilePopover() override { seen.push_back("popover"); }
    void showProgress(const std::string& text) override { seen.push_back("progress " + text); }
    bool progressShowing() const override { return progress; }
};

// Looks a provider up in the real table by its type. An unknown type throws, so a mistyped case
// fails instead of testing some other provider.
const WebLoginProvider& provider(std::string_view type) {
    for (const auto& p : webLoginProviders())
        if (p.type == type) return p;
    throw std::out_of_range(std::string(type));
}

// The three values come back in the request checks of the captured-code test; change them in both
// places.
GatewayConfigModel webHeadOffice() {
    GatewayConfigModel p;
    p.gwHost = "ctl.example.test";
    p.gwPort = "55841";
    p.spareHost = "ctl2.example.test";
    return p;
}

TEST(WebSignInLogic, TheEntryShowsTheNewOfferAndTheButtonOpensTheFirstOfferedProvider) {
    struct Case {
        const char* name;
        // Provider type to address. A type that is present counts as offered even when its address
        // is empty.
        std::map<std::string, std::string> offers;
        const char* changed;  // the provider whose offer arrived
        std::vector<std::string> seen;
    };
    // A map sorts "cas" before "wechat", yet the third case expects the WeChat page to open: the
    // button's choice follows the provider table and not the map.
    const std::vector<Case> cases = {
        {"nothing offered", {}, "cas", {"entry none"}},
        {"CAS offered",
         {{"cas", "https://idp.test/cas"}},
         "cas",
         {"entry CAS", "open CAS登录 https://idp.test/cas"}},
        // The entry follows the offer that arrived; the button the first offered in the table's order.
        {"CAS and WeChat, WeChat not new",
         {{"cas", "https://idp.test/cas"}, {"wechat", "https://wx.test/qr"}},
         "cas",
         {"entry CAS", "open 微信登录 https://wx.test/qr"}},
        {"the new offer withdrawn",
         {{"oauth2", "https://idp.test/oauth"}},
         "wechat",
         {"entry none", "open Pelmar登录 https://idp.test/oauth"}},
        {"offered without an address", {{"dingtalk", ""}}, "dingtalk", {"entry 钉钉", "open 钉钉登录 "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = std::make_shared<RecordingFlow>();
        flow->offers = c.offers;
        RecordingWebView view;
        // The logic is handed the view itself, so the view is declared first and outlives it.
        WebSignInLogic logic(
            view, flow, [] { return std::optional<GatewayConfigModel>(webHeadOffice()); },
            [] { return std::optional<bool>(true); });
        logic.offerChanged(provider(c.changed));
        logic.buttonPressed();
        EXPECT_EQ(view.seen, c.seen);
        // Opening a provider's page is not yet a sign-in; that takes a captured code.
        EXPECT_TRUE(flow->signIns().empty());
    }
}

TEST(WebSignInLogic, ACapturedCodeStartsOneSignInWithTheProvidersTypeAndTheProfile) {
    struct Case {
        const char* name;
        // No value means no report about the network so far, which must not hold a sign-in back;
        // only an explicit false does.
        std::optional<bool> network;
        bool signedIn;
        bool progress;
        bool profile;
        const char* code;
        std::vector<std::string> seen;  // "attempt": what the last attempt said goes
        bool signsIn;
    };
    // The rows pin the order of the checks. Being signed in ends it silently. A sign-in under way
    // keeps its message, so "attempt" is missing there, but a network that is down is still
    // alerted. Otherwise the old message goes first, and then a missing profile gives the popover,
    // while an empty code gives nothing more.
    const std::vector<Case> cases = {
        {"captured", true, false, false, true, "oa-1", {"attempt", "progress 正在登录..."}, true},
        {"no report", std::nullopt, false, false, true, "oa-1", {"attempt", "progress 正在登录..."}, true},
        {"network down", false, false, false, true, "oa-1", {"attempt", "alert 请检查网络状况"}, false},
        {"signed in already", true, true, false, true, "oa-1", {}, false},
        {"a sign-in under way", true, false, true, true, "oa-1", {}, false},
        {"under way, network down", false, false, true, true, "oa-1", {"alert 请检查网络状况"}, false},
        {"no profile", true, false, false, false, "oa-1", {"attempt", "popover"}, false},
        {"no code", true, false, false, true, "", {"attempt"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = std::make_shared<RecordingFlow>();
        flow->signedInNow = c.signedIn;
        RecordingWebView view;
        view.progress = c.progress;
        const bool withProfile = c.profile;
        const std::optional<bool> network = c.network;
        WebSignInLogic logic(
            view, flow,
            [withProfile] {
                return withProfile ? std::optional<GatewayConfigModel>(webHeadOffice()) : std::nullopt;
            },
            [network] { return network; }, [&view] { view.seen.push_back("attempt"); });
        logic.codeCaptured(provider("oauth2"), c.code);
        EXPECT_EQ(view.seen, c.seen);
        // Fatal on a mismatch, since the first request is read by index below.
        ASSERT_EQ(flow->signIns().size(), c.signsIn ? 1u : 0u);
        if (!c.signsIn) continue;
        const SignInRequest r = flow->signIns()[0];
        EXPECT_EQ(r.webCode, "oa-1");
        EXPECT_EQ(r.webType, "oauth2");
        EXPECT_EQ(r.host, "ctl.example.test");
        EXPECT_EQ(r.port, "55841");
        EXPECT_EQ(r.spareHost, "ctl2.example.test");
        // The account of an earlier attempt stays out of a web sign-in.
        EXPECT_EQ(r.user, "");
        EXPECT_EQ(r.sealedPassword, "");
    }
}

// A sign-in the entry started that the controller refuses ends what the provider's page kept of
// its user ("sessionEnded"); any other answer, or a refusal of a sign-in the entry did not start,
// leaves it.
TEST(WebSignInLogic, TheControllersRefusalOfItsSignInEndsTheProvidersSignIn) {
    // Both hints carry a message and result 0; the "refused" flag alone tells a refusal from an
    // ordinary hint.
    const nlohmann::json refusal = {{"msg", "第三方登录失败"}, {"result", 0}, {"refused", true}};
    const nlohmann::json hint = {{"msg", "网关拒绝"}, {"result", 0}};
    struct Case {
        const char* name;
        bool started;  // the entry started a sign-in with a captured code
        // Posted in this order, after the code was captured if the case starts with one.
        std::vector<std::pair<NoteName, nlohmann::json>> answers;
        std::size_t ended;
    };
    // One started sign-in can be ended once. The first refusal, a failure or a connection settles
    // it, so a refusal that follows adds nothing: two refusals give 1, an error and then a refusal
    // give 0.
    const std::vector<Case> cases = {
        {"refused", true, {{note::systemHint, refusal}}, 1},
        {"refused twice", true, {{note::systemHint, refusal}, {note::systemHint, refusal}}, 1},
        {"another sign-in refused", false, {{note::systemHint, refusal}}, 0},
        {"a hint that is no refusal", true, {{note::systemHint, hint}}, 0},
        {"refused after it failed", true, {{note::errorRes, nullptr}, {note::systemHint, refusal}}, 0},
        {"refused after it signed in", true, {{note::isConnected, nullptr}, {note::systemHint, refusal}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = std::make_shared<RecordingFlow>();
        RecordingWebView view;
        WebSignInLogic logic(
            view, flow, [] { return std::optional<GatewayConfigModel>(webHeadOffice()); },
            [] { return std::optional<bool>(true); });
        // Listens before the code is captured, so a note sent too early would be counted too.
        test::NotificationRecorder ended({note::sessionEnded});
        if (c.started) logic.codeCaptured(provider("cas"), "ticket-1");
        ASSERT_EQ(flow->signIns().size(), c.started ? 1u : 0u);
        for (const auto& [name, object] : c.answers) {
            NotificationCenter::defaultCenter().post(name, object);
            // Runs what the post queued before the next answer goes out; without it the answers
            // could not be told apart by order, and the count could be read too soon.
            test::drainMainQueue();
        }
        EXPECT_EQ(ended.count(note::sessionEnded), c.ended);
    }
}

}  // namespace
}  // namespace zelqa
