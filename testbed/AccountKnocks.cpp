// The testbed controller's account services: the forgotten-password knocks (how a user is
// verified, a code sent, the code checked for a reset token, the new password set) and the
// self-registration of new accounts.
#include <regex>

#include "testbed/Answers.h"
#include "testbed/Peers.h"

namespace zelqa::testbed {

namespace {

// The forgotten-password knocks report their positive outcome with 110.
constexpr int kDone = 110;
constexpr int kRefused = 101;

json answer(int result, const std::string& command, const std::string& comment, json content = nullptr) {
    json a{{"result", result}, {"command", command}, {"comment", comment}};
    if (!content.is_null()) a["content"] = std::move(content);
    return a;
}

// "signin"."reset": {"nextcmd": "sms" (a code is sent; default) or "otp" (the user's token code),
// "name", "timeout" (seconds before another code may be asked for), "code" (the code sent)}.
const json* resetOptions(const Shared& shared) {
    const json& s = signinOptions(shared.scenario);
    auto it = s.find("reset");
    return it != s.end() && it->is_object() ? &*it : nullptr;
}

std::string resetMode(const json& reset) {
    return reset.value("nextcmd", std::string("sms"));
}

std::string multiauthId(const json& reset) {
    return "mfa-reset-" + resetMode(reset);
}

}  // namespace

std::optional<json> passwordResetKnock(Shared& shared, const std::string& command, const json& content) {
    static const std::set<std::string> kCommands = {"multiauthconfig", "requestcode", "checkcode",
                                                    "resetpwd"};
    if (!kCommands.count(command)) return std::nullopt;
    const json* reset = resetOptions(shared);
    if (!reset) return answer(403, command, "testbed: password reset is not offered");
    const bool otp = resetMode(*reset).find("otp") != std::string::npos;

    if (command == "multiauthconfig") {
        json c{{"multiauth", multiauthId(*reset)}, {"name", reset->value("name", otp ? "令牌" : "短信")}};
        if (reset->contains("timeout")) c["timeout"] = (*reset)["timeout"];
        json a = answer(kDone, command, "", std::move(c));
        a["nextcmd"] = resetMode(*reset);
        return a;
    }
    if (command == "resetpwd") {
        auto token = shared.resetTokens.find(stringMember(content, "token"));
        if (token == shared.resetTokens.end()) return answer(kRefused, command, "重置凭证无效");
        const json* user = shared.findUser(token->second);
        auto pwd = decryptPassword(shared.deployment.des, stringMember(content, "newpwd"));
        if (!user) return answer(kRefused, command, "用户不存在");
        if (!pwd || pwd->empty()) return answer(kRefused, command, "新密码无效");
        // The reset replaces the password as a change through "modifypwd" does.
        shared.changedPasswords[user->value("username", "")] = *pwd;
        shared.resetTokens.erase(token);  // a token resets once
        shared.record(json{{"event", "password reset"}, {"username", user->value("username", "")}});
        return answer(kDone, command, "重置密码成功");
    }

    // "requestcode" and "checkcode" name the user and the verification method.
    const std::string username = stringMember(content, "username");
    const json* user = shared.findUser(username);
    if (!user) return answer(kRefused, command, "用户不存在");
    if (stringMember(content, "multiauth") != multiauthId(*reset))
        return answer(kRefused, command, "验证方式无效");
    if (command == "requestcode") {
        if (otp) return answer(kRefused, command, "请使用令牌验证");
        shared.codesSent.insert(username);
        shared.record(json{{"event", "code sent"}, {"username", username}});
        return answer(kDone, command, "验证码已发送");
    }
    // "checkcode"
    const std::string expected = otp ? oneTimeCodeOf(*user) : reset->value("code", "246810");
    if (!otp && !shared.codesSent.count(username)) return answer(kRefused, command, "请先获取验证码");
    if (stringMember(content, "code") != expected) return answer(kRefused, command, "验证码错误");
    shared.codesSent.erase(username);
    std::string token = Shared::newToken("reset-");
    shared.resetTokens[token] = username;
    return answer(kDone, command, "", json{{"token", token}});
}

bool registrationOpen(const Shared& shared) {
    return signinOptions(shared.scenario).value("register", false);
}

json registerAnswer(Shared& shared, const json& content) {
    const std::string command = "register";
    if (!registrationOpen(shared)) return answer(403, command, "testbed: registration is off");
    const std::string username = stringMember(content, "username");
    static const std::regex kName("[0-9A-Za-z]{2,20}");
    if (!std::regex_match(username, kName)) return answer(kRefused, command, "用户名无效");
    if (shared.findUser(username)) return answer(kRefused, command, "用户名已存在");
    auto pwd = decryptPassword(shared.deployment.des, stringMember(content, "password"));
    if (!pwd || pwd->empty()) return answer(kRefused, command, "密码无效");
    // The scenario's members are only ever read from other threads, so none is added here.
    auto users = shared.scenario.find("users");
    if (users == shared.scenario.end() || !users->is_array())
        return answer(500, command, "testbed: the scenario has no \"users\" list");
    users->push_back(json{{"username", username},
                          {"password", *pwd},
                          {"userid", std::to_string(5000 + users->size())},
                          {"registered", true}});
    return answer(kOk, command, "注册成功");
}

}  // namespace zelqa::testbed
