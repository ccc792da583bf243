/*
 * Turns failure texts into words for people and into English explanations. A text is first looked
 * up by its start in a fixed table; one the table does not know is searched for cause words when
 * it is pure ASCII, and otherwise passes through unchanged. A second group handles the three waits
 * that can end in silence, converting them to and from short names and describing them in English
 * or Chinese. hintFailure joins both groups for a JSON hint. The functions work on constants and
 * their arguments, with no shared mutable state.
 */
#include "core/FailureText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/AsciiText.h"
#include "core/JsonRead.h"

namespace zelqa {

namespace {

// Used by both the table's "连接超时" entry and silentWaitInEnglish, so the two give the same advice.
constexpr std::string_view kNoKnockReply =
    "no answer to the knock: check the address, the knock port and that UDP gets through";

struct Known {
    std::string_view text;     // the system's text, matched by its start (it may end in details)
    std::string_view reason;   // plain Chinese; empty: the text says it plainly itself
    std::string_view english;  // the runner's explanation
};

// The texts the client itself and the controller use for failures. "连接服务器失败" ends in the
// error's own description, which the causes below read.
constexpr std::array<Known, 23> kKnown{{
    {"连接超时", "服务器没有响应，请确认网关的地址和端口，并检查网络", kNoKnockReply},
    {"连接失败", "无法连接服务器，请确认网关的地址和端口，并检查网络",
     "no TCP connection to the controller's sign-in port"},
    {"连接服务器失败", "",
     "the TLS link to the controller failed: check the resources' CA and client certificate and the "
     "deployment's server name"},
    {"获取控制器地址或端口为空", "服务器没有给出登录地址，请联系管理员",
     "the controller's knock answer named no sign-in endpoint"},
    {"解析失败", "服务器的应答无法识别，请稍后重试或联系管理员",
     "the controller sent an answer that is not JSON"},
    {"用户名或密码错误", "", "the controller refused the user name or the password"},
    {"验证码错误", "", "the controller refused the code"},
    {"证书激活失败", "无法保存服务器颁发的证书，请检查本机的存储空间和权限后重试",
     "the certificate the controller issued could not be stored"},
    {"获取网络配置失败", "没有拿到网络配置，请重新登录",
     "the controller's network answer holds no gateway list"},
    {"启动虚拟网卡失败", "虚拟网卡未能启动，请联系管理员检查客户端的安装",
     "the tunnel helper could not start"},
    {"网卡关闭，连接断开", "虚拟网卡已关闭，连接已断开，请重新连接", "the tunnel helper stopped"},
    {"与控制器的连接已断开", "与服务器的连接已断开，请重新连接", "the controller link was lost"},
    {"超过连接次数，断开", "连接多次中断，已断开，请重新连接",
     "the tunnel or its gateway was lost more often than a session recovers"},
    {"创建spa包socket连接超时", "连接网关超时，请检查网络后重新连接", "no TCP connection to the gateway"},
    {"spa包发送失败", "向网关发送授权信息失败，请重新连接",
     "the gateway's authorisation record could not be sent"},
    {"连接异常", "与网关的连接异常，请重新连接",
     "the gateway session was gone before its authorisation record"},
    {"网关拒绝", "网关拒绝了本设备的连接，请联系管理员", "the gateway refused this client"},
    {"网关地址无效", "网关地址无效，请在网关设置中检查地址",
     "the profile's address is not a host name or address"},
    {"连接成功", "", "up"},
    {"获取资源失败", "没有拿到资源列表，请重新登录", "the controller's resource answer is not JSON"},
    {"加密失败", "客户端无法加密登录信息，请联系管理员检查部署配置", "the deployment's key cannot encrypt"},
    {"未知错误", "服务器没有说明原因，请稍后重试或联系管理员", "the controller gave no reason"},
    {"网络不可用", "", "the network is not usable"},
}};

struct Cause {
    // Write the words in lower case, since causeOf compares them with lowered text. Places left
    // over are empty views.
    std::array<std::string_view, 4> words;  // any of them, case aside
    std::string_view reason;
};

// What an error description of the system (OpenSSL's, the socket's) comes down to.
constexpr std::array<Cause, 6> kCauses{{
    {{"refused"}, "服务器拒绝了连接，请确认网关的地址和端口，或稍后重试"},
    {{"timed out", "timeout"}, "连接服务器超时，请检查网络后重试"},
    {{"certificate", "handshake", "ssl", "verify"}, "无法与服务器建立安全连接，请联系管理员检查证书"},
    {{"unreachable", "no route"}, "网络不可达，请检查网络连接"},
    {{"not found", "resolve", "unknown host"}, "找不到服务器，请确认网关的地址"},
    {{"reset", "end of file", "broken pipe", "stream truncated"}, "与服务器的连接被中断，请重试"},
}};

// The fallback when the text after "连接服务器失败" names no known cause; kSystemFailed does the same for
// a bare ASCII description.
constexpr std::string_view kServerFailed = "无法连接服务器，请检查网络或稍后重试";
constexpr std::string_view kSystemFailed = "网络出错，请检查网络后重试";
constexpr std::string_view kNoReason = "操作没有成功，请稍后重试";
constexpr std::string_view kRegistrationRefused = "服务器拒绝了注册";

// The first cause in table order wins, not the first word in the text: "SSL handshake timed out"
// also contains "ssl" and "handshake", but comes out as a timeout because that row stands before
// the certificate row.
std::optional<std::string_view> causeOf(std::string_view description) {
    const std::string low = asciiLower(description);
    // find matches an empty word in every text, so without the test for it the first row, which
    // has spare places, would win whenever "refused" is absent.
    for (const Cause& cause : kCauses)
        for (std::string_view word : cause.words)
            if (!word.empty() && low.find(word) != std::string::npos) return cause.reason;
    return std::nullopt;
}

// Words for people in this client's texts are Chinese; a text without a character beyond ASCII
// is the system's own (an error description).
bool plainAscii(std::string_view text) {
    // The unsigned parameter matters: where char is signed, the bytes of UTF-8 characters beyond
    // ASCII are negative and would count as below 0x80.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

// The first match wins, so an entry whose text begins another entry's text would have to stand
// after it. The pointer goes into the constant table and stays valid.
const Known* knownFor(std::string_view text) {
    for (const Known& k : kKnown)
        if (text.starts_with(k.text)) return &k;
    return nullptr;
}

}  // namespace

FailureText plainFailure(const std::string& systemText) {
    if (systemText.empty()) return {std::string(kNoReason), {}};
    if (const Known* k = knownFor(systemText)) {
        if (!k->reason.empty()) return {std::string(k->reason), systemText};
        // This entry has no fixed reason because the answer depends on what follows it. "连接服务器失败:
        // Connection refused" leaves ": Connection refused", which gives the reason for "refused";
        // with nothing after the start, kServerFailed is used.
        if (k->text == "连接服务器失败")
            return {std::string(
                        causeOf(std::string_view(systemText).substr(k->text.size())).value_or(kServerFailed)),
                    systemText};
        // The text is itself the reason here, so the details stay empty rather than repeat it.
        return {systemText, {}};
    }
    if (plainAscii(systemText)) return {std::string(causeOf(systemText).value_or(kSystemFailed)), systemText};
    return {systemText, {}};
}

FailureText registrationFailure(const std::string& systemText, RegistrationStop where) {
    // Any other stop counts as a refusal: the reason is fixed and the system's text goes into the
    // details without a table lookup.
    if (where == RegistrationStop::failed) return plainFailure(systemText);
    return {std::string(kRegistrationRefused), systemText};
}

std::optional<std::string> failureInEnglish(const std::string& systemText) {
    if (const Known* k = knownFor(systemText)) return std::string(k->english);
    return std::nullopt;
}

std::string_view silentWaitName(SilentWait wait) {
    switch (wait) {
        case SilentWait::knock:
            return "knock";
        case SilentWait::tlsHandshake:
            return "tls";
        case SilentWait::answer:
            return "answer";
    }
    return "knock";
}

std::optional<SilentWait> silentWaitNamed(std::string_view name) {
    // Compares through silentWaitName, so each spelling stands in one place. A new wait must be
    // added to this list too, or its name will not be recognised.
    for (const SilentWait w : {SilentWait::knock, SilentWait::tlsHandshake, SilentWait::answer})
        if (silentWaitName(w) == name) return w;
    return std::nullopt;
}

std::string silentWaitInEnglish(SilentWait wait, std::string_view request) {
    switch (wait) {
        case SilentWait::knock:
            return std::string(kNoKnockReply);
        case SilentWait::tlsHandshake:
            return "the knock was answered and the controller took the TCP connection, but its TLS "
                   "handshake never completed: the controller's sign-in service does not answer";
        case SilentWait::answer:
            return "the controller took the " +
                   (request.empty() ? std::string("sign-in's request")
                                    : "\"" + std::string(request) + "\" request") +
                   " on its link and never answered it";
    }
    return {};
}

std::string silentWaitDetails(SilentWait wait, std::string_view request) {
    std::string which;
    switch (wait) {
        case SilentWait::knock:
            which = "未收到敲门回复";
            break;
        case SilentWait::tlsHandshake:
            which = "控制器的 TLS 握手没有完成";
            break;
        case SilentWait::answer:
            which = request.empty() ? std::string("控制器没有应答请求")
                                    : "控制器没有应答“" + std::string(request) + "”请求";
            break;
    }
    // The result starts with the table's "连接超时", so plainFailure and failureInEnglish recognise
    // the finished text as well.
    return "连接超时（" + which + "）";
}

FailureText hintFailure(const nlohmann::json& hint) {
    FailureText failure = plainFailure(readText(hint, "msg"));
    // For msg "连接超时" and wait "tls" the reason stays that of the timeout entry and the details
    // become "连接超时（控制器的 TLS 握手没有完成）". A wait that is none of the three names keeps the details
    // from plainFailure.
    if (const auto wait = silentWaitNamed(readText(hint, "wait")))
        failure.details = silentWaitDetails(*wait, readText(hint, "request"));
    return failure;
}

}  // namespace zelqa
