// The sign-in answers' edge cases on a session without a link: what each answer stores and
// posts when members are missing, where the link members are read from, the failures, and the
// activation that carries no pair. Requests that answers trigger are dropped (no link).
#include <gtest/gtest.h>

#include <future>

#include "controller/TunnelServerNIOSession.h"
#include "platform/MainQueue.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Feeds hand-built control frames to a fresh session and checks three things: the session's
// sign-in state, the shared SystemInfoTransfer, and the notifications posted. Each row of the
// table is one case. Its setup prepares the session, its frames are decoded in order on the event
// loop, its check reads the results, and its posts are compared by name and order. Decoding
// happens on the loop and notifications arrive through the main queue, so the loop must finish and
// the queue must be drained before a check may run.
struct FieldAnswerCase {
    const char* name;
    std::function<void(TunnelServerNIOSession&, SystemInfoTransfer&)> setup;
    // A body that is a JSON string is sent as its bare characters, any other body as its dump.
    // That is how a row can send a payload that is not JSON.
    std::vector<std::pair<std::uint8_t, json>> frames;  // packet type and body
    std::vector<std::string> posts;                     // names in order
    std::function<void(TunnelServerNIOSession&, SystemInfoTransfer&, NotificationRecorder&)> check;
};

TEST(SigninAnswerFields, EachAnswerStoresAndPosts) {
    isolateUserDefaults();
    TempDir home("zelqa-home");
    // Declared after home, so it is destroyed first and the directory outlasts the variable that
    // names it.
    ScopedEnv homeEnv("XDG_DATA_HOME", home.path().c_str());
    // For rows that need no preparation. The runner calls setup unconditionally, and calling an
    // empty std::function would throw.
    auto none = [](TunnelServerNIOSession&, SystemInfoTransfer&) {};
    const std::vector<FieldAnswerCase> cases = {
        {"obtain asking for a code without content",
         [](TunnelServerNIOSession& s, SystemInfoTransfer&) { s.signInState().setMethod("common"); },
         {{1, {{"result", 100}, {"command", "obtain"}, {"comment", "challenge"}}}},
         {"showChallenge"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer& i, NotificationRecorder&) {
             // With no content in the answer, the method set beforehand stays in force, and
             // neither a state nor an obtainContent is stored. The challenge is still shown.
             EXPECT_EQ(s.signInState().cmethod(), std::optional<std::string>("common"));
             EXPECT_FALSE(s.signInState().state().has_value());
             EXPECT_FALSE(i.obtainContent.get().has_value());
         }},
        {"obtain with a method and state of its own",
         none,
         {{1,
           {{"result", 100},
            {"command", "obtain"},
            {"comment", "challenge"},
            {"content", {{"method", "otp"}, {"state", 7}}}}}},
         {"showChallenge"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder&) {
             EXPECT_EQ(s.signInState().cmethod(), std::optional<std::string>("otp"));
             // The number 7 in the answer is kept as the text "7", so numeric members are
             // converted rather than skipped.
             EXPECT_EQ(s.signInState().state(), std::optional<std::string>("7"));
         }},
        {"shared key, then an answer without it",
         none,
         {{6, {{"result", 100}, {"command", "sharedkey"}, {"content", {{"sharedkey", "JBSWY3DP"}}}}}},
         {"sharedKey"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder&) {
             EXPECT_EQ(s.signInState().sharedKey(), std::optional<std::string>("JBSWY3DP"));
         }},
        {"shared key answer with empty content",
         [](TunnelServerNIOSession& s, SystemInfoTransfer&) { s.signInState().setSharedKey("old"); },
         {{6, {{"result", 100}, {"command", "sharedkey"}, {"content", json::object()}}}},
         {"sharedKey"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder&) {
             // An answer whose content lacks the key clears the stored "old" instead of leaving
             // it, and the notification still goes out.
             EXPECT_FALSE(s.signInState().sharedKey().has_value());
         }},
        {"link members: content first, then the top level",
         none,
         {{1,
           {{"result", 100},
            {"command", "otp"},
            {"comment", "ok"},
            {"nextcmd", "otp"},
            {"multiauth", "top"},
            {"content", {{"nextcmd", "sms"}, {"status", 2}}}}}},
         {"challengeRes", "showChallenge"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder& n) {
             // Both places carry nextcmd, "sms" in content and "otp" at the top, and the one in
             // content wins.
             EXPECT_EQ(s.signInState().nextcmd(), "sms");
             // Content has no multiauth, so the lookup falls back to the top level.
             EXPECT_EQ(s.signInState().multiauth(), std::optional<std::string>("top"));
             EXPECT_EQ(s.signInState().status(), std::optional<std::string>("2"));
             // The notification renames the answer's comment to msg and carries the result beside
             // it, nothing else. It comes before showChallenge.
             EXPECT_EQ(n.waitFor(note::challengeRes, 0ms)->object, json({{"msg", "ok"}, {"result", 100}}));
         }},
        {"device binding while connected with a next step",
         [](TunnelServerNIOSession&, SystemInfoTransfer& i) { i.isConnect = true; },
         {{6,
           {{"result", 100},
            {"command", "devicebind"},
            {"content", {{"nextcmd", "sms"}, {"entityid", "E9"}}}}}},
         {"showChallenge"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer& i, NotificationRecorder&) {
             // The next step together with isConnect being set is what selects DeviceUnbind. The
             // next row has the same setup without nextcmd and ends with none.
             EXPECT_EQ(i.alertType.load(), MultiAuthAlertType::DeviceUnbind);
             EXPECT_EQ(s.signInState().entityid(), "E9");
         }},
        {"device binding while connected without a next step",
         [](TunnelServerNIOSession&, SystemInfoTransfer& i) { i.isConnect = true; },
         {{6, {{"result", 100}, {"command", "devicebind"}, {"content", {{"entityid", "E9"}}}}}},
         {},
         [](TunnelServerNIOSession&, SystemInfoTransfer& i, NotificationRecorder&) {
             // The recorder also listens for devicebind, so the empty posts list shows that this
             // answer announces none of the recorded names.
             EXPECT_EQ(i.alertType.load(), MultiAuthAlertType::none);
         }},
        {"online refused by policy stores nothing",
         none,
         {{1,
           {{"result", 100},
            {"command", "online"},
            {"comment", "offline"},
            {"content", {{"accesskey", "A"}}}}}},
         {"accesspolicy"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer& i, NotificationRecorder&) {
             // The result is 100, yet the comment "offline" makes it a refusal, so the accesskey
             // "A" in content must not be taken over.
             EXPECT_FALSE(i.obtainContent.get().has_value());
             EXPECT_EQ(s.signInState().accesskey(), std::optional<std::string>(""));
             EXPECT_EQ(s.signInState().authProcess(), CertificationProess::none);
         }},
        {"challenge and password failures",
         [](TunnelServerNIOSession& s, SystemInfoTransfer&) { s.accountState().setMoifyInitialPwd(true); },
         {{1, {{"result", 101}, {"command", "challenge"}, {"comment", "验证码错误"}}},
          {6, {{"result", 5}, {"command", "modifypwd"}, {"comment", "弱"}}},
          {6, {{"result", 5}, {"command", "modifypwd"}, {"comment", "弱"}}}},
         {"challengeRes", "modifyInitialpwd", "modifypwd"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder& n) {
             EXPECT_EQ(n.waitFor(note::challengeRes, 0ms)->object,
                       json({{"msg", "验证码错误"}, {"result", 101}}));
             // The same failure is sent twice on purpose. The first one finds the flag set, posts
             // modifyInitialpwd and clears it; the second then posts the ordinary modifypwd.
             EXPECT_FALSE(s.accountState().moifyInitialPwd());
         }},
        {"activation without a pair sets nothing",
         none,
         {{1, {{"result", 100}, {"command", "active"}, {"content", {{"crt", "PEM"}}}}}},
         {"systemHint"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder& n) {
             // Only crt is present, so no certificates are set, and the user is told that
             // activation failed although the result is 100.
             EXPECT_FALSE(s.libraryCertificates());
             EXPECT_EQ(n.waitFor(note::systemHint, 0ms)->object.value("msg", ""), "证书激活失败");
         }},
        {"push that is not JSON ends the session, saying why first",
         [](TunnelServerNIOSession&, SystemInfoTransfer& i) { i.isConnect = true; },
         {{7, "nonsense"}},
         {"systemHint", "ctlDisConnected"},
         [](TunnelServerNIOSession&, SystemInfoTransfer& i, NotificationRecorder&) {
             // Setup had set this to true, so false here comes from the frame. The posts list
             // fixes the order: the hint first, then the disconnect.
             EXPECT_FALSE(i.isConnect.load());
         }},
        {"version-2 step outside the table",
         [](TunnelServerNIOSession& s, SystemInfoTransfer&) { s.signInState().setNextcmd("obtain"); },
         {},
         {},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder&) {
             // Sends the terminal report (logged as it goes out, also without a link); posts nothing.
             LogCapture log;
             // Called directly instead of through a frame, with "obtain" as the pending step. The
             // log capture has to exist before the call to see the line.
             s.handleVerifyV2Response();
             EXPECT_TRUE(log.contains("-->terminfoRequest:"));
             // The text has no space after the colon, so it matches JSON dumped in compact form.
             EXPECT_TRUE(log.contains(R"("command":"terminfo")"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so flags such as isConnect do not leak into the next one. Being
        // declared before the session, it also outlives the local session handle.
        SystemInfoTransfer info;
        auto s = TunnelServerNIOSession::create(info);
        // Runs before the recorder is built, so the posts list covers the frames and not the
        // preparation.
        c.setup(*s, info);
        // Only these names are recorded. A notification outside this list would go unnoticed by
        // the posts comparison, so a new case that expects another name must add it here.
        NotificationRecorder notes({note::showChallenge, note::sharedKey, note::challengeRes,
                                    note::accesspolicy, note::modifypwd, note::modifyInitialpwd,
                                    note::systemHint, note::ctlDisConnected, note::devicebind});
        std::promise<void> done;
        // The lambda holds references to this iteration's locals, which is sound only because the
        // wait below keeps them alive until it has run.
        s->postToEventLoop([&] {
            for (const auto& [type, body] : c.frames)
                s->decode(ctlFrame(type, body.is_string() ? body.get<std::string>() : body.dump()));
            done.set_value();
        });
        // This wait has to precede the drain: draining earlier could miss notifications that later
        // frames have yet to queue. After both steps the checks can look notifications up with a
        // zero timeout.
        done.get_future().wait();
        drainMainQueue();
        c.check(*s, info, notes);
        // Compares the whole sequence, so a missing, extra or swapped notification fails the row.
        EXPECT_EQ(notes.names(), c.posts);
    }
}

}  // namespace
