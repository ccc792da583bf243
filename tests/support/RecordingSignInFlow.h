// A SignInFlow for the sign-in logic tests: what the flow is asked, in order, as short lines
// ("signIn", "aim ctl.example.test:55840 alice", "ask captcha", ...), the requests it was given,
// and the state it reports, set by the test. The ask calls come from workers: everything recorded
// is read through its accessors, under the lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/SignInFlow.h"

namespace zelqa::test {

// Calls that act are logged as lines, and calls that ask for state are answered from the public
// fields. No action moves that state: after signIn() the flow still reports signedInNow as the
// test set it. The public fields are outside the lock, so they have to be set before a worker can
// read them.
class RecordingSignInFlow : public SignInFlow {
public:
    // What the flow reports; set before the logic asks.
    bool signedInNow = false;
    // A type without an entry has no offer, while an entry with an empty address still counts as
    // one.
    std::map<std::string, std::string> offers;  // type -> login address
    std::string user;
    std::string password;
    CertificationProess reached = CertificationProess::none;  // the step shown
    // Kept apart from the step above, so a test can let the two differ.
    CertificationProess attemptReached = CertificationProess::none;
    std::string failureText;
    std::optional<std::string> captchaText;
    std::optional<std::string> status;

    // Returns a copy made under the lock, so the test can walk through it while workers go on
    // appending.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<SignInRequest> signIns() const {
        std::lock_guard lock(mutex_);
        return signIns_;
    }
    std::vector<nlohmann::json> forgottenPasswordContents() const {
        std::lock_guard lock(mutex_);
        return contents_;
    }
    // Holds the last facts given, or none before the first setDeviceFacts(); that call leaves no
    // line in calls().
    std::optional<MacInfo> deviceFacts() const {
        std::lock_guard lock(mutex_);
        return facts_;
    }
    bool blockingDialogOpen() const override {
        std::lock_guard lock(mutex_);
        return dialogOpen_;
    }

    bool signedIn() const override { return signedInNow; }
    void signIn(const SignInRequest& request) override {
        // Both appends happen under one lock, so a test that has seen the "signIn" line also finds
        // its request in signIns(). record() can't be used here, as it would lock the same mutex
        // again.
        std::lock_guard lock(mutex_);
        calls_.push_back("signIn");
        signIns_.push_back(request);
    }
    std::optional<std::string> webLoginOffer(std::string_view type) const override {
        // The map's default ordering compares strings only, so the view has to be copied into one
        // for the lookup.
        const auto it = offers.find(std::string(type));
        if (it == offers.end()) return std::nullopt;
        return it->second;
    }
    // Only host, port and user enter the line; the request's other members are not recorded here.
    void aimAt(const SignInRequest& q) override { record("aim " + q.host + ":" + q.port + " " + q.user); }
    void askFeatures() override { record("ask features"); }
    void askCaptcha() override { record("ask captcha"); }
    void forgottenPasswordRequest(const std::string& command, const nlohmann::json& content) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("forgotten " + command);
        contents_.push_back(content);
    }
    std::string userName() const override { return user; }
    std::string sealedPassword() const override { return password; }
    CertificationProess step() const override { return reached; }
    std::string failure() const override { return failureText; }
    CertificationProess attemptStep() const override { return attemptReached; }
    void clearSteps() override { record("clear steps"); }
    void trustDevice() override { record("trust device"); }
    std::optional<std::string> captcha() const override { return captchaText; }
    std::optional<std::string> challengeStatus() const override { return status; }
    void setDeviceFacts(const MacInfo& facts) override {
        std::lock_guard lock(mutex_);
        facts_ = facts;
    }
    void setBlockingDialogOpen(bool open) override {
        std::lock_guard lock(mutex_);
        dialogOpen_ = open;
    }
    void close() override { record("close"); }
    void closeLater() override { record("close later"); }
    void forgetAndClose() override { record("forget and close"); }

private:
    // Takes the lock itself, so it must not be called with mutex_ held: a std::mutex can't be
    // locked twice by one thread.
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
    }

    // Mutable, because the const accessors lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<SignInRequest> signIns_;
    std::vector<nlohmann::json> contents_;
    std::optional<MacInfo> facts_;
    bool dialogOpen_ = false;
};

}  // namespace zelqa::test
