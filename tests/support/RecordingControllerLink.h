// The controller link and the signed-in account as the main window reaches the controller
// session, recorded: the test sets what the link answers (ready, SOCKS5 rules, a closed gateway
// channel) and reads what was asked of it (the session calls in order, the blocking notice, what
// signing off forgets). No controller session behind them.
#pragma once

#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/AccountSession.h"
#include "home/ControllerLink.h"

namespace zelqa::test {

class RecordingControllerLink final : public ControllerLink {
public:
    RecordingControllerLink() : thread_([this] { worker_.run(); }) {}
    // Runs what is still queued on the worker, then stops it.
    ~RecordingControllerLink() override {
        work_.reset();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    RecordingControllerLink(const RecordingControllerLink&) = delete;
    RecordingControllerLink& operator=(const RecordingControllerLink&) = delete;

    // ---- What the link answers
    std::atomic<bool> linkReady{false};
    std::atomic<bool> socksRules{false};
    // A gateway write found its channel closed; cleared when the link is asked to clear it.
    std::atomic<bool> closedChannel{false};

    // ---- What was asked of it
    // The blocking notice as the last call set it.
    std::atomic<bool> noticeShown{false};
    // The session calls so far, in the order asked (recorded on the caller's thread), and taken.
    std::vector<SessionCall> takeCalls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    std::size_t count(SessionCall which) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), which));
    }

    void run(SessionCall call) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    // On a serial worker of its own, in order, as the session's.
    void onWorker(std::function<void()> work) override { boost::asio::post(worker_, std::move(work)); }
    bool ready() const override { return linkReady.load(); }
    bool hasSocksRules() const override { return socksRules.load(); }
    bool channelClosed() const override { return closedChannel.load(); }
    void clearChannelClosed() override { closedChannel = false; }
    void setBlockingNoticeShown(bool shown) override { noticeShown = shown; }

private:
    mutable std::mutex mutex_;
    std::vector<SessionCall> calls_;
    boost::asio::io_context worker_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        worker_.get_executor()};
    std::thread thread_;
};

class RecordingAccountSession final : public AccountSession {
public:
    struct PasswordChange {
        std::string oldSealed, newSealed;
        bool initial = false;
        bool operator==(const PasswordChange&) const = default;
    };

    // ---- What the account answers
    std::string name;
    std::string webType;
    std::vector<std::optional<std::string>> hosts;
    std::atomic<bool> initialPending{false};

    // ---- What was asked of it
    std::atomic<int> forgets{0};
    std::atomic<int> forgetsBehindClose{0};
    std::atomic<int> nextSignIns{0};
    std::atomic<int> closeAlls{0};
    std::atomic<int> initialReplaced{0};
    std::vector<PasswordChange> changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

    std::string userName() const override { return name; }
    std::string webSignInType() const override { return webType; }
    std::vector<std::optional<std::string>> gatewayHosts() const override { return hosts; }
    bool initialPasswordPending() const override { return initialPending.load(); }
    void changePassword(const std::string& oldSealed, const std::string& newSealed, bool initial) override {
        std::lock_guard lock(mutex_);
        changes_.push_back({oldSealed, newSealed, initial});
    }
    void initialPasswordReplaced() override {
        ++initialReplaced;
        initialPending = false;
    }
    void closeAll() override { ++closeAlls; }
    void forget() override { ++forgets; }
    void forgetBehindClose() override { ++forgetsBehindClose; }
    void nextSignInConnects() override { ++nextSignIns; }

private:
    mutable std::mutex mutex_;
    std::vector<PasswordChange> changes_;
};

}  // namespace zelqa::test
