// The user-facing hooks of the network layers, connected to the windows: toasts (the data plane's
// honour "isShowToast"), the security-baseline notice, and the end of a progress wait.
#pragma once

#include <QObject>

#include <functional>
#include <string>

namespace zelqa {

class SystemInfoTransfer;
class TunnelServerNIOSession;
class VemNotification;

// Toast windows for `info`'s toast helpers; the baseline notice of `session` as a desktop
// notification when a notification server answers, else as a 5 s toast at the top right; the
// "dismissHud" notification dismisses the progress overlay while `context` lives.
void installWindowHooks(SystemInfoTransfer& info, TunnelServerNIOSession& session,
                        VemNotification& notifications, QObject* context);

// The data plane's notices: 1.5 s toasts at the top right while toasts are on.
std::function<void(const std::string& text)> dataPlaneToast(SystemInfoTransfer& info);

}  // namespace zelqa
