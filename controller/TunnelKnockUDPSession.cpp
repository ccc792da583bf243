// The UDP knock: send, reply wait, resend and time-out, and the handling of every reply.
#include "controller/TunnelKnockUDPSession.h"

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>

#include <array>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "controller/AnswerRead.h"
#include "controller/SpaRecord.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/JsonRead.h"
#include "core/Redact.h"
#include "core/VemLogManager.h"
#include "platform/Deployment.h"
#include "platform/JsonParse.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"

namespace zelqa {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using nlohmann::json;

namespace {

constexpr const char* kExpiryFormat = "%Y-%m-%d %H:%M:%S";

// "result": only a JSON number counts.
std::optional<std::int64_t> readResult(const json& reply) {
    const json& v = jsonMember(reply, "result");
    if (!v.is_number()) return std::nullopt;
    return readOptionalInteger(v);
}

// A member of "content" as text (converted); no value when it is missing.
std::optional<std::string> convertedOpt(const json& object, std::string_view key) {
    const json& v = jsonMember(object, key);
    if (v.is_null()) return std::nullopt;
    return readText(v);
}

std::optional<std::string> nonEmpty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

// The next step of a version 2 sign-in: a text at the top level of the reply. A "nextcmd" inside
// "content" belongs to the command's own data and never chooses the step.
std::optional<std::string> nextCommand(const json& reply) {
    return readOptionalText(reply, "nextcmd");
}

json stateObject(const json& content) {
    const json& s = jsonMember(content, "state");
    if (s.is_null()) return json{{"state", nullptr}};
    return json{{"state", readInteger(s)}};
}

}  // namespace

std::string dateStringAddingSeconds(std::int64_t seconds) {
    const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::array<char, 32> out{};
    std::strftime(out.data(), out.size(), kExpiryFormat, &tm);
    return out.data();
}

bool isLaterThanNow(const std::optional<std::string>& text, std::chrono::seconds margin) {
    if (!text) return false;
    // Every knock asks about the same stored validity until it is renewed: its moment is worked
    // out once (mktime() looks at the time-zone file on disk at every call).
    thread_local std::string parsedText;
    thread_local std::time_t parsed = -1;
    if (*text != parsedText) {
        std::tm tm{};
        const char* end = strptime(text->c_str(), kExpiryFormat, &tm);
        tm.tm_isdst = -1;
        // mktime() rereads the C library's shared time-zone state; one thread at a time does.
        static std::mutex timeZone;
        std::lock_guard lock(timeZone);
        parsed = end && *end == '\0' ? std::mktime(&tm) : static_cast<std::time_t>(-1);
        parsedText = *text;
    }
    return parsed != static_cast<std::time_t>(-1) && parsed > std::time(nullptr) + margin.count();
}

namespace {

// Every knock thread of the process. A finished one is joined when the next knock starts; at
// process end the knocks still waiting (a query whose reply never came keeps its socket open) are
// stopped and every thread is joined, so none outlives the process's own teardown.
class KnockThreads {
public:
    // `run` runs the knock's loop; `shutdown` ends whatever the knock still waits for.
    void start(std::function<void()> run, std::function<void()> shutdown) {
        std::lock_guard lock(mutex_);
        std::erase_if(threads_, [](Entry& e) {
            if (!e.done->load()) return false;
            e.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([run = std::move(run), done] {
                                run();
                                *done = true;
                            }),
                            std::move(shutdown), done});
    }
    ~KnockThreads() {
        // Joined outside the lock: a knock that ends now may still start another (a spare host),
        // which the next round stops in turn.
        for (;;) {
            std::vector<Entry> round;
            {
                std::lock_guard lock(mutex_);
                round.swap(threads_);
            }
            if (round.empty()) return;
            for (auto& e : round) {
                if (!e.done->load() && e.shutdown) e.shutdown();
                if (e.thread.joinable()) e.thread.join();
            }
        }
    }

private:
    struct Entry {
        std::thread thread;
        std::function<void()> shutdown;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::vector<Entry> threads_;
};

KnockThreads& knockThreads() {
    static KnockThreads threads;
    return threads;
}

}  // namespace

struct TunnelKnockUDPSession::Io {
    asio::io_context context;
    std::optional<udp::socket> socket;
    std::optional<asio::steady_timer> timer;
    std::map<std::uint16_t, udp::socket*> knockSessionTable;
    std::optional<std::vector<std::uint8_t>> buffer;  // the encrypted datagram, kept for the resend
    std::array<std::uint8_t, ipDataMaxSize + 1> receiveBuf{};
    udp::endpoint target;
};

std::shared_ptr<TunnelKnockUDPSession> TunnelKnockUDPSession::create() {
    return create(TunnelServerNIOSession::shared().shared_from_this());
}

std::shared_ptr<TunnelKnockUDPSession> TunnelKnockUDPSession::create(
    std::shared_ptr<TunnelServerNIOSession> owner) {
    return std::shared_ptr<TunnelKnockUDPSession>(new TunnelKnockUDPSession(std::move(owner)));
}

TunnelKnockUDPSession::TunnelKnockUDPSession(std::shared_ptr<TunnelServerNIOSession> owner)
    : io_(std::make_shared<Io>()), owner_(std::move(owner)) {
    relaunch_ = [o = owner_] { o->knockController(); };
}

TunnelKnockUDPSession::~TunnelKnockUDPSession() = default;

void TunnelKnockUDPSession::post(NoteName name, const json& object) const {
    owner_->post(name, object);
}

void TunnelKnockUDPSession::dismissHudOnMain() const {
    owner_->postNotificationOnMain(note::dismissHud);
}

void TunnelKnockUDPSession::setChannelProperties(std::optional<std::string> remoteHost,
                                                 std::optional<std::uint16_t> sport,
                                                 std::optional<std::string> destAddress) {
    remoteHost_ = std::move(remoteHost);
    channelSport_ = sport;
    destAddress_ = std::move(destAddress);
}

void TunnelKnockUDPSession::sendUDPData(const std::string& host, ConnectType type, const std::string& content,
                                        std::optional<std::uint16_t> sport, std::optional<std::int32_t> kport,
                                        Completion completion) {
    // A gateway knocked lately is still open to this client: no knock goes out, so none is made.
    if (type == ConnectType::Gateway) {
        if (owner_->gatewayKnockValid(host, renewalMargin_)) {
            type_ = type;
            if (completion) completion(host, sport);
            return;
        }
    }
    std::optional<Bytes> cipher;
    try {
        const TimedCode code = KnockAlgTool::shared().generateCode(false);
        const SpaRecord record = SpaRecord::udpForm(owner_->signInState().macInfo().entityid, code, content);
        cipher = encryptSpaData(Deployment::current().des, serializeSpaPacket(record));
    } catch (const Deployment::Error& e) {
        ZLOG(ERROR, std::string("no deployment settings: ") + e.what());
    }
    if (!cipher) {
        ZLOG(DEBUG, "spaData加密失败");
        return;
    }
    type_ = type;
    // A question names its command in its envelope: the end of an unanswered wait names it too.
    if (const json envelope = parseOutsideJson(content); envelope.is_object())
        question_ = readOptionalText(envelope, "command").value_or("");
    udpHandler_ = std::move(completion);
    host_ = host;
    kport_ = kport;
    io_->buffer = std::move(*cipher);
    asio::post(io_->context, [self = shared_from_this(), sport] { self->start(sport); });
    // The knock's own event-loop thread: it ends once the socket is closed and the timer done.
    std::weak_ptr<TunnelKnockUDPSession> weak = weak_from_this();
    knockThreads().start([self = shared_from_this()] { self->io_->context.run(); },
                         [weak] {
                             auto self = weak.lock();
                             if (!self) return;
                             asio::post(self->io_->context, [self] {
                                 ++self->timerGeneration_;
                                 boost::system::error_code ignored;
                                 if (self->io_->timer) self->io_->timer->cancel();
                                 if (self->io_->socket) self->io_->socket->close(ignored);
                             });
                         });
}

void TunnelKnockUDPSession::start(std::optional<std::uint16_t> sport) {
    const std::string host = host_.value_or("");
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) {
        ZLOG(WARN, "无效地址:" + host);
        dismissHudOnMain();
        owner_->closeCtlSession();
        owner_->postSystemHint("网关地址无效");
        return;
    }
    const std::int32_t port = kport_.value_or(kDefaultKnockPort);
    io_->target = udp::endpoint(address, static_cast<std::uint16_t>(port));
    udp::socket s(io_->context);
    s.open(io_->target.protocol(), ec);
    if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.bind(udp::endpoint(io_->target.protocol(), 0), ec);
    // Connected: the kernel delivers only the target's datagrams to this socket.
    if (!ec) s.connect(io_->target, ec);
    if (ec) {
        ZLOG(ERROR, "敲门udp创建失败: " + ec.message());
        owner_->postErrorNotice(ec.message());
        return;
    }
    ZLOG(DEBUG, "敲门udp创建成功");
    io_->socket.emplace(std::move(s));
    channelSport_ = sport;
    remoteHost_ = host;
    boost::system::error_code lec;
    io_->socket->local_endpoint(lec);
    if (!lec) io_->knockSessionTable[sport.value_or(0)] = &*io_->socket;
    doReceive();
    sendKnockData();
}

void TunnelKnockUDPSession::sendKnockData() {
    if (!io_->socket || !io_->buffer) {
        ZLOG(ERROR, "channel不存在");
        return;
    }
    const std::string host = host_.value_or("");
    ZLOG(DEBUG, "host:" + host + ",raddr:" + io_->target.address().to_string() + ":" +
                    std::to_string(io_->target.port()));
    // Sent at once, in its place among the session's knocks: an answer's captcha counts only
    // while no later knock's has come.
    boost::system::error_code ec;
    sentPlace_ = owner_->sendKnockInOrder([&] { io_->socket->send(asio::buffer(*io_->buffer), 0, ec); });
    // A refusal left by an earlier datagram (ICMP port unreachable) means the target did not take
    // that one; this wait then runs its course like any unanswered one.
    if (ec && ec != asio::error::connection_refused) {
        ZLOG(ERROR, ec.message());
        stopKnockUdp(channelSport_.value_or(0));
        dismissHudOnMain();
        if (!owner_->tunnelConnected() && owner_->groupEnterCount() >= 1) owner_->incrementGroupLeaveCount();
        return;
    }
    ZLOG(DEBUG, "敲门包发送成功");
    destAddress_ = host;
    maxKnockTime_ = Timing::current().knockTicks;
    startKnockReplyTimer();
}

void TunnelKnockUDPSession::doReceive() {
    if (!io_->socket || !io_->socket->is_open()) return;
    io_->socket->async_receive(asio::buffer(io_->receiveBuf),
                               [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                   if (ec == asio::error::operation_aborted) return;
                                   if (ec == asio::error::connection_refused) {
                                       // The target's port is closed: nothing to read; keep waiting.
                                       ZLOG(DEBUG, "knock target refused: " + ec.message());
                                   } else if (ec) {
                                       self->errorCaught(ec.message());
                                       return;
                                   } else if (n > ipDataMaxSize) {
                                       ZLOG(WARN, "IP包长度太大了");
                                   } else {
                                       self->channelRead(std::span(self->io_->receiveBuf.data(), n));
                                   }
                                   self->doReceive();
                               });
}

void TunnelKnockUDPSession::errorCaught(const std::string& error) {
    ZLOG(ERROR, error);
    boost::system::error_code ignored;
    if (io_->socket) io_->socket->close(ignored);
}

void TunnelKnockUDPSession::startKnockReplyTimer() {
    ++timerGeneration_;
    io_->timer.emplace(io_->context);
    armTick(timerGeneration_);
}

void TunnelKnockUDPSession::armTick(std::uint64_t generation) {
    // The first tick comes at once, then one per knockTick.
    const bool first = maxKnockTime_ == Timing::current().knockTicks;
    io_->timer->expires_after(first ? std::chrono::milliseconds(0) : Timing::current().knockTick);
    io_->timer->async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
        if (ec || generation != self->timerGeneration_) return;
        self->handleMaxKnockTimeDec();
    });
}

void TunnelKnockUDPSession::handleMaxKnockTimeDec() {
    ZLOG(DEBUG, "敲门时长:" + std::to_string(maxKnockTime_) + "s");
    if (maxKnockTime_ == 0) {
        finishKnockAttempt(false);
        return;
    }
    --maxKnockTime_;
    // The next tick is one interval after this one, also after the first (immediate) tick.
    io_->timer->expires_after(Timing::current().knockTick);
    io_->timer->async_wait(
        [self = shared_from_this(), generation = timerGeneration_](boost::system::error_code ec) {
            if (ec || generation != self->timerGeneration_) return;
            self->handleMaxKnockTimeDec();
        });
}

void TunnelKnockUDPSession::finishKnockAttempt(bool replied) {
    ++timerGeneration_;  // a tick already queued finds itself stale
    if (io_->timer) io_->timer->cancel();
    --maxKnockCount_;
    if (replied) {
        stopKnockUdp(0);
        return;
    }
    if (maxKnockCount_ <= 0) {
        handleKnockTimeout();
        return;
    }
    --maxKnockCount_;
    resendKnock();
}

void TunnelKnockUDPSession::resendKnock() {
    switch (type_.value_or(ConnectType::Captcha)) {
        case ConnectType::Controller:
        case ConnectType::Gateway:
        case ConnectType::ReConnCtl:
            if (io_->buffer && host_ && io_->socket) sendKnockData();
            break;
        case ConnectType::TestCon: {
            auto owner = owner_;
            MainQueue::shared().post([owner] {
                // The test is over: its overlay goes with the report, as for every other outcome.
                owner->post(note::dismissHud);
                owner->post(note::testCon, json{{"msg", "未收到敲门回复"}});
                owner->signInState().setCurBehaviorType(BehaviorType::BehaviorConnect);
            });
            // Nothing is resent: the knock is over, and its socket closes with it.
            stopKnockUdp(0);
            break;
        }
        default:
            // A question (captcha, sign-in options, QR code, a step of the password reset, ...) is
            // not resent either: a second "requestcode" could send the user a second code. Its
            // socket closes at the end of its wait, whoever failed to answer, so its thread ends
            // too, and whoever waits for the answer hears that none came: a window waiting on it
            // stops waiting and says so. A late answer finds the socket closed.
            stopKnockUdp(0);
            ZLOG(INFO, "the controller did not answer the \"" + question_ + "\" knock");
            post(note::knockUnanswered, json{{"command", question_}});
            break;
    }
}

void TunnelKnockUDPSession::handleKnockTimeout() {
    ZLOG(DEBUG, "达到最大敲门次数");
    stopKnockUdp(0);
    if (type_ == ConnectType::ReConnCtl) {
        // The spare address is tried next when there is one; the hint comes once, from the
        // switch to the spare when nothing is left to try.
        owner_->trySecondReConnect();
    } else if (type_ == ConnectType::Controller) {
        if (superseded())
            ZLOG(INFO, "a sign-in's knock went unanswered after another attempt began; it says nothing");
        else
            owner_->trySecondConnect();
    } else if (type_ == ConnectType::Gateway) {
        // Said as a refusal is: a gateway that never answers fails every flow it should carry.
        ZLOG(WARN, "gateway " + host_.value_or("") + " did not answer its knock");
        post(note::gatewayUnanswered, json{{"host", host_.value_or("")}});
        owner_->postSystemHint("连接超时");
    }
    if (!owner_->tunnelConnected() && owner_->groupEnterCount() >= 1) {
        owner_->incrementGroupLeaveCount();
        owner_->updateGwCenterEntry(host_.value_or(""), "连接超时", 2);
    }
}

void TunnelKnockUDPSession::stopKnockUdp(std::uint16_t sport) {
    if (!io_->socket) return;
    auto close = [](udp::socket* s) {
        if (!s->is_open()) {
            ZLOG(DEBUG, "敲门UDP已关闭");
            return false;
        }
        boost::system::error_code ec;
        s->close(ec);
        if (ec)
            ZLOG(ERROR, "关闭敲门UDP失败: " + ec.message());
        else
            ZLOG(DEBUG, "关闭敲门UDP成功");
        return true;
    };
    auto& table = io_->knockSessionTable;
    if (auto it = table.find(sport); it != table.end()) {
        udp::socket* s = it->second;
        table.erase(it);
        close(s);
        return;
    }
    for (auto& [key, s] : table)
        if (!close(s)) return;
    table.clear();
}

void TunnelKnockUDPSession::knockType(std::string_view command) {
    if (command == "authmode")
        type_ = ConnectType::Authmode;
    else if (command == "captcha")
        type_ = ConnectType::Captcha;
    else if (command == "featureconfig")
        type_ = ConnectType::Featureconfig;
    else if (command == "qrcode")
        type_ = ConnectType::Qrcode;
    else if (command == "multiauthconfig" || command == "requestcode" || command == "checkcode" ||
             command == "resetpwd")
        type_ = ConnectType::Multiauthconfig;
}

void TunnelKnockUDPSession::channelRead(std::span<const std::uint8_t> datagram) {
    if (datagram.size() > ipDataMaxSize) {
        ZLOG(WARN, "IP包长度太大了");
        return;
    }
    std::optional<std::string> text;
    try {
        text = decryptSpaData(Deployment::current().des, datagram);
    } catch (const Deployment::Error& e) {
        ZLOG(ERROR, std::string("no deployment settings: ") + e.what());
    }
    handleReplyText(text.value_or(""));
}

void TunnelKnockUDPSession::handleReplyText(const std::string& text) {
    json reply = parseOutsideJson(text);
    if (reply.is_discarded() || !(reply.is_object() || reply.is_array())) {
        ZLOG(ERROR, "解析失败");
        return;
    }
    const std::optional<std::int64_t> result = readResult(reply);
    const std::optional<std::string> comment = readOptionalText(reply, "comment");
    const std::optional<std::string> command = readOptionalText(reply, "command");
    const json& contentMember = jsonMember(reply, "content");
    const json content = contentMember.is_object() ? contentMember : json(nullptr);
    knockType(command.value_or(""));
    if (type_ == ConnectType::Authorityresult && polledUnder_ && *polledUnder_ != owner_->attemptNumber())
        ZLOG(INFO,
             "the answer to a QR code's poll came after the user left the QR tab or began another "
             "attempt; it changes nothing");
    else if (superseded())
        ZLOG(INFO, "the answer to a sign-in's knock came after another attempt began; it changes nothing");
    else if (result == 100)
        applySuccess(reply, comment, command, content);
    else
        applyFailure(reply, result, comment, command, content);
    ZLOG(INFO, redactSecretsText(text));
    finishKnockAttempt(true);
    stopKnockUdp(channelSport_.value_or(0));
}

bool TunnelKnockUDPSession::superseded() const {
    return attempt_ && *attempt_ != owner_->attemptNumber();
}

void TunnelKnockUDPSession::callCompletion() {
    if (udpHandler_) udpHandler_(remoteHost_, channelSport_);
}

void TunnelKnockUDPSession::storeVersion2(const json& reply, const json& content) {
    TunnelServerNIOSession& s = *owner_;
    s.accountState().setUserId(convertedOpt(content, "userid"));
    s.accountState().setRefreshkey(convertedOpt(content, "refreshkey"));
    s.accountState().setPwdstate(convertedOpt(content, "pwdstate"));
    s.signInState().setStatus(contentFirst(reply, content, "status"));
    s.signInState().setSharedKey(contentFirst(reply, content, "sharedkey"));
    s.signInState().setMultiauth(contentFirst(reply, content, "multiauth"));
    s.signInState().setState(convertedOpt(content, "state"));
    s.signInState().setNextcmd(nextCommand(reply).value_or(""));
    takeControllerEndpoint(content);
}

void TunnelKnockUDPSession::takeControllerEndpoint(const json& content) {
    TunnelServerNIOSession& s = *owner_;
    const json& controller = jsonMember(content, "controller");
    const json& host = jsonMember(controller, "host");
    const json& port = jsonMember(controller, "port");
    if (controller.is_object() && !host.is_null() && !port.is_null()) {
        s.signInState().setSvrhost(readText(host));
        s.signInState().setSvrport(readText(port));
    } else {
        s.signInState().setSvrhost(s.signInState().knockaddr());
        s.signInState().setSvrport("55860");
    }
}

void TunnelKnockUDPSession::applySuccess(const json& reply, const std::optional<std::string>& comment,
                                         const std::optional<std::string>& command, const json& content) {
    TunnelServerNIOSession& s = *owner_;
    if (!type_) {
        s.signInState().setCurBehaviorType(BehaviorType::BehaviorOnline);
        callCompletion();
        return;
    }
    switch (*type_) {
        case ConnectType::Gateway: {
            const std::int64_t remain = readInteger(reply, "remain");
            knockRemain_ = remain;
            const std::string expiry = dateStringAddingSeconds(remain);
            ZLOG(DEBUG, "存储敲门有效期:" + expiry);
            if (destAddress_)
                s.gatewayState().updateKnockGwHostRemainTime([&](auto& m) { m[*destAddress_] = expiry; });
            callCompletion();
            return;
        }
        case ConnectType::Controller: {
            // A sign-in that goes on without naming the TLS service reaches it on the knock host
            // and the default port, as the version-1 sign-in does.
            auto defaultEndpoint = [&] {
                s.signInState().setSvrhost(s.signInState().knockaddr());
                s.signInState().setSvrport("55860");
            };
            // A web sign-in knocks with a code and no account: the answer names the account that
            // is signing in, which the windows show from here on.
            auto takeNamedAccount = [&] {
                if (auto named = nonEmpty(convertedOpt(content, "username")))
                    s.signInState().setUsername(std::move(*named));
            };
            // A registration stays one whatever the answer holds (an organisation that signs in
            // the account and password it carries answers as to a sign-in): its link asks
            // "register" first, and the controller's word on the name comes there.
            if (s.signInState().curBehaviorType() == BehaviorType::BehaviorRegister) {
                takeControllerEndpoint(content);
                callCompletion();
                return;
            }
            if (comment == "challenge") {
                takeNamedAccount();
                s.storeCaptcha(sentPlace_, convertedOpt(content, "captcha").value_or(""));
                auto keepIfEmpty = [&](void (SignInState::*set)(std::optional<std::string>),
                                       const char* key) {
                    if (auto v = nonEmpty(convertedOpt(content, key))) (s.signInState().*set)(std::move(v));
                };
                keepIfEmpty(&SignInState::setMainacctid, "mainacctid");
                keepIfEmpty(&SignInState::setMainacctmobile, "mainacctmobile");
                keepIfEmpty(&SignInState::setTriggergoldbank, "triggergoldbank");
                keepIfEmpty(&SignInState::setGoldbankmethod, "goldbankmethod");
                keepIfEmpty(&SignInState::setRemain, "remain");
                std::vector<apmainacctlistContent> accounts;
                const json& list = jsonMember(content, "apmainacctlist");
                if (list.is_array())
                    for (const auto& a : list) accounts.push_back(parseApmainacctlist(a));
                s.signInState().setApmainacctlist(std::move(accounts));
                const auto method = convertedOpt(content, "method");
                s.signInState().setCmethod(method);
                s.signInState().setMethod(method);
                s.signInState().setState(convertedOpt(content, "state"));
                s.signInState().setStatus(contentFirst(reply, content, "status"));
                s.accountState().setRefreshkey(convertedOpt(content, "refreshkey"));
                defaultEndpoint();
                s.signInState().setCurBehaviorType(BehaviorType::BehaviorChallenge);
                if (nonEmpty(convertedOpt(content, "goldbankmethod"))) post(note::showGoldChallenge);
                callCompletion();
                return;
            }
            if (comment == "finished" || comment == "ok") {
                takeNamedAccount();
                if (command == "verifyV2") {
                    storeVersion2(reply, content);
                    s.signInState().setCurBehaviorType(BehaviorType::BehaviorNextcmd);
                } else {
                    s.storeCaptcha(sentPlace_, convertedOpt(content, "captcha").value_or(""));
                    defaultEndpoint();
                    s.signInState().setMethod(convertedOpt(content, "method"));
                    s.accountState().setUserId(convertedOpt(content, "userid"));
                    s.accountState().setRefreshkey(convertedOpt(content, "refreshkey"));
                    s.accountState().setPwdstate(convertedOpt(content, "pwdstate"));
                    s.signInState().setCurBehaviorType(BehaviorType::BehaviorOnline);
                }
                callCompletion();
                return;
            }
            defaultEndpoint();
            callCompletion();
            return;
        }
        case ConnectType::TestCon:
            s.signInState().setCurBehaviorType(BehaviorType::BehaviorTestCon);
            callCompletion();
            return;
        case ConnectType::Authorityresult: {
            // The QR code's authorisation starts an attempt of its own, as every attempt starts,
            // unless another began or the QR tab was left since this poll went out; what it
            // writes of the attempt is written before another attempt may begin.
            const std::uint64_t under = polledUnder_.value_or(s.attemptNumber());
            const bool begun = s.beginQrAttempt(under, [&] {
                s.signInState().setState(convertedOpt(content, "state"));
                s.accountState().setUserId(convertedOpt(content, "userid"));
                s.signInState().setMethod(convertedOpt(content, "method"));
                s.accountState().setRefreshkey(convertedOpt(content, "refreshkey"));
                s.signInState().setUsername(convertedOpt(content, "username").value_or(""));
                const auto next = nextCommand(reply);
                if (!next || next->empty()) {
                    s.signInState().setSvrhost(s.signInState().knockaddr());
                    s.signInState().setSvrport("55860");
                    s.signInState().setCurBehaviorType(BehaviorType::BehaviorOnline);
                } else {
                    storeVersion2(reply, content);
                    s.signInState().setCurBehaviorType(BehaviorType::BehaviorNextcmd);
                }
            });
            if (!begun) {
                ZLOG(INFO,
                     "a QR code was authorised after the user left the QR tab or began another "
                     "attempt; it signs nobody in");
                return;
            }
            post(note::authorityresult, stateObject(content));
            // The link opens for this attempt only while it is still the current one.
            if (s.attemptNumber() != under + 1) {
                ZLOG(INFO, "another attempt began as the QR code's began; its link is not opened");
                return;
            }
            callCompletion();
            return;
        }
        case ConnectType::ReConnCtl: {
            const auto next = nextCommand(reply);
            if (!next || next->empty()) {
                s.signInState().setCurBehaviorType(BehaviorType::BehaviorOnline);
            } else {
                s.accountState().setUserId(convertedOpt(content, "userid"));
                s.accountState().setRefreshkey(convertedOpt(content, "refreshkey"));
                s.accountState().setPwdstate(convertedOpt(content, "pwdstate"));
                s.signInState().setStatus(contentFirst(reply, content, "status"));
                s.signInState().setSharedKey(contentFirst(reply, content, "sharedkey"));
                s.signInState().setNextcmd(*next);
                s.signInState().setCurBehaviorType(BehaviorType::BehaviorNextcmd);
            }
            callCompletion();
            return;
        }
        default:
            s.signInState().setCurBehaviorType(BehaviorType::BehaviorOnline);
            callCompletion();
            return;
    }
}

void TunnelKnockUDPSession::applyFailure(const json& reply, std::optional<std::int64_t> result,
                                         const std::optional<std::string>& comment,
                                         const std::optional<std::string>& command, const json& content) {
    if (!type_) return;
    TunnelServerNIOSession& s = *owner_;
    const std::string hintOrUnknown = comment.value_or("未知错误");
    switch (*type_) {
        case ConnectType::Controller:
            // The controller heard the knock and refused what it carries (account and password,
            // a web sign-in's code, the captcha).
            if (result == 339) {
                if (command == "verifyV2") owner_->postSignInRefusal(hintOrUnknown);
            } else if (result == 200) {
                if (command == "verifyV2") {
                    s.signInState().setVerifyNew(false);
                    if (relaunch_) relaunch_();
                }
            } else if (result == 110) {
                if (s.storeCaptcha(sentPlace_, convertedOpt(content, "captcha").value_or("")))
                    post(note::getCaptcha);
                owner_->postSignInRefusal(hintOrUnknown);
            } else {
                const std::string captcha = convertedOpt(content, "captcha").value_or("");
                if (s.storeCaptcha(sentPlace_, captcha)) {
                    post(note::getCaptcha);
                    // No captcha with the refusal: ask whether the next attempt needs one.
                    if (captcha.empty()) post(note::checkCaptcha);
                }
                owner_->postSignInRefusal(hintOrUnknown);
            }
            return;
        case ConnectType::Gateway:
            ZLOG(INFO, logText(comment));
            // Said before the hint, so that a front end can tell which gateway the hint is about.
            post(note::gatewayRefused,
                 json{{"host", remoteHost_.value_or("")}, {"msg", comment.value_or("")}});
            owner_->postSystemHint(comment.value_or(""));
            if (!s.tunnelConnected()) {
                if (s.groupEnterCount() >= 1) s.incrementGroupLeaveCount();
                s.updateGwCenterEntry(remoteHost_.value_or(""), comment.value_or(""), 2);
            }
            if (auto refused = std::exchange(refusal_, nullptr)) refused(comment.value_or(""));
            return;
        case ConnectType::ReConnCtl:
            if (result == 331) {
                post(note::autoOffline);
            } else {
                dismissHudOnMain();
                owner_->postSystemHint(comment.value_or(""));
            }
            return;
        case ConnectType::TestCon:
            if (result == 200) {
                s.signInState().setVerifyNew(false);
                post(note::testConOld);
            } else {
                ZLOG(INFO, logText(comment));
                dismissHudOnMain();
                post(note::testCon, json{{"msg", comment.value_or("敲门失败！")}});
            }
            return;
        case ConnectType::Qrcode:
            if (result == 110) {
                s.accountState().setToken(convertedOpt(content, "token"));
                post(note::qrcode);
            }
            return;
        case ConnectType::Authorityresult:
            if (result == 110) {
                post(note::authorityresult, stateObject(content));
            } else if (result == 200) {
                s.signInState().setVerifyNew(false);
            } else if (result == 352) {
                const json& st = jsonMember(content, "state");
                if (!st.is_null() && readInteger(st) == 1) post(note::authorityresult, json{{"state", 1}});
            }
            return;
        case ConnectType::Captcha:
            if (result == 110 && s.storeCaptcha(sentPlace_, convertedOpt(content, "captcha").value_or("")))
                post(note::getCaptcha);
            return;
        case ConnectType::Authmode: {
            const json& mode = jsonMember(content, "mode");
            if (mode.is_null()) return;
            s.signInState().setAuthmode(readInteger(mode));
            s.signInState().setGoldbankmethod(std::string());
            post(note::getAuthmode);
            return;
        }
        case ConnectType::Featureconfig: {
            const json& list = jsonMember(content, "thirdauthconfig");
            if (!list.is_array() || list.empty()) {
                s.signInState().setWebLoginOffered("wechat", false);
                post(note::getWechatLogin);
                return;
            }
            struct Login {
                const char* type;
                NoteName notification;
            };
            const Login logins[] = {
                {"wechat", note::getWechatLogin},
                {"dingtalk", note::getDingTalkLogin},
                {"cas", note::getCasLogin},
                {"oauth2", note::getPelmarLogin},
            };
            for (const auto& element : list) {
                const auto t = readOptionalText(element, "type");
                if (!t) continue;
                for (const auto& l : logins) {
                    if (*t != l.type) continue;
                    s.signInState().setWebLoginUrl(l.type, readOptionalText(element, "loginurl"));
                    s.signInState().setWebLoginOffered(l.type, true);
                    post(l.notification);
                }
            }
            return;
        }
        case ConnectType::Multiauthconfig:
            ZLOG(DEBUG, "multiauth");
            handleMultiauthResponse(reply);
            return;
    }
}

void TunnelKnockUDPSession::handleMultiauthResponse(const json& reply) {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    const std::int64_t result = readInteger(reply, "result");
    const std::string comment = readText(reply, "comment");
    const std::string command = readText(reply, "command");
    const json& c = jsonMember(reply, "content");
    const json content = c.is_object() ? c : json::object();
    if (command == "multiauthconfig") {
        const std::string next = readText(reply, "nextcmd");
        if (result == 110)
            center.post(note::multiauthconfig, json{{"content", content}, {"nextcmd", next}});
        else
            center.post(note::multiauthconfig, json{{"comment", comment}, {"nextcmd", next}});
    } else if (command == "requestcode") {
        center.post(note::requestcode, json{{"result", result}, {"comment", comment}});
    } else if (command == "checkcode") {
        center.post(note::checkcode, json{{"result", result}, {"comment", comment}, {"content", content}});
    } else if (command == "resetpwd") {
        center.post(note::resetpwd, json{{"result", result}, {"comment", comment}});
    }
}

}  // namespace zelqa
