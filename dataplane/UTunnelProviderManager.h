// The application's side of the helper: launches UTun as a child process with the session's
// network setting, tells its own stop from a failure, stops it, and owns the loopback link on
// which the packet proxy asks the helper for the original destination of each redirected
// connection.
//
// The child is tracked by its pid and by nothing else: it is stopped with SIGTERM, waited for (a
// bounded time, so its clean-up can finish), and only then killed, by that same pid, which cannot
// have been reused because we have not reaped it yet. An exit with status 0 after our own SIGTERM
// is a normal stop. On Linux the helper itself puts the resolver file back.
//
// The tunnel counts as up once the helper says "ready" on its standard output (its network is
// configured), so nothing is told to use the tunnel before its routes and name servers are in
// place. Any end we did not ask for, a signal or a crash included, is the tunnel going down: the
// helper is run once more with "--recover" to undo what it left behind, and the session hears the
// tunnel is closed; whether to start it again is the session's decision.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/HelperRecords.h"

namespace zelqa {

// What the launcher needs of the controller session and the windows; the session implements it.
class TunnelSessionHooks {
public:
    virtual ~TunnelSessionHooks() = default;
    virtual bool tunConnect() const = 0;
    virtual void setTunConnect(bool connected) = 0;
    // Posts "tunConnected" or "tunDisConnected" (and starts the listener) by `tunConnect`.
    virtual void notifyTunnelState() = 0;
    virtual void markGwCenterFailed(const std::string& text) = 0;
    // A transient message to the user, in the failure colour.
    virtual void showFailureToast(const std::string& text) = 0;
};

// Why a start ended before the helper ran.
struct HelperStartRefusal {
    enum class Kind {
        missing,        // no helper program at its path
        linkPortTaken,  // another program holds a port of the links (the fixed ports of tests)
        linkFailed,     // a link's socket could not be made otherwise
        spawnFailed,    // the helper could not be started
    };
    Kind kind;
    std::uint16_t port = 0;  // the link's port, for the link kinds
    std::string detail;      // the system's own words, for the log
    bool operator==(const HelperStartRefusal&) const = default;
};

// The user's words for a refused start.
std::string helperRefusalText(const HelperStartRefusal& refusal);

struct UTunnelProviderOptions {
    // The helper program; by default "UTun" beside the running program.
    std::filesystem::path helperPath;
    // How long a freshly launched helper is given to say its network is configured; one that is
    // still running then counts as started all the same.
    std::chrono::milliseconds startCheck{30000};
    // SIGTERM to SIGKILL.
    std::chrono::milliseconds stopGrace{5000};
    // An original-destination query without answer is given up after this.
    std::chrono::milliseconds queryTimeout{5000};
    std::size_t maxPendingQueries = 4096;
    // The application's end of the packet link, which the helper's end is tied to, when start()
    // is not told another.
    std::uint16_t appPacketPort = kAppPacketPort;
    // False only where a test plays the helper's ends itself, in its own process: the helper is
    // then handed no ends, and our end of the query link is on the fixed port 52764 and hears
    // nobody but port 52763.
    bool makeHelperEnds = true;
};

// The application's end of the packet link: its port on 127.0.0.1, which the helper's end is
// connected to, and what learns the port of the helper's end (chosen by the system) before the
// helper runs, so that it takes packets from that end alone.
struct PacketLinkPeer {
    std::uint16_t port = 0;
    std::function<void(std::uint16_t helperPort)> tieTo;
};

class UTunnelProviderManager {
public:
    // Called at most once per query: the answer (on the link's thread), or nothing when none came
    // in time (the caller should then close its connection), when a newer query for the same
    // connection replaced it, or when the link is closed or refused it (on the caller's thread
    // or the link's).
    using ReplyHandler = std::function<void(std::optional<OrginalDest>)>;

    explicit UTunnelProviderManager(TunnelSessionHooks& hooks, UTunnelProviderOptions options = {});
    ~UTunnelProviderManager();
    UTunnelProviderManager(const UTunnelProviderManager&) = delete;
    UTunnelProviderManager& operator=(const UTunnelProviderManager&) = delete;

    // Launches the helper with `networkSetting` (a helper still running is stopped first) and
    // opens the link; the helper's packet end is tied to `packetPeer` (by default the options'
    // port). Blocks for `startCheck`. The helper is handed its two link ends and the read end of a
    // pipe whose write end only this process holds: the helper undoes the tunnel and ends by
    // itself once this process is gone, even when it was killed.
    void start(const NetworkSetting& networkSetting);
    void start(const NetworkSetting& networkSetting, const PacketLinkPeer& packetPeer);

    // Closes the link and stops the helper. Idempotent: only a call that had something to stop
    // reports the tunnel as closed.
    void stop();

    // Registers `handler` for the query's answer, then sends the query. Queries are told apart by
    // their client port and destination address.
    void queryOrginalDest(const OrginalDest& query, ReplyHandler handler);
    // The same for an asker that keeps the deadline itself: the handler is never called for a
    // query left unanswered, and the entry is forgotten once `queryTimeout` has passed.
    void queryOrginalDestKeepingDeadline(const OrginalDest& query, ReplyHandler handler);

    // True when there is no setting yet or the last one names no name server.
    bool checkServerDnsIsNull() const;

    // One datagram to the helper's original-destination socket.
    void sendUTunProviderData(const std::string& data);

    // Ends our own helper if it still runs (never any other process).
    void closeUtun();

    // The pid of the running helper, or 0.
    pid_t helperPid() const;

    // The signal that ended the last helper we did not stop ourselves; none while none has.
    std::optional<int> lastFailureSignal() const;

    // Why the last start ended before the helper ran; none when it ran.
    std::optional<HelperStartRefusal> lastStartRefusal() const;

    // The exit code of the last helper that ended by itself (not stopped by us, not killed by a
    // signal); none while none has.
    std::optional<int> lastFailureExit() const;

    // A query for a redirected connection: its peer port and peer address text.
    static OrginalDest makeOrginalDestQuery(std::uint16_t port, const std::string& peerAddress);

private:
    struct Child;
    struct Link;

    void terminateChild(std::unique_lock<std::mutex>& lock);
    // Records `refusal` and tells the session and the user (all but a missing helper).
    void refuseStart(HelperStartRefusal refusal);
    // Waits until the helper behind `readyPipe` says it is configured (true), or ends, or
    // `startCheck` passes (false).
    bool waitForReady(int readyPipe) const;
    // The helper's own undo of a run that ended without its clean-up.
    void recoverHelper();
    // Runs on a thread of its own for each launched helper; acts when the helper ends.
    void utunTerminationHandler(std::shared_ptr<Child> child);
    bool closeLink();
    void ask(const OrginalDest& query, ReplyHandler handler, bool linkDeadline);

    TunnelSessionHooks& hooks_;
    UTunnelProviderOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Child> child_;
    std::vector<std::thread> reapers_;
    std::optional<NetworkSetting> networkSettings_;
    std::optional<int> lastFailureExit_;
    std::optional<HelperStartRefusal> lastRefusal_;
    std::optional<int> lastFailureSignal_;
    // A launched session that has not been reported closed yet: whichever stop comes first (ours,
    // or the one after the helper ended by itself) reports it, exactly once.
    bool sessionOpen_ = false;
    std::unique_ptr<Link> link_;
};

}  // namespace zelqa
