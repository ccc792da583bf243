// `zelqa --sign-in FILE`: signs in without typing, for scripted runs and for tests that drive the
// whole program. FILE is a settings file of the headless runner (run/RunSettings.h); the program
// takes the controller, the credentials, "mode", the folders ("resources", "deployment",
// "library", "config"), "desktopProxy" and "timing" with the same meaning, and leaves the runner's
// own members ("socks5", "otp", ...) unused. The sign-in itself is the runner's
// (run/SignInDriver.h). The password is sealed with the deployment's key at once and never
// logged; keep the file private.
#pragma once

#include <filesystem>
#include <memory>

#include "run/RunSettings.h"

class QObject;

namespace zelqa {

class SignInFlow;
class SystemInfoTransfer;

// Signs the user in through `flow` with `settings` as the sign-in page would (the knock runs off the GUI
// thread). While `context` lives it logs the outcome and what the controller
// asks that a scripted sign-in does not answer. The sign-in page shows the main window once
// signed in, as after a typed sign-in; everything of the session is the main window's. GUI thread.
void startScriptedSignIn(const run::RunSettings& settings, std::shared_ptr<SignInFlow> flow,
                         SystemInfoTransfer& info, QObject* context);

}  // namespace zelqa
