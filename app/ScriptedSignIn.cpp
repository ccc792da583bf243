#include "app/ScriptedSignIn.h"

#include <QObject>

#include <cstdlib>

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/JsonRead.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"
#include "ui/Observe.h"

namespace zelqa {

namespace fs = std::filesystem;
using nlohmann::json;

run::RunSettings loadSignInSettings(const fs::path& file) {
    run::RunSettings s = run::loadRunSettings(file, run::TestbedSettings{});
    if (s.usesTestbed()) throw run::SettingsError(file.string() + ": \"controller\" is required");
    if (!s.username || !s.password)
        throw run::SettingsError(file.string() + ": \"username\" and \"password\" are required");
    return s;
}

void applySignInSettings(const run::RunSettings& s) {
    const auto point = [](const char* variable, const fs::path& folder) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        ::setenv(variable, fs::absolute(folder).c_str(), 1);
    };
    if (s.resources) ::setenv("ZELQA_RESOURCES", fs::absolute(*s.resources).c_str(), 1);
    if (s.library) point("XDG_DATA_HOME", *s.library);
    if (s.config) point("XDG_CONFIG_HOME", *s.config);
    if (!s.timing.empty()) {
        Timing t = Timing::current();
        run::applyTiming(s, t);
        Timing::setCurrent(t);
    }
}

void startScriptedSignIn(const run::RunSettings& s, TunnelServerNIOSession& session, SystemInfoTransfer& info,
                         QObject* context) {
    const auto sealed = crypt3DES(Deployment::current().des, true, *s.password);
    if (!sealed) {
        ZLOG(ERROR, "scripted sign-in: the password cannot be sealed with the deployment's key");
        return;
    }
    info.netMode = s.mode;
    SignInRequest request;
    request.host = s.controller->host;
    request.port = std::to_string(s.controller->port);
    request.user = *s.username;
    request.sealedPassword = *sealed;
    request.mode = s.mode;

    // Set on the thread that completes the sign-in, before anything else runs there: the
    // keepalive and the pushed next steps work only for a signed-in user.
    observationsOf(context).onPostingThread(note::ctlConnected,
                                            [&info](const json&) { info.isLogin = true; });
    auto signedIn = std::make_shared<bool>(false);
    const std::string who = *s.username;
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
        observe(watcher, name, [signedIn, &session, name](const json& o) {
            const std::string msg = name == note::errorRes ? session.errnotice.get() : readText(o, "msg");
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
    ZLOG(INFO, "scripted sign-in: knocking " + s.controller->text());
    // The knock runs on the session's own worker: never on the GUI thread.
    session.signIn(request);
}

}  // namespace zelqa
