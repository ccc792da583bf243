// A captured flow's own channel: made for its flow or ahead of one (standby), its open request
// and answer, stream data with its credit, the close, the open deadline and the flow keepalive.
#include "dataplane/TunnelGatewayNIOSession.h"

#include <boost/asio/post.hpp>

#include "core/FlowTimeline.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "dataplane/FlowPorts.h"
#include "dataplane/GatewayPackets.h"
#include "dataplane/GatewaySessionParts.h"
#include "platform/MainQueue.h"
#include "platform/Timing.h"

namespace zelqa {

namespace asio = boost::asio;
using gateway_session::sportOf;

// Returns a session that waits without a flow, or null when `create` gave a main session, which
// cannot be adopted. `key` only holds its place in the table until adoptFlow() puts the flow's
// port there.
std::shared_ptr<TunnelGatewayNIOSession> TunnelGatewayNIOSession::createStandby(
    std::shared_ptr<GatewayControl> controller, std::uint16_t key, NetMode mode, StandbyHooks hooks) {
    auto session = create(std::move(controller), key, mode);
    if (session->main_) return nullptr;
    session->standby_ = true;
    session->standbyHooks_ = std::move(hooks);
    return session;
}

void TunnelGatewayNIOSession::armStandbyLifetime() {
    // From its online request: a gateway that never answers it ends the channel too.
    openTimer_.expires_after(Timing::current().readyChannelIdle);
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    openTimer_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        // The wait can already have expired, with no error to show, when adoptFlow() reuses the
        // timer; the `standby_` test keeps such a late handler from closing a flow just adopted.
        if (ec || !self || self->stopped_ || !self->standby_) return;
        // Set before closeFlow(), which reads it to report Expired rather than Closed.
        self->standbyExpired_ = true;
        self->closeFlow(self->key_, false);
    });
}

// Reports the end at most once: the exchange lets the first caller through, and the hooks are
// moved out before the call, so whatever the hook does finds the session no longer on standby.
void TunnelGatewayNIOSession::endStandby(StandbyEnd how) {
    if (!standby_.exchange(false)) return;
    auto hooks = std::exchange(standbyHooks_, {});
    if (hooks.ended) hooks.ended(this, how);
}

// Empties `settled_` before calling it, so a second or nested call does nothing.
void TunnelGatewayNIOSession::settle() {
    if (auto settled = std::exchange(settled_, nullptr)) settled();
}

// Turns a ready standby into the channel of flow `sport`. On false nothing has changed and
// `settled` is neither kept nor called, so the caller can go another way. On true, `settled` runs
// at the latest when the flow closes, which can be before this returns if no front end serves the
// mode.
bool TunnelGatewayNIOSession::adoptFlow(std::uint16_t sport, std::function<void()> settled) {
    if (!standby_ || !standbyReady_ || stopped_ || main_) return false;
    const std::uint16_t old = key_;
    std::shared_ptr<Channel> ch;
    {
        // The move to the new port happens under one lock, so a lookup never finds the channel
        // missing or under both ports. With key 7 and sport 50000, entry 7 goes and 50000 leads to
        // the same channel; `ch->key` and `key_` must both follow, because onOpenflow() compares
        // them to stop the deadline.
        std::lock_guard lock(lock_);
        auto it = sessionTable_.find(old);
        if (it == sessionTable_.end() || it->second->link->closed()) return false;
        ch = it->second;
        sessionTable_.erase(it);
        ch->key = sport;
        ch->props.setChannelSport(sport);
        sessionTable_[sport] = ch;
        key_ = sport;
    }
    // Cleared directly, not through endStandby(): an adoption is not an end, so the `ended` hook
    // stays silent. From here closeFlow() tells the front end again.
    standby_ = false;
    standbyHooks_ = {};
    settled_ = std::move(settled);
    // The steps this flow did not have to wait for, all passed now.
    for (auto step : {FlowStep::Knock, FlowStep::Connect, FlowStep::Tls, FlowStep::Online})
        FlowTimeline::mark(sport, step);
    armOpenDeadline();
    ZLOG(DEBUG, std::string(mode_ == NetMode::Socks5 ? "open flow 端口:" : "tun open flow 端口:") +
                    std::to_string(sport));
    if (auto frontEnd = FlowFrontEnds::shared().forMode(mode_))
        frontEnd->openStream(sport);
    else
        closeFlow(sport, false);
    return true;
}

// Shares `openTimer_` with the standby lifetime: setting the new expiry cancels the wait still
// pending there, so an adopted channel is no longer bound by its idle limit.
void TunnelGatewayNIOSession::armOpenDeadline() {
    openTimer_.expires_after(Timing::current().openflowAnswer);
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    openTimer_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->stopped_) return;
        ZLOG(WARN, "网关未应答openflow，关闭流:" + std::to_string(self->key_));
        self->closeFlow(self->key_, true, FlowFailure::General);
    });
}

// Only result 100 for a port with a channel opens the flow. Each path accounts for the credit of
// the reply itself: the front end returns it on success, the other branches release it here,
// before any close.
void TunnelGatewayNIOSession::onOpenflow(const GatewayReply& reply) {
    const auto sport = sportOf(reply.reply);
    // The range is checked before the cast, since 65537 would narrow to 1 and hit another flow.
    auto ch =
        sport && *sport >= 0 && *sport <= 0xFFFF ? flowChannel(static_cast<std::uint16_t>(*sport)) : nullptr;
    if (ch && ch->key == key_) openTimer_.cancel();  // answered, either way
    if (reply.result == 100 && ch) {
        FlowTimeline::mark(ch->key, FlowStep::OpenReply);
        if (auto frontEnd = FlowFrontEnds::shared().forMode(mode_)) {
            frontEnd->flowOpened(ch->key);  // releases the reply's credit
            return;
        }
        release(ch);
        closeFlow(ch->key, false);
        return;
    }
    if (reply.result != 100) toast(reply.comment);
    if (ch) {
        release(ch);
        // The gateway's result code becomes the reason, so the front end gets flowFailed() and not
        // a plain close.
        closeFlow(ch->key, true, openflowFailure(reply.result));
    } else if (auto own = flowChannel(key_)) {
        // The reply names no channel here. Its credit goes back to the session's own channel, and
        // the flow stays open with its deadline still running.
        release(own);
    }
}

// A close from the gateway carries no reason, so the front end sees an ordinary closeStream().
void TunnelGatewayNIOSession::onCloseflow(const GatewayReply& reply) {
    const auto sport = sportOf(reply.reply);
    if (!sport || *sport < 0 || *sport > 0xFFFF) return;
    closeFlow(static_cast<std::uint16_t>(*sport), true);
}

// `okText` and `failText` are kept as bare pointers until the write completes, so they must
// outlive it; the callers pass string literals.
void TunnelGatewayNIOSession::writeOpenflow(std::uint16_t sport, const OpenflowRequest& request,
                                            const char* okText, const char* failText) {
    auto body = openflowRequestBody(request);
    if (!body) {
        ZLOG(ERROR, "封装失败");
        stopSession(sport);
        return;
    }
    auto ch = flowChannel(sport);
    if (!ch) return;
    auto packet = gatewayPacket(GatewayProto::TCP_OPENFLOW, *body);
    if (!packet) return;
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    FlowTimeline::mark(sport, FlowStep::OpenRequest);
    ch->link->write(std::move(*packet), [weak, sport, okText, failText](bool ok) {
        if (ok) {
            ZLOG(DEBUG, okText);
            return;
        }
        ZLOG(ERROR, std::string(failText) + "channel closed");
        if (auto self = weak.lock()) self->stopSession(sport);
    });
}

namespace {
// The destination part of an OPENFLOW request; the caller adds the device's address and names.
OpenflowRequest openflowRequest(GatewayControl& controller, std::uint16_t sport, const std::string& daddr,
                                std::uint16_t dport, SendAddrType atype) {
    OpenflowRequest r;
    r.addrtype = atype;
    r.dhost = daddr;
    r.dport = dport;
    r.sport = sport;
    r.platform = controller.sysInfo().platform.get();
    return r;
}
}  // namespace

// Off the session's loop the call posts itself there and returns at once. The capture copies
// `daddr` and `dnames`, although they are references, so the caller's strings may be gone by then.
void TunnelGatewayNIOSession::openStream(std::uint16_t sport, const std::string& daddr, std::uint16_t dport,
                                         const std::vector<std::string>& dnames, SendAddrType atype) {
    if (!onOwnLoop()) {
        return post([=, this] { openStream(sport, daddr, dport, dnames, atype); });
    }
    auto controller = ctl();
    if (!controller) return;
    OpenflowRequest r = openflowRequest(*controller, sport, daddr, dport, atype);
    r.mac = controller->signedInMacInfo().mac;
    r.dname = dnames;
    writeOpenflow(sport, r, "tun open flow 发送成功", "tun open flow 发送失败: ");
}

void TunnelGatewayNIOSession::socksOpenStream(std::uint16_t sport, const std::string& daddr,
                                              std::uint16_t dport, SendAddrType atype) {
    if (!onOwnLoop()) return post([=, this] { socksOpenStream(sport, daddr, dport, atype); });
    auto controller = ctl();
    if (!controller) return;
    OpenflowRequest r = openflowRequest(*controller, sport, daddr, dport, atype);
    // This mode takes the MAC from the system information, while openStream() takes the signed-in
    // one; it also sends no `dname`.
    r.mac = controller->sysInfo().macInfo.get().mac;
    writeOpenflow(sport, r, "open flow 发送成功", "open flow 发送失败: ");
}

void TunnelGatewayNIOSession::closeStream(std::uint16_t sport) {
    if (!onOwnLoop()) return post([=, this] { closeStream(sport); });
    auto ch = flowChannel(sport);
    if (!ch) {
        if (sport == key_ && !main_ && !stopped_) {
            // Given up while its knock, connect or TLS is still out: that work ends where it
            // finds the session stopped, and the front end is not told again.
            abandoned_ = true;
            closeFlow(sport, false);
        }
        return;
    }
    ch->closedByFrontEnd = true;
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    auto packet = gatewayPacket(GatewayProto::TCP_CLOSEFLOW, closeflowRequestBody(sport));
    if (!packet) return;
    // The channel is closed from the write's completion, sent or failed, because closing it right
    // away could cut off the request still queued. The front end asked for this close, so it is
    // not told.
    ch->link->write(std::move(*packet), [weak, sport](bool ok) {
        if (ok)
            ZLOG(DEBUG, "关闭session发送成功");
        else
            ZLOG(ERROR, "关闭session发送失败: channel closed");
        if (auto self = weak.lock()) self->closeFlow(sport, false);
    });
}

void TunnelGatewayNIOSession::sendStreamData(std::uint16_t sport, std::span<const std::uint8_t> body) {
    if (!onOwnLoop()) {
        // A span owns nothing, so the bytes are copied before the hop to the loop.
        return post([this, sport, copy = std::vector<std::uint8_t>(body.begin(), body.end())] {
            sendStreamData(sport, copy);
        });
    }
    auto ch = flowChannel(sport);
    if (!ch) return;
    auto packet = tcpDataflowPacket(sport, body);
    if (!packet) {
        ZLOG(ERROR, "session stream 过长");
        return;
    }
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    ch->link->write(std::move(*packet), [weak, sport](bool ok) {
        if (ok) return;
        ZLOG(ERROR, "session stream 发送失败: channel closed");
        if (auto self = weak.lock()) self->stopSession(sport);
    });
}

// Sends the same request as closeStream() but keeps the channel in the table and its link open, so
// data from the gateway can still arrive. A failed write is only logged.
void TunnelGatewayNIOSession::halfCloseStream(std::uint16_t sport) {
    if (!onOwnLoop()) return post([=, this] { halfCloseStream(sport); });
    auto ch = flowChannel(sport);
    if (!ch) return;
    auto packet = gatewayPacket(GatewayProto::TCP_CLOSEFLOW, closeflowRequestBody(sport));
    if (!packet) return;
    ch->link->write(std::move(*packet), [](bool ok) {
        if (ok)
            ZLOG(DEBUG, "关闭session发送成功");
        else
            ZLOG(ERROR, "关闭session发送失败: channel closed");
    });
}

// If the flow has no channel any more, `ready` is dropped without being called; a caller must not
// count on it to finish its own cleanup.
void TunnelGatewayNIOSession::whenStreamWritable(std::uint16_t sport, std::function<void()> ready) {
    if (!onOwnLoop()) {
        return post([this, sport, ready = std::move(ready)]() mutable {
            whenStreamWritable(sport, std::move(ready));
        });
    }
    auto ch = flowChannel(sport);
    if (!ch) return;
    ch->link->whenQueuedAtMost(kFlowWriteLowWater, std::move(ready));
}

void TunnelGatewayNIOSession::releaseFlowCredit(std::uint16_t sport) {
    releaseFlowCredits(sport, 1);
}

// Returns several credits with a single hop to the loop and one lookup; a count of 0 releases
// nothing.
void TunnelGatewayNIOSession::releaseFlowCredits(std::uint16_t sport, std::size_t count) {
    if (!onOwnLoop()) return post([=, this] { releaseFlowCredits(sport, count); });
    const auto ch = channelFor(sport);
    for (std::size_t i = 0; i < count; ++i) release(ch);
}

// Ends the channel of `sport`. For the session's own key it also ends the session, even if no
// channel exists yet, as when connecting failed; for another port the session goes on.
void TunnelGatewayNIOSession::closeFlow(std::uint16_t sport, bool tellFrontEnd,
                                        std::optional<FlowFailure> why) {
    std::shared_ptr<Channel> ch;
    {
        // The lock covers the table alone. The link is closed and the front end called after it is
        // released, since code reached from there may look up a flow and need the same lock.
        std::lock_guard lock(lock_);
        auto it = sessionTable_.find(sport);
        if (it != sessionTable_.end()) {
            ch = it->second;
            sessionTable_.erase(it);
        }
    }
    if (ch) {
        ch->link->close();
        ZLOG(DEBUG, "关闭gateway channel" + std::to_string(sport) + "成功");
    }
    // Silent for a flow the front end gave up itself and for a standby, which no front end knows
    // yet.
    if (tellFrontEnd && (ch || sport == key_) && !abandoned_ && !standby_) tellFrontEndClosed(sport, why);
    if (sport == key_ && !main_) {
        settle();
        if (standby_)
            endStandby(!standbyReady_ ? StandbyEnd::Failed
                                      : (standbyExpired_ ? StandbyEnd::Expired : StandbyEnd::Closed));
        // The flow is over: the session leaves the controller's table and stops its timer.
        stopped_ = true;
        keepaliveTimer_.cancel();
        flowTimer_.cancel();
        openTimer_.cancel();
        cancelConnect();
        if (auto c = ctl()) c->eraseGwSession(key_, this);
    }
}

void TunnelGatewayNIOSession::tellFrontEndClosed(std::uint16_t sport, std::optional<FlowFailure> why) {
    auto frontEnd = FlowFrontEnds::shared().forMode(mode_);
    if (!frontEnd) return;
    if (why)
        frontEnd->flowFailed(sport, *why);
    else
        frontEnd->closeStream(sport);
}

void TunnelGatewayNIOSession::startFlowKeepaliveTimer() {
    // A new generation retires the earlier round of checks: after a second start, a handler
    // carrying 1 finds 2 and returns without setting the timer again. The first check runs at
    // once, not after an interval.
    const std::uint64_t generation = ++flowGeneration_;
    checkFlowAlive(generation);
}

void TunnelGatewayNIOSession::checkFlowAlive(std::uint64_t generation) {
    if (stopped_ || generation != flowGeneration_) return;
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard lock(lock_);
        // Copies the pointers so the writes run without the lock, and a channel removed meanwhile
        // stays valid for this round.
        for (auto& [key, ch] : sessionTable_) channels.push_back(ch);
    }
    for (auto& ch : channels) {
        // Only an active link whose mark is 1 gets a keepalive; an absent mark counts as 0. The
        // mark is cleared before the write, so the next round skips the channel unless something
        // has set it to 1 again.
        if (ch->props.recentData().value_or(0) != 1 || !ch->link->active()) continue;
        ch->props.setRecentData(0);
        std::weak_ptr<Channel> weakCh = ch;
        ch->link->write(keepalivePacket(), [weakCh](bool ok) {
            if (ok) {
                ZLOG(DEBUG, "channel alive success");
                return;
            }
            ZLOG(ERROR, "channel alive fail:channel closed");
            if (auto c = weakCh.lock()) c->link->close();
        });
    }
    flowTimer_.expires_after(Timing::current().flowKeepalive);
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    flowTimer_.async_wait([weak, generation](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!ec && self) self->checkFlowAlive(generation);
    });
}

// Null when the port has no channel. The shared pointer keeps the channel alive after the lock is
// released, though it may have left the table by then.
std::shared_ptr<TunnelGatewayNIOSession::Channel> TunnelGatewayNIOSession::flowChannel(std::uint16_t sport) {
    std::lock_guard lock(lock_);
    auto it = sessionTable_.find(sport);
    return it == sessionTable_.end() ? nullptr : it->second;
}

}  // namespace zelqa
