// The runner's plain reasons.
#include "run/RunReasons.h"

#include <string.h>

#include "UTun/NetworkPlan.h"
#include "core/FailureText.h"

namespace zelqa::run {

// The lookup itself is failureInEnglish's; a text it does not know comes back as none, and
// explained() then turns to its fallback.
std::optional<std::string> plainReason(const std::string& systemText) {
    return failureInEnglish(systemText);
}

// Text "T" with reason "R" gives "T (R)"; with no reason but fallback "F", "T (F)"; with neither,
// "T". The result is never empty: without a text the reason stands bare, or "no reason given".
std::string explained(const std::string& systemText, const std::string& fallback) {
    const auto reason = plainReason(systemText);
    const std::string why = reason ? *reason : fallback;
    if (systemText.empty()) return why.empty() ? std::string("no reason given") : why;
    return why.empty() ? systemText : systemText + " (" + why + ")";
}

std::string explainedHint(const nlohmann::json& hint, const std::string& fallback) {
    const std::string msg = hint.is_object() ? hint.value("msg", std::string()) : std::string();
    // A wait that silentWaitNamed recognises wins: msg is then not looked up and the fallback goes
    // unused. A hint that is not an object goes to explained() as an empty text.
    const auto wait = hint.is_object() ? silentWaitNamed(hint.value("wait", std::string())) : std::nullopt;
    if (!wait) return explained(msg, fallback);
    return msg + " (" + silentWaitInEnglish(*wait, hint.value("request", std::string())) + ")";
}

// A status gets its own words only through a case here; a new utun::kExit constant without one
// falls to the default and shows as a bare number.
std::string helperExitReason(int exitStatus) {
    switch (exitStatus) {
        case utun::kExitNoSetting:
            return "the helper was started without its network setting";
        case utun::kExitNotText:
            return "the helper's network setting is not text";
        case utun::kExitUnreadable:
            return "the helper could not read its network setting";
        case utun::kExitNoDefaultRoute:
            return "this machine has no default route, which the tunnel keeps for the gateways";
        // One status covers two causes, so the text names both.
        case utun::kExitNoInterface:
            return "the tunnel interface could not be opened (CAP_NET_ADMIN, /dev/net/tun), or no "
                   "gateway gave a tunnel peer";
        case utun::kExitAddress:
            return "the tunnel's IPv4 address could not be set";
        case utun::kExitHostRoute:
            return "the route to a gateway could not be set";
        case utun::kExitRoute:
            return "an IPv4 route or a name-server route could not be set";
        case utun::kExitAddress6:
            return "the tunnel's IPv6 address could not be set";
        case utun::kExitRoute6:
            return "an IPv6 route could not be set";
        case utun::kExitLinks:
            return "the helper's loopback links to this program could not be set up";
        case utun::kExitSetuid:
            return "the helper is installed set-user-ID, which it refuses; install it with file capabilities";
        case utun::kExitHelperRuns:
            return "another user's tunnel helper runs on this machine";
        default:
            return "the helper ended with status " + std::to_string(exitStatus);
    }
}

std::string helperSignalReason(int signal) {
    // The name comes without its prefix, "KILL" for 9, giving "killed by SIGKILL (signal 9)". It
    // is null for a number without a name, and a std::string must not be built from null.
    const char* name = ::sigabbrev_np(signal);
    return std::string("the tunnel helper was killed by ") +
           (name ? "SIG" + std::string(name) : "an unknown signal") + " (signal " + std::to_string(signal) +
           ")";
}

}  // namespace zelqa::run
