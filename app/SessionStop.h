// The stop that every way out of the program runs: the user's sign-out of the controller session
// (close-all by capture mode), then the data plane. Blocks its caller until both are done.
#pragma once

#include <chrono>
#include <memory>

namespace zelqa {

class TunnelServerNIOSession;
class DataPlane;

// `eventLoopBound` bounds the wait for what close-all queued on the session's event loop.
void stopSessionAndDataPlane(TunnelServerNIOSession& session, const std::shared_ptr<DataPlane>& plane,
                             std::chrono::milliseconds eventLoopBound);

}  // namespace zelqa
