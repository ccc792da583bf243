// The one table of plain reasons: the system's texts, Chinese or not, become words a user can act
// on, and the system's own text stays beside them as the details.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/FailureText.h"
#include "tests/support/FailureTextPrinting.h"

using namespace zelqa;

namespace {

bool hasLatinLetter(const std::string& text) {
    for (unsigned char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return false;
}

}  // namespace

TEST(FailureText, SystemTextsBecomePlainReasonsWithTheTextAsDetails) {
    const struct {
        std::string text, reason, details;
    } cases[] = {
        // The TLS link's failures, by the error's own description.
        {"连接服务器失败: Connection refused", "服务器拒绝了连接，请确认网关的地址和端口，或稍后重试",
         "连接服务器失败: Connection refused"},
        {"连接服务器失败: certificate verify failed (SSL routines)",
         "无法与服务器建立安全连接，请联系管理员检查证书",
         "连接服务器失败: certificate verify failed (SSL routines)"},
        {"连接服务器失败: Connection timed out", "连接服务器超时，请检查网络后重试",
         "连接服务器失败: Connection timed out"},
        {"连接服务器失败: stream truncated", "与服务器的连接被中断，请重试",
         "连接服务器失败: stream truncated"},
        {"连接服务器失败: spaData加密失败", "无法连接服务器，请检查网络或稍后重试",
         "连接服务器失败: spaData加密失败"},
        // The socket's own description alone (the knock's socket could not be made).
        {"Network is unreachable", "网络不可达，请检查网络连接", "Network is unreachable"},
        {"Host not found (authoritative)", "找不到服务器，请确认网关的地址",
         "Host not found (authoritative)"},
        {"Address family not supported by protocol", "网络出错，请检查网络后重试",
         "Address family not supported by protocol"},
        // The client's own short texts say what to check.
        {"连接超时", "服务器没有响应，请确认网关的地址和端口，并检查网络", "连接超时"},
        {"连接失败", "无法连接服务器，请确认网关的地址和端口，并检查网络", "连接失败"},
        {"网关拒绝: 维护中", "网关拒绝了本设备的连接，请联系管理员", "网关拒绝: 维护中"},
        {"未知错误", "服务器没有说明原因，请稍后重试或联系管理员", "未知错误"},
        // Texts already written for users stand as they are.
        {"用户名或密码错误", "用户名或密码错误", ""},
        {"账号已锁定，请30分钟后再试", "账号已锁定，请30分钟后再试", ""},
        {"", "操作没有成功，请稍后重试", ""},
    };
    for (const auto& c : cases) {
        const FailureText f = plainFailure(c.text);
        EXPECT_EQ(f.reason, c.reason) << c.text;
        EXPECT_EQ(f.details, c.details) << c.text;
        EXPECT_FALSE(hasLatinLetter(f.reason) && c.text != f.reason)
            << "English in the reason for " << c.text;
    }
}

TEST(FailureText, TheRunnersExplanationsComeFromTheSameTable) {
    EXPECT_EQ(failureInEnglish("用户名或密码错误"), "the controller refused the user name or the password");
    EXPECT_EQ(failureInEnglish("网关拒绝: 维护中"), "the gateway refused this client");
    EXPECT_EQ(failureInEnglish("账号已锁定"), std::nullopt);
    EXPECT_EQ(failureInEnglish("Connection refused"), std::nullopt);
}

// A registration that did not go through reads by where it stopped, never by its words: the
// controller's answer, whatever it says and in whatever language, is the refusal of the
// registration (never a failed sign-in), while a failure on the way reads as it does for any
// attempt, the client's own Chinese texts included.
TEST(FailureText, ARegistrationsRefusalIsToldFromAFailureByWhereItStopped) {
    using enum RegistrationStop;
    const struct {
        std::string text;
        RegistrationStop where;
        FailureText expected;
    } cases[] = {
        // The knock of an unknown account, where the organisation takes no registrations.
        {"用户名或密码错误", refused, {"服务器拒绝了注册", "用户名或密码错误"}},
        {"用户名已存在", refused, {"服务器拒绝了注册", "用户名已存在"}},
        {"registration is off", refused, {"服务器拒绝了注册", "registration is off"}},
        {"连接超时", refused, {"服务器拒绝了注册", "连接超时"}},
        {"", refused, {"服务器拒绝了注册", ""}},
        {"连接超时", failed, {"服务器没有响应，请确认网关的地址和端口，并检查网络", "连接超时"}},
        {"连接服务器失败: Connection refused",
         failed,
         {"服务器拒绝了连接，请确认网关的地址和端口，或稍后重试", "连接服务器失败: Connection refused"}},
        {"Network is unreachable", failed, {"网络不可达，请检查网络连接", "Network is unreachable"}},
        {"网络不可用", failed, {"网络不可用", ""}},
        {"", failed, {"操作没有成功，请稍后重试", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(registrationFailure(c.text, c.where), c.expected) << c.text;
}

// A wait that ran out keeps the reason every "连接超时" gets (the first line the user reads), and
// its details line names which wait it was, so the user looks at the right thing: the knock (the
// address, the knock port, UDP), the controller's TLS handshake (its sign-in service) or a request
// it took and never answered. A hint without a wait reads as its text does.
TEST(FailureText, AWaitThatRanOutIsNamedOnTheDetailsLine) {
    using nlohmann::json;
    const std::string noAnswer = "服务器没有响应，请确认网关的地址和端口，并检查网络";
    const struct {
        json hint;
        FailureText expected;
    } cases[] = {
        {json{{"msg", "连接超时"}, {"result", 0}, {"wait", "knock"}},
         {noAnswer, "连接超时（未收到敲门回复）"}},
        {json{{"msg", "连接超时"}, {"result", 0}, {"wait", "tls"}},
         {noAnswer, "连接超时（控制器的 TLS 握手没有完成）"}},
        {json{{"msg", "连接超时"}, {"result", 0}, {"wait", "answer"}, {"request", "onlineV2"}},
         {noAnswer, "连接超时（控制器没有应答“onlineV2”请求）"}},
        {json{{"msg", "连接超时"}, {"wait", "answer"}}, {noAnswer, "连接超时（控制器没有应答请求）"}},
        // No wait, or one this client does not know: the text's own reading.
        {json{{"msg", "连接超时"}, {"result", 0}}, {noAnswer, "连接超时"}},
        {json{{"msg", "连接超时"}, {"wait", "later"}}, {noAnswer, "连接超时"}},
        {json{{"msg", "用户名或密码错误"}, {"result", 0}}, {"用户名或密码错误", ""}},
        {json{{"msg", "连接失败"}}, plainFailure("连接失败")},
        {json::object(), plainFailure("")},
        {json(), plainFailure("")},
    };
    for (const auto& c : cases) EXPECT_EQ(hintFailure(c.hint), c.expected) << c.hint.dump();
    // Each wait has its own words.
    EXPECT_NE(silentWaitDetails(SilentWait::knock), silentWaitDetails(SilentWait::tlsHandshake));
    EXPECT_NE(silentWaitDetails(SilentWait::tlsHandshake), silentWaitDetails(SilentWait::answer));
}
