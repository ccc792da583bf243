// What the account pages (personal panel, password pages, settings) read and ask for, and the one
// way a signed-in user leaves: sign-out forgets everything of the account (`forgetAccount`'s
// list) and then runs the controller session's close-all.
//
// Threads: the pages call in on the GUI thread; close-all runs wherever `closeAll` sends it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/AccountSession.h"
#include "core/MacInfoTool.h"

namespace zelqa {

class SystemInfoTransfer;
class UserDefaults;

struct AccountEnvironment {
    SystemInfoTransfer* sysInfo = nullptr;
    // The signed-in account: the one role of the controller session these pages use.
    std::shared_ptr<AccountSession> account;
    UserDefaults* defaults = nullptr;
    // The password cipher (3DES, Base64); nothing when it fails.
    std::function<std::optional<std::string>(std::string_view plain)> encrypt;
    // Device facts of the system-information page; they may block (run off the GUI thread).
    std::function<LocalAddresses()> localAddresses;
    std::function<std::string()> deviceCode;
    std::function<std::string()> appVersion;

    // The process's session, shared state and defaults.
    static AccountEnvironment standard();
    // Fills in the cipher of the current deployment and the device facts left empty.
    AccountEnvironment& completed();
};

// The sign-out every page runs: forgets the account, tells the home page its lists are empty
// ("refreshResourceList", "refreshResgroupsList") and that the session ended ("sessionEnded"), marks the
// disconnection as the user's own and runs close-all; once close-all has run, the account is forgotten once
// more, so that an answer still under way at the sign-out cannot bring any of it back. The caller then
// returns to the sign-in page.
void signOut(const AccountEnvironment& env);

}  // namespace zelqa
