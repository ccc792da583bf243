// The account pages' logic against recording views: the personal panel's texts and sign-out, the
// password checks of both password pages as tables, the controller's verdicts, the
// initial-password overlay's end, the settings page's hand-over and the toast preference.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "pages/PasswordModels.h"
#include "pages/PersonalInfoModel.h"
#include "pages/SettingsModel.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/RecordingLoginView.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using F = PasswordField;
using Edge = BorderLook;

// The account role of a real session, with close-all and the password change recorded instead
// of sent.
struct RecordingAccount final : AccountSession {
    // The role made from the session does the reading and forgetting, so the tests see the
    // session's own fields change; closing and the password change stop here.
    explicit RecordingAccount(std::shared_ptr<TunnelServerNIOSession> session)
        : real(accountSessionOf(session)) {}
    std::string userName() const override { return real->userName(); }
    std::string webSignInType() const override { return real->webSignInType(); }
    std::vector<std::optional<std::string>> gatewayHosts() const override { return real->gatewayHosts(); }
    bool initialPasswordPending() const override { return real->initialPasswordPending(); }
    // Not passed on to the real role, so the session's flag for an awaited initial-password answer
    // does not change through this call. The `initial` argument is recorded for the tests to check
    // instead.
    void changePassword(const std::string& o, const std::string& n, bool initial) override {
        std::lock_guard lock(mutex);
        sent.push_back({o, n, initial});
    }
    void initialPasswordReplaced() override { real->initialPasswordReplaced(); }
    // Counts the call and leaves the session as it is, so whatever a test finds emptied was
    // emptied by one of the forget calls and not by closing.
    void closeAll() override { ++closeAlls; }
    void forget() override { real->forget(); }
    void forgetBehindClose() override { real->forgetBehindClose(); }
    void nextSignInConnects() override { real->nextSignInConnects(); }

    // One recorded request. The passwords are kept as they were handed over, so a test can see
    // that they were encrypted before this point.
    struct Change {
        std::string oldPwd, newPwd;
        bool initial = false;
        bool operator==(const Change&) const = default;
    };
    std::shared_ptr<AccountSession> real;
    std::atomic<int> closeAlls{0};
    std::mutex mutex;
    std::vector<Change> sent;
};

// The shared state of a signed-in account, a session over it and recorded session calls.
struct AccountRig {
    // Timing is shared by the whole program. The constructor keeps the current values and shortens
    // the way back to the sign-in page to 10 ms, so that the tests waiting for it stay quick.
    AccountRig()
        : savedTiming(Timing::current()),
          session(TunnelServerNIOSession::create(sysInfo)),
          account(std::make_shared<RecordingAccount>(session)) {
        Timing t = savedTiming;
        t.backToLoginDelay = 10ms;
        Timing::setCurrent(t);
    }
    // Puts the saved timing back, or the tests that run afterwards would go on with the short
    // delay.
    ~AccountRig() { Timing::setCurrent(savedTiming); }
    // Gives a model pointers to the rig's own state and defaults, so the rig must outlive each
    // model made from it.
    AccountEnvironment environment() {
        AccountEnvironment e;
        e.sysInfo = &sysInfo;
        e.account = account;
        e.defaults = &defaults;
        // A readable cipher: "secret1" becomes "enc(secret1)", so a test can tell an encrypted
        // password from a plain one. The text "undecodable" gives no result and stands for a
        // password that cannot be encrypted.
        e.encrypt = [](std::string_view plain) -> std::optional<std::string> {
            if (plain == "undecodable") return std::nullopt;
            return "enc(" + std::string(plain) + ")";
        };
        return e;
    }
    // A signed-in account with data in every place sign-out must empty.
    void signedIn() {
        // The values set here and the checks in leftover() belong together. A field that is
        // checked there but not filled here would pass without proving that sign-out empties it.
        ServiceContent resource;
        resource.name = "Wiki";
        session->accountState().setServiceList({resource});
        session->accountState().setApplyServiceList({resource});
        session->accountState().setResgroupsList({ResGroupContent{"开发", "g1"}});
        session->accountState().setRefreshkey("rk-1");
        session->signInState().setAccesskey("ak-1");
        session->accountState().setUserId("u1");
        session->signInState().setPassword("enc(pw)");
        session->signInState().setType("cas");
        session->signInState().setCode("code-1");
        session->accountState().setPwdstate("1");
        session->accountState().setMoifyInitialPwd(true);
        session->gatewayState().setSocksList({Socks5Response{}});
        session->gatewayState().setGwCenterList({GwCenterModel{}});
        session->postureState().setProcess(std::vector<json>{"evil"});
        ObtainContent user;
        user.nickname = "Alice";
        user.phonenumber = "13812345678";
        sysInfo.obtainContent.set(user);
        sysInfo.loginUserName.set("alice");
        sysInfo.deviceList.set(std::vector<DeviceModel>{DeviceModel{}});
        sysInfo.menus.set(std::vector<Menu>{{1, "首页", "Home", 1}});
        Watermark w;
        w.switch_ = true;
        sysInfo.watermark.set(w);
        sysInfo.waterText.set("alice 5678");
        // The password models refuse to send while this is false, so their tests need it set.
        sysInfo.isConnect = true;
    }
    // Whether nothing of the account is left (the failing part named).
    std::string leftover() {
        // Returns the name of the first field that still holds something, or an empty string.
        // Tests compare the result with "", so a failure prints which field was left.
        const auto& s = *session;
        if (!s.accountState().serviceList().empty()) return "serviceList";
        if (!s.accountState().applyServiceList().empty()) return "applyServiceList";
        if (!s.accountState().resgroupsList().empty()) return "resgroupsList";
        if (s.accountState().refreshkey()) return "refreshkey";
        // An absent key and an empty one both count as forgotten. The device list and the menus
        // further down are treated the same way.
        if (s.signInState().accesskey().value_or("") != "") return "accesskey";
        if (s.accountState().userId()) return "userId";
        if (!s.signInState().password().empty()) return "password";
        if (!s.signInState().type().empty() || !s.signInState().code().empty()) return "type/code";
        if (s.accountState().pwdstate()) return "pwdstate";
        if (s.accountState().moifyInitialPwd()) return "moifyInitialPwd";
        if (!s.gatewayState().socksList().empty()) return "socksList";
        if (!s.gatewayState().gwCenterList().empty()) return "gwCenterList";
        if (s.postureState().process()) return "process";
        if (sysInfo.obtainContent.get()) return "obtainContent";
        if (sysInfo.loginUserName.get()) return "loginUserName";
        if (!sysInfo.deviceList.get().value_or(std::vector<DeviceModel>{}).empty()) return "deviceList";
        if (!sysInfo.menus.get().value_or(std::vector<Menu>{}).empty()) return "menus";
        if (sysInfo.watermark.get() || !sysInfo.waterText.get().empty()) return "watermark";
        return "";
    }

    // The order of the members matters. The defaults lie in the temporary directory, the session
    // is created over the shared state and the recording account wraps the session, so each has to
    // come after what it uses; they are destroyed in the reverse order.
    Timing savedTiming;
    test::TempDir tmp{"zelqa-account"};
    UserDefaults defaults{tmp / "defaults.json"};
    SystemInfoTransfer sysInfo;
    std::shared_ptr<TunnelServerNIOSession> session;
    std::shared_ptr<RecordingAccount> account;
};

// ---- Personal panel

struct RecordingPanel : PersonalInfoView {
    void fillPersonInfo(const PersonalInfoTexts& t) override { texts.push_back(t); }
    // Answers at once, inside the model's own call, with the answer chosen beforehand in `given`.
    // A test of declining therefore has to set that before it signs out.
    void confirm(const std::string& q, std::function<void(AlertAnswer)> answer) override {
        questions.push_back(q);
        answer(given);
    }
    void backToLogin() override { ++backs; }
    std::vector<PersonalInfoTexts> texts;
    std::vector<std::string> questions;
    AlertAnswer given = AlertAnswer::confirmed;
    // Atomic because the tests poll it while waiting for a return to sign-in that comes after a
    // delay.
    std::atomic<int> backs{0};
};

// The first three characters stay, up to four after them become stars, and the rest stays. "12345"
// has two left to hide and gives "123**"; the number with a country code counts its plus sign and
// gives "+86****2345678". The full-width digits take three bytes each in UTF-8, so masking by
// bytes would break them.
TEST(PersonalInfoTexts, PhoneNumbersAreMaskedByCharacter) {
    const std::pair<const char*, const char*> cases[] = {
        {"13812345678", "138****5678"},
        {"", ""},
        {"123", "123"},
        {"12345", "123**"},
        {"1234567", "123****"},
        {"12", "12"},
        {"+8613812345678", "+86****2345678"},
        {"１２３４５６７８", "１２３****８"},  // full-width digits: characters, not bytes
    };
    for (auto [phone, shown] : cases) EXPECT_EQ(maskPhoneNumber(phone), shown) << phone;
}

TEST(PersonalInfoTexts, TheNameFollowsTheSignInTypeAndMissingValuesLeaveThePrefixes) {
    ObtainContent full;
    full.nickname = "阿丽";
    full.org = "Testbed";
    full.phonenumber = "13812345678";
    full.email = "alice@example.invalid";
    full.dept = "研发部";
    full.expiretime = "2027-01-01";
    full.pwdexpire = "2026-06-30";
    full.lastlogintime = "2026-12-14";
    full.lastloginos = "linux";
    const PersonalInfoTexts all = PersonalInfoModel::personInfo(full, "", "alice");
    EXPECT_EQ(all, (PersonalInfoTexts{"alice", "Testbed", "138****5678", "alice@example.invalid", "研发部",
                                      "账号有效期：2027-01-01", "密码有效期：2026-06-30",
                                      "上次登录：2026-12-14", "操作系统：linux"}));

    struct Case {
        const char* type;
        const char* name;
    };
    // Three of the types show the nickname and the others the name used to sign in. The comparison
    // is exact: "CAS" in capitals is not "cas".
    const Case names[] = {{"cas", "阿丽"},     {"wechat", "阿丽"}, {"dingtalk", "阿丽"},
                          {"oauth2", "alice"}, {"", "alice"},      {"CAS", "alice"}};
    for (const Case& c : names)
        EXPECT_EQ(PersonalInfoModel::personInfo(full, c.type, "alice").userName, c.name) << c.type;

    // A missing phone number stays absent, while the other missing values become empty texts and
    // the last four lines keep their prefixes. The same holds for the phone when there is no
    // account content at all.
    const PersonalInfoTexts none = PersonalInfoModel::personInfo(ObtainContent{}, "", std::nullopt);
    EXPECT_EQ(none, (PersonalInfoTexts{"", "", std::nullopt, "", "", "账号有效期：", "密码有效期：",
                                       "上次登录：", "操作系统："}));
    EXPECT_EQ(PersonalInfoModel::personInfo(std::nullopt, "cas", "bob").phone, std::nullopt);
}

// Cancelling must leave the session usable: the refresh key is still there, nothing was closed,
// and the disconnect is not marked as the user's own. The recorder also watches the two posts of a
// real sign-out to show that they stay away.
TEST(PersonalInfoSignOut, DecliningPostsCancelLogoutAndChangesNothing) {
    AccountRig rig;
    rig.signedIn();
    RecordingPanel view;
    view.given = AlertAnswer::cancelled;
    test::NotificationRecorder posts({note::cancelLogout, note::refreshResourceList, note::sessionEnded});
    // The model lives just inside this function. That is enough here, as a declined sign-out
    // leaves nothing to come later.
    test::onMainQueue([&] {
        PersonalInfoModel model(view, rig.environment());
        model.logOutAction();
    });
    EXPECT_EQ(view.questions, std::vector<std::string>{"是否退出登录"});
    EXPECT_EQ(posts.count(note::cancelLogout), 1u);
    EXPECT_EQ(posts.count(note::refreshResourceList), 0u);
    EXPECT_EQ(posts.count(note::sessionEnded), 0u);
    EXPECT_EQ(rig.account->closeAlls, 0);
    EXPECT_EQ(rig.session->accountState().refreshkey(), "rk-1");
    EXPECT_FALSE(rig.sysInfo.manuallyDisconnect);
}

TEST(PersonalInfoSignOut, ConfirmingForgetsTheAccountRunsCloseAllAndReturnsToSignIn) {
    AccountRig rig;
    rig.signedIn();
    // Set to the online step first, so that the check for the connect step below proves a change.
    rig.session->signInState().setCurBehaviorType(BehaviorType::BehaviorOnline);
    RecordingPanel view;
    test::NotificationRecorder posts(
        {note::refreshResourceList, note::refreshResgroupsList, note::cancelLogout, note::sessionEnded});
    // Kept outside the function that creates it, because the return to the sign-in page arrives
    // after a delay and the model has to be there for it.
    std::unique_ptr<PersonalInfoModel> model;
    test::onMainQueue([&] {
        model = std::make_unique<PersonalInfoModel>(view, rig.environment());
        model->logOutAction();
    });
    EXPECT_EQ(rig.leftover(), "");
    // The session's end takes the web sign-in's cookies with it.
    EXPECT_EQ(posts.names(),
              (std::vector<std::string>{"refreshResourceList", "refreshResgroupsList", "sessionEnded"}));
    EXPECT_TRUE(rig.sysInfo.manuallyDisconnect);
    EXPECT_EQ(rig.account->closeAlls, 1);
    // Waits for the delayed return first; the behaviour type is checked after it.
    ASSERT_TRUE(test::eventually([&] { return view.backs == 1; }));
    EXPECT_EQ(rig.session->signInState().curBehaviorType(), BehaviorType::BehaviorConnect);

    // An answer that refills a list while close-all is under way is forgotten behind it.
    rig.session->accountState().setServiceList({ServiceContent{}});
    rig.sysInfo.obtainContent.set(ObtainContent{});
    test::onMainQueue([&] { signOut(rig.environment()); });
    EXPECT_TRUE(test::eventually([&] { return rig.leftover().empty(); }));
    // Destroys the model on the main queue, where it was made and used, instead of leaving it to
    // the end of the test on this thread.
    test::onMainQueue([&] { model.reset(); });
}

// The panel does not open the password page itself. It leaves "alter" in the defaults and posts;
// the settings page takes the value out again, as the hand-over test near the end shows.
TEST(PersonalInfoPanel, ChangePasswordLeavesTheHandOverAndPostsAlterPwd) {
    AccountRig rig;
    RecordingPanel view;
    test::NotificationRecorder posts({note::alterPwd});
    test::onMainQueue([&] { PersonalInfoModel(view, rig.environment()).alterPwdAction(); });
    EXPECT_EQ(rig.defaults.stringForKey("alterPwdAction"), "alter");
    EXPECT_EQ(posts.count(note::alterPwd), 1u);
}

// Calls the session directly rather than through the recording account, whose close-all would
// leave the flag untouched.
TEST(CloseAll, ForgetsAnInitialPasswordChangeStillUnderWay) {
    SystemInfoTransfer info;
    auto session = TunnelServerNIOSession::create(info);
    session->accountState().setMoifyInitialPwd(true);
    session->closeCtlSession();
    EXPECT_FALSE(session->accountState().moifyInitialPwd());
    test::releaseSession(session);
}

// The account role made from a session reads and writes that session's own fields.
TEST(AccountRole, ReadsTheSessionAndMarksThePasswordChanges) {
    AccountRig rig;
    rig.signedIn();
    rig.session->signInState().setUsername("alice");
    rig.session->gatewayState().setGwHost({std::string("gw.example.invalid"), std::nullopt});
    // Cleared so that the flag seen below can come from the role's calls alone. The pending state
    // checked next holds although this flag is false, so the two are separate.
    rig.session->accountState().setMoifyInitialPwd(false);
    const auto role = accountSessionOf(rig.session, [] {});
    EXPECT_EQ(role->userName(), "alice");
    EXPECT_EQ(role->webSignInType(), "cas");
    // A gateway without a host keeps its place in the list as an absent value.
    EXPECT_EQ(role->gatewayHosts(),
              (std::vector<std::optional<std::string>>{"gw.example.invalid", std::nullopt}));
    EXPECT_TRUE(role->initialPasswordPending());

    // Without a link the request goes nowhere; the flags say which answer is awaited.
    role->changePassword("o", "n", false);
    EXPECT_FALSE(rig.session->accountState().moifyInitialPwd()) << "a plain change is answered as modifypwd";
    role->changePassword("o", "n", true);
    EXPECT_TRUE(rig.session->accountState().moifyInitialPwd())
        << "the initial one is answered as modifyInitialpwd";
    // Ends the pending state that signedIn() set up.
    role->initialPasswordReplaced();
    EXPECT_FALSE(role->initialPasswordPending());
    rig.session->signInState().setCurBehaviorType(BehaviorType::BehaviorOnline);
    role->nextSignInConnects();
    EXPECT_EQ(rig.session->signInState().curBehaviorType(), BehaviorType::BehaviorConnect);
    role->forget();
    EXPECT_EQ(rig.leftover(), "");
    test::releaseSession(rig.session);
}

// ---- Change-password page

struct RecordingAlertPwd : AlertPwdView {
    // Keeps the last hint. Whether it is visible is tracked apart from its content, so the text
    // can still be read after hiding.
    void showHint(F f, const std::string& text, bool refusal) override {
        hint = {f, text, refusal};
        hintShown = true;
    }
    void hideHint() override { hintShown = false; }
    void showBorders(const Borders& b) override { borders = b; }
    void focusField(F f) override { focus = f; }
    void clearField(F f) override { cleared.push_back(f); }
    void showToast(const std::string& text, bool success) override { toasts.emplace_back(text, success); }
    struct Hint {
        F field;
        std::string text;
        bool refusal;
    } hint{};
    bool hintShown = false;
    Borders borders{};
    // Absent until the model first moves the focus, so a test can tell no focus call from one to
    // the first field.
    std::optional<F> focus;
    std::vector<F> cleared;
    std::vector<std::pair<std::string, bool>> toasts;
};

// The check is a plain function of the connection, three texts and the borders before it. It
// returns the first complaint in a fixed order: connection, current password, new password,
// repetition.
TEST(AlertPwdChecks, TheFirstFailingFieldIsMarkedAndNothingIsSent) {
    const Borders plain{Edge::plain, Edge::plain, Edge::plain};
    // Has the new-password field marked as being edited, to show which complaints keep that mark.
    const Borders editing{Edge::plain, Edge::editing, Edge::plain};
    struct Case {
        const char* name;
        bool connected;
        const char *oldPwd, *newPwd, *confirmPwd;
        Borders before;
        std::optional<PasswordComplaint> complaint;
        Borders after;
        bool toast;
    };
    // An empty current password clears the editing mark of the new field, while one of five
    // characters leaves it next to the warning. Lengths count characters: the new password of five
    // Chinese characters is refused although it takes 15 bytes, and the one of six passes. A lost
    // connection is the one complaint shown as a toast, and it leaves the borders alone.
    const Case cases[] = {
        {"disconnected", false, "secret1", "secret2", "secret2", plain,
         PasswordComplaint{"您已断开连接", {}, false}, plain, true},
        {"all empty",
         true,
         "",
         "",
         "",
         editing,
         PasswordComplaint{"请输入原密码", F::oldPwd, true},
         {Edge::warning, Edge::plain, Edge::plain},
         false},
        {"current of 5",
         true,
         "12345",
         "",
         "",
         editing,
         PasswordComplaint{"输入密码不足6位数", F::oldPwd, true},
         {Edge::warning, Edge::editing, Edge::plain},
         false},
        {"new empty",
         true,
         "secret1",
         "",
         "x",
         editing,
         PasswordComplaint{"请输入新密码", F::newPwd, true},
         {Edge::plain, Edge::warning, Edge::plain},
         false},
        {"new of 5 characters",
         true,
         "secret1",
         "密码密码密",
         "密码密码密",
         plain,
         PasswordComplaint{"输入密码不足6位数", F::newPwd, true},
         {Edge::plain, Edge::warning, Edge::plain},
         false},
        {"repetition empty",
         true,
         "secret1",
         "secret2",
         "",
         plain,
         PasswordComplaint{"请再次输入新密码", F::confirmPwd, true},
         {Edge::plain, Edge::plain, Edge::warning},
         false},
        {"last character differs",
         true,
         "secret1",
         "secret22",
         "secret23",
         editing,
         PasswordComplaint{"两次输入的密码不一致", F::confirmPwd, true},
         {Edge::plain, Edge::editing, Edge::strongWarning},
         false},
        {"six characters each", true, "123456", "密码密码密码", "密码密码密码", plain, std::nullopt, plain,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = AlertPwdModel::check(c.connected, c.oldPwd, c.newPwd, c.confirmPwd, c.before);
        // Fatal, so that a row expecting no complaint stops here rather than reading one that its
        // table entry does not have.
        ASSERT_EQ(got.has_value(), c.complaint.has_value());
        // For a row that passes the check there is nothing more to compare; its `after` and
        // `toast` values are not read.
        if (!got) continue;
        EXPECT_EQ(got->complaint, *c.complaint);
        EXPECT_EQ(got->borders, c.after);
        EXPECT_EQ(got->toast, c.toast);
    }
}

// Follows one page through a local refusal, a request, a refused answer, answers without a
// verdict, a success and a failed encryption. The steps share the view, so its state carries over
// from one to the next.
TEST(AlertPwdPage, ConfirmSendsBothEncryptedAndShowsTheVerdict) {
    AccountRig rig;
    rig.sysInfo.isConnect = true;
    RecordingAlertPwd view;
    AlertPwdModel model(view, rig.environment());

    // Four characters are below the minimum of six, so the check stops before encryption and
    // nothing is sent.
    model.confirmAlertPwdAction("1234", "secret2", "secret2");
    EXPECT_TRUE(rig.account->sent.empty());
    EXPECT_EQ(view.hint.text, "输入密码不足6位数");
    EXPECT_EQ(view.focus, F::oldPwd);
    // Editing a field takes the hint away and marks that field, which also removes the warning
    // from the current password.
    model.controlTextDidChange(F::newPwd);
    EXPECT_FALSE(view.hintShown);
    EXPECT_EQ(view.borders, (Borders{Edge::plain, Edge::editing, Edge::plain}));

    model.confirmAlertPwdAction("secret1", "secret2", "secret2");
    // Fatal, because the next check reads the first entry.
    ASSERT_EQ(rig.account->sent.size(), 1u);
    EXPECT_EQ(rig.account->sent[0], (RecordingAccount::Change{"enc(secret1)", "enc(secret2)", false}))
        << "the answer comes back as modifypwd";

    // Refused: the controller's text under the current password, in red; its icon empties it.
    model.alertPwdResult(json{{"result", 102}, {"msg", "原密码错误"}});
    EXPECT_EQ(view.hint.text, "原密码错误");
    EXPECT_EQ(view.hint.field, F::oldPwd);
    EXPECT_TRUE(view.hint.refusal);
    EXPECT_EQ(view.borders, (Borders{Edge::refused, Edge::plain, Edge::plain}));
    // A refused answer leaves what was typed; emptying the field is left to the icon's action
    // below.
    EXPECT_TRUE(view.cleared.empty());
    model.clearOldTF();
    EXPECT_EQ(view.cleared, std::vector<F>{F::oldPwd});
    EXPECT_EQ(view.focus, F::oldPwd);

    // Answers that are not verdicts change nothing.
    for (const json& junk : {json(nullptr), json::object(), json{{"result", "100"}}, json::array()}) {
        // A result given as the text "100" is no verdict either, so it must not be taken for a
        // success.
        model.alertPwdResult(junk);
        EXPECT_TRUE(view.toasts.empty()) << junk.dump();
    }
    // Success: the fields emptied, grey borders, the green message; the hint stays until an edit.
    view.cleared.clear();
    // The view's record of cleared fields was emptied just before, so the three fields found next
    // come from this answer.
    model.alertPwdResult(json{{"result", 100}, {"msg", ""}});
    EXPECT_EQ(view.cleared, (std::vector<F>{F::oldPwd, F::newPwd, F::confirmPwd}));
    EXPECT_EQ(view.borders, (Borders{Edge::plain, Edge::plain, Edge::plain}));
    EXPECT_EQ(view.toasts, (std::vector<std::pair<std::string, bool>>{{"密码修改成功", true}}));
    EXPECT_TRUE(view.hintShown);

    // A password the cipher cannot take is refused here and sent nowhere.
    model.confirmAlertPwdAction("undecodable", "secret2", "secret2");
    // Still the one request from the earlier step: the failed encryption added none, though the
    // password is long enough to pass the check.
    EXPECT_EQ(rig.account->sent.size(), 1u);
    EXPECT_EQ(view.toasts.back(), (std::pair<std::string, bool>{"密码无法加密，请重新输入", false}));
}

// ---- Initial-password overlay

struct RecordingInitialPwd : InitialPwdView {
    void showToast(const std::string& text, bool success) override { toasts.emplace_back(text, success); }
    void focusField(F f) override { focus = f; }
    // Stores the answer function instead of calling it, unlike the personal panel's recorder. A
    // test can so act while the question is still open and answer it later.
    void confirm(const std::string& q, std::function<void(AlertAnswer)> a) override {
        questions.push_back(q);
        answer = std::move(a);
    }
    void closeOverlay() override { ++closes; }
    void backToLogin() override { ++backs; }
    std::vector<std::pair<std::string, bool>> toasts;
    std::optional<F> focus;
    std::vector<std::string> questions;
    std::function<void(AlertAnswer)> answer;
    int closes = 0;
    std::atomic<int> backs{0};
};

// The order of the checks is that of the password page, but there is no minimum length. The
// mismatch also differs: its complaint ends in false here and in true on the page.
TEST(InitialPwdChecks, AnyNonEmptyMatchingPasswordsAreSent) {
    struct Case {
        bool connected;
        const char *oldPwd, *newPwd, *confirmPwd;
        std::optional<PasswordComplaint> complaint;
    };
    const Case cases[] = {
        {false, "a", "b", "b", PasswordComplaint{"您已断开连接，请退出重新登录", {}, false}},
        {true, "", "", "", PasswordComplaint{"请输入原密码", F::oldPwd, true}},
        {true, "a", "", "b", PasswordComplaint{"请输入新密码", F::newPwd, true}},
        {true, "a", "b", "", PasswordComplaint{"请再次输入新密码", F::confirmPwd, true}},
        {true, "a", "bc", "bd", PasswordComplaint{"两次输入的密码不一致", F::confirmPwd, false}},
        {true, "a", "b", "b", std::nullopt},  // one character is enough here
    };
    for (const Case& c : cases)
        EXPECT_EQ(InitialPwdModel::check(c.connected, c.oldPwd, c.newPwd, c.confirmPwd), c.complaint)
            << c.oldPwd << "/" << c.newPwd << "/" << c.confirmPwd;
}

TEST(InitialPwdOverlay, SuccessEndsTheInitialPasswordForGood) {
    AccountRig rig;
    rig.signedIn();
    // With the flag cleared the initial password is still pending, which is the state the overlay
    // exists for.
    rig.session->accountState().setMoifyInitialPwd(false);
    RecordingInitialPwd view;
    InitialPwdModel model(view, rig.environment());
    EXPECT_TRUE(rig.account->initialPasswordPending());

    // A mismatch is shown as a toast and nothing is sent, since the overlay's view has no hint to
    // show it under a field.
    model.confirmAlertPwdAction("init", "b", "c");
    EXPECT_EQ(view.toasts.back(), (std::pair<std::string, bool>{"两次输入的密码不一致", false}));
    EXPECT_TRUE(rig.account->sent.empty());
    model.confirmAlertPwdAction("init", "new", "new");
    ASSERT_EQ(rig.account->sent.size(), 1u);
    EXPECT_TRUE(rig.account->sent[0].initial) << "the answer comes back as modifyInitialpwd";

    // After a refusal the overlay stays open and the password stays pending, so the user can try
    // again.
    model.alertPwdResult(json{{"result", 102}, {"msg", "原密码错误"}});
    EXPECT_EQ(view.toasts.back(), (std::pair<std::string, bool>{"原密码错误", false}));
    EXPECT_EQ(view.closes, 0);
    EXPECT_TRUE(rig.account->initialPasswordPending());

    model.alertPwdResult(json{{"result", 100}, {"msg", ""}});
    EXPECT_EQ(view.toasts.back(), (std::pair<std::string, bool>{"密码修改成功", true}));
    EXPECT_EQ(view.closes, 1);
    EXPECT_FALSE(rig.account->initialPasswordPending()) << "the overlay would come back";
    // A second success after the end must not close the overlay again, so the count stays at 1.
    model.alertPwdResult(json{{"result", 100}, {"msg", ""}});
    EXPECT_EQ(view.closes, 1);
}

// The recording view holds the question open, so the second cancel arrives while the first is
// unanswered and must not ask again.
TEST(InitialPwdOverlay, GivingUpAsksOnceAndSignsOutOnConfirm) {
    AccountRig rig;
    rig.signedIn();
    RecordingInitialPwd view;
    std::unique_ptr<InitialPwdModel> model;
    test::onMainQueue([&] {
        model = std::make_unique<InitialPwdModel>(view, rig.environment());
        model->cancelAction();
        model->cancelAction();  // the close button while the question is up
    });
    EXPECT_EQ(view.questions, std::vector<std::string>{"若取消修改初始密码，则将退出到登录页"});
    // Declining keeps the account and closes nothing. It also makes the model ready to ask again,
    // which the next cancel relies on.
    test::onMainQueue([&] { view.answer(AlertAnswer::cancelled); });
    EXPECT_EQ(rig.account->closeAlls, 0);
    EXPECT_EQ(rig.session->accountState().refreshkey(), "rk-1");

    // Asks a second time and confirms in the same run of the main queue. From there the effects
    // are those of signing out on the personal panel: one close-all, the account forgotten, and a
    // delayed return to sign-in.
    test::onMainQueue([&] {
        model->cancelAction();
        view.answer(AlertAnswer::confirmed);
    });
    EXPECT_EQ(view.questions.size(), 2u);
    EXPECT_EQ(rig.account->closeAlls, 1);
    EXPECT_TRUE(rig.sysInfo.manuallyDisconnect);
    EXPECT_EQ(rig.leftover(), "");
    // The model has to stay until this return has come; it is then destroyed on the main queue.
    EXPECT_TRUE(test::eventually([&] { return view.backs == 1; }));
    test::onMainQueue([&] { model.reset(); });
}

// ---- Settings page

struct RecordingSettings : SettingsView {
    void showPage(int index) override { shown.push_back(index); }
    std::vector<int> shown;
};

// The page looks for the hand-over when it appears and removes it once used. Choosing the system
// page shows 1, the hand-over shows 0 and the second choice shows 1 again. The first and the last
// appearance find no hand-over and show nothing new, which gives 1, 0, 1.
TEST(SettingsPage, TheHandOverSelectsThePasswordPageOnce) {
    AccountRig rig;
    RecordingSettings view;
    SettingsModel model(view, &rig.defaults);
    model.systemInfoAction();
    model.viewDidAppear();
    EXPECT_EQ(model.currentIndex(), 1) << "the last choice stays";
    rig.defaults.set("alterPwdAction", "alter");
    model.viewDidAppear();
    EXPECT_EQ(model.currentIndex(), 0);
    EXPECT_FALSE(rig.defaults.hasKey("alterPwdAction"));
    model.systemInfoAction();
    model.viewDidAppear();
    EXPECT_EQ(view.shown, (std::vector<int>{1, 0, 1}));
}

// Goes on, off and on again, so that both values are written over the other one and not just over
// an absent key.
TEST(SettingsPage, TheToastPreferenceSurvivesARestart) {
    AccountRig rig;
    EXPECT_FALSE(SettingsModel::toastSwitchOn(rig.defaults)) << "absent counts as off";
    for (bool on : {true, false, true}) {
        SettingsModel::setToastPreference(rig.defaults, rig.sysInfo, on);
        // Checks three places: the running shared state, a second reader of the same file, and a
        // new shared state loaded from that reader. The second reader is opened while the first
        // still exists, so the value must be in the file as soon as the call returns.
        EXPECT_EQ(rig.sysInfo.isShowToast.load(), on);
        // The next run reads the file afresh.
        UserDefaults restarted(rig.tmp / "defaults.json");
        EXPECT_EQ(SettingsModel::toastSwitchOn(restarted), on);
        SystemInfoTransfer next;
        next.loadToastPreference(restarted);
        EXPECT_EQ(next.isShowToast.load(), on);
    }
}

// One IPv6 gateway in the list is enough to choose the IPv6 address, and a gateway without a host
// is passed over. Otherwise the first IPv4 address is shown.
TEST(SettingsPage, TheAddressFollowsTheGatewaysFamily) {
    const LocalAddresses both{{"192.168.1.20", "10.0.0.2"}, {"fd00::20"}};
    const LocalAddresses v6only{{}, {"fd00::20"}};
    using Hosts = std::vector<std::optional<std::string>>;
    struct Case {
        const char* name;
        LocalAddresses addresses;
        Hosts hosts;
        std::optional<std::string> shown;
    };
    // The last row has no address of the gateway's family. The result is then absent and does not
    // fall back to the other family.
    const Case cases[] = {
        {"no gateways yet", both, {}, "192.168.1.20"},
        {"IPv4 gateway", both, {"198.51.100.7"}, "192.168.1.20"},
        {"one IPv6 gateway among others", both, {std::nullopt, "198.51.100.7", "2001:db8::7"}, "fd00::20"},
        {"IPv4 gateway, IPv6 only here", v6only, {"198.51.100.7"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = SettingsModel::systemInfo(c.addresses, c.hosts, "Zelqa", "1.2", "0033", "UUID-1");
        EXPECT_EQ(t.ipaddr, c.shown);
        EXPECT_EQ(t.deviceName, "Zelqa 1.2.0033");
        EXPECT_EQ(t.deviceCode, "UUID-1");
    }
    // An empty version leaves its separators in place: the space after the name and the dot before
    // the build both remain.
    EXPECT_EQ(SettingsModel::systemInfo(both, {}, "Zelqa", "", "0033", "").deviceName, "Zelqa .0033");
}

}  // namespace
}  // namespace zelqa
