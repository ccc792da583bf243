#include "core/Redact.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/JsonParse.h"

namespace zelqa {

namespace {
// "sessionid": a gateway's session id names the user's live session to that gateway.
constexpr std::array<std::string_view, 10> kSecretKeys = {"accesskey", "refreshkey", "sharedkey", "token",
                                                          "password",  "code",       "multiauth", "crt",
                                                          "key",       "sessionid"};
}  // namespace

bool isSecretKey(std::string_view key) {
    return std::any_of(kSecretKeys.begin(), kSecretKeys.end(), [&](std::string_view s) {
        return s.size() == key.size() && std::equal(s.begin(), s.end(), key.begin(), [](char a, char b) {
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    });
}

namespace {

nlohmann::json redactAt(const nlohmann::json& value, std::size_t depth) {
    if (!value.is_structured()) return value;
    // Below the bound nothing is copied at all: the log line stays short and no walk of the copy
    // (its dump included) goes deeper than the bound, whatever the value came from.
    if (depth >= kMaxJsonDepth) return kNestedTooDeep;
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = isSecretKey(it.key()) ? nlohmann::json("***") : redactAt(it.value(), depth + 1);
        return out;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(redactAt(v, depth + 1));
    return out;
}

}  // namespace

nlohmann::json redactSecrets(const nlohmann::json& value) {
    return redactAt(value, 0);
}

std::string redactSecretsText(std::string_view jsonText) {
    auto parsed = parseOutsideJson(jsonText);
    if (parsed.is_discarded()) {
        std::string note = "<";
        note += std::to_string(jsonText.size());
        note += " bytes, not JSON>";
        return note;
    }
    return redactSecrets(parsed).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelqa
