/*
 * Puts together what the account pages work with and carries out the sign-out. Ready-made members
 * of the environment are kept, and the empty ones get the process's defaults. The sign-out depends
 * on its order: forget, notify, mark, close.
 */
#include "pages/AccountEnvironment.h"

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/SystemInfoTransfer.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/UserDefaults.h"

namespace zelqa {

AccountEnvironment AccountEnvironment::standard() {
    AccountEnvironment e;
    e.sysInfo = &SystemInfoTransfer::shared();
    e.account = accountSessionOf(TunnelServerNIOSession::shared().shared_from_this());
    e.defaults = &UserDefaults::standard();
    e.completed();
    return e;
}

AccountEnvironment& AccountEnvironment::completed() {
    // Only empty members are filled, so a caller can set its own cipher or device facts before
    // calling this.
    if (!encrypt) encrypt = [](std::string_view plain) { return crypt3DES(true, plain); };
    if (!localAddresses) localAddresses = [] { return MacInfoTool::localAddresses(); };
    if (!deviceCode)
        deviceCode = [] { return MacInfoTool::platformIdentifier(PlatformIdentifierKind::uuid); };
    if (!appVersion) appVersion = [] { return MacInfoTool::appVersion(); };
    return *this;
}

void signOut(const AccountEnvironment& env) {
    if (env.account) env.account->forget();
    auto& center = NotificationCenter::defaultCenter();
    center.post(note::refreshResourceList);
    center.post(note::refreshResgroupsList);
    // What the sign-in kept for this user outside the session goes too (the web sign-in's cookies).
    center.post(note::sessionEnded);
    // Set before close-all starts, so that whatever reacts to the closing already finds the mark.
    if (env.sysInfo) env.sysInfo->manuallyDisconnect = true;
    // Without an account the notifications and the mark above still happen.
    if (!env.account) return;
    env.account->closeAll();
    env.account->forgetBehindClose();
}

}  // namespace zelqa
