/*
 * Turns parsed run settings into a running sign-in: folders and intervals are set first, then the
 * request is built, then the sign-in starts with its observer already in place.
 */
#include "run/SignInDriver.h"

#include <cstdlib>
#include <stdexcept>

#include "controller/SignInFlow.h"
#include "core/Cipher.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/Observations.h"
#include "platform/Paths.h"
#include "platform/Timing.h"

namespace zelqa::run {

namespace fs = std::filesystem;

void applySignInSettings(const RunSettings& s) {
    const auto point = [](const char* variable, const fs::path& folder) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        // Made absolute, so a later change of working directory cannot move the folder.
        Paths::pointFolder(variable, fs::absolute(folder));
    };
    ::setenv("ZELQA_RESOURCES", fs::absolute(s.resources).c_str(), 1);
    if (s.library) point("XDG_DATA_HOME", *s.library);
    if (s.config) point("XDG_CONFIG_HOME", *s.config);
    if (!s.timing.empty()) {
        // Starts from the current intervals because applyTiming changes only the named ones.
        Timing t = Timing::current();
        applyTiming(s, t);
        Timing::setCurrent(t);
    }
}

SignInRequest signInRequestOf(const RunSettings& s) {
    // Uses whichever deployment is current, so the caller must set it first.
    const auto sealed = crypt3DES(Deployment::current().des, true, s.password);
    if (!sealed) throw std::runtime_error("the password cannot be sealed with the deployment's key");
    SignInRequest request;
    request.host = s.controller.host;
    request.port = std::to_string(s.controller.port);
    request.user = s.username;
    request.sealedPassword = *sealed;
    request.mode = s.mode;
    return request;
}

void startSignIn(const SignInRequest& request, SignInFlow& flow, SystemInfoTransfer& info,
                 Observations& observations) {
    // Registered before signIn so the connection cannot be missed; `info` is captured by reference
    // and must outlive this observer.
    observations.onPostingThread(note::ctlConnected, [&info](const nlohmann::json&) { info.isLogin = true; });
    flow.signIn(request);
}

}  // namespace zelqa::run
