// A gateway's main channel: its address request and answer, the 30-second keepalive, the IP
// packets of the tunnel, its row in the gateway centre, and the flow channels made ready to its
// gateway once it is online.
#include "dataplane/TunnelGatewayNIOSession.h"

#include <boost/asio/post.hpp>
#include "core/RouteLists.h"
#include "core/SystemInfoTransfer.h"

#include "core/FlowTimeline.h"
#include "core/VemLogManager.h"
#include "dataplane/FlowPorts.h"
#include "dataplane/GatewayPackets.h"
#include "dataplane/GatewaySessionParts.h"
#include "platform/MainQueue.h"
#include "platform/Timing.h"

namespace zelqa {

using gateway_session::compact;
using gateway_session::currentHooks;
using gateway_session::textAt;
using nlohmann::json;

// Takes a gateway's main channel from its address answer to running and keeps it alive. An
// accepted answer is stored in the shared network setting, then the row turns connected, the
// keepalive starts, the start group is left and flow channels are primed. Tunnel packets go out
// over the same channel. Each keepalive write raises a counter that a gateway KEEPALIVE frame sets
// back to 1, so too many unanswered ones end the keepalive and stop the helper. lock_ guards the
// channel pointer, while keepaliveGeneration_ voids timers and write completions of an earlier
// round.
void TunnelGatewayNIOSession::onAddress(const std::shared_ptr<Channel>& ch, const GatewayReply& reply) {
    ZLOG(DEBUG, "Address " + compact(reply.reply));
    if (reply.result != 100) {
        // A refused address request delivers no address: nothing is written.
        ZLOG(WARN, "获取地址失败: " + reply.comment);
        updateRow(reply.comment.empty() ? "获取地址失败" : reply.comment, 2);
        leaveStartGroup();
        return;
    }
    const auto found = reply.reply.find("content");
    const json content = found != reply.reply.end() ? *found : json();
    const auto inet = textAt(content, "vaddr", "inet");
    const auto gate = textAt(content, "vgate", "inet");
    const auto inet6 = textAt(content, "vaddr", "inet6");
    const auto gate6 = textAt(content, "vgate", "inet6");
    // A family missing from the answer leaves a default route, which still overwrites this
    // gateway's slot below, so no address of an earlier session survives.
    const VRoute v4 = inet ? parseVRoute(*inet) : VRoute{};
    const VRoute6 v6 = inet6 ? parseVRoute6(*inet6) : VRoute6{};

    const auto raddr = ch->link->remoteAddress();
    if (!raddr || raddr->empty()) {
        ZLOG(WARN, "获取远端地址为空");
        stopSession(key_);
        leaveStartGroup();
        updateRow("获取远端地址raddr为空", 2);
        return;
    }
    auto controller = ctl();
    if (!controller) return;
    const std::size_t gateways = controller->gatewayCount();
    // create() makes a session main only when its key is below gatewayCount(), so the key doubles
    // as the gateway's index.
    const std::size_t index = key_;
    controller->updateNetworkSetting([&](std::optional<NetworkSetting>& s) {
        if (!s) return;
        s->raddr = *raddr;
        // Stored at the gateway's own index, so the helper pairs each address with its
        // gateway's routes whatever the order of the answers.
        const std::size_t size = std::max({gateways, index + 1, s->vaddr.size()});
        for (auto* list : {&s->vaddr, &s->vmask, &s->vaddr6, &s->vPrefixLengths}) list->resize(size);
        s->vaddr[index] = v4.addr;
        s->vmask[index] = v4.mask;
        s->vaddr6[index] = v6.addr;
        s->vPrefixLengths[index] = v6.prefixLengths;
        if (gate)
            s->vgate[*raddr] = *gate;
        else
            s->vgate.erase(*raddr);
        if (gate6)
            s->vgate6[*raddr] = *gate6;
        else
            s->vgate6.erase(*raddr);
    });
    updateRow("连接成功", 1);
    // The count starts at 1 before the first tick: the KEEPALIVE handler resets only a count that
    // exists and is at least 1.
    ch->props.setGwKeepaliveCount(1);
    setupKeepaliveTimer();
    leaveStartGroup();
    primeReadyChannels();
}

void TunnelGatewayNIOSession::primeReadyChannels() {
    if (auto controller = ctl()) controller->primeTunnelGateway(key_);
}

// Copies the channel pointer under the lock and writes outside it. Without a usable channel the
// controller's session is closed; a packet that cannot be framed is dropped silently.
void TunnelGatewayNIOSession::writeIpDataPacket(std::span<const std::uint8_t> packet) {
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard lock(lock_);
        ch = gwChannel_;
    }
    if (!ch || !ch->link->remoteAddress() || ch->link->closed()) {
        ZLOG(DEBUG, "gwChannel is invalid");
        if (auto c = ctl()) c->closeCtlSession();
        return;
    }
    auto frame = ipDataflowPacket(packet);
    if (!frame) return;
    std::weak_ptr<GatewayControl> weakCtl = ctl_;
    ch->link->write(std::move(*frame), [weakCtl](bool ok) {
        if (ok) return;
        ZLOG(ERROR, "IP data 发送失败: channel closed");
        if (auto c = weakCtl.lock()) c->markIoClosed();
    });
}

void TunnelGatewayNIOSession::setupKeepaliveTimer() {
    // Cancelling cannot recall a wait that has already expired and is queued, as it arrives
    // without an error. The number catches it: a handler armed as 4 finds 5 after a new call and
    // returns.
    const std::uint64_t generation = ++keepaliveGeneration_;
    keepaliveTimer_.expires_after(Timing::current().gatewayKeepalive);
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    keepaliveTimer_.async_wait([weak, generation](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->keepaliveGeneration_ != generation || self->stopped_) return;
        self->keepaliveTick(generation);
    });
}

void TunnelGatewayNIOSession::keepaliveTick(std::uint64_t generation) {
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard lock(lock_);
        ch = gwChannel_;
    }
    if (!ch) return;
    // Returning here arms no new timer, so the keepalive rests until setupKeepaliveTimer is called
    // again.
    if (!ch->link->active()) {
        ZLOG(DEBUG, "channel isActive:false,gwHost:" + description() + ")");
        return;
    }
    std::weak_ptr<TunnelGatewayNIOSession> weak = weak_from_this();
    std::weak_ptr<Channel> weakCh = ch;
    ch->link->write(keepalivePacket(), [weak, weakCh, generation](bool ok) {
        auto self = weak.lock();
        auto c = weakCh.lock();
        if (!self || !c || self->keepaliveGeneration_ != generation) return;
        if (!ok) {
            ZLOG(ERROR, "gwchannel alive error:channel closed");
            self->keepaliveLost();
            return;
        }
        ZLOG(DEBUG, "gwchannel alive success");
        // Counted once the write succeeds. With a limit of 10 and no answers, the ninth write
        // gives 10 and passes, the tenth gives 11 and the gateway counts as lost.
        const std::int64_t count = c->props.gwKeepaliveCount().value_or(1) + 1;
        c->props.setGwKeepaliveCount(count);
        auto controller = self->ctl();
        const std::int64_t limit = controller ? controller->sysInfo().gwAliveFailCount.load() : 10;
        if (count > limit) {
            ZLOG(DEBUG, "gwchannel alive error:gwKeepaliveCount>SystemInfoTransfer.shared.gwAliveFailCount");
            self->keepaliveLost();
            return;
        }
        // The next wait is armed only from the write's completion, so two keepalives of one round
        // never overlap.
        self->setupKeepaliveTimer();
    });
}

void TunnelGatewayNIOSession::keepaliveLost() {
    // Raised first, so a write completion still under way cannot arm the timer again.
    ++keepaliveGeneration_;
    keepaliveTimer_.cancel();
    removeSessionTable();
    if (auto stopHelper = currentHooks().stopHelper) stopHelper();
}

bool TunnelGatewayNIOSession::mainChannelOpen() {
    std::lock_guard lock(lock_);
    // stop() closes the link but leaves gwChannel_ set, so the pointer alone does not show an open
    // channel.
    return gwChannel_ && !stopped_;
}

std::optional<std::string> TunnelGatewayNIOSession::mainRemoteAddress() {
    std::lock_guard lock(lock_);
    if (!gwChannel_) return std::nullopt;
    return gwChannel_->link->remoteAddress();
}

void TunnelGatewayNIOSession::leaveStartGroup(bool onlyBeforeTunnel) {
    if (!main_) return;
    auto controller = ctl();
    if (!controller) return;
    // onOnline passes false when a gateway comes back while the tunnel runs, since this test would
    // otherwise keep it from leaving.
    if (onlyBeforeTunnel && controller->tunnelConnected()) return;
    // Tested before the flag is taken: a call made while nobody has entered the group must not use
    // up this session's single leave.
    if (controller->groupEnterCount() < 1) return;
    // One leave per gateway and start-up, whichever of its events comes first.
    if (leftGroup_.exchange(true)) return;
    controller->incrementGroupLeaveCount();
}

}  // namespace zelqa
