// The sign-in page's environment over one controller session: where the session becomes the roles
// the page and its logic use (the sign-in flow, the process answer, the QR tab, the second factor
// and the connection tests).
#pragma once

#include <memory>

#include "signin/LoginPageLogic.h"

namespace zelqa {

class TunnelServerNIOSession;

// The environment on the given state alone: no lookups, device queries or monitor; every role is
// `session`'s.
LoginPageEnvironment loginPageEnvironmentOn(UserDefaults& defaults, SystemInfoTransfer& sysInfo,
                                            std::shared_ptr<TunnelServerNIOSession> session);

}  // namespace zelqa
