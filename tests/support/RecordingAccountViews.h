// Views of the forgotten-password and registration windows that record what the logic shows, and
// hand it the texts a test typed. Touched on the main queue's thread only (as the logic is); the
// test reads them there too (onMainQueue) or after the queue has drained.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "signin/ForgetPwdLogic.h"
#include "signin/RegisterLogic.h"
#include "tests/support/FailureTextPrinting.h"

namespace zelqa::test {

// Stands in for the windows by turning each call from the logic into plain public members. A test
// assigns the typed texts (`code`, the password and name fields) directly, and the const getters
// return whatever they hold at that moment. State that replaces itself on screen keeps only its
// latest value, while alerts, messages and toasts are appended, so their order and repeats can be
// checked. Nothing resets between steps, so a test compares sizes or counts before and after.
struct RecordingMultiAuthView : MultiAuthView {
    void setAccountText(const std::string& text) override { account = text; }
    void setMethodName(const std::string& name) override { method = name; }
    void setSendsCode(bool sends, const std::string& placeholderText) override {
        sendsCode = sends;
        placeholder = placeholderText;
    }
    std::string codeText() const override { return code; }
    // Empties the same member `codeText` reads, so a later read by the logic gets an empty string
    // until the test assigns `code` again.
    void clearCode() override { code.clear(); }
    void focusCode() override { ++focused; }
    void setSendButton(const std::string& title, bool enabled) override {
        // Titles accumulate but the enabled state does not: after ("59", false) and then ("Send",
        // true), `buttonTitles` holds both and `buttonEnabled` is true.
        buttonTitles.push_back(title);
        buttonEnabled = enabled;
    }
    void showAlertSheet(const std::string& text) override { alerts.push_back(text); }
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void showSent(const std::string& text) override { sent.push_back(text); }
    void showProgress(const std::string& text) override { progress = text; }
    void dismissProgress() override { progress.reset(); }
    void showResetPage(const std::optional<std::string>& t) override {
        // Kept apart from `token`, which may be none even when the page was shown.
        resetPage = true;
        token = t;
    }

    std::string account, method, placeholder, code;
    bool sendsCode = true;
    int focused = 0;
    std::vector<std::string> buttonTitles;
    // Starts true, so only a non-empty `buttonTitles` proves that the button was set.
    bool buttonEnabled = true;
    std::vector<std::string> alerts, messages, sent;
    std::optional<std::string> progress;
    bool resetPage = false;
    std::optional<std::string> token;
};

struct RecordingForgetPwdView : ForgetPwdView {
    void setAccountTitle(const std::string& a) override { account = a; }
    std::string newPasswordText() const override { return newPassword; }
    std::string confirmPasswordText() const override { return confirmPassword; }
    void showAlertSheet(const std::string& text, ResetField field) override {
        alerts.push_back(text);
        // Pairs with the last entry of `alerts`; fields of earlier alerts are overwritten.
        focus = field;
    }
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void closeWindow() override { ++closed; }

    std::string account, newPassword, confirmPassword;
    std::vector<std::string> alerts, messages;
    std::optional<ResetField> focus;
    // A count rather than a flag, so a second close shows up as 2.
    int closed = 0;
};

struct RecordingRegisterView : RegisterView {
    void setPlaceholders(const std::string& name, const std::string& secret,
                         const std::string& ensure) override {
        // Replaces the whole list: index 0 is the name, 1 the secret, 2 the repeated secret.
        placeholders = {name, secret, ensure};
    }
    std::string fieldText(RegisterField field) const override {
        switch (field) {
            case RegisterField::userName:
                return userName;
            case RegisterField::password:
                return password;
            case RegisterField::ensurePassword:
                return ensurePassword;
        }
        // Reached only for a value outside the three cases; without it the function would end with
        // no return value.
        return {};
    }
    void showOrganisation(const std::string& text) override { organisation = text; }
    void showAlertSheet(const std::string& text, RegisterField field) override {
        alerts.push_back(text);
        focus = field;
    }
    void showFailure(const FailureText& failure, RegisterField field) override {
        failures.push_back(failure);
        // Shared with `showAlertSheet`, so `focus` follows whichever came last; the sizes of
        // `alerts` and `failures` tell which kind was shown.
        focus = field;
    }
    void showSuccessToast(const std::string& text) override { toasts.push_back(text); }
    void closeWindow() override { ++closed; }

    std::vector<std::string> placeholders;
    std::string organisation;
    std::string userName, password, ensurePassword;
    std::vector<std::string> alerts, toasts;
    std::vector<FailureText> failures;
    // None until the first alert or failure.
    std::optional<RegisterField> focus;
    int closed = 0;
};

}  // namespace zelqa::test
