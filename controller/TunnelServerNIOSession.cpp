// The controller session: construction, the controller knocks and what follows them, the spare
// address, close-all and the gateway table.
#include "controller/TunnelServerNIOSession.h"

#include <utility>

#include "controller/AccountSession.h"
#include "controller/CtlLink.h"
#include "controller/TunnelKnockUDPSession.h"
#include "core/PortCheck.h"
#include "core/Socket.h"
#include "core/VemLogManager.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Paths.h"

namespace zelqa {

using nlohmann::json;

// ---- DispatchGroup

void DispatchGroup::enter() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
}

void DispatchGroup::leave() {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(mutex_);
        if (outstanding_ > 0) --outstanding_;
        if (outstanding_ == 0) ready.swap(waiters_);
    }
    for (auto& fn : ready) fn();
}

int DispatchGroup::outstanding() const {
    std::lock_guard lock(mutex_);
    return outstanding_;
}

void DispatchGroup::notify(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (outstanding_ > 0) {
            waiters_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void DispatchGroup::reset() {
    std::lock_guard lock(mutex_);
    outstanding_ = 0;
    waiters_.clear();
}

// ---- Construction

TunnelServerNIOSession& TunnelServerNIOSession::shared() {
    static const std::shared_ptr<TunnelServerNIOSession> instance = create(SystemInfoTransfer::shared());
    return *instance;
}

std::shared_ptr<TunnelServerNIOSession> TunnelServerNIOSession::create(
    SystemInfoTransfer& sysInfo, std::shared_ptr<NotificationCenter> notices) {
    if (!notices)  // the process's centre lives as long as the process
        notices = std::shared_ptr<NotificationCenter>(&NotificationCenter::defaultCenter(),
                                                      [](NotificationCenter*) {});
    return std::shared_ptr<TunnelServerNIOSession>(new TunnelServerNIOSession(sysInfo, std::move(notices)));
}

std::shared_ptr<TunnelServerNIOSession> TunnelServerNIOSession::createApart(
    const SystemInfoTransfer& from, std::shared_ptr<NotificationCenter> notices) {
    auto info = std::make_shared<SystemInfoTransfer>();
    info->macInfo.set(from.macInfo.get());
    info->locationInfo.set(from.locationInfo.get());
    info->v4localaddrs.set(from.v4localaddrs.get());
    info->v6localaddrs.set(from.v6localaddrs.get());
    info->platform.set(from.platform.get());
    info->subVersion.set(from.subVersion.get());
    info->netMode = from.netMode.load();
    auto session = create(*info, std::move(notices));
    session->ownSysInfo_ = std::move(info);
    return session;
}

TunnelServerNIOSession::TunnelServerNIOSession(SystemInfoTransfer& sysInfo,
                                               std::shared_ptr<NotificationCenter> notices)
    : sysInfo_(sysInfo),
      notices_(std::move(notices)),
      loop_(std::make_shared<Loop>()),
      answerWait_(std::make_shared<AnswerWait>(loop_->io)) {
    gateways_.setNetMode(sysInfo_.netMode.load());
    reader_.setHandler([this](ControllerProtoCtl pktType, std::vector<std::uint8_t> body) {
        handlePacket(pktType, std::move(body));
    });
    // Each thread keeps its loop alive until it has left it (see the destructor).
    loop_->thread = std::thread([loop = loop_] { loop->io.run(); });
    loop_->queueThread = std::thread([loop = loop_] { loop->queue.run(); });
}

TunnelServerNIOSession::~TunnelServerNIOSession() {
    // Released by a handler on one of its own threads: that thread is inside its loop, so it is
    // left to return from it and drops its share of the loop then. The loop goes with the last
    // share, together with the work still queued in it (gateway sessions, channels, timers).
    const auto stopThread = [](std::thread& t) {
        if (!t.joinable()) return;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    };
    loop_->queueWork.reset();
    loop_->queue.stop();
    stopThread(loop_->queueThread);
    loop_->work.reset();
    loop_->io.stop();
    stopThread(loop_->thread);
    // The gateway sessions run their timers and channels on the event loop: they go while it
    // is still there.
    std::map<std::uint16_t, std::shared_ptr<GatewaySession>> sessions;
    {
        std::lock_guard lock(gwLock_);
        sessions.swap(gwSessions_);
    }
    if (const auto pool = readyChannels_.get()) pool->clear();
    sessions.clear();
}

void TunnelServerNIOSession::postToEventLoop(std::function<void()> fn) {
    asio::post(loop_->io, std::move(fn));
}

void TunnelServerNIOSession::dispatchAsync(std::function<void()> fn) {
    asio::post(loop_->queue, std::move(fn));
}

asio::io_context& TunnelServerNIOSession::eventLoop() {
    return loop_->io;
}

// ---- Group counters

void TunnelServerNIOSession::setGroupEnterCount(std::int64_t v) {
    groupEnterCount_ = v;
    ZLOG(DEBUG, "groupEnterCount:" + std::to_string(v));
    if (v >= 1) {
        ZLOG(DEBUG, "groupEnter");
        startupGroup().enter();
    }
}

void TunnelServerNIOSession::setGroupLeaveCount(std::int64_t v) {
    groupLeaveCount_ = v;
    ZLOG(DEBUG, "groupLeaveCount:" + std::to_string(v));
    const std::int64_t entered = groupEnterCount_.load();
    if (entered >= 1 && entered >= v) {
        ZLOG(DEBUG, "groupLeave");
        startupGroup().leave();
    }
}

void TunnelServerNIOSession::incrementGroupLeaveCount() {
    setGroupLeaveCount(groupLeaveCount_.load() + 1);
}

// ---- Notifications

void TunnelServerNIOSession::post(NoteName name, const json& object) const {
    notices_->post(name, object);
}

void TunnelServerNIOSession::postSystemHint(const std::string& text) const {
    post(note::systemHint, json{{"msg", text}, {"result", 0}});
}

void TunnelServerNIOSession::postSignInRefusal(const std::string& text) const {
    post(note::systemHint, json{{"msg", text}, {"result", 0}, {"refused", true}});
}

void TunnelServerNIOSession::postNotificationOnMain(NoteName name) const {
    MainQueue::shared().post([notices = notices_, name] { notices->post(name); });
}

void TunnelServerNIOSession::postAuthProcess(CertificationProess step) {
    MainQueue::shared().post([step] {
        NotificationCenter::defaultCenter().post(note::authProcess, json{{"step", static_cast<int>(step)}});
    });
}

void TunnelServerNIOSession::setAuthProcess(CertificationProess p) {
    signIn_.setAuthProcess(p);
    MainQueue::shared().post([notices = notices_, p] {
        notices->post(note::authProcess, json{{"step", static_cast<int>(p)}});
    });
}

void TunnelServerNIOSession::postErrorNotice(const std::string& text) {
    signIn_.setErrnotice(text);
    postNotificationOnMain(note::errorRes);
}

void TunnelServerNIOSession::notifyCtlState() {
    auto self = shared_from_this();
    MainQueue::shared().post([self] {
        const bool isReady = self->linkReady();
        self->sysInfo_.isConnect = isReady;
        self->post(isReady ? note::isConnected : note::disConnected);
        self->post(note::refreshDeviceList);
    });
}

// ---- The order of knocks

std::uint64_t TunnelServerNIOSession::sendKnockInOrder(const std::function<void()>& send) {
    std::lock_guard lock(knockOrderMutex_);
    send();
    return ++knocksSent_;
}

bool TunnelServerNIOSession::storeCaptcha(std::uint64_t place, const std::string& text) {
    std::lock_guard lock(knockOrderMutex_);
    if (place < captchaPlace_) {
        ZLOG(DEBUG, "a captcha of an earlier knock came late; the later one stays");
        return false;
    }
    captchaPlace_ = place;
    signIn_.setCaptcha(text);
    return true;
}

// ---- Controller knocks

void TunnelServerNIOSession::launchKnock(ConnectType knockType, const std::string& envelope,
                                         std::function<void()> completion,
                                         std::optional<std::uint64_t> polledUnder) {
    auto knock = TunnelKnockUDPSession::create(shared_from_this());
    if (polledUnder) knock->setPolledUnder(*polledUnder);
    // A sign-in's knock belongs to the attempt under way: what it brings back counts only while
    // no other attempt began since.
    if (knockType == ConnectType::Controller) knock->setAttempt(attemptNumber());
    TunnelKnockUDPSession::Completion done;
    if (completion)
        done = [completion](std::optional<std::string>, std::optional<std::uint16_t>) { completion(); };
    // The knock port comes from the user's profile: read by the windows' own port parser, so a port
    // the editor refused never reaches a knock (an unreadable one knocks the default port).
    std::optional<std::int32_t> kport;
    if (const auto p = parsePortText(signIn_.knockport())) kport = *p;
    knock->sendUDPData(signIn_.knockaddr(), knockType, envelope, 0, kport, std::move(done));
}

void TunnelServerNIOSession::signIn(const SignInRequest& request) {
    beginAttempt(request, BehaviorType::BehaviorConnect);
}

void TunnelServerNIOSession::registerAccount(const SignInRequest& request) {
    beginAttempt(request, BehaviorType::BehaviorRegister);
}

void TunnelServerNIOSession::forgetLastAttempt() {
    // Every attempt starts where a fresh session does: what an earlier one was doing (its
    // behaviour, its next step, the keys it was given) would otherwise decide what this one's
    // link asks first, and the account an earlier one reached (its user id, its refresh key, its
    // initial-password state, the access notice it raised) would be taken for this one's.
    signIn_.startAttempt();
    forgetAccount(*this, sysInfo_);
}

bool TunnelServerNIOSession::beginQrAttempt(std::uint64_t polledUnder, const std::function<void()>& begun) {
    std::lock_guard lock(attemptStart_);
    // Only while no other attempt began and the QR road was not left since the poll went out.
    if (!roadChanges_.compare_exchange_strong(polledUnder, polledUnder + 1)) return false;
    ++attemptsBegun_;
    forgetLastAttempt();
    if (begun) begun();
    return true;
}

void TunnelServerNIOSession::beginAttempt(const SignInRequest& request, BehaviorType behaviour) {
    std::unique_lock lock(attemptStart_);
    ++roadChanges_;
    ++attemptsBegun_;
    forgetLastAttempt();
    // It starts with no step reached: the steps of an earlier attempt (or of the session signed
    // out before) say nothing of where this one fails.
    signIn_.setCurBehaviorType(behaviour);
    setAuthProcess(CertificationProess::none);
    lastSignIn_.set(request);
    if (request.mode) sysInfo_.netMode = *request.mode;
    aimAt(request);
    signIn_.setPassword(request.sealedPassword);
    signIn_.setCaptchaUser(request.captcha);
    signIn_.setSecondhost(request.spareHost);
    signIn_.setVerifyNew(true);
    signIn_.setCode(request.webCode);
    signIn_.setType(request.webCode.empty() ? std::string() : request.webType);
    lock.unlock();
    // The knock resolves the host name: on the serial worker, never on the caller's thread. The
    // last account's refresh key went with it above, before the knock is sent (its request does
    // not carry one): the answer brings the key the session opens with.
    dispatchAsync([self = shared_from_this()] { self->knockController(); });
}

void TunnelServerNIOSession::aimAt(const SignInRequest& request) {
    signIn_.setKnockaddr(request.host);
    signIn_.setKnockport(request.port);
    signIn_.setUsername(request.user);
}

void TunnelServerNIOSession::knockController() {
    setGroupEnterCount(0);
    setGroupLeaveCount(0);
    signIn_.setMacInfo(sysInfo_.macInfo.get());
    signIn_.setErrnotice(std::string());
    const KnockContent c = buildKnockContent(ConnectType::Controller);
    auto self = shared_from_this();
    launchKnock(ConnectType::Controller, initAdditionalJson(c.content, c.command), [self] { self->start(); });
}

void TunnelServerNIOSession::knockReconnect() {
    setGroupEnterCount(0);
    setGroupLeaveCount(0);
    signIn_.setCurBehaviorType(BehaviorType::BehaviorOnline);
    gateways_.setNetMode(sysInfo_.netMode.load());
    signIn_.setErrnotice(std::string());
    const KnockContent c = buildKnockContent(ConnectType::ReConnCtl);
    auto self = shared_from_this();
    launchKnock(ConnectType::ReConnCtl, initAdditionalJson(c.content, c.command),
                [self] { self->reOnline(); });
    post(note::updateGwCenterStatus, json{{"status", 0}});
}

void TunnelServerNIOSession::start() {
    openFromKnock(true);
}

void TunnelServerNIOSession::reOnline() {
    openFromKnock(false);
}

void TunnelServerNIOSession::authorityresult() {
    openFromKnock(false);
}

void TunnelServerNIOSession::openFromKnock(bool logEndpoints) {
    const std::string host = signIn_.svrhost();
    const std::string portText = signIn_.svrport();
    if (host.empty() || portText.empty()) {
        if (logEndpoints) ZLOG(DEBUG, host + "," + portText);
        ZLOG(WARN, "获取控制器地址或端口为空");
        postSystemHint("获取控制器地址或端口为空");
        return;
    }
    // A port that is not a decimal TCP port is refused like a missing one.
    const auto tcpPort = parseKnockPort(portText);
    if (!tcpPort || *tcpPort < 1) {
        ZLOG(WARN, "获取控制器地址或端口为空: " + portText);
        postSystemHint("获取控制器地址或端口为空");
        return;
    }
    createSocket(host, *tcpPort);
}

void TunnelServerNIOSession::onCtlConnected() {
    switch (signIn_.curBehaviorType()) {
        case BehaviorType::BehaviorConnect:
            queryMethod();
            break;
        case BehaviorType::BehaviorRefresh:
            refreshMethod();
            signIn_.setCurBehaviorType(BehaviorType::BehaviorConnect);
            break;
        case BehaviorType::BehaviorReConnect:
            obtainMethod();
            break;
        case BehaviorType::BehaviorReOnline:
            reOnlineRequest();
            break;
        case BehaviorType::BehaviorRegister:
            registerAccountRequest();
            signIn_.setCurBehaviorType(BehaviorType::BehaviorConnect);
            break;
        case BehaviorType::BehaviorOnline:
            if (signIn_.verifyNew()) {
                signIn_.setCurBehaviorType(BehaviorType::BehaviorConnect);
                onlineV2Request();
            } else {
                accesspolicyRequest();
            }
            break;
        case BehaviorType::BehaviorChallenge:
            post(note::showChallenge);
            break;
        case BehaviorType::BehaviorTestCon:
            signIn_.setCurBehaviorType(BehaviorType::BehaviorConnect);
            break;
        case BehaviorType::BehaviorNextcmd:
            handleVerifyV2Response();
            break;
    }
}

namespace {

// One switch to the spare address, or the time-out hint when there is none or it was tried.
// `tried` and `setTried` are the state's flag of this kind of try (first connect or reconnect).
bool switchToSpare(TunnelServerNIOSession& s, bool (SignInState::*tried)() const,
                   void (SignInState::*setTried)(bool), const char* logText) {
    SignInState& state = s.signInState();
    if (state.secondhost().empty() || (state.*tried)()) {
        (state.*setTried)(false);  // reset before the hint, so a window reacting to it may try again
        s.postSilentWaitHint(SilentWait::knock);
        return false;
    }
    (state.*setTried)(true);
    const std::string previous = s.signInState().knockaddr();
    s.signInState().setKnockaddr(s.signInState().secondhost());
    s.signInState().setSecondhost(previous);
    if (const std::string p = s.signInState().secondport(); !p.empty()) s.signInState().setKnockport(p);
    ZLOG(DEBUG, logText + s.signInState().knockaddr());
    return true;
}

}  // namespace

void TunnelServerNIOSession::trySecondConnect() {
    if (switchToSpare(*this, &SignInState::secondTry, &SignInState::setSecondTry, "开始选用备用地址:"))
        knockController();
}

void TunnelServerNIOSession::trySecondReConnect() {
    if (switchToSpare(*this, &SignInState::secondReConnect, &SignInState::setSecondReConnect,
                      "开始重连备用地址:"))
        knockController();
}

// ---- Close-all and gateways

void TunnelServerNIOSession::setCaptureFrontEnds(std::shared_ptr<CaptureFrontEnds> frontEnds) {
    frontEnds_.set(std::move(frontEnds));
}

void TunnelServerNIOSession::closeCtlSession() {
    setGroupEnterCount(0);
    setGroupLeaveCount(0);
    // In every mode: no channel made for flows outlives the session that authorised it.
    if (const auto pool = readyChannels_.get()) pool->clear();

    const NetMode mode = sysInfo_.netMode.load();
    const auto frontEnds = frontEnds_.get();
    if (mode == NetMode::Tunnat || mode == NetMode::Global) {
        if (frontEnds) {
            frontEnds->stopTcpListener();
            frontEnds->stopUdpListener();
            frontEnds->stopHelper();
        }
        closeGatewaySessions();
    }
    if ((mode == NetMode::Socks5 || mode == NetMode::Global) && frontEnds) {
        frontEnds->stopSocksProxies();
    }

    std::shared_ptr<CtlLink> link, pending;
    std::shared_ptr<TCPClient> client;
    {
        std::lock_guard lock(linkMutex_);
        link = ctlChannel_;
        pending = std::exchange(pendingLink_, nullptr);
        client = client_;
    }
    if (pending) {
        // Its handshake ends aborted and finds itself cancelled.
        postToEventLoop([pending] {
            boost::system::error_code ignored;
            pending->closeSocket(ignored);
        });
    }
    if (link && link->active) {
        auto self = shared_from_this();
        // The client socket closed is this link's: a reconnect may have opened the next one by
        // the time this runs, and that one must stay open.
        postToEventLoop([self, link, client] {
            boost::system::error_code ec;
            link->closeSocket(ec);
            if (ec)
                ZLOG(ERROR, "关闭ctl会话失败: " + ec.message());
            else
                ZLOG(DEBUG, "关闭ctl会话成功");
            std::lock_guard lock(self->linkMutex_);
            if (self->ctlChannel_ == link) self->ctlChannel_.reset();
            if (client) client->close();
        });
    }

    setLinkReady(false);
    notifyCtlState();
    post(note::ctlDisConnected);
    if (signIn_.authProcess() != CertificationProess::AuthSuccess) post(note::challengeRemove);
    sysInfo_.tunReconCount = 0;
    signIn_.setNextcmd(std::string());
    // A password change still waiting for its answer belongs to this session: a later change on
    // the settings page must get its answer as "modifypwd", not as the initial password's.
    account_.setMoifyInitialPwd(false);
    cancelKeepalive();
    stopWaitingForAnswers();
}

void TunnelServerNIOSession::closeGatewaySessions() {
    // One step under the lock: a knock or connect of an earlier start-up that finishes now
    // either finds its session in the table taken here, or finds the new generation and makes none.
    std::map<std::uint16_t, std::shared_ptr<GatewaySession>> sessions;
    {
        std::lock_guard lock(gwLock_);
        ++gwGeneration_;
        sessions.swap(gwSessions_);
    }
    for (auto& [key, session] : sessions)
        if (session) session->stop();
    if (const auto pool = readyChannels_.get()) pool->clear();
    // The start-up these sessions belonged to is over: its wait will never end, nor launch the
    // tunnel.
    startupGroup().reset();
}

void TunnelServerNIOSession::refreshNetworkLater() {
    auto self = shared_from_this();
    MainQueue::shared().postAfter(std::chrono::milliseconds(3000), [self] {
        if (!self->tunnelConnected()) self->networkConfig(NetMode::Tunnat);
    });
}

bool TunnelServerNIOSession::replaceGwSession(std::uint16_t key, std::shared_ptr<GatewaySession> session,
                                              std::uint64_t generation) {
    std::shared_ptr<GatewaySession> previous;
    {
        std::lock_guard lock(gwLock_);
        if (generation != gwGeneration_) return false;
        auto& slot = gwSessions_[key];
        previous = std::move(slot);
        slot = session;
    }
    // The replaced session would otherwise keep its connection and keepalive running.
    if (previous && previous != session) previous->stop();
    return true;
}

void TunnelServerNIOSession::updateGwCenterEntry(const std::string& host, const std::string& result,
                                                 std::int64_t gwStatus) {
    gateways_.updateGwCenterList([&](std::vector<GwCenterModel>& rows) {
        for (auto& row : rows)
            if (row.gwHost == host) {
                row.gwStatus = gwStatus;
                row.gwResult = result;
            }
    });
}

}  // namespace zelqa
