// What the account pages (personal panel, password pages, settings) read and ask for, and the one
// way a signed-in user leaves: sign-out forgets everything of the account in the shared state and
// then runs the controller session's close-all.
//
// Threads: the pages call in on the GUI thread; close-all runs wherever `closeAll` sends it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/MacInfoTool.h"

namespace zelqa {

class SystemInfoTransfer;
class TunnelServerNIOSession;
class UserDefaults;

struct AccountEnvironment {
    SystemInfoTransfer* sysInfo = nullptr;
    std::shared_ptr<TunnelServerNIOSession> session;
    UserDefaults* defaults = nullptr;
    // The controller session's close-all (capture front ends, helper, gateways, link); by default
    // queued on the session's serial worker behind the main window's other session calls.
    std::function<void()> closeAll;
    // The password cipher (3DES, Base64); nothing when it fails.
    std::function<std::optional<std::string>(std::string_view plain)> encrypt;
    // Sends "modifypwd" with both encrypted passwords.
    std::function<void(const std::string& oldPwd, const std::string& newPwd)> modifyPwd;
    // Device facts of the system-information page; they may block (run off the GUI thread).
    std::function<LocalAddresses()> localAddresses;
    std::function<std::string()> deviceCode;
    std::function<std::string()> appVersion;

    // The process's session, shared state and defaults, with the session's own operations.
    static AccountEnvironment standard();
    // Fills what is missing from `session` and the cipher of the current deployment.
    AccountEnvironment& completed();
};

// Forgets the signed-in account: the session's resource lists, keys, policy findings and
// initial-password state, and the shared state's user data, devices, menu and watermark. Safe
// from any thread (each field is written whole).
void forgetAccount(TunnelServerNIOSession& session, SystemInfoTransfer& sysInfo);

// The sign-out every page runs: forgets the account, tells the home page its lists are empty
// ("refreshResourceList", "refreshResgroupsList"), marks the disconnection as the user's own and
// runs close-all; once close-all has run, the account is forgotten once more, so that an answer
// still under way at the sign-out cannot bring any of it back. The caller then returns to the
// sign-in page.
void signOut(const AccountEnvironment& env);

}  // namespace zelqa
