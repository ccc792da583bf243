// The scripted sign-in that both front ends share: `zelqa --sign-in FILE` (the window) and
// zelqa-run (no window). Each reads a settings file (run/RunSettings.h), points the process's
// folders where it says, and signs the session in with the request built here, as the sign-in
// page does after a typed sign-in. What each does with the controller's questions is its own.
#pragma once

#include "controller/SignInRequest.h"
#include "run/RunSettings.h"

namespace zelqa {
class Observations;
class SignInFlow;
class SystemInfoTransfer;
}  // namespace zelqa

namespace zelqa::run {

// Points the user's folders and the bundle's resources where the settings say (this process's
// environment) and shortens the intervals they name; call before anything reads them.
void applySignInSettings(const RunSettings& settings);

// The sign-in the settings describe: the controller, the user, the capture mode and the password
// sealed with the current deployment's key (never kept in the clear). Throws std::runtime_error
// when the key cannot seal it.
SignInRequest signInRequestOf(const RunSettings& settings);

// Signs the user in with `request` through `flow`. The user counts as signed in from the thread that
// completes the sign-in, before anything else runs there (the keepalive and the pushed next steps work only
// for a signed-in user): `observations` keeps that observer, so it ends with them. The knock runs
// on the session's own worker.
void startSignIn(const SignInRequest& request, SignInFlow& flow, SystemInfoTransfer& info,
                 Observations& observations);

}  // namespace zelqa::run
