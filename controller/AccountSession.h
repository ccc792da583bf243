// The signed-in account, one role of the controller session, as the account pages (personal
// panel, password pages, settings) and the main window's sign-off see it: who is signed in and
// how, the initial-password state, the password change, close-all, and the one list of what
// signing off forgets.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelqa {

class SystemInfoTransfer;
class TunnelServerNIOSession;

class AccountSession {
public:
    virtual ~AccountSession() = default;

    virtual std::string userName() const = 0;
    // The web sign-in's login type ("wechat", "cas", ...); empty after a password sign-in.
    virtual std::string webSignInType() const = 0;
    // The gateway addresses of the network answer, for the system information page.
    virtual std::vector<std::optional<std::string>> gatewayHosts() const = 0;

    // The controller asks this user to replace an initial password.
    virtual bool initialPasswordPending() const = 0;
    // Sends "modifypwd" with both passwords enciphered. `initial`: it replaces the initial
    // password, and its answer comes back as "modifyInitialpwd".
    virtual void changePassword(const std::string& oldSealed, const std::string& newSealed, bool initial) = 0;
    // The initial password was replaced: no later appearance of the main window asks again.
    virtual void initialPasswordReplaced() = 0;

    // Close-all (capture front ends, helper, gateways, link), behind the session's other calls.
    virtual void closeAll() = 0;
    // Forgets the account now: the session's lists, keys, policy findings and initial-password
    // state, and the shared state's user data, devices, menu and watermark.
    virtual void forget() = 0;
    // Forgets it once more behind close-all and the answers still under way at the sign-out, so
    // that none of them can bring any of it back.
    virtual void forgetBehindClose() = 0;
    // The next sign-in from the sign-in page is a fresh connect.
    virtual void nextSignInConnects() = 0;
};

// The account role of `session`. `closeAll` replaces its close-all (the main window sends it the
// way of its other session calls); by default it is queued on the session's serial worker.
std::shared_ptr<AccountSession> accountSessionOf(std::shared_ptr<TunnelServerNIOSession> session,
                                                 std::function<void()> closeAll = {});

// The one list of what signing off forgets, in `session` and in `sysInfo`. Safe from any thread
// (each field is written whole).
void forgetAccount(TunnelServerNIOSession& session, SystemInfoTransfer& sysInfo);

}  // namespace zelqa
