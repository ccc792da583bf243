// Secrets never reach a log: callers pass controller answers, requests and replies through these
// before logging them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelqa {

// True for a key whose value is a secret: accesskey, refreshkey, sharedkey, token, password,
// code, multiauth, crt, key, sessionid (compared without regard to case).
bool isSecretKey(std::string_view key);

// A copy of `value` with the value of every secret key, at any depth, replaced by "***". An array
// or object nested kMaxJsonDepth levels deep is replaced by kNestedTooDeep (so the copy is bounded
// whatever `value` is; parsed outside text never nests that deep).
inline constexpr const char* kNestedTooDeep = "<nested too deep>";
nlohmann::json redactSecrets(const nlohmann::json& value);

// The same for JSON text; text that is not JSON is not echoed (it may hold anything) and
// becomes "<N bytes, not JSON>".
std::string redactSecretsText(std::string_view jsonText);

}  // namespace zelqa
