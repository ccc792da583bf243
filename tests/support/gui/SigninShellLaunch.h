// The application's shell with the sign-in page, for window tests against the testbed: the
// controller at `address` stored as the current profile, the page on `session` with a fixed
// device, and the signed-in content naming the user.
#pragma once

#include <memory>
#include <string>

#include "app/AppDelegate.h"

namespace zelqa {
class SystemInfoTransfer;
class TunnelServerNIOSession;
class UserDefaults;
}  // namespace zelqa

namespace zelqa::test {

std::unique_ptr<AppDelegate> launchSigninShell(UserDefaults& defaults, SystemInfoTransfer& sysInfo,
                                               std::shared_ptr<TunnelServerNIOSession> session,
                                               const std::string& address);

}  // namespace zelqa::test
