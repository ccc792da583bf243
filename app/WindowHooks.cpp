/*
 * Hands the network layers callbacks that end in windows; they hold `info` and `notifications` by
 * reference, so both must outlive the callbacks.
 */
#include "app/WindowHooks.h"

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "ui/KProgressHUD.h"
#include "ui/Observe.h"
#include "ui/ToastWindowController.h"
#include "ui/VemNotification.h"

namespace zelqa {

void installWindowHooks(SystemInfoTransfer& info, TunnelServerNIOSession& session,
                        VemNotification& notifications, QObject* context) {
    installToastWindows(info);
    // grant() is asked for each notice, so a changed answer counts from the next one.
    session.setNoticeShower([&info, &notifications](const std::string& text) {
        if (notifications.grant())
            notifications.showNotification(QString::fromStdString(text));
        else
            info.showToast(text, 5.0, ToastAligenment::TopRight);
    });
    // A second observer of this name on the same `context` would replace this one.
    observe(context, note::dismissHud, [](const nlohmann::json&) { KProgressHUD::dismissHud(); });
}

std::function<void(const std::string& text)> dataPlaneToast(SystemInfoTransfer& info) {
    return
        [&info](const std::string& text) { info.showToastIfEnabled(text, 1.5, ToastAligenment::TopRight); };
}

}  // namespace zelqa
