// `zelqa --sign-in FILE`: signs in without typing, for scripted runs and for tests that drive the
// whole program. FILE is a settings file of the headless runner (bench/RunSettings.h); the program
// takes "controller" (required: it never starts a testbed of its own), the credentials, "mode",
// the folders ("resources", "deployment", "library", "config"), "desktopProxy" and "timing" with
// the same meaning, and leaves the runner's own members ("socks5", "otp", ...) unused. The
// password is sealed with the deployment's key at once and never logged; keep the file private.
#pragma once

#include <filesystem>
#include <memory>

#include "bench/RunSettings.h"

class QObject;

namespace zelqa {

class ContentHost;
class DataPlane;
class SystemInfoTransfer;
class TunnelServerNIOSession;

// Reads FILE; throws run::SettingsError naming the member at fault, also when it names no
// controller.
run::RunSettings loadSignInSettings(const std::filesystem::path& file);

// Points the user's folders and the bundle's resources where the settings say (this process's
// environment) and shortens the intervals they name; call before anything reads them.
void applySignInSettings(const run::RunSettings& settings);

// Signs `session` in with `settings` as the sign-in page would: the session's fields, then the
// knock off the GUI thread. While `context` lives it logs the outcome, starts the proxies of the
// socks5 and global modes after the sign-in (the main window's part), and after the
// controller's sign-out shows a fresh sign-in page through `host`. GUI thread.
void startScriptedSignIn(const run::RunSettings& settings, TunnelServerNIOSession& session,
                         SystemInfoTransfer& info, std::shared_ptr<DataPlane> plane, ContentHost& host,
                         QObject* context);

}  // namespace zelqa
