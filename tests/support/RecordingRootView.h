// A main-window view that records what the connection logic shows, and a rig that runs the logic on
// the main queue's thread as the application does, with a boot clock the test moves, the controller
// link and the account recorded and the data plane's front ends counted.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/SystemInfoTransfer.h"
#include "home/RootConnection.h"
#include "platform/Timing.h"
#include "tests/support/RecordingControllerLink.h"
#include "tests/support/RecordingLoginView.h"

namespace zelqa::test {

class RecordingRootView : public RootConnectionView {
public:
    struct State {
        std::optional<bool> connected;
        std::string clock;  // "连接时间" + digits
        bool clockAccented = false;
        std::string mac;
        std::string headIcon;
        std::vector<std::string> huds;  // shown texts
        int dismissed = 0;
        std::vector<std::string> questions;
        int expiredAlerts = 0;
        std::vector<std::string> toasts;
        std::string strip;  // the failure strip shown now (the last toast, until cleared)
        int failuresCleared = 0;
        int backToLogin = 0;
    };
    State state() const {
        std::lock_guard lock(mutex);
        return s;
    }
    // The answer the confirmation gets.
    std::atomic<AlertAnswer> answer{AlertAnswer::cancelled};
    // The session-expired alert's handlers, for the test to close it.
    std::function<void()> closeExpiredAlert;

    void showConnectState(bool connected) override {
        change([&] { s.connected = connected; });
    }
    void showConnectTime(const std::string& digits, bool accented) override {
        change([&] {
            s.clock = std::string(RootConnection::kClockPrefix) + digits;
            s.clockAccented = accented;
        });
    }
    void showMacAddress(const std::string& text) override {
        change([&] { s.mac = text; });
    }
    void showHeadIcon(const std::string& bytes) override {
        change([&] { s.headIcon = bytes; });
    }
    void showHud(const std::string& text) override {
        change([&] { s.huds.push_back(text); });
    }
    void dismissHud() override {
        change([&] { ++s.dismissed; });
    }
    void confirm(const std::string& question, std::function<void(AlertAnswer)> done) override {
        change([&] { s.questions.push_back(question); });
        done(answer.load());
    }
    void showSessionExpiredAlert(std::function<void()> shown, std::function<void()> closed) override {
        change([&] { ++s.expiredAlerts; });
        shown();
        closeExpiredAlert = std::move(closed);
    }
    void clearFailure() override {
        change([&] {
            ++s.failuresCleared;
            s.strip.clear();
        });
    }
    void showFailureToast(const std::string& text) override {
        change([&] {
            s.toasts.push_back(text);
            s.strip = text;
        });
    }
    void backToLogin() override {
        change([&] { ++s.backToLogin; });
    }

private:
    template <typename F>
    void change(F&& f) {
        std::lock_guard lock(mutex);
        f();
    }
    mutable std::mutex mutex;
    State s;
};

struct RootConnectionRig {
    RootConnectionRig() : savedTiming(Timing::current()) {}
    ~RootConnectionRig() {
        destroy();
        Timing::setCurrent(savedTiming);
    }
    RootConnectionRig(const RootConnectionRig&) = delete;
    RootConnectionRig& operator=(const RootConnectionRig&) = delete;

    // The recorded link and account (the session operations go to the link's run, as in the
    // application) and the front ends counted; no monitor, no device query.
    RootConnectionEnvironment environment() {
        RootConnectionEnvironment e;
        e.sysInfo = &sysInfo;
        e.link = link;
        e.account = account;
        e.boottime = [this] { return std::chrono::nanoseconds(bootNs.load()); };
        e.startSocksProxies = [this] {
            ++proxyStarts;
            return proxiesStart;
        };
        e.stopSocksProxies = [this] { ++proxyStops; };
        e.stopPacketListeners = [this] { ++listenerStops; };
        return e;
    }
    void load(RootConnectionEnvironment e) {
        onMainQueue([&] {
            logic = std::make_unique<RootConnection>(view, std::move(e));
            logic->viewDidLoad();
        });
    }
    void load() { load(environment()); }
    void destroy() {
        onMainQueue([&] { logic.reset(); });
    }
    void with(const std::function<void(RootConnection&)>& fn) {
        onMainQueue([&] { fn(*logic); });
    }
    template <typename T>
    T read(const std::function<T(RootConnection&)>& fn) {
        T value{};
        onMainQueue([&] { value = fn(*logic); });
        return value;
    }
    std::vector<SessionCall> takeCalls() { return link->takeCalls(); }
    void advance(std::chrono::nanoseconds by) { bootNs += by.count(); }

    Timing savedTiming;
    SystemInfoTransfer sysInfo;
    std::atomic<std::int64_t> bootNs{std::int64_t{1'000'000'000'000}};
    std::atomic<int> proxyStarts{0}, proxyStops{0}, listenerStops{0};
    // What each start of the proxies answers (set before the session starts them).
    SocksProxiesStart proxiesStart{1080, std::nullopt, 8090, {}};
    // Gone before the counters its worker's work touches, after running what is queued on it.
    std::shared_ptr<RecordingControllerLink> link = std::make_shared<RecordingControllerLink>();
    std::shared_ptr<RecordingAccountSession> account = std::make_shared<RecordingAccountSession>();
    RecordingRootView view;
    std::unique_ptr<RootConnection> logic;
};

}  // namespace zelqa::test
