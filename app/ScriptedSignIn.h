// `zelqa --sign-in FILE`: signs in without typing, for scripted runs and for tests that drive the
// whole program. FILE is a settings file of the headless runner (run/RunSettings.h); the program
// takes "controller" (required: it never starts a testbed of its own), the credentials, "mode",
// the folders ("resources", "deployment", "library", "config"), "desktopProxy" and "timing" with
// the same meaning, and leaves the runner's own members ("socks5", "otp", ...) unused. The
// password is sealed with the deployment's key at once and never logged; keep the file private.
#pragma once

#include <filesystem>

#include "run/RunSettings.h"

class QObject;

namespace zelqa {

class SystemInfoTransfer;
class TunnelServerNIOSession;

// Reads FILE; throws run::SettingsError naming the member at fault, also when it names no
// controller.
run::RunSettings loadSignInSettings(const std::filesystem::path& file);

// Points the user's folders and the bundle's resources where the settings say (this process's
// environment) and shortens the intervals they name; call before anything reads them.
void applySignInSettings(const run::RunSettings& settings);

// Signs `session` in with `settings` as the sign-in page would: the session's fields, then the
// knock off the GUI thread. While `context` lives it logs the outcome and what the controller
// asks that a scripted sign-in does not answer. The sign-in page shows the main window once
// signed in, as after a typed sign-in; everything of the session is the main window's. GUI thread.
void startScriptedSignIn(const run::RunSettings& settings, TunnelServerNIOSession& session,
                         SystemInfoTransfer& info, QObject* context);

}  // namespace zelqa
