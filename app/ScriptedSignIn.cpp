#include "app/ScriptedSignIn.h"

#include <QObject>

#include <cstdlib>

#include "controller/SignInFlow.h"
#include "core/JsonRead.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "platform/NotificationCenter.h"
#include "run/SignInDriver.h"
#include "ui/Observe.h"

namespace zelqa {

using nlohmann::json;

void startScriptedSignIn(const run::RunSettings& s, std::shared_ptr<SignInFlow> flow,
                         SystemInfoTransfer& info, QObject* context) {
    SignInRequest request;
    try {
        request = run::signInRequestOf(s);
    } catch (const std::runtime_error& e) {
        ZLOG(ERROR, std::string("scripted sign-in: ") + e.what());
        return;
    }
    auto signedIn = std::make_shared<bool>(false);
    const std::string who = s.username;
    // A second observer of the same context and name would replace the first: the sign-in's own
    // uses a child object. The main window that the sign-in page shows next owns everything of
    // the signed-in session from here on (the proxies of the socks5 and global modes, the
    // controller's sign-out back to the sign-in page); this only logs.
    auto* watcher = new QObject(context);
    observe(watcher, note::ctlConnected, [signedIn, who](const json&) {
        if (*signedIn) return;
        *signedIn = true;
        ZLOG(INFO, "scripted sign-in: signed in as " + who);
    });
    for (const auto name : {note::systemHint, note::errorRes}) {
        observe(watcher, name, [signedIn, flow, name](const json& o) {
            const std::string msg = name == note::errorRes ? flow->failure() : readText(o, "msg");
            ZLOG(WARN, std::string("scripted sign-in: ") + (*signedIn ? "controller: " : "failed: ") + msg);
        });
    }
    for (const auto name : {note::showChallenge, note::devicebind, note::queryLocalProcess, note::getCaptcha})
        observe(watcher, name, [name](const json&) {
            ZLOG(WARN, "scripted sign-in: the controller asks for \"" + std::string(name.text()) +
                           "\", which a scripted sign-in does not answer");
        });
    observe(watcher, note::autoOffline, [signedIn](const json&) {
        ZLOG(INFO, "scripted sign-in: signed out by the controller");
        *signedIn = false;
    });
    ZLOG(INFO, "scripted sign-in: knocking " + s.controller.text());
    run::startSignIn(request, *flow, info, observationsOf(context));
}

}  // namespace zelqa
