// Reading the members that controller answers and knock replies may carry either inside
// "content" or at the top level.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelqa {

// `key` from `content` (any JSON value but null, read as text), else the top-level member of
// `answer` when it is a string; no value when neither holds it. "content" wins.
std::optional<std::string> contentFirst(const nlohmann::json& answer, const nlohmann::json& content,
                                        std::string_view key);

// The answer's "content" when it is an object, otherwise an empty object.
nlohmann::json contentDictionary(const nlohmann::json& answer);

}  // namespace zelqa
