// The framing layer of the controller link: the request writer, the frame reader and the answer
// dispatch, and the keepalive.
#include <algorithm>
#include <future>

#include "controller/CtlLink.h"
#include "core/JsonRead.h"
#include "core/Redact.h"
#include "core/Socket.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "platform/JsonParse.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"

namespace zelqa {

using nlohmann::json;

namespace {

// The body length goes into a 16-bit field, so the body must not exceed 65535 bytes: 65536 would
// be written as 0. The binary sendRequest checks this before it calls.
std::vector<std::uint8_t> frameOf(ControllerProtoCtl proto, std::span<const std::uint8_t> body) {
    ControllerHeader h;
    h.pktType = proto;
    h.bodyLen = static_cast<std::uint16_t>(body.size());
    const auto header = encodeControllerHeader(h);
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

}  // namespace

// ---- Writing

void TunnelServerNIOSession::sendRequest(const std::string& request, ControllerProtoCtl proto,
                                         const std::string& command) {
    sendRequest(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), proto,
                command);
}

// Frames a request and queues it for the link. Too large a request is logged and dropped, one
// without a link is dropped silently; in both cases no wait for an answer starts.
void TunnelServerNIOSession::sendRequest(std::span<const std::uint8_t> request, ControllerProtoCtl proto,
                                         const std::string& command) {
    if (request.size() > 0xFFFF) {
        ZLOG(ERROR,
             "request of " + std::to_string(request.size()) + " bytes does not fit one frame; not sent");
        return;
    }
    if (!hasCtlChannel()) return;
    // Queued on the loop before the write: its answer cannot come before the wait is counted.
    if (!linkReady()) expectAnswer(command);
    auto self = shared_from_this();
    writeFrame(frameOf(proto, request), [self](const std::string& error) {
        if (error.empty()) return;
        ZLOG(ERROR, "发送失败: " + error);
        self->closeCtlSession();
    });
}

// Queues one frame on the current link. done gets empty text once the frame is written, otherwise
// the reason; that call comes from the event loop, except for a missing link, which is reported on
// the calling thread before this returns.
void TunnelServerNIOSession::writeFrame(std::vector<std::uint8_t> frame,
                                        std::function<void(std::string)> done) {
    std::shared_ptr<CtlLink> link;
    {
        std::lock_guard lock(linkMutex_);
        link = ctlChannel_;
    }
    if (!link) {
        if (done) done("no link");
        return;
    }
    // Every write goes through the loop, one at a time on the TLS stream.
    auto pump = std::make_shared<std::function<void()>>();
    *pump = [link, weak = std::weak_ptr<std::function<void()>>(pump)] {
        // Does nothing while a write is in flight. Each call of writeFrame makes its own pump, but
        // they share link->queue: when frame B is queued during A's write, A's callback runs A's
        // pump again and that one sends B.
        if (link->writing || link->queue.empty()) return;
        if (!link->active) {
            auto pending = std::move(link->queue);
            link->queue.clear();
            for (auto& [bytes, cb] : pending)
                if (cb) cb("the link is closed");
            return;
        }
        link->writing = true;
        // The function refers to itself through a weak pointer, since a strong one would be a
        // cycle that never frees it. This strong copy goes into the write's callback and keeps it
        // alive until then.
        auto again = weak.lock();
        // asio does not copy the bytes, so the frame has to stay at the front of the queue until
        // the callback pops it.
        asio::async_write(link->stream, asio::buffer(link->queue.front().first),
                          [link, again](boost::system::error_code ec, std::size_t) {
                              link->writing = false;
                              auto cb = std::move(link->queue.front().second);
                              link->queue.pop_front();
                              // One failed write fails everything queued behind it too: the failed
                              // frame's callback runs first, then those of the waiting frames,
                              // with the same error text.
                              if (ec) {
                                  auto pending = std::move(link->queue);
                                  link->queue.clear();
                                  if (cb) cb(ec.message());
                                  for (auto& [bytes, other] : pending)
                                      if (other) other(ec.message());
                                  return;
                              }
                              if (cb) cb(std::string());
                              if (again) (*again)();
                          });
    };
    // writeFrame touches the writing flag and the queue on the event loop only, so they need no
    // lock.
    postToEventLoop([link, pump, frame = std::move(frame), done = std::move(done)]() mutable {
        link->queue.emplace_back(std::move(frame), std::move(done));
        (*pump)();
    });
}

// ---- Reading

void TunnelServerNIOSession::decode(std::span<const std::uint8_t> bytes) {
    reader_.feed(bytes);
}

void TunnelServerNIOSession::decodeLast(bool seenEOF) {
    if (seenEOF) {
        ZLOG(DEBUG, "会话已被对方关闭");
        ZLOG(DEBUG, "isConnect:" + logText(sysInfo_.isConnect.load()) + ",ready:" + logText(linkReady()));
    } else {
        ZLOG(DEBUG, "已脱离队列");
    }
}

BuffModel TunnelServerNIOSession::bufModelSnapshot() const {
    // On the loop's own thread the state is read directly: posting and then waiting would block
    // the very thread that has to run the posted work.
    if (loop_->thread.get_id() == std::this_thread::get_id()) return reader_.state();
    std::promise<BuffModel> p;
    auto f = p.get_future();
    asio::post(loop_->io, [this, &p] { p.set_value(reader_.state()); });
    return f.get();
}

// Sorts one frame body by packet type. Bodies under 4 bytes are dropped whatever the type,
// keepalives included. The seven answer types share unmarshal, which goes by the command text;
// there the type matters only when the body cannot be read.
void TunnelServerNIOSession::handlePacket(ControllerProtoCtl pkttype, std::vector<std::uint8_t> body) {
    if (body.size() < 4) {
        ZLOG(WARN, "属性长度太短");
        return;
    }
    switch (pkttype) {
        case ControllerProtoCtl::KEEPALIVE:
            ZLOG(DEBUG, "保活");
            return;
        case ControllerProtoCtl::ACCESSKEY:
        case ControllerProtoCtl::REFRESHKEY:
        case ControllerProtoCtl::RESOURCE:
        case ControllerProtoCtl::APPLICATION:
        case ControllerProtoCtl::NETWORK:
        case ControllerProtoCtl::DEVICE:
        case ControllerProtoCtl::REONLINE:
            unmarshal(body, pkttype);
            return;
        case ControllerProtoCtl::PUSHMSG:
            handlePushMsgResponse(body);
            return;
        case ControllerProtoCtl::NONE:
            ZLOG(WARN, "不支持的包类型");
            return;
    }
}

// Turns an answer body into a handler call: parse, take the command off the waiting list, look up
// its position, then go by result. Success passes on the whole answer, failure only "content",
// which is empty when it is no object.
void TunnelServerNIOSession::unmarshal(const std::vector<std::uint8_t>& data, ControllerProtoCtl pktype) {
    json answer = parseOutsideJson(data);
    // Before its handler, which may send the next request and wait anew.
    answerArrived(readText(answer, "command"));
    if (answer.is_discarded() || !(answer.is_object() || answer.is_array())) {
        // An unreadable resource answer costs only that answer; for the other types the session is
        // closed.
        if (pktype == ControllerProtoCtl::RESOURCE) {
            postSystemHint("获取资源失败");
        } else {
            // The reason first: whoever watches the session hears why before it hears it closed.
            postSystemHint("解析失败");
            closeCtlSession();
        }
        return;
    }
    const std::int64_t result = readInteger(answer, "result");
    const std::string comment = readText(answer, "comment");
    const std::string command = readText(answer, "command");
    const json& c = jsonMember(answer, "content");
    const json content = c.is_object() ? c : json::object();
    const int position = ProtoMethod::position(command);
    // An unknown command is dropped without a hint, and the session stays open. It has still
    // counted as an answer in answerArrived.
    if (position == ProtoMethod::kNoMatch) {
        ZLOG(DEBUG, "invalid command:" + command);
        return;
    }
    if (result == AccountState::kSuccessResult) {
        ZLOG(DEBUG, "command:" + command);
        handleControllerResponse(position, comment, answer);
    } else {
        ZLOG(INFO, logText(redactSecrets(answer)));
        handleResponseFailure(result, position, comment, content);
    }
}

// Dispatches a successful answer by the command's name. Some answers are only the signal for a
// further call: after "addcomres" or "delcomresV2" the group and resource methods run, and nothing
// is read from the answer.
void TunnelServerNIOSession::handleControllerResponse(int command, const std::string& comment,
                                                      const json& answer) {
    const std::string_view name = ProtoMethod::name(command);
    if (name == "method") {
        signIn_.setMethod(readOptionalText(jsonMember(answer, "content"), "method"));
        obtainMethod();
    } else if (name == "obtain") {
        handleObtainResponse(comment, answer);
    } else if (name == "challenge") {
        handleChallengeResponse(comment, answer);
    } else if (name == "refresh") {
        signIn_.setAccesskey(parseObtainContent(answer).accesskey);
    } else if (name == "resource") {
        handleResourceResponse(answer);
    } else if (name == "network") {
        handleNetworkResponse(answer);
    } else if (name == "pattern") {
        handlePatternResponse(answer);
    } else if (name == "devicelist") {
        handleDeviceResponse(answer);
    } else if (name == "devicestate") {
        deviceBindList();
    } else if (name == "devicebind") {
        handleDevicebindResponse(answer);
    } else if (name == "devicebindcheck") {
        handleDevicebindcheckResponse(comment, answer);
    } else if (name == "modifypwd") {
        handleModifypwdResponse(comment);
    } else if (name == "softwaresite") {
        handleSoftSiteResponse(answer);
    } else if (name == "offline") {
        handleOfflineResponse(answer);
    } else if (name == "reonline" || name == "online") {
        handleOnlineResponse(comment, answer);
    } else if (name == "addcomres" || name == "addcomresV2" || name == "delcomresV2") {
        resgroupMethod();
        resourceMethod();
    } else if (name == "sharedkey") {
        handleSharedkeyResponse(comment, answer);
    } else if (name == "register") {
        handleRegisterResponse(comment, answer);
    } else if (name == "watermark") {
        handleWatermarkResponse(comment, answer);
    } else if (name == "menu") {
        handleMenuResponse(answer);
    } else if (name == "secbaseline") {
        handleSecbaselineResponse(answer);
    } else if (name == "visibleres") {
        handleVisibleresResponse(answer);
    } else if (name == "applyres") {
        visibleresMethod();
    } else if (name == "resgroup") {
        handleResgroupResponse(answer);
    } else if (name == "active") {
        handleActiveResponse(comment, answer);
    } else if (name == "loginlogo") {
        handleLogoResponse(answer, "/logo.png");
    } else if (name == "syslogo") {
        handleLogoResponse(answer, "/syslogo.png");
    } else if (name == "accesspolicy") {
        handleAccesspolicyResponse(comment, answer);
    } else if (name == "challengeV2" || name == "otp" || name == "sms" || name == "email") {
        handleChallengeV2Response(comment, answer);
    } else if (name == "accesspolicyV2") {
        handleAccesspolicyV2Response(answer);
    } else if (name == "access") {
        handleAccessResponse(answer);
    } else if (name == "onlineV2") {
        handleOnlineV2Response(comment, answer);
    } else if (name == "autoopen") {
        handleAutoopenResponse(answer);
    } else if (name == "ssoV2") {
        handleSsoV2Response(answer);
    }
    // Every other known command ("application", "terminfo", "captcha", ...) is dropped.
}

// Handles an answer whose result is not the success code. Commands without a branch here end in
// the last one, which shows the controller's comment as a hint; content is used by "online" alone.
void TunnelServerNIOSession::handleResponseFailure(std::int64_t result, int command,
                                                   const std::string& comment, const json& content) {
    const std::string_view name = ProtoMethod::name(command);
    if (name == "challenge" || name == "sharedkey") {
        handleChallengeFailure(result, comment);
    } else if (name == "modifypwd") {
        handleModifypwdFailure(result, comment);
    } else if (name == "offline") {
        sysInfo_.isConnect = false;
        closeCtlSession();
        postSystemHint(comment);
    } else if (name == "secbaseline") {
        enterIdentityStep();
    } else if (name == "online") {
        handleOnlineFailure(result, comment, content);
    } else if (name == "visibleres") {
        account_.setApplyServiceList({});
    } else if (name == "loginlogo" || name == "syslogo") {
        // nothing
    } else if (name == "accesspolicy") {
        // For this command 200 leads on to the online request instead of a hint; other failure
        // codes show the comment.
        if (result == 200)
            knockOnlineRequest();
        else
            postSystemHint(comment);
    } else if (name == "autoopen") {
        ZLOG(DEBUG, "comment:" + comment);
    } else if (name == "register") {
        // The controller answered the registration and turned it down: a refusal, whatever its
        // words, which the registration window tells from a failure on the way.
        postSignInRefusal(comment);
    } else {
        postSystemHint(comment);
    }
}

// ---- The sign-in's wait for answers

void TunnelServerNIOSession::expectAnswer(std::string command) {
    // Held weakly, so a queued wait or a running timer does not keep the session alive.
    std::weak_ptr<TunnelServerNIOSession> weak = weak_from_this();
    postToEventLoop([weak, command = std::move(command)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        AnswerWait& wait = *self->answerWait_;
        wait.waiting.push_back(std::move(command));
        // The deadline runs from the latest request: while the controller keeps answering, the
        // attempt goes on.
        const std::uint64_t generation = ++wait.generation;
        // Setting a new expiry cancels the previous wait, whose callback then sees an error code.
        // An expiry already queued sees none, and the generation stops that one: after two
        // requests the count is up by 2 and the first timer's number no longer matches.
        wait.timer.expires_after(Timing::current().signinAnswer);
        wait.timer.async_wait([weak, generation](boost::system::error_code ec) {
            if (ec) return;
            if (auto session = weak.lock()) session->answerWaitEnded(generation);
        });
    });
}

// Takes one request off the list per answer, also for an unreadable one, and ends the wait when
// the list is empty. An answer does not move the deadline; only expectAnswer does.
void TunnelServerNIOSession::answerArrived(const std::string& command) {
    // On the loop already (the reader's thread).
    AnswerWait& wait = *answerWait_;
    if (wait.waiting.empty()) return;
    // The request the answer names; an answer that names none of those waiting (or that cannot be
    // read) counts for the oldest.
    const auto named = std::find(wait.waiting.begin(), wait.waiting.end(), command);
    // With "method" and "obtain" waiting, an answer to "obtain" leaves "method"; an answer naming
    // "menu" removes "method", the oldest.
    wait.waiting.erase(named == wait.waiting.end() ? wait.waiting.begin() : named);
    if (wait.waiting.empty()) wait.end();
}

void TunnelServerNIOSession::stopWaitingForAnswers() {
    std::weak_ptr<TunnelServerNIOSession> weak = weak_from_this();
    // Posted like expectAnswer, so waits queued earlier from the same thread are counted first and
    // then ended with the rest.
    postToEventLoop([weak] {
        if (auto self = weak.lock()) self->answerWait_->end();
    });
}

void TunnelServerNIOSession::answerWaitEnded(std::uint64_t generation) {
    AnswerWait& wait = *answerWait_;
    // A later request has renewed the deadline, or the answers came in after this expiry was
    // queued.
    if (generation != wait.generation || wait.waiting.empty()) return;
    const std::string request = wait.waiting.front();
    wait.end();
    ZLOG(WARN, "the controller left the request \"" + request + "\" of the sign-in unanswered for " +
                   std::to_string(Timing::current().signinAnswer.count()) + " ms; the attempt ends");
    endSilentWait(SilentWait::answer, request);
}

// The request member is left out when no request is named, as for the TLS handshake, which
// startTls reports without one.
void TunnelServerNIOSession::postSilentWaitHint(SilentWait wait, const std::string& request) const {
    json hint{{"msg", "连接超时"}, {"result", 0}, {"wait", silentWaitName(wait)}};
    if (!request.empty()) hint["request"] = request;
    post(note::systemHint, hint);
}

void TunnelServerNIOSession::endSilentWait(SilentWait wait, const std::string& request) {
    // The reason first: whoever watches the session hears why before it hears it closed.
    postSilentWaitHint(wait, request);
    closeCtlSession();
}

// ---- Keepalive

bool TunnelServerNIOSession::keepaliveScheduled() const {
    std::lock_guard lock(linkMutex_);
    return ctlTimerTask_ != nullptr;
}

// Starts the keepalive chain: scheduleKeepalive sets the timer, keepaliveTick writes, and the
// write's callback schedules again under the same generation. Needs a stored link; without one it
// logs and starts nothing.
void TunnelServerNIOSession::setupKeepaliveTimer() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(linkMutex_);
        if (!ctlChannel_) {
            ZLOG(ERROR, "eventloop为空");
            return;
        }
        // One keepalive per session: a new one replaces (and cancels) the previous one. Timers are
        // touched on the loop only.
        if (auto old = ctlTimerTask_) asio::post(loop_->io, [old] { old->timer.cancel(); });
        ctlTimerTask_ = std::make_shared<KeepaliveTask>(loop_->io);
        generation = ++keepaliveGeneration_;
    }
    scheduleKeepalive(generation);
}

void TunnelServerNIOSession::cancelKeepalive() {
    std::lock_guard lock(linkMutex_);
    // Cancelling the timer alone would not do: an expiry already queued, or a write callback about
    // to schedule the next tick, is stopped by the changed number.
    ++keepaliveGeneration_;
    if (ctlTimerTask_) {
        auto task = ctlTimerTask_;
        asio::post(loop_->io, [task] { task->timer.cancel(); });
    }
}

void TunnelServerNIOSession::scheduleKeepalive(std::uint64_t generation) {
    std::shared_ptr<KeepaliveTask> task;
    {
        std::lock_guard lock(linkMutex_);
        if (generation != keepaliveGeneration_ || !ctlTimerTask_) return;
        task = ctlTimerTask_;
    }
    auto self = shared_from_this();
    asio::post(loop_->io, [self, task, generation] {
        // An interval of 30000 ms would fire after 30010 ms. It runs from here, after the previous
        // write finished, so slow writes push the next tick back.
        task->timer.expires_after(Timing::current().controllerKeepalive + std::chrono::milliseconds(10));
        task->timer.async_wait([self, generation](boost::system::error_code ec) {
            if (!ec) self->keepaliveTick(generation);
        });
    });
}

void TunnelServerNIOSession::keepaliveTick(std::uint64_t generation) {
    {
        std::lock_guard lock(linkMutex_);
        if (generation != keepaliveGeneration_) return;
    }
    // Returning without a write ends the chain, since only the write's callback schedules the next
    // tick; setupKeepaliveTimer has to start it anew.
    if (!hasCtlChannel() || !sysInfo_.isLogin) {
        ZLOG(DEBUG, "close ctl KeepaliveTimer!");
        return;
    }
    auto self = shared_from_this();
    // Four zero bytes are sent as they are, without frameOf, but through the same queue as
    // requests, so they cannot land inside another frame.
    writeFrame(std::vector<std::uint8_t>(4, 0), [self, generation](const std::string& error) {
        if (error.empty()) {
            self->scheduleKeepalive(generation);
            return;
        }
        ZLOG(DEBUG, "ctl alive fail:" + error);
        self->closeCtlSession();
    });
}

}  // namespace zelqa
