// A sign-in page view that records what its logic shows, for tests of the logic without widgets,
// a way to run the logic's members on the main queue's thread as the application does, and the
// parts a page is tested with (its own defaults file, shared state and controller session).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "platform/MainQueue.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "platform/Workers.h"
#include "signin/LoginPageLogic.h"
#include "signin/LoginPageSession.h"
#include "tests/support/TempDir.h"

namespace zelqa::test {

class RecordingLoginView : public LoginPageView {
public:
    struct State {
        std::vector<std::string> placeholders;
        std::string account;
        std::string password;
        LoginField focused = LoginField::none;
        std::optional<bool> remembered;  // none: never said
        std::string logo;
        std::vector<std::string> alerts;
        std::vector<std::pair<std::string, HintKind>> toasts;
        std::vector<std::string> calls;  // in order, e.g. "focus:password"
        std::string typedPassword;       // what the user typed into the password field
        std::string code;
        int popovers = 0;
        bool steps[4] = {false, false, false, false};
        int failedStep = 0;  // the step marked failed last (0: none since the last clearFailure)
        bool progress = false;
        std::vector<std::string> progressTexts;
        int mainContent = 0;
        int raised = 0;
        std::vector<FailureText> failures;       // each failure that stays, in order
        std::vector<FailureText> failureAlerts;  // each failure shown as an alert
        int failuresCleared = 0;
        std::vector<std::string> profileNames;  // each name shown for the chosen profile
        std::vector<AccessPolicyNotice> sheets;
        std::function<void()> closeSheet;  // closes the last sheet as its close button would
        bool offerDeviceBind = false;      // whether a trusted-device prompt opens
        int deviceBinds = 0;
        std::function<void()> closeDeviceBind;
        std::vector<std::pair<std::string, std::optional<std::string>>> challenges;
        std::optional<bool> forgetPwdVisible;
        std::vector<std::optional<std::string>> captchas;  // each showing of the row, none: hidden
    };

    State state() const {
        std::lock_guard lock(mutex);
        return s;
    }
    // Forgets everything shown so far (a fresh page).
    void reset() {
        std::lock_guard lock(mutex);
        s = {};
    }
    // What the user typed into the account field.
    void typeAccount(const std::string& text) {
        std::lock_guard lock(mutex);
        s.account = text;
    }
    void typePassword(const std::string& text) {
        std::lock_guard lock(mutex);
        s.typedPassword = text;
    }
    void typeCode(const std::string& text) {
        std::lock_guard lock(mutex);
        s.code = text;
    }
    void setOfferDeviceBind(bool offer) {
        std::lock_guard lock(mutex);
        s.offerDeviceBind = offer;
    }
    // Runs a close callback the page handed over (outside the lock).
    void closeLastSheet() { takeAndRun(&State::closeSheet); }
    void closeDeviceBindPrompt() { takeAndRun(&State::closeDeviceBind); }

    void setPlaceholders(const std::string& account, const std::string& password,
                         const std::string& code) override {
        record("placeholders", [&] { s.placeholders = {account, password, code}; });
    }
    std::string accountText() const override {
        std::lock_guard lock(mutex);
        return s.account;
    }
    void setAccountText(const std::string& text) override {
        record("account:" + text, [&] { s.account = text; });
    }
    void setPasswordText(const std::string& text) override {
        // The text itself stays out of the log.
        record("password", [&] {
            s.password = text;
            s.typedPassword = text;
        });
    }
    void focus(LoginField field) override {
        static const char* names[] = {"none", "account", "password"};
        record(std::string("focus:") + names[static_cast<int>(field)], [&] { s.focused = field; });
    }
    void showRemembered(bool remembered) override {
        record(remembered ? "remembered" : "not remembered", [&] { s.remembered = remembered; });
    }
    void showLogo(const std::filesystem::path& file) override {
        record("logo", [&] { s.logo = file.string(); });
    }
    void showAlertSheet(const std::string& text) override {
        record("alert", [&] { s.alerts.push_back(text); });
    }
    void showFailureAlert(const FailureText& failure) override {
        record("failureAlert:" + failure.reason, [&] { s.failureAlerts.push_back(failure); });
    }
    void showProfileName(const std::string& title) override {
        record("profile:" + title, [&] { s.profileNames.push_back(title); });
    }
    void showViewToast(const std::string& text, HintKind kind) override {
        record("toast:" + text, [&] { s.toasts.emplace_back(text, kind); });
    }

    std::string passwordText() const override {
        std::lock_guard lock(mutex);
        return s.typedPassword;
    }
    std::string codeText() const override {
        std::lock_guard lock(mutex);
        return s.code;
    }
    void showNoProfilePopover() override {
        record("popover", [&] { ++s.popovers; });
    }
    void setStepDone(int step, bool done) override {
        record("step" + std::to_string(step) + (done ? ":done" : ":todo"), [&] { s.steps[step - 1] = done; });
    }
    void setStepFailed(int step) override {
        record("stepFailed" + std::to_string(step), [&] { s.failedStep = step; });
    }
    void showProgress(const std::string& text) override {
        record("progress:" + text, [&] {
            s.progress = true;
            s.progressTexts.push_back(text);
        });
    }
    void dismissProgress() override {
        record("dismiss", [&] { s.progress = false; });
    }
    bool progressShowing() const override {
        std::lock_guard lock(mutex);
        return s.progress;
    }
    void showMainContent() override {
        record("main", [&] { ++s.mainContent; });
    }
    void bringToFront() override {
        record("front", [&] { ++s.raised; });
    }
    void showFailure(const FailureText& failure) override {
        record("failure:" + failure.reason, [&] { s.failures.push_back(failure); });
    }
    void clearFailure() override {
        record("clearFailure", [&] {
            ++s.failuresCleared;
            s.failedStep = 0;
        });
    }
    void showAccessPolicy(const AccessPolicyNotice& notice, std::function<void()> closed) override {
        record("sheet", [&] {
            s.sheets.push_back(notice);
            s.closeSheet = std::move(closed);
        });
    }
    bool showDeviceBind(std::function<void()> closed) override {
        bool opened = false;
        record("devicebind", [&] {
            opened = s.offerDeviceBind;
            if (!opened) return;
            ++s.deviceBinds;
            s.closeDeviceBind = std::move(closed);
        });
        return opened;
    }
    void showChallenge(const std::string& userName, const std::optional<std::string>& status) override {
        record("challenge", [&] { s.challenges.emplace_back(userName, status); });
    }
    void showCaptcha(const std::optional<std::string>& text) override {
        record(std::string("captcha:") + text.value_or("hidden"), [&] { s.captchas.push_back(text); });
    }
    void setForgetPwdVisible(bool visible) override {
        record(std::string("forgetPwd:") + (visible ? "shown" : "hidden"),
               [&] { s.forgetPwdVisible = visible; });
    }

private:
    void takeAndRun(std::function<void()> State::*which) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex);
            fn = std::move(s.*which);
            s.*which = nullptr;
        }
        if (fn) fn();
    }
    template <typename F>
    void record(std::string call, F&& change) {
        std::lock_guard lock(mutex);
        change();
        s.calls.push_back(std::move(call));
    }
    mutable std::mutex mutex;
    State s;
};

// Runs `fn` on the main queue's thread and waits for it (the logic lives on that thread).
inline void onMainQueue(const std::function<void()>& fn) {
    std::promise<void> done;
    MainQueue::shared().post([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

// A page under test with everything it writes kept apart from the process's own; the page is
// destroyed on the main queue's thread, and the intervals put back, when the rig goes.
struct LoginPageRig {
    static constexpr const char* kEntity = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

    LoginPageRig() : savedTiming(Timing::current()), session(TunnelServerNIOSession::create(sysInfo)) {}
    ~LoginPageRig() {
        destroyPage();
        // A check the page started may still run on a worker and read this rig's shared state
        // through the session: it must be done before that state goes.
        for (int i = 0; i < 1000 && Workers::shared().running() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Timing::setCurrent(savedTiming);
    }
    LoginPageRig(const LoginPageRig&) = delete;
    LoginPageRig& operator=(const LoginPageRig&) = delete;

    // Writes only into the rig; device facts name a fixed device; no monitor, lookups or
    // device queries until a test adds them.
    LoginPageEnvironment environment() {
        LoginPageEnvironment e = loginPageEnvironmentOn(defaults, sysInfo, session);
        e.deviceFacts = [] {
            return TextDictionary{{"entityid", kEntity}, {"uuid", kEntity}, {"cpuid", kEntity}};
        };
        return e;
    }
    // Creates and loads a page (and shows it) as the application does.
    void load(LoginPageEnvironment e, bool appear = true) {
        onMainQueue([&] {
            page = std::make_unique<LoginPageLogic>(view, std::move(e));
            page->viewDidLoad();
            if (!appear) return;
            page->viewWillAppear();
            page->viewDidAppear();
        });
    }
    void destroyPage() {
        onMainQueue([&] { page.reset(); });
    }
    // Runs `fn` with the page on the main queue's thread.
    void withPage(const std::function<void(LoginPageLogic&)>& fn) {
        onMainQueue([&] { fn(*page); });
    }

    Timing savedTiming;
    TempDir tmp;
    UserDefaults defaults{tmp / "zelqa" / "defaults.json"};
    SystemInfoTransfer sysInfo;
    std::shared_ptr<TunnelServerNIOSession> session;
    RecordingLoginView view;
    std::unique_ptr<LoginPageLogic> page;
};

}  // namespace zelqa::test
