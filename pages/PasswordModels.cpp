/*
 * Checks password changes on two pages, sends them through the account and acts on the answers.
 * Confirming runs the page's check, encrypts the old and new passwords, keeps the encrypted new
 * one in sentPassword_ and hands both to the account. The answer arrives separately in
 * alertPwdResult, which on success passes sentPassword_ to the profile store. The settings page
 * also keeps its field borders, which each check starts from. The overlay has no borders but two
 * flags: confirming_ while its question is open, and finished_ once it has succeeded or signed
 * out, after which its actions do nothing.
 */
#include "pages/PasswordModels.h"

#include <nlohmann/json.hpp>

#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "platform/Timing.h"

namespace zelqa {

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "密码12" has 8 bytes but 4
// characters, so it is still below the minimum of six.
std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Borders is indexed by the enum's numeric value, so the values must stay 0 to 2.
std::size_t index(PasswordField f) {
    return static_cast<std::size_t>(f);
}

// Without the shared state the page counts as disconnected.
bool connected(const AccountEnvironment& env) {
    return env.sysInfo && env.sysInfo->isConnect.load();
}

// A changed password replaces the one the profile store remembers for the signed-in account, so
// that the next sign-in with 记住密码 on fills in the password that works.
void rememberNewPassword(const AccountEnvironment& env, const std::string& sealedPassword) {
    // An answer can arrive when no change was sent from this page; sentPassword_ is then empty and
    // must not overwrite the stored password.
    if (!env.defaults || !env.account || sealedPassword.empty()) return;
    GatewayProfileStore(*env.defaults).rememberNewPassword(env.account->userName(), sealedPassword);
}

}  // namespace

const char* emptyFieldHint(PasswordField field) {
    switch (field) {
        case PasswordField::oldPwd:
            return "请输入原密码";
        case PasswordField::newPwd:
            return "请输入新密码";
        case PasswordField::confirmPwd:
            return "请再次输入新密码";
    }
    return "";
}

std::optional<PasswordVerdict> readPasswordVerdict(const nlohmann::json& object) {
    if (!object.is_object() || object.empty()) return std::nullopt;
    const auto result = object.find("result");
    // Without an integer "result" there is no verdict, and callers leave their page as it is. Only
    // 100 means success; the string "100" is ignored like a missing value.
    if (result == object.end() || !result->is_number_integer()) return std::nullopt;
    PasswordVerdict v;
    v.success = result->get<std::int64_t>() == 100;
    // A missing or non-text "msg" leaves the message empty, and the refusal branches then use
    // their own text.
    if (const auto msg = object.find("msg"); msg != object.end() && msg->is_string())
        v.msg = msg->get<std::string>();
    return v;
}

// ---- The change-password page

AlertPwdModel::AlertPwdModel(AlertPwdView& view, AccountEnvironment env)
    : view_(view), env_(std::move(env)) {}

// The first complaint wins: connection, then each field in screen order, then the comparison. An
// old password "abc" with an empty new one therefore complains that the old one is too short, not
// that the new one is missing.
std::optional<AlertPwdModel::Check> AlertPwdModel::check(bool isConnected, const std::string& oldPwd,
                                                         const std::string& newPwd,
                                                         const std::string& confirmPwd,
                                                         const Borders& borders) {
    if (!isConnected) return Check{{kDisconnected, std::nullopt, false}, borders, true};
    const std::pair<PasswordField, const std::string*> fields[] = {{PasswordField::oldPwd, &oldPwd},
                                                                   {PasswordField::newPwd, &newPwd},
                                                                   {PasswordField::confirmPwd, &confirmPwd}};
    for (const auto& [field, text] : fields) {
        if (characters(*text) >= kMinimumLength) continue;
        Borders b = borders;
        // An empty field resets the other borders, a short one keeps them. With the new password's
        // border at editing, a short old password gives {warning, editing, plain}, an empty one
        // {warning, plain, plain}.
        if (text->empty()) b = {BorderLook::plain, BorderLook::plain, BorderLook::plain};
        b[index(field)] = BorderLook::warning;
        return Check{{text->empty() ? emptyFieldHint(field) : kTooShort, field, true}, b, false};
    }
    if (newPwd != confirmPwd) {
        Borders b = borders;
        b[index(PasswordField::confirmPwd)] = BorderLook::strongWarning;
        return Check{{kMismatch, PasswordField::confirmPwd, true}, b, false};
    }
    return std::nullopt;
}

// Storing and showing go together, so the next check starts from the borders the view was last
// given.
void AlertPwdModel::setBorders(const Borders& borders) {
    borders_ = borders;
    view_.showBorders(borders_);
}

void AlertPwdModel::confirmAlertPwdAction(const std::string& oldPwd, const std::string& newPwd,
                                          const std::string& confirmPwd) {
    if (auto c = check(connected(env_), oldPwd, newPwd, confirmPwd, borders_)) {
        // The toast complaint carries no field, so it has to return before the field is
        // dereferenced below.
        if (c->toast) {
            view_.showToast(c->complaint.text, false);
            return;
        }
        view_.showHint(*c->complaint.field, c->complaint.text, false);
        setBorders(c->borders);
        view_.focusField(*c->complaint.field);
        return;
    }
    const auto oldB64 = env_.encrypt ? env_.encrypt(oldPwd) : std::nullopt;
    const auto newB64 = env_.encrypt ? env_.encrypt(newPwd) : std::nullopt;
    // A missing cipher counts as a failed one. Both results are tested before anything is stored
    // or sent, so one failure leaves sentPassword_ unchanged.
    if (!oldB64 || !newB64) {
        ZLOG(ERROR, "modifypwd: the password cipher failed");
        view_.showToast(kCipherFailed, false);
        return;
    }
    // The initial-password flag stays as it is: this answer comes back as "modifypwd".
    sentPassword_ = *newB64;
    // sentPassword_ is already set here, so even an answer delivered during this call finds the
    // matching password.
    if (env_.account) env_.account->changePassword(*oldB64, *newB64, false);
}

void AlertPwdModel::alertPwdResult(const nlohmann::json& object) {
    const auto verdict = readPasswordVerdict(object);
    if (!verdict) return;
    if (verdict->success) {
        // The fields are cleared before the borders are set: should clearing report a text change,
        // the borders still end up plain.
        for (PasswordField f : {PasswordField::oldPwd, PasswordField::newPwd, PasswordField::confirmPwd})
            view_.clearField(f);
        setBorders({BorderLook::plain, BorderLook::plain, BorderLook::plain});
        rememberNewPassword(env_, sentPassword_);
        view_.showToast(kSuccess, true);
        return;
    }
    // Whatever the reason for a refusal, it is shown at the current password. The typed texts
    // stay, so the user can correct them.
    view_.showHint(PasswordField::oldPwd, verdict->msg.empty() ? kRefusedWithoutText : verdict->msg, true);
    setBorders({BorderLook::refused, BorderLook::plain, BorderLook::plain});
}

// Typing in one field also removes warnings left on the others, and the hint goes because it
// described the earlier input.
void AlertPwdModel::controlTextDidChange(PasswordField field) {
    Borders b{BorderLook::plain, BorderLook::plain, BorderLook::plain};
    b[index(field)] = BorderLook::editing;
    setBorders(b);
    view_.hideHint();
}

void AlertPwdModel::clearOldTF() {
    view_.clearField(PasswordField::oldPwd);
    view_.focusField(PasswordField::oldPwd);
}

// ---- The initial-password overlay

InitialPwdModel::InitialPwdModel(InitialPwdView& view, AccountEnvironment env)
    : view_(view), env_(std::move(env)), tasks_(*this) {}

InitialPwdModel::~InitialPwdModel() {
    // The delayed return to sign-in uses this model, so pending tasks are cancelled before its
    // members go.
    tasks_.cancel();
}

std::optional<PasswordComplaint> InitialPwdModel::check(bool isConnected, const std::string& oldPwd,
                                                        const std::string& newPwd,
                                                        const std::string& confirmPwd) {
    if (!isConnected) return PasswordComplaint{kDisconnected, std::nullopt, false};
    const std::pair<PasswordField, const std::string*> fields[] = {{PasswordField::oldPwd, &oldPwd},
                                                                   {PasswordField::newPwd, &newPwd},
                                                                   {PasswordField::confirmPwd, &confirmPwd}};
    for (const auto& [field, text] : fields)
        if (text->empty()) return PasswordComplaint{emptyFieldHint(field), field, true};
    // The mismatch names its field but leaves the focus alone, unlike an empty field.
    if (newPwd != confirmPwd) return PasswordComplaint{kMismatch, PasswordField::confirmPwd, false};
    return std::nullopt;
}

void InitialPwdModel::confirmAlertPwdAction(const std::string& oldPwd, const std::string& newPwd,
                                            const std::string& confirmPwd) {
    // This also covers giving up: once sign-out has begun, no change may be sent.
    if (finished_) return;
    if (auto c = check(connected(env_), oldPwd, newPwd, confirmPwd)) {
        view_.showToast(c->text, false);
        if (c->focus && c->field) view_.focusField(*c->field);
        return;
    }
    const auto oldB64 = env_.encrypt ? env_.encrypt(oldPwd) : std::nullopt;
    const auto newB64 = env_.encrypt ? env_.encrypt(newPwd) : std::nullopt;
    if (!oldB64 || !newB64) {
        ZLOG(ERROR, "modifypwd: the password cipher failed");
        view_.showToast(AlertPwdModel::kCipherFailed, false);
        return;
    }
    // The answer comes back as "modifyInitialpwd".
    sentPassword_ = *newB64;
    if (env_.account) env_.account->changePassword(*oldB64, *newB64, true);
}

void InitialPwdModel::alertPwdResult(const nlohmann::json& object) {
    // A late answer after sign-out must neither store a password nor touch the overlay.
    if (finished_) return;
    const auto verdict = readPasswordVerdict(object);
    if (!verdict) return;
    if (!verdict->success) {
        view_.showToast(verdict->msg.empty() ? AlertPwdModel::kRefusedWithoutText : verdict->msg, false);
        return;
    }
    // Set before the calls below, so that anything they trigger finds the overlay already
    // finished.
    finished_ = true;
    // The account's password is no longer the initial one: no later appearance of the main window
    // shows the overlay again.
    if (env_.account) env_.account->initialPasswordReplaced();
    rememberNewPassword(env_, sentPassword_);
    view_.showToast(AlertPwdModel::kSuccess, true);
    // Comes last, so nothing here uses the model after the view has closed the overlay.
    view_.closeOverlay();
}

void InitialPwdModel::cancelAction() {
    if (confirming_ || finished_) return;
    confirming_ = true;
    view_.confirm(kGiveUpQuestion, [this, weak = tasks_.weak()](AlertAnswer answer) {
        // The view may answer after the model is gone, so this test comes before any member is
        // touched.
        if (weak.expired()) return;
        confirming_ = false;
        // A change sent earlier may succeed while the question is open; finished_ is then set and
        // the confirmation no longer signs out. After a cancelled answer the question can be asked
        // again, because confirming_ is already reset.
        if (answer != AlertAnswer::confirmed || finished_) return;
        finished_ = true;
        // The same sign-out as the personal panel's: nothing of the account stays behind.
        signOut(env_);
        // The account is told about the next sign-in before the new page appears.
        tasks_.postAfter(Timing::current().backToLoginDelay, [](InitialPwdModel& m) {
            if (m.env_.account) m.env_.account->nextSignInConnects();
            m.view_.backToLogin();
        });
    });
}

}  // namespace zelqa
