// Internal: what the testbed controller's answers share: the success code, a refusal, the members
// read from a request or a scenario, and the scenario's "signin" options.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelqa::testbed {

// The "result" of an answer that did what was asked.
inline constexpr int kOk = 100;

// An answer that refuses `command` with `result` and the comment the client may show.
inline nlohmann::json failure(int result, const std::string& command, const std::string& comment) {
    return nlohmann::json{{"result", result}, {"comment", comment}, {"command", command}};
}

// The member `key` of `obj` when it is a text; empty otherwise.
inline std::string stringMember(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member `key` of `obj` when it is a text, or an integer written as one; empty otherwise.
inline std::string textOrNumberMember(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return {};
}

// The scenario's "signin" options; an empty object when it has none.
inline const nlohmann::json& signinOptions(const nlohmann::json& scenario) {
    static const nlohmann::json empty = nlohmann::json::object();
    auto it = scenario.find("signin");
    return it != scenario.end() && it->is_object() ? *it : empty;
}

}  // namespace zelqa::testbed
