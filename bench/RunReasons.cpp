// The runner's plain reasons.
#include "bench/RunReasons.h"

#include <string.h>

#include <array>
#include <string_view>
#include <utility>

#include "UTun/NetworkPlan.h"

namespace zelqa::run {

namespace {

// Texts that end in details of their own (an error description) are matched by their start.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kReasons{{
    {"连接超时", "no answer to the knock: check the address, the knock port and that UDP gets through"},
    {"连接失败", "no TCP connection to the controller's sign-in port"},
    {"连接服务器失败",
     "the TLS link to the controller failed: check the resources' CA and client "
     "certificate and the deployment's server name"},
    {"获取控制器地址或端口为空", "the controller's knock answer named no sign-in endpoint"},
    {"解析失败", "the controller sent an answer that is not JSON"},
    {"用户名或密码错误", "the controller refused the user name or the password"},
    {"验证码错误", "the controller refused the code"},
    {"证书激活失败", "the certificate the controller issued could not be stored"},
    {"获取网络配置失败", "the controller's network answer holds no gateway list"},
    {"启动虚拟网卡失败", "the tunnel helper could not start"},
    {"网卡关闭，连接断开", "the tunnel helper stopped"},
    {"创建spa包socket连接超时", "no TCP connection to the gateway"},
    {"spa包发送失败", "the gateway's authorisation record could not be sent"},
    {"连接异常", "the gateway session was gone before its authorisation record"},
    {"网关拒绝", "the gateway refused this client"},
    {"连接成功", "up"},
    {"获取资源失败", "the controller's resource answer is not JSON"},
    {"加密失败", "the deployment's key cannot encrypt"},
    {"未知错误", "the controller gave no reason"},
}};

}  // namespace

std::optional<std::string> plainReason(const std::string& systemText) {
    for (const auto& [text, reason] : kReasons)
        if (systemText.starts_with(text)) return std::string(reason);
    return std::nullopt;
}

// Joins the system's text with its plain reason; a table match wins over fallback. "验证码错误" becomes
// "验证码错误 (the controller refused the code)", while an unlisted text with an empty fallback comes
// back unchanged.
std::string explained(const std::string& systemText, const std::string& fallback) {
    const auto reason = plainReason(systemText);
    const std::string why = reason ? *reason : fallback;
    // An empty text matches no table entry, so `why` is the fallback here, and the result is never
    // an empty string.
    if (systemText.empty()) return why.empty() ? std::string("no reason given") : why;
    return why.empty() ? systemText : systemText + " (" + why + ")";
}

// Expects the decoded exit code (what WEXITSTATUS gives), not the raw wait status, because it is
// compared directly with the utun constants. A code without a case still reaches the reader as a
// number.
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
        case utun::kExitNoInterface:
            // One exit code covers both causes, so the text has to name both.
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
        default:
            return "the helper ended with status " + std::to_string(exitStatus);
    }
}

// sigabbrev_np gives the name without its "SIG" prefix, so 9 reads "SIGKILL (signal 9)". It
// returns null for a number it doesn't know, which must be tested before a std::string is built
// from it; the number is printed either way.
std::string helperSignalReason(int signal) {
    const char* name = ::sigabbrev_np(signal);
    return std::string("the tunnel helper was killed by ") +
           (name ? "SIG" + std::string(name) : "an unknown signal") + " (signal " + std::to_string(signal) +
           ")";
}

}  // namespace zelqa::run
