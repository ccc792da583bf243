// The main window's connection logic, apart from its widgets: the connection state and the connect
// switch, the connection clock with its session limit, the terminal and gateway-status timers, the
// network watch, the rebuild of a lost tunnel within a bounded count, the SOCKS5 and proxy
// auto-configuration front ends of the socks5 and global modes, and the controller's sign-off
// back to the sign-in page. The main window's widget implements RootConnectionView.
//
// Threads: every member runs on the main queue's thread (the GUI thread in the application).
// Notifications, the network monitor and the background queries are queued onto the main queue
// and dropped once the logic is gone. The controller session's calls that may block (knocks,
// close-all with the helper's stop) run on the session's serial worker, in the order asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "controller/GatewayControl.h"
#include "home/ControllerLink.h"
#include "platform/Observations.h"
#include "platform/OwnedTasks.h"
#include "platform/ReachabilityMonitor.h"
#include "ui/AlertAnswer.h"
#include "ui/Words.h"

namespace zelqa {

class AccountSession;
class SystemInfoTransfer;

// The main window as its connection logic sees it.
class RootConnectionView {
public:
    virtual ~RootConnectionView() = default;
    // "已连接" / "switch_on" or "已断开" / "switch_off".
    virtual void showConnectState(bool connected) = 0;
    // The clock label: "连接时间" and `digits`; the prefix in the accent colour while `accented`,
    // plain once the clock has stopped (the last time stays visible).
    virtual void showConnectTime(const std::string& digits, bool accented) = 0;
    virtual void showMacAddress(const std::string& text) = 0;
    // The bytes of the user's head icon as fetched; a view that cannot decode them keeps its own.
    virtual void showHeadIcon(const std::string& imageBytes) = 0;
    virtual void showHud(const std::string& text) = 0;
    virtual void dismissHud() = 0;
    // The confirmation alert with `question`, "确定" (confirmed) and "取消" (cancelled).
    virtual void confirm(const std::string& question, std::function<void(AlertAnswer)> answer) = 0;
    // The session-expired alert: `shown` once it is up, `closed` when the user closed it.
    virtual void showSessionExpiredAlert(std::function<void()> shown, std::function<void()> closed) = 0;
    // The red hint strip of the main window; it stays until closed or clearFailure() (a try of
    // the connect switch, a link that comes up).
    virtual void showFailureToast(const std::string& text) = 0;
    virtual void clearFailure() = 0;
    // The window's content becomes a new sign-in page.
    virtual void backToLogin() = 0;
};

// The controller link as the main window sees it. RootConnection::enter is the one place that
// changes it, and with it what belongs to the state: the clock, the terminal report, the SOCKS5
// and proxy front ends and what the header shows. Entering signedOff, or down from up, ends the
// signed-in session ("sessionEnded").
enum class LinkState {
    down,       // no link: the connect switch, or the network's return after a lost gateway, knocks
    up,         // the link is up: the clock runs, the terminal is reported, a socks5 or global
                // session has its proxies
    closing,    // the user ended the link; it stays up until its "ctlDisConnected"
    ended,      // the link the user ended is down: only the user brings it back
    signedOff,  // the controller signed the user out: nothing runs, the page goes back to sign-in
};
const char* toString(LinkState state);

// What moves the link from one state to another.
enum class LinkEvent {
    linkUp,    // "ctlConnected"
    linkDown,  // "ctlDisConnected"
    userEnds,  // the user confirmed "是否断开连接"
    signOff,   // "autoOffline"
};

// The state `event` leads to from `from`. A signed-off page stays signed off.
LinkState nextLinkState(LinkState from, LinkEvent event);

// What a lost tunnel ("tunDisConnected") calls for, and what decides it.
enum class TunnelLoss {
    nothing,
    rebuild,     // close the gateways and ask for the network configuration again
    knockAgain,  // a gateway write found its channel closed while the link was down: knock again
    giveUp,      // the recoveries are spent: close the session
};
struct TunnelLossFacts {
    LinkState link = LinkState::down;
    bool networkUp = false;
    std::int64_t recoveries = 0;  // rebuilds and re-knocks of this session so far
    bool endedOnPurpose = false;  // the shared flag: the user, a limit or a policy ended the session
    bool channelClosed = false;   // a gateway write found its channel closed
};
TunnelLoss tunnelLoss(const TunnelLossFacts& facts);

// The head icon's fetch: a GET of an http or https address only, with the HTTP client's time-outs
// and size cap; `done` gets the body, or nothing, on a background thread (at once for any other
// scheme).
void fetchHttpImage(const std::string& url, std::function<void(std::optional<std::string>)> done);

// What the main window says when the desktop's proxy setting was left as it was at the start of
// the proxies (why, the script server's port and the folder of the user's copy, as `started`
// gives them); the empty text when the desktop was pointed at the script.
std::string desktopProxyFailure(const SocksProxiesStart& started);

// Where the logic reads and writes; standard() gives the process's own.
struct RootConnectionEnvironment {
    SystemInfoTransfer* sysInfo = nullptr;
    // The controller link: its operations, the facts of it the logic reads, and the worker the
    // proxies' start and stop run on. None: nothing is asked of a controller.
    std::shared_ptr<ControllerLink> link;
    // The account the controller's sign-off forgets.
    std::shared_ptr<AccountSession> account;
    // Runs one session operation; by default the link's run (on the session's serial worker, in
    // order).
    std::function<void(SessionCall)> sessionCall;
    // Opens the network monitor; null result or no function: the window runs without one.
    MakeReachabilityMonitor makeMonitor;
    // Device query; runs on a background thread.
    std::function<std::string()> macAddress;
    // Time since boot, suspend included (CLOCK_BOOTTIME): the clock and the credit for time spent
    // in the background read it, so neither a changed wall clock nor a suspend fools the limit.
    std::function<std::chrono::nanoseconds()> boottime;
    // A GET of an http or https address with a time-out and a size cap; `done` gets the body, or
    // nothing, on any thread. Other schemes end at once with nothing.
    std::function<void(const std::string& url, std::function<void(std::optional<std::string>)> done)>
        fetchImage;
    // The data plane's front ends. startSocksProxies: the SOCKS5 server, then the script server
    // and the desktop's automatic proxy address; runs on the link's worker.
    // stopSocksProxies: stops both and puts the desktop's proxy setting back.
    // stopPacketListeners: the packet proxy's TCP listener, then its UDP listener.
    std::function<SocksProxiesStart()> startSocksProxies;
    std::function<void()> stopSocksProxies;
    std::function<void()> stopPacketListeners;

    // The process's session (its link and account) and shared state; the data plane's hooks stay
    // empty (the application fills them from its data plane).
    static RootConnectionEnvironment standard();
};

class RootConnection {
public:
    static constexpr const char* kConnected = "已连接";
    static constexpr const char* kDisconnected = "已断开";
    static constexpr const char* kClockPrefix = "连接时间";
    static constexpr const char* kConnecting = "连接中...";
    static constexpr const char* kDisconnectQuestion = words::kDisconnectQuestion;
    static constexpr const char* kNetworkDown = "当前网络不可用";
    static constexpr const char* kSessionExpired = "会话时长已超过8小时，请退出重新登录";
    static constexpr const char* kGiveUp = "超过连接次数，断开";
    // Said when the controller link is lost while up, by no one's choice.
    static constexpr const char* kLinkLost = "与控制器的连接已断开";
    // A lost tunnel is rebuilt while fewer than this many recoveries were made in the session;
    // a later loss while connected gives the session up.
    static constexpr std::int64_t kRebuilds = 2;
    // Re-knocks after a closed gateway channel stop once the recoveries (rebuilds and re-knocks)
    // reach this many; the session is then given up.
    static constexpr std::int64_t kRecoveryLimit = 3;

    RootConnection(RootConnectionView& view, RootConnectionEnvironment environment);
    // Stops the monitor, the timers and the observers, and the proxies this logic started;
    // answers still under way are dropped.
    ~RootConnection();
    RootConnection(const RootConnection&) = delete;
    RootConnection& operator=(const RootConnection&) = delete;

    // The window was built: initial state, network monitor, the proxies of a socks5 or global
    // session, observers, terminal-information timer.
    void viewDidLoad();

    // ---- The user
    void connectButtonAction();
    // The application lost or regained the focus.
    void didEnterBackground();
    void didRecomeActive();

    // ---- Handlers (public so the tables can drive them; the observers call them on the main
    // queue)
    void ctlConnectedState();
    void ctlDisConnectedState();
    void tunnelConnectedState();
    void tunnelDisConnectedState();
    void reachabilityChanged(bool usable);
    void autoOffline();

    // "HH:MM:SS" of a number of seconds (hours beyond 99 take more digits).
    static std::string formatConnectTime(std::int64_t seconds);

    // ---- State (tests, and the widget's screens)
    LinkState state() const { return state_; }
    // The link is up (it may be closing).
    bool isConnect() const { return state_ == LinkState::up || state_ == LinkState::closing; }
    // The user ended the link (it may still be closing).
    bool manuallyDisconnect() const { return state_ == LinkState::closing || state_ == LinkState::ended; }
    std::optional<bool> netstatus() const { return netstatus_; }
    std::int64_t timeValue() const { return timeValue_; }
    bool clockRunning() const { return clockRunning_; }
    bool gwStatusTimerRunning() const { return gwStatus_.running; }
    bool terminfoTimerRunning() const { return terminfo_.running; }
    std::int64_t recoveries() const { return recoveries_; }
    bool proxiesStarted() const { return proxiesStarted_; }
    bool hasMonitor() const { return monitor_ != nullptr; }

private:
    // Moves the link on by `event`: what the event itself does, then the state it leads to is
    // entered.
    void on(LinkEvent event);
    // The one place that changes the state, and starts or stops what belongs to it.
    void enter(LinkState next);
    void loadInitialState();
    void refreshConnectState();
    void startConnectTimer();
    void stopConnectTimer();
    void scheduleTick(std::uint64_t generation);
    void updateConnectTime();
    void showClock(bool accented);
    struct Repeating {
        bool running = false;
        std::uint64_t generation = 0;
    };
    void startRepeating(Repeating RootConnection::*timer, std::chrono::milliseconds interval, SessionCall c);
    void scheduleRepeating(Repeating RootConnection::*timer, std::uint64_t generation,
                           std::chrono::milliseconds interval, SessionCall c);
    void stopRepeating(Repeating RootConnection::*timer);
    void giveUp();
    void startTerminfoTimer();
    void stopTerminfoTimer();
    void makeGwStatusTimer();
    void stopGwStatusTimer();
    void startSocksProxies();
    void stopSocksProxies();
    void startNetworkMonitor();
    void observeNotifications();
    void refreshMacAddress();
    void fetchHeadIcon();
    void call(SessionCall c);
    std::chrono::nanoseconds now() const;

    RootConnectionView& view;
    RootConnectionEnvironment env;
    LinkState state_ = LinkState::down;
    std::optional<bool> netstatus_;
    // The clock: seconds shown, and while running the boot-time reading that counts as second 0.
    std::int64_t timeValue_ = 0;
    std::string shownTime_ = formatConnectTime(0);  // the digits on the label
    bool clockRunning_ = false;
    std::chrono::nanoseconds clockOrigin_{0};
    std::uint64_t clockGeneration_ = 0;
    bool limitReached_ = false;
    // When the application went to the background (boot time); none when it is in front.
    std::optional<std::chrono::nanoseconds> enterBackTime_;
    Repeating terminfo_;  // the terminal report, while the controller link is up
    Repeating gwStatus_;  // the gateway status check, while the tunnel is up
    // Recoveries of the current controller session: rebuilds of a lost tunnel and re-knocks after a
    // closed gateway channel. Reset only when the user or the network's return starts a new
    // session, never by a start of the helper or a recovery's own new link, so the bound holds.
    std::int64_t recoveries_ = 0;
    // Whether this logic started the SOCKS5 and script servers (and the desktop proxy).
    bool proxiesStarted_ = false;
    std::unique_ptr<ReachabilityMonitor> monitor_;
    // Tasks queued for later: once this is gone they do nothing.
    OwnedTasks<RootConnection> tasks;
    Observations observations_;
};

}  // namespace zelqa
