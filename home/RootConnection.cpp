#include "home/RootConnection.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "controller/AccountSession.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/MacInfoTool.h"
#include "core/NetworkManager.h"
#include "core/Socket.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/ReachabilityMonitor.h"
#include "platform/Timing.h"

namespace zelqa {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::chrono::nanoseconds bootClock() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

const char* toString(LinkState state) {
    switch (state) {
        case LinkState::down:
            return "down";
        case LinkState::up:
            return "up";
        case LinkState::closing:
            return "closing";
        case LinkState::ended:
            return "ended";
        case LinkState::signedOff:
            return "signedOff";
    }
    return "?";
}

LinkState nextLinkState(LinkState from, LinkEvent event) {
    if (from == LinkState::signedOff) return from;
    const bool endedByUser = from == LinkState::closing || from == LinkState::ended;
    switch (event) {
        case LinkEvent::linkUp:
            return LinkState::up;
        case LinkEvent::linkDown:
            return endedByUser ? LinkState::ended : LinkState::down;
        case LinkEvent::userEnds:
            // A link that is up closes; one already down (the session still said ready) is ended.
            return from == LinkState::up || from == LinkState::closing ? LinkState::closing
                                                                       : LinkState::ended;
        case LinkEvent::signOff:
            return LinkState::signedOff;
    }
    return from;
}

TunnelLoss tunnelLoss(const TunnelLossFacts& f) {
    // Signed off: the close-all's own loss of the tunnel is no loss to recover from.
    if (f.link == LinkState::signedOff) return TunnelLoss::nothing;
    const bool linkUp = f.link == LinkState::up || f.link == LinkState::closing;
    if (linkUp && f.networkUp && f.recoveries < RootConnection::kRebuilds && !f.endedOnPurpose)
        return TunnelLoss::rebuild;
    if (!f.networkUp) return TunnelLoss::nothing;
    // The rebuilds are spent: the session is given up rather than left "已连接" with no tunnel and
    // nothing that would bring it back. A session the user or a limit ended is left alone.
    if (linkUp) return f.endedOnPurpose ? TunnelLoss::nothing : TunnelLoss::giveUp;
    if (!f.channelClosed || f.endedOnPurpose) return TunnelLoss::nothing;
    return f.recoveries < RootConnection::kRecoveryLimit ? TunnelLoss::knockAgain : TunnelLoss::giveUp;
}

void fetchHttpImage(const std::string& url, std::function<void(std::optional<std::string>)> done) {
    NetworkManager::shared().requestText(url, std::move(done));
}

RootConnectionEnvironment RootConnectionEnvironment::standard() {
    RootConnectionEnvironment e;
    e.sysInfo = &SystemInfoTransfer::shared();
    auto session = TunnelServerNIOSession::shared().shared_from_this();
    e.link = controllerLinkOf(session);
    e.account = accountSessionOf(session);
    e.makeMonitor = [](std::error_code& ec) { return ReachabilityMonitor::create(ec); };
    e.macAddress = [] { return MacInfoTool::macAddress(); };
    e.fetchImage = fetchHttpImage;
    return e;
}

RootConnection::RootConnection(RootConnectionView& v, RootConnectionEnvironment environment)
    : view(v), env(std::move(environment)), tasks(*this) {
    if (!env.boottime) env.boottime = bootClock;
    if (!env.sessionCall && env.link)
        env.sessionCall = [weak = std::weak_ptr<ControllerLink>(env.link)](SessionCall c) {
            if (auto link = weak.lock()) link->run(c);
        };
}

RootConnection::~RootConnection() {
    ZLOG(DEBUG, "deinit");
    tasks.cancel();
    if (monitor_) monitor_->stop();
    observations_.stopAll();
    stopSocksProxies();
}

std::chrono::nanoseconds RootConnection::now() const {
    return env.boottime();
}

void RootConnection::call(SessionCall c) {
    if (env.sessionCall) env.sessionCall(c);
}

// ---- Loading

void RootConnection::viewDidLoad() {
    loadInitialState();
    startNetworkMonitor();
    // A socks5 or global session has its proxies from the start; a tunnat one never has them.
    if (env.sysInfo->netMode.load() != NetMode::Tunnat) startSocksProxies();
    setSocketLimit();
    observeNotifications();
    startTerminfoTimer();
}

void RootConnection::loadInitialState() {
    enter(env.sysInfo->isConnect.load() ? LinkState::up : LinkState::down);
    refreshMacAddress();
    fetchHeadIcon();
}

// ---- The link's state

void RootConnection::on(LinkEvent event) {
    if (state_ == LinkState::signedOff) return;
    switch (event) {
        case LinkEvent::linkUp:
            view.dismissHud();
            env.sysInfo->manuallyDisconnect = false;
            env.sysInfo->isReonline = false;
            break;
        case LinkEvent::linkDown:
            view.dismissHud();
            // Lost rather than ended: said by its cause. A network loss says so itself; the
            // user's own end, a sign-out, a limit or a verdict (each marks the end as meant)
            // are not a loss.
            if (state_ == LinkState::up && !env.sysInfo->manuallyDisconnect.load() && netstatus_ != false)
                view.showFailureToast(kLinkLost);
            break;
        case LinkEvent::userEnds:
            env.sysInfo->manuallyDisconnect = true;
            call(SessionCall::closeCtlSession);
            break;
        case LinkEvent::signOff:
            // The same account is forgotten as when the user signs out from the account pages.
            if (env.account) env.account->forget();
            NotificationCenter::defaultCenter().post(note::refreshResourceList);
            NotificationCenter::defaultCenter().post(note::refreshResgroupsList);
            call(SessionCall::closeCtlSession);
            break;
    }
    enter(nextLinkState(state_, event));
    if (event == LinkEvent::linkUp) refreshMacAddress();
}

void RootConnection::enter(LinkState next) {
    const LinkState from = std::exchange(state_, next);
    // The signed-in session is over when the controller signs the user off or the link is lost
    // (by no choice of the user's own switch): its sign-in is good for nobody else.
    if (next == LinkState::signedOff || (from == LinkState::up && next == LinkState::down))
        NotificationCenter::defaultCenter().post(note::sessionEnded);
    switch (next) {
        case LinkState::up:
            // A link that comes up ends what the strip said about its loss or a failed try; first,
            // so that a failure of this session's own start (the proxies') stays. Again on a
            // second "ctlConnected": the clock goes on as it runs, the proxies and the strip stay.
            if (from != LinkState::up && from != LinkState::closing) view.clearFailure();
            if (env.sysInfo->netMode.load() != NetMode::Tunnat) startSocksProxies();
            env.sysInfo->isConnect = true;
            refreshConnectState();
            startConnectTimer();
            startTerminfoTimer();
            return;
        case LinkState::closing:
            // Up until the close lands.
            return;
        case LinkState::down:
        case LinkState::ended:
            env.sysInfo->isConnect = false;
            refreshConnectState();
            stopConnectTimer();
            stopTerminfoTimer();
            // Close-all stops the front ends of the mode it finds; these are stopped as started.
            stopSocksProxies();
            return;
        case LinkState::signedOff:
            // Nothing of this window keeps running on the way back.
            stopConnectTimer();
            stopTerminfoTimer();
            stopRepeating(&RootConnection::gwStatus_);
            stopSocksProxies();
            if (monitor_) monitor_->stop();
            tasks.postAfter(Timing::current().backToLoginDelay, [](RootConnection& c) {
                if (c.env.account) c.env.account->nextSignInConnects();
                c.view.backToLogin();
            });
            return;
    }
}

void RootConnection::refreshConnectState() {
    view.showConnectState(isConnect());
}

void RootConnection::refreshMacAddress() {
    if (!env.macAddress) return;
    tasks.inBackground(
        [query = env.macAddress] { return query(); },
        [](RootConnection& c, const std::string& mac) { c.view.showMacAddress("MAC " + mac); });
}

void RootConnection::fetchHeadIcon() {
    const auto content = env.sysInfo->obtainContent.get();
    if (!content || !content->iconurl || content->iconurl->empty() || !env.fetchImage) return;
    ZLOG(DEBUG, "iconurl:" + *content->iconurl);
    env.fetchImage(*content->iconurl, [post = tasks.poster()](std::optional<std::string> body) {
        if (!body || body->empty()) return;
        post([bytes = std::move(*body)](RootConnection& c) { c.view.showHeadIcon(bytes); });
    });
}

void RootConnection::startNetworkMonitor() {
    std::string failure;
    monitor_ = startReachabilityMonitor(
        env.makeMonitor,
        [post = tasks.poster()](bool usable) {
            post([usable](RootConnection& c) { c.reachabilityChanged(usable); });
        },
        failure);
    if (!failure.empty()) ZLOG(ERROR, failure);
}

void RootConnection::observeNotifications() {
    using Handler = void (RootConnection::*)();
    const std::pair<NoteName, Handler> handlers[] = {
        {note::ctlConnected, &RootConnection::ctlConnectedState},
        {note::ctlDisConnected, &RootConnection::ctlDisConnectedState},
        {note::tunConnected, &RootConnection::tunnelConnectedState},
        {note::tunDisConnected, &RootConnection::tunnelDisConnectedState},
        {note::autoOffline, &RootConnection::autoOffline},
    };
    for (const auto& [name, handler] : handlers)
        observations_.on(name, [this, handler = handler](const json&) { (this->*handler)(); });
}

// ---- Capture front ends

std::string desktopProxyFailure(const SocksProxiesStart& started) {
    if (!started.desktopLeft) return {};
    switch (*started.desktopLeft) {
        case SocksProxiesStart::DesktopLeft::scriptPortTaken: {
            // Another Zelqa of the user's may hold it, its SOCKS5 server on the product's port:
            // this one's took the next free port, which the user can set by hand.
            std::string text = "端口 127.0.0.1:" + std::to_string(started.scriptPort) +
                               " 已被其他程序占用，无法设置系统代理（系统代理保持不变）";
            if (started.socksPort)
                text += "；本程序的 SOCKS5 代理在 127.0.0.1:" + std::to_string(*started.socksPort) +
                        "，可在系统代理中手动设置";
            return text;
        }
        case SocksProxiesStart::DesktopLeft::noScript:
            return "缺少代理脚本模板 sdp.js，无法设置系统代理（系统代理保持不变）";
        case SocksProxiesStart::DesktopLeft::settingNotKept:
            return "无法在 " + started.keptCopy.parent_path().string() +
                   " 保存系统代理的原设置，系统代理保持不变，"
                   "请检查该文件夹的存储空间和权限";
        case SocksProxiesStart::DesktopLeft::addressNotTaken:
            return "桌面的设置服务没有保存代理脚本地址，无法设置系统代理（系统代理保持不变）";
    }
    return {};
}

void RootConnection::startSocksProxies() {
    if (proxiesStarted_ || !env.startSocksProxies || !env.link) return;
    if (!env.link->hasSocksRules()) return;
    proxiesStarted_ = true;
    // The desktop's proxy setting is written by a blocking command: off the GUI thread, on the
    // worker that also runs close-all, so a start and a stop never overtake each other.
    env.link->onWorker([start = env.startSocksProxies, post = tasks.poster()] {
        const SocksProxiesStart started = start();
        if (!started.socksPort) ZLOG(ERROR, "SOCKS5 server could not listen");
        if (!started.desktopLeft) return;
        // The session goes on (the SOCKS5 server and the tunnel still carry flows), but the user's
        // browsers do not follow the proxy script: a failure the user must see.
        const std::string text = desktopProxyFailure(started);
        ZLOG(WARN, text);
        post([text](RootConnection& c) { c.view.showFailureToast(text); });
    });
}

void RootConnection::stopSocksProxies() {
    if (!proxiesStarted_) return;
    proxiesStarted_ = false;
    if (!env.stopSocksProxies) return;
    if (env.link)
        env.link->onWorker(env.stopSocksProxies);
    else
        env.stopSocksProxies();
}

// ---- The connect switch

void RootConnection::connectButtonAction() {
    if (!isConnect() && !(env.link && env.link->ready())) {
        // The user starts a new session: its recoveries start from nothing, and the failure of
        // the last one has been read (this try says its own).
        recoveries_ = 0;
        view.clearFailure();
        call(SessionCall::knockReconnect);
        view.showHud(kConnecting);
        return;
    }
    view.confirm(kDisconnectQuestion, [weak = tasks.weak()](AlertAnswer answer) {
        auto alive = weak.lock();
        if (alive && answer == AlertAnswer::confirmed) (*alive)->on(LinkEvent::userEnds);
    });
}

// ---- Controller link

void RootConnection::ctlConnectedState() {
    on(LinkEvent::linkUp);
}

void RootConnection::ctlDisConnectedState() {
    on(LinkEvent::linkDown);
}

// ---- The clock

std::string RootConnection::formatConnectTime(std::int64_t s) {
    const std::int64_t hours = s / 3600;
    const std::int64_t minutes = (s - hours * 3600) / 60;
    const std::int64_t seconds = s % 60;
    char text[64];
    std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, hours, minutes, seconds);
    return text;
}

void RootConnection::startConnectTimer() {
    // A second start (another "ctlConnected") goes on from the running clock.
    if (clockRunning_) return;
    limitReached_ = false;
    clockRunning_ = true;
    clockOrigin_ = now() - std::chrono::seconds(timeValue_);
    const std::uint64_t generation = ++clockGeneration_;
    updateConnectTime();
    if (clockRunning_) scheduleTick(generation);
}

void RootConnection::scheduleTick(std::uint64_t generation) {
    tasks.postAfter(Timing::current().connectionClockTick, [generation](RootConnection& c) {
        if (!c.clockRunning_ || c.clockGeneration_ != generation) return;
        c.updateConnectTime();
        if (c.clockRunning_) c.scheduleTick(generation);
    });
}

void RootConnection::showClock(bool accented) {
    shownTime_ = formatConnectTime(timeValue_);
    view.showConnectTime(shownTime_, accented);
}

void RootConnection::updateConnectTime() {
    if (clockRunning_) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - clockOrigin_).count();
        if (elapsed > timeValue_) timeValue_ = elapsed;
    }
    showClock(true);
    if (limitReached_ || timeValue_ < Timing::current().sessionLimit.count()) return;
    limitReached_ = true;
    stopConnectTimer();
    env.sysInfo->manuallyDisconnect = true;
    call(SessionCall::closeCtlSession);
    ZLOG(DEBUG, "会话超8小时已失效");
    tasks.postAfter(Timing::current().sessionExpiredAlertDelay, [](RootConnection& c) {
        std::weak_ptr<ControllerLink> link = c.env.link;
        c.view.showSessionExpiredAlert(
            [link] {
                if (auto l = link.lock()) l->setBlockingNoticeShown(true);
            },
            [link] {
                ZLOG(DEBUG, "知道了");
                if (auto l = link.lock()) l->setBlockingNoticeShown(false);
            });
    });
}

void RootConnection::stopConnectTimer() {
    clockRunning_ = false;
    ++clockGeneration_;
    // The last time shown stays on the label, without the prefix's colour (a second stop, as the
    // "ctlDisConnected" after the session limit, keeps it too).
    view.showConnectTime(shownTime_, false);
    timeValue_ = 0;
}

void RootConnection::didEnterBackground() {
    if (clockRunning_) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - clockOrigin_).count();
        if (elapsed > timeValue_) timeValue_ = elapsed;
        clockRunning_ = false;
        ++clockGeneration_;
    }
    enterBackTime_ = now();
}

void RootConnection::didRecomeActive() {
    if (!env.sysInfo->isConnect.load() || !isConnect()) return;
    if (enterBackTime_) {
        const auto away = std::chrono::duration_cast<std::chrono::seconds>(now() - *enterBackTime_).count();
        if (away > 0) timeValue_ += away;
        showClock(true);
        enterBackTime_.reset();
    }
    // Its first tick comes at once: an absence past the limit ends the session there.
    startConnectTimer();
}

// ---- Timers

void RootConnection::startRepeating(Repeating RootConnection::*timer, std::chrono::milliseconds interval,
                                    SessionCall c) {
    Repeating& t = this->*timer;
    t.running = true;
    scheduleRepeating(timer, ++t.generation, interval, c);
}

void RootConnection::scheduleRepeating(Repeating RootConnection::*timer, std::uint64_t generation,
                                       std::chrono::milliseconds interval, SessionCall c) {
    tasks.postAfter(interval, [timer, generation, interval, c](RootConnection& logic) {
        const Repeating& t = logic.*timer;
        if (!t.running || t.generation != generation) return;
        logic.call(c);
        logic.scheduleRepeating(timer, generation, interval, c);
    });
}

void RootConnection::stopRepeating(Repeating RootConnection::*timer) {
    Repeating& t = this->*timer;
    t.running = false;
    ++t.generation;
}

void RootConnection::startTerminfoTimer() {
    startRepeating(&RootConnection::terminfo_, Timing::current().terminalReport,
                   SessionCall::terminfoRequest);
}

void RootConnection::stopTerminfoTimer() {
    stopRepeating(&RootConnection::terminfo_);
}

void RootConnection::makeGwStatusTimer() {
    ZLOG(DEBUG, "-->开启网关状态计时器");
    startRepeating(&RootConnection::gwStatus_, Timing::current().gatewayStatusCheck,
                   SessionCall::reconnectGwSession);
}

void RootConnection::stopGwStatusTimer() {
    ZLOG(DEBUG, "-->关闭网关状态计时器");
    stopRepeating(&RootConnection::gwStatus_);
}

// ---- Network

void RootConnection::reachabilityChanged(bool usable) {
    if (!usable) {
        ZLOG(ERROR, "网络不可用");
        netstatus_ = false;
        env.sysInfo->netStatus = false;
        view.showFailureToast(kNetworkDown);
        if (env.link && env.link->ready()) call(SessionCall::closeCtlSession);
        return;
    }
    ZLOG(DEBUG, "网络可用：default route");
    // The network is back: the failure that said it was gone no longer holds.
    if (netstatus_ == false) view.clearFailure();
    netstatus_ = true;
    env.sysInfo->netStatus = true;
    if (env.link && !env.link->ready() && !manuallyDisconnect() && env.sysInfo->isReonline.load()) {
        tasks.postAfter(Timing::current().networkReturnReconnectDelay, [](RootConnection& c) {
            // Still wanted: not up by another way, and not ended by the user meanwhile.
            if (c.env.link->ready() || c.manuallyDisconnect() || c.netstatus_ != true) return;
            c.recoveries_ = 0;
            c.call(SessionCall::knockReconnect);
        });
    }
    refreshMacAddress();
}

// ---- Tunnel

void RootConnection::tunnelConnectedState() {
    if (state_ == LinkState::signedOff) return;
    fetchHeadIcon();
    tasks.postAfter(Timing::current().autoOpenSsoDelay,
                    [](RootConnection&) { NotificationCenter::defaultCenter().post(note::autoOpenSsoLink); });
    call(SessionCall::autoopenRequest);
    makeGwStatusTimer();
}

void RootConnection::tunnelDisConnectedState() {
    stopGwStatusTimer();
    TunnelLossFacts facts;
    facts.link = state_;
    facts.networkUp = netstatus_.value_or(env.sysInfo->netStatus.load());
    facts.recoveries = recoveries_;
    facts.endedOnPurpose = env.sysInfo->manuallyDisconnect.load();
    facts.channelClosed = env.link && env.link->channelClosed();
    const TunnelLoss action = tunnelLoss(facts);
    if (action != TunnelLoss::nothing && !isConnect()) {
        // With the link down only a closed channel calls for anything: its report is used up.
        ZLOG(DEBUG, "IP Data 发送失败: ioOnClosedChannel，重连");
        env.link->clearChannelClosed();
    }
    switch (action) {
        case TunnelLoss::nothing:
            return;
        case TunnelLoss::rebuild:
            if (env.stopPacketListeners) env.stopPacketListeners();
            call(SessionCall::closeGatewaySessions);
            call(SessionCall::refreshNetworkLater);
            recoveries_ += 1;
            env.sysInfo->tunReconCount = recoveries_;
            ZLOG(DEBUG, "sysInfo.tunReconCount:" + std::to_string(recoveries_));
            return;
        case TunnelLoss::knockAgain:
            // Counted like a rebuild: the session this knock opens starts its helper afresh, which
            // must not hand the recovery a new budget.
            recoveries_ += 1;
            env.sysInfo->tunReconCount = recoveries_;
            call(SessionCall::knockController);
            return;
        case TunnelLoss::giveUp:
            giveUp();
            return;
    }
}

void RootConnection::giveUp() {
    ZLOG(DEBUG, kGiveUp);
    view.showFailureToast(kGiveUp);
    call(SessionCall::closeCtlSession);
    env.sysInfo->manuallyDisconnect = true;
}

// ---- Sign-off

void RootConnection::autoOffline() {
    on(LinkEvent::signOff);
}

}  // namespace zelqa
