/*
 * Reads answer members from "content" first, then the top level; an empty object from
 * contentDictionary sends each contentFirst lookup to that fallback.
 */
#include "controller/AnswerRead.h"

#include "core/JsonRead.h"

namespace zelqa {

using nlohmann::json;

std::optional<std::string> contentFirst(const json& answer, const json& content, std::string_view key) {
    const json& v = jsonMember(content, key);
    if (!v.is_null()) return readText(v);
    return readOptionalText(answer, key);
}

json contentDictionary(const json& answer) {
    const json& c = jsonMember(answer, "content");
    return c.is_object() ? c : json::object();
}

}  // namespace zelqa
