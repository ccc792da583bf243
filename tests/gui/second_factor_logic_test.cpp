// The second-factor panel's logic against a recording view and session: what it shows for each
// next command and binding state, which request a code goes out with, the answers that close it,
// both twins' cancel, and that nothing more is sent or shown once it is closed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/RecordingSecondFactorSession.h"
#include "ui/SecondFactorLogic.h"

namespace zelqa {
namespace {

using nlohmann::json;
using test::RecordingSession;

// Stands in for the panel's widgets: each call from the logic is recorded instead of drawn, so a
// test can check what was shown and in what order. Looks and hints go into their own lists; calls
// keeps focus, close, confirm and popover. A test sets code to play the user's typing.
struct RecordingView : SecondFactorView {
    std::vector<SecondFactorLook> looks;
    std::string code;
    std::vector<std::string> hints, calls;
    std::vector<OtpPopoverContent> popovers;
    // Empty until the logic asks for confirmation. The test then invokes it with true or false, so
    // it decides when and how the question is answered.
    std::function<void(bool)> pendingConfirm;
    void present(const SecondFactorLook& look) override { looks.push_back(look); }
    std::string codeText() const override { return code; }
    void showHint(const std::string& text) override { hints.push_back(text); }
    void focusCode() override { calls.push_back("focus"); }
    void close() override { calls.push_back("close"); }
    void confirmCancel(std::function<void(bool)> answer) override {
        calls.push_back("confirm");
        pendingConfirm = std::move(answer);
    }
    void showOtpPopover(const OtpPopoverContent& c, bool) override {
        calls.push_back("popover");
        popovers.push_back(c);
    }
};

// Ties one logic object to a recording view and session. The logic is declared after both, so it
// is destroyed before the objects it was given.
struct Panel {
    RecordingView view;
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
    std::unique_ptr<SecondFactorLogic> logic;
    int offline = 0;
    Panel(SecondFactorTwin twin, SecondFactorState state, std::optional<std::string> userName = "alice") {
        // The state has to be in the session before the logic is built and load() runs, because
        // the logic receives only the session and not the state itself.
        session->s = std::move(state);
        logic = std::make_unique<SecondFactorLogic>(view, session, twin, std::move(userName), std::nullopt);
        // Registered before load(), so a notification posted while loading would be counted too.
        // The notification center is shared by the process, so each live Panel counts every
        // autoOffline post, including one caused by another Panel.
        NotificationCenter::defaultCenter().addObserver(this, note::autoOffline,
                                                        [this](const json&) { ++offline; });
        logic->load();
    }
    // The observer's lambda holds this, so it must be unregistered before the Panel's storage goes
    // away.
    ~Panel() { NotificationCenter::defaultCenter().removeObserver(this, note::autoOffline); }
};

// Fills in only the command and the user name; the other fields keep their defaults. Tests that
// use it unchanged rely on verifyNew being true by default: with false, "sms" would go out as the
// challenge request.
SecondFactorState v2(const std::string& nextcmd) {
    SecondFactorState s;
    s.nextcmd = nextcmd;
    s.username = "session-user";
    return s;
}

TEST(SecondFactorLogic, LookFollowsTheNextCommandAndTheBinding) {
    const struct {
        std::string nextcmd;
        bool verifyNew;
        std::optional<std::string> status;
        const char* title;
        bool bound;
        // Three outcomes: shown for "otp", hidden for the other commands, and unset when verifyNew
        // is false, whatever the command is.
        std::optional<bool> bindArea;
    } cases[] = {
        {"sms", true, "0", "短信认证", false, false},
        {"otp", true, "1", "二次认证", true, true},
        {"email", true, "true", "二次认证", true, false},
        {"challengeV2", true, "false", "二次认证", false, false},
        {"", true, std::nullopt, "二次认证", false, false},
        {"otp", false, "", "二次认证", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nextcmd);
        SecondFactorState s = v2(c.nextcmd);
        s.verifyNew = c.verifyNew;
        s.status = c.status;
        // Without an explicit user name the look falls back to the one in the state, hence
        // "session-user" for each case; the "bob" check after the loop shows that a given name
        // wins.
        const auto look = SecondFactorLogic::lookFor(s, std::nullopt);
        EXPECT_EQ(look.title, c.title);
        EXPECT_EQ(look.bound, c.bound);
        EXPECT_EQ(look.bindTokenVisible, c.bindArea);
        EXPECT_EQ(look.userName, "session-user");
    }
    EXPECT_EQ(SecondFactorLogic::lookFor(v2("otp"), "bob").userName, "bob");
}

// The device-change request needs three things together: verifyNew, deviceChange and the root
// twin. Drop the twin and "otp" goes out as otp; drop verifyNew and it goes out as challenge. A
// command with no code request, such as "access", yields nullopt.
TEST(SecondFactorLogic, ACodeGoesOutWithTheRequestOfTheNextCommand) {
    const struct {
        std::string nextcmd;
        bool verifyNew;
        bool deviceChange;
        SecondFactorTwin twin;
        std::optional<CodeRequest> request;
    } cases[] = {
        {"otp", true, false, SecondFactorTwin::signIn, CodeRequest::otp},
        {"challengeV2", true, false, SecondFactorTwin::signIn, CodeRequest::challengeV2},
        {"sms", true, false, SecondFactorTwin::signIn, CodeRequest::sms},
        {"email", true, false, SecondFactorTwin::signIn, CodeRequest::email},
        {"access", true, false, SecondFactorTwin::signIn, std::nullopt},
        {"sms", false, false, SecondFactorTwin::signIn, CodeRequest::challenge},
        {"otp", true, true, SecondFactorTwin::root, CodeRequest::devicebindcheck},
        {"otp", true, true, SecondFactorTwin::signIn, CodeRequest::otp},
        {"otp", false, true, SecondFactorTwin::root, CodeRequest::challenge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nextcmd);
        SecondFactorState s = v2(c.nextcmd);
        s.verifyNew = c.verifyNew;
        s.deviceChange = c.deviceChange;
        EXPECT_EQ(SecondFactorLogic::requestFor(s, c.twin), c.request);
    }
    // An empty code is refused with the hint; any other goes as typed, again at every press.
    Panel p(SecondFactorTwin::signIn, v2("sms"));
    p.logic->ensure();
    EXPECT_EQ(p.view.hints, std::vector<std::string>{"请输入验证码"});
    EXPECT_TRUE(p.session->calls.empty());
    // The surrounding spaces show that the code isn't trimmed: " 12a " is recorded as "sms: 12a ",
    // once for each of the two presses.
    p.view.code = " 12a ";
    p.logic->ensure();
    p.logic->ensure();
    EXPECT_EQ(p.session->calls, (std::vector<std::string>{"sms: 12a ", "sms: 12a "}));
}

// A result that is an integer other than 100 keeps the panel open and shows msg, or an empty hint
// when msg is absent, as with 200. A string "100", a missing result, or an answer that isn't an
// object is ignored without a hint, even if it carries a msg.
TEST(SecondFactorLogic, OnlyAnIntegerHundredClosesThePanel) {
    const struct {
        json object;
        bool closes;
        std::vector<std::string> hints;
    } cases[] = {
        {json{{"result", 100}}, true, {}},
        {json{{"result", 200}}, false, {""}},
        {json{{"result", 101}, {"msg", "验证码错误"}}, false, {"验证码错误"}},
        {json{{"result", "100"}, {"msg", "x"}}, false, {}},
        {json::object(), false, {}},
        {json(nullptr), false, {}},
        {json::array({100}), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object.dump());
        // A new Panel for each case, since closing is final and hints accumulate.
        Panel p(SecondFactorTwin::signIn, v2("otp"));
        p.logic->challengeResult(c.object);
        EXPECT_EQ(p.logic->closed(), c.closes);
        EXPECT_EQ(p.view.hints, c.hints);
    }
}

TEST(SecondFactorLogic, CancelOnTheSignInPageSignsOutAndNothingFollows) {
    Panel p(SecondFactorTwin::signIn, v2("otp"));
    p.view.code = "246810";
    p.logic->cancel();
    EXPECT_TRUE(p.logic->closed());
    // Comparing whole lists also fixes the order: the session is closed before the authentication
    // process is reset.
    EXPECT_EQ(p.session->calls, (std::vector<std::string>{"closeCtlSession", "resetAuthProcess"}));
    EXPECT_EQ(p.offline, 1);
    // A late answer, a late press or a second cancel do nothing more.
    p.logic->challengeResult(json{{"result", 101}, {"msg", "late"}});
    p.logic->ensure();
    p.logic->cancel();
    p.logic->bindOtp();
    EXPECT_EQ(p.session->calls.size(), 2u);
    EXPECT_TRUE(p.view.hints.empty());
    EXPECT_EQ(std::count(p.view.calls.begin(), p.view.calls.end(), "close"), 1);
}

TEST(SecondFactorLogic, CancelOverTheMainWindowAsksFirstUnlessADeviceChangeWaits) {
    {
        Panel p(SecondFactorTwin::root, v2("otp"));
        p.logic->cancel();
        ASSERT_TRUE(p.view.pendingConfirm);
        p.view.pendingConfirm(false);  // "取消"
        EXPECT_FALSE(p.logic->closed());
        EXPECT_TRUE(p.session->calls.empty());
        // Refusing leaves the panel open, so a second cancel asks again and replaces the stored
        // callback with a new one.
        p.logic->cancel();
        p.view.pendingConfirm(true);  // "确定"
        EXPECT_TRUE(p.logic->closed());
        EXPECT_EQ(p.session->calls, std::vector<std::string>{"closeCtlSession"});
        EXPECT_EQ(p.offline, 1);
    }
    // A device change ends with its panel, however it closes: the next code goes by its command.
    SecondFactorState change = v2("otp");
    change.deviceChange = true;
    Panel p(SecondFactorTwin::root, change);
    // With a device change waiting, cancel closes at once without asking, and neither signs out
    // nor posts autoOffline.
    p.logic->cancel();
    EXPECT_TRUE(p.logic->closed());
    EXPECT_EQ(p.session->calls, std::vector<std::string>{"endDeviceChange"});
    EXPECT_EQ(p.offline, 0);
    // The accepted code takes the other way out of the panel, and must end the device change just
    // as cancel does.
    Panel confirmed(SecondFactorTwin::root, change);
    confirmed.logic->challengeResult(json{{"result", 100}});
    EXPECT_EQ(confirmed.session->calls, std::vector<std::string>{"endDeviceChange"});
}

TEST(SecondFactorLogic, ThePopoverShowsThePictureOrTheSharedKey) {
    SecondFactorState s = v2("otp");
    s.multiauth = "otp-google";
    s.sharedKey = "otpauth://totp/x?secret=AB";
    {
        Panel p(SecondFactorTwin::signIn, s);
        p.logic->downloadOtp();
        p.logic->bindOtp();
        ASSERT_EQ(p.view.popovers.size(), 2u);
        EXPECT_EQ(p.view.popovers[0].picture, "下载google");
        EXPECT_FALSE(p.view.popovers[0].hintVisible);
        // Unset means the popover has no QR code at all, which differs from the empty text
        // expected further down when a key has still to arrive.
        EXPECT_FALSE(p.view.popovers[0].qrText);
        EXPECT_EQ(p.view.popovers[1].hint, "打开Google Authenticator扫码绑定");
        EXPECT_EQ(p.view.popovers[1].qrText, s.sharedKey);
        EXPECT_TRUE(p.session->calls.empty());  // the second set of commands carries the key already
    }
    {
        // The first set asks the controller for the key, after the popover listens; none yet is
        // the empty text.
        s.verifyNew = false;
        // Each Panel gets its own copy of s, so these edits affect only the panels built from here
        // on, including the bound one at the end.
        s.multiauth = "otp";
        s.sharedKey.reset();
        Panel p(SecondFactorTwin::signIn, s);
        p.logic->bindOtp();
        ASSERT_EQ(p.view.popovers.size(), 1u);
        EXPECT_EQ(p.view.popovers[0].hint, "打开VemOTP扫码绑定");
        EXPECT_EQ(p.view.popovers[0].qrText, "");
        EXPECT_EQ(p.session->calls, std::vector<std::string>{"askSharedKey"});
        EXPECT_LT(std::find(p.view.calls.begin(), p.view.calls.end(), "popover"), p.view.calls.end());
    }
    // Status "1" means a token is already bound, so asking to bind opens no popover.
    s.status = "1";
    Panel bound(SecondFactorTwin::signIn, s);
    bound.logic->bindOtp();
    EXPECT_TRUE(bound.view.popovers.empty());
}

}  // namespace
}  // namespace zelqa
