/*
 * Passes what the front ends ask for to the gateway session found under the flow's key, and puts
 * in place or removes the pieces this relies on. The controller is held weakly, so a request made
 * after it is gone does nothing. Stream calls look the session up afresh each time and do nothing
 * when there is none, except closing, which then gives up a channel kept for that key.
 */
#include "dataplane/GatewayFlows.h"

#include <boost/asio/post.hpp>

#include "core/VemLogManager.h"
#include "dataplane/ReadyChannels.h"
#include "dataplane/TunnelGatewayNIOSession.h"

namespace zelqa {

GatewayFlows::GatewayFlows(std::shared_ptr<GatewayControl> controller) : controller_(controller) {}

std::shared_ptr<TunnelGatewayNIOSession> GatewayFlows::session(std::uint16_t key) const {
    auto controller = controller_.lock();
    if (!controller) return nullptr;
    // A session of another type under this key also yields null, so callers treat it like a
    // missing one.
    return std::dynamic_pointer_cast<TunnelGatewayNIOSession>(controller->gwSession(key));
}

void GatewayFlows::createGwSession(std::uint16_t key, const std::string& addr, NetMode mode) {
    auto controller = controller_.lock();
    if (!controller) return;
    // The callback is handed to the controller itself; a strong pointer in it could keep the
    // controller alive.
    std::weak_ptr<GatewayControl> weak = controller;
    // No gateway for the flow: its front end closes the local connection, on the event loop.
    auto failed = [weak, key, mode] {
        auto c = weak.lock();
        if (!c) return;
        c->postToEventLoop([key, mode] {
            // The front end is looked up when the posted task runs, and a mode without one by then
            // is skipped.
            if (auto frontEnd = FlowFrontEnds::shared().forMode(mode)) frontEnd->closeStream(key);
        });
    };
    controller->createGwSession(key, addr, mode, std::move(failed));
}

void GatewayFlows::openStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                              const std::vector<std::string>& dnames, SendAddrType atype) {
    if (auto s = session(key)) s->openStream(key, daddr, dport, dnames, atype);
}

void GatewayFlows::socksOpenStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                                   SendAddrType atype) {
    if (auto s = session(key)) s->socksOpenStream(key, daddr, dport, atype);
}

void GatewayFlows::closeStream(std::uint16_t key) {
    if (auto s = session(key)) {
        s->closeStream(key);
    } else if (auto controller = controller_.lock()) {
        // Given up before it had a channel: one kept for it is free again.
        if (auto pool = controller->readyChannels()) pool->abandon(key);
    }
}

void GatewayFlows::halfCloseStream(std::uint16_t key) {
    if (auto s = session(key)) s->halfCloseStream(key);
}

// Without a session `ready` is dropped and never runs, so a caller cannot count on being called
// back.
void GatewayFlows::whenStreamWritable(std::uint16_t key, std::function<void()> ready) {
    if (auto s = session(key)) s->whenStreamWritable(key, std::move(ready));
}

// Without a session the bytes are dropped, and the caller gets no sign of it.
void GatewayFlows::sendStreamData(std::uint16_t key, std::span<const std::uint8_t> body) {
    if (auto s = session(key)) s->sendStreamData(key, body);
}

void GatewayFlows::releaseFlowCredit(std::uint16_t key) {
    if (auto s = session(key)) s->releaseFlowCredit(key);
}

void GatewayFlows::releaseFlowCredits(std::uint16_t key, std::size_t count) {
    if (count == 0) return;
    if (auto s = session(key)) s->releaseFlowCredits(key, count);
}

void GatewayFlows::gwSendIpData(std::span<const std::uint8_t> packet, const std::string& addr) {
    if (auto controller = controller_.lock()) controller->gwSendIpData(packet, addr);
}

void installDataPlane(GatewayControl& controller, GatewaySessionHooks hooks) {
    // Set before the factory, so that the first session it makes already finds these hooks.
    TunnelGatewayNIOSession::setHooks(std::move(hooks));
    std::weak_ptr<GatewayControl> weak = controller.weakControl();
    controller.setGatewaySessionFactory(
        [weak](std::uint16_t sport, NetMode mode) -> std::shared_ptr<GatewaySession> {
            auto c = weak.lock();
            if (!c) return nullptr;
            // A flow whose front end gave it up while its knock was out (its key is free again)
            // gets no session: no connect is made for a client that is gone.
            if (sport >= c->gatewayCount() && !FlowKeys::shared().inUse(sport)) {
                // Keys below gatewayCount() skip the in-use test: with a count of 4, key 3 goes on
                // to create(), while key 4 ends here unless it is in use.
                ZLOG(DEBUG, "流已结束，不再创建流会话:" + std::to_string(sport));
                return nullptr;
            }
            return TunnelGatewayNIOSession::create(c, sport, mode);
        });
    controller.setFlowExecutor([](std::uint16_t sport, std::function<void()> fn) {
        auto& lane = FlowLanes::shared().loopFor(sport);
        // On the lane's own thread `fn` runs before this call returns, ahead of work already
        // queued there; from other threads it joins the queue.
        if (lane.get_executor().running_in_this_thread())
            fn();
        else
            boost::asio::post(lane, std::move(fn));
    });
    if (auto previous = controller.readyChannels()) previous->clear();
    controller.setReadyChannels(std::make_shared<ReadyFlowChannels>(controller.weakControl().lock()));
    // Comes last, so that requests through the new gateway find the factory, executor and pool in
    // place.
    FlowFrontEnds::shared().setGateway(std::make_shared<GatewayFlows>(controller.weakControl().lock()));
}

void uninstallDataPlane(GatewayControl& controller) {
    // Goes first, so that this factory makes no further sessions while the rest is taken down.
    controller.setGatewaySessionFactory(nullptr);
    controller.setFlowExecutor(nullptr);
    if (auto ready = controller.readyChannels()) ready->clear();
    // From here on closeStream finds no pool and skips abandon().
    controller.setReadyChannels(nullptr);
    FlowFrontEnds::shared().setGateway(nullptr);
    TunnelGatewayNIOSession::setHooks({});
}

}  // namespace zelqa
