#include "app/SessionStop.h"

#include <future>
#include <string>

#include "controller/TunnelServerNIOSession.h"
#include "core/VemLogManager.h"
#include "dataplane/DataPlane.h"

namespace zelqa {

void stopSessionAndDataPlane(TunnelServerNIOSession& session, const std::shared_ptr<DataPlane>& plane,
                             std::chrono::milliseconds eventLoopBound) {
    // The user's sign-out: nothing reconnects behind it.
    session.sysInfo().manuallyDisconnect = true;
    session.closeCtlSession();
    // What close-all queued on the event loop (closing the link, the gateway channels) runs
    // before the data plane goes.
    auto idle = std::make_shared<std::promise<void>>();
    auto done = idle->get_future();
    session.postToEventLoop([idle] { idle->set_value(); });
    if (done.wait_for(eventLoopBound) != std::future_status::ready)
        ZLOG(WARN, "the controller event loop did not settle within " +
                       std::to_string(eventLoopBound.count()) + " ms; stopping the data plane anyway");
    // The helper (and with it the routes and resolver change) and the proxies, waited for.
    if (plane) plane->uninstall();
}

}  // namespace zelqa
