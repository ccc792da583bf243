#include "core/Redact.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zelqa {

namespace {
constexpr std::array<std::string_view, 9> kSecretKeys = {
    "accesskey", "refreshkey", "sharedkey", "token", "password", "code", "multiauth", "crt", "key"};
}

bool isSecretKey(std::string_view key) {
    return std::any_of(kSecretKeys.begin(), kSecretKeys.end(), [&](std::string_view s) {
        return s.size() == key.size() && std::equal(s.begin(), s.end(), key.begin(), [](char a, char b) {
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    });
}

nlohmann::json redactSecrets(const nlohmann::json& value) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = isSecretKey(it.key()) ? nlohmann::json("***") : redactSecrets(it.value());
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& v : value) out.push_back(redactSecrets(v));
        return out;
    }
    return value;
}

std::string redactSecretsText(std::string_view jsonText) {
    auto parsed = nlohmann::json::parse(jsonText.begin(), jsonText.end(), nullptr, false);
    if (parsed.is_discarded()) return "<" + std::to_string(jsonText.size()) + " bytes, not JSON>";
    return redactSecrets(parsed).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelqa
