// Internal: how long a listener waits after a failed accept (out of descriptors, say) before it
// tries again; the connection stays queued meanwhile rather than the loop spinning on it.
#pragma once

#include <chrono>

namespace zelqa {

inline constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace zelqa
