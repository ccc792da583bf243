// Whether this machine can reach other networks, watched through rtnetlink: reachable while the
// main routing table holds a usable default route (IPv4 or IPv6). It stands in for the system
// reachability flags of the desktop design. The first state is reported when the monitor starts,
// then every change.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace zelqa {

class ReachabilityMonitor {
public:
    // Called on the monitor's own thread: once with the state at start, then on every change.
    using Handler = std::function<void(bool reachable)>;

    // Opens the netlink sockets in the calling thread's network namespace (the one watched).
    // Nothing (and `error` set) when they cannot be opened.
    static std::unique_ptr<ReachabilityMonitor> create(std::error_code& error);

    // Stops (see stop()).
    ~ReachabilityMonitor();
    ReachabilityMonitor(const ReachabilityMonitor&) = delete;
    ReachabilityMonitor& operator=(const ReachabilityMonitor&) = delete;

    // Starts the watch thread. False (and `error` set) when it cannot start or was started before.
    bool start(Handler handler, std::error_code& error);
    // Ends the watch: once it returns, the handler runs no more (called from inside the handler,
    // it only stops further calls). Idempotent. The monitor must not be destroyed from inside its
    // own handler.
    void stop();

    // The last state reported; none before the first report.
    std::optional<bool> reachable() const;

    // The state now, asked of the kernel on the calling thread's own query (tests, and the first
    // report). No value when the routing table cannot be read.
    std::optional<bool> queryNow();

private:
    ReachabilityMonitor(int eventSocket, int querySocket, int wakeFd);
    void run();
    void report(bool state);
    bool drainEvents();

    int eventSocket;        // subscribed to link, address and route changes
    int querySocket;        // route dumps
    int wakeFd;             // eventfd that ends the watch
    std::mutex queryMutex;  // one route dump at a time on querySocket
    unsigned sequence = 0;
    Handler handler;
    std::thread thread;
    std::atomic<bool> stopped{false};
    std::atomic<int> lastState{-1};  // -1 none, 0 unreachable, 1 reachable
};

// How a page makes its monitor (tests hand in their own, or none).
using MakeReachabilityMonitor = std::function<std::unique_ptr<ReachabilityMonitor>(std::error_code&)>;

// Makes a monitor with `make` and starts it with `handler`. Returns the monitor whenever it was
// made, also when it could not start; `failure` says what failed, empty when nothing did. Nothing
// when `make` is empty.
std::unique_ptr<ReachabilityMonitor> startReachabilityMonitor(const MakeReachabilityMonitor& make,
                                                              ReachabilityMonitor::Handler handler,
                                                              std::string& failure);

}  // namespace zelqa
