#include "app/ScriptedSignIn.h"

#include <QObject>

#include <cstdlib>
#include <thread>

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
    session.knockaddr.set(s.controller->host);
    session.knockport.set(std::to_string(s.controller->port));
    session.username.set(*s.username);
    session.password.set(*sealed);
    session.verifyNew = true;

    // Set on the thread that completes the sign-in, before anything else runs there: the
    // keepalive and the pushed next steps work only for a signed-in user.
    auto& centre = NotificationCenter::defaultCenter();
    centre.addObserver(context, "ctlConnected", [&info](const json&) { info.isLogin = true; });
    QObject::connect(context, &QObject::destroyed, [context] {
        NotificationCenter::defaultCenter().removeObserver(context, "ctlConnected");
    });
    auto signedIn = std::make_shared<bool>(false);
    const std::string who = *s.username;
    // A second observer of the same context and name would replace the first: the sign-in's own
    // uses a child object. The main window that the sign-in page shows next owns everything of
    // the signed-in session from here on (the proxies of the socks5 and global modes, the
    // controller's sign-out back to the sign-in page); this only logs.
    auto* watcher = new QObject(context);
    observe(watcher, "ctlConnected", [signedIn, who](const json&) {
        if (*signedIn) return;
        *signedIn = true;
        ZLOG(INFO, "scripted sign-in: signed in as " + who);
    });
    for (const char* name : {"systemHint", "errorRes"}) {
        observe(watcher, name, [signedIn, &session, name](const json& o) {
            const std::string msg =
                std::string(name) == "errorRes" ? session.errnotice.get() : readText(o, "msg");
            ZLOG(WARN, std::string("scripted sign-in: ") + (*signedIn ? "controller: " : "failed: ") + msg);
        });
    }
    for (const char* name : {"showChallenge", "devicebind", "queryLocalProcess", "getCaptcha"})
        observe(watcher, name, [name](const json&) {
            ZLOG(WARN, std::string("scripted sign-in: the controller asks for \"") + name +
                           "\", which a scripted sign-in does not answer");
        });
    observe(watcher, "autoOffline", [signedIn](const json&) {
        ZLOG(INFO, "scripted sign-in: signed out by the controller");
        *signedIn = false;
    });
    ZLOG(INFO, "scripted sign-in: knocking " + s.controller->text());
    // The knock resolves the host name: never on the GUI thread.
    std::thread([&session] { session.knockController(); }).detach();
}

}  // namespace zelqa
