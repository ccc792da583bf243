// The controller link as the main window drives it, one role of the controller session: the
// knocks, the closes and the periodic requests, run in order on the session's serial worker, and
// the few facts of the link the window reads (ready, SOCKS5 rules, a closed gateway channel).
#pragma once

#include <functional>
#include <memory>

namespace zelqa {

class TunnelServerNIOSession;

// The controller session's operations the main window asks for (recorded in tests).
enum class SessionCall {
    knockReconnect,
    knockController,
    closeCtlSession,
    closeGatewaySessions,
    refreshNetworkLater,
    reconnectGwSession,
    autoopenRequest,
    terminfoRequest,
};
const char* toString(SessionCall call);

class ControllerLink {
public:
    virtual ~ControllerLink() = default;

    // Runs `call` on the session's serial worker, behind everything asked before it (knocks resolve
    // names and close-all waits for the helper: never on the caller's thread); dropped once the
    // session is gone.
    virtual void run(SessionCall call) = 0;
    // Runs `work` on that same worker, in the same order (the desktop proxy's start and stop, which
    // must never overtake a close-all).
    virtual void onWorker(std::function<void()> work) = 0;

    // The controller link is up.
    virtual bool ready() const = 0;
    // The network answer holds SOCKS5 rules (a socks5 or global session serves them).
    virtual bool hasSocksRules() const = 0;
    // A gateway write found its channel closed; the report stays until cleared.
    virtual bool channelClosed() const = 0;
    virtual void clearChannelClosed() = 0;
    // A blocking notice is on screen (one at a time across the windows): who shows one sets it,
    // and clears it when the notice goes.
    virtual void setBlockingNoticeShown(bool shown) = 0;
};

// The link role of `session`, which lives as long as the result; the work it queues holds the
// session weakly.
std::shared_ptr<ControllerLink> controllerLinkOf(std::shared_ptr<TunnelServerNIOSession> session);

}  // namespace zelqa
