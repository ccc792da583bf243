// The controller session behind the main window's ControllerLink.
#include "home/ControllerLink.h"

#include "controller/TunnelServerNIOSession.h"

namespace zelqa {

namespace {

// Adapts a controller session to the ControllerLink interface. SessionLink queues each SessionCall
// with dispatchAsync, and this function maps the call to the session's method once the queued work
// runs. The readiness, rule and channel queries bypass that queue and ask the session directly.
// controllerLinkOf is the way in and hands out the adapter.
void runSessionCall(TunnelServerNIOSession& s, SessionCall c) {
    switch (c) {
        case SessionCall::knockReconnect:
            s.knockReconnect();
            break;
        case SessionCall::knockController:
            s.knockController();
            break;
        case SessionCall::closeCtlSession:
            s.closeCtlSession();
            break;
        case SessionCall::closeGatewaySessions:
            s.closeGatewaySessions();
            break;
        case SessionCall::refreshNetworkLater:
            s.refreshNetworkLater();
            break;
        case SessionCall::reconnectGwSession:
            s.reconnectGwSession();
            break;
        case SessionCall::autoopenRequest:
            s.autoopenRequest();
            break;
        case SessionCall::terminfoRequest:
            s.terminfoRequest();
            break;
    }
}

class SessionLink : public ControllerLink {
public:
    explicit SessionLink(std::shared_ptr<TunnelServerNIOSession> session) : s(std::move(session)) {}

    void run(SessionCall c) override {
        // A strong pointer in the closure would let waiting work prolong the session's life. The
        // weak one is locked when the work runs: success keeps the session alive for the length of
        // that call, failure skips it.
        s->dispatchAsync([weak = std::weak_ptr<TunnelServerNIOSession>(s), c] {
            if (auto alive = weak.lock()) runSessionCall(*alive, c);
        });
    }
    // The work is passed on as given, without the weak check used in run(), so whatever it
    // captures must stay valid until it has run.
    void onWorker(std::function<void()> work) override { s->dispatchAsync(std::move(work)); }
    bool ready() const override { return s->linkReady(); }
    bool hasSocksRules() const override { return !s->gatewayState().socksList().empty(); }
    bool channelClosed() const override { return s->ioClosed(); }
    void clearChannelClosed() override { s->clearIoClosed(); }
    void setBlockingNoticeShown(bool shown) override { s->signInState().setAlarmShow(shown); }

private:
    // Owned here, so the methods can use it without a null check.
    std::shared_ptr<TunnelServerNIOSession> s;
};

}  // namespace

const char* toString(SessionCall call) {
    switch (call) {
        case SessionCall::knockReconnect:
            return "knockReconnect";
        case SessionCall::knockController:
            return "knockController";
        case SessionCall::closeCtlSession:
            return "closeCtlSession";
        case SessionCall::closeGatewaySessions:
            return "closeGatewaySessions";
        case SessionCall::refreshNetworkLater:
            return "refreshNetworkLater";
        case SessionCall::reconnectGwSession:
            return "reconnectGwSession";
        case SessionCall::autoopenRequest:
            return "autoopenRequest";
        case SessionCall::terminfoRequest:
            return "terminfoRequest";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; without it the
    // function would end without returning a value.
    return "?";
}

std::shared_ptr<ControllerLink> controllerLinkOf(std::shared_ptr<TunnelServerNIOSession> session) {
    // SessionLink dereferences its session in each method, so an absent session gives no link at
    // all, and the caller has to test for null.
    if (!session) return nullptr;
    return std::make_shared<SessionLink>(std::move(session));
}

}  // namespace zelqa
