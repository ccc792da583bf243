// Outside JSON nested beyond any real answer is refused at parsing, and the redaction every log
// line of outside JSON goes through stays bounded whatever value it is handed.
#include <gtest/gtest.h>

#include <string>

#include "core/Redact.h"
#include "platform/JsonParse.h"

namespace zelqa {
namespace {

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// {"k":{"k":...{"k":1}...}} with `depth` objects.
std::string nestedObjects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"k\":";
    out += "1";
    out.append(depth, '}');
    return out;
}

TEST(OutsideJson, NestingIsBoundedAndOnlyRealBracketsCount) {
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    };
    const std::vector<Case> cases = {
        {"arrays at the bound", nestedArrays(kMaxJsonDepth), true},
        {"arrays one past the bound", nestedArrays(kMaxJsonDepth + 1), false},
        {"objects at the bound", nestedObjects(kMaxJsonDepth), true},
        {"objects one past the bound", nestedObjects(kMaxJsonDepth + 1), false},
        {"a million levels", nestedArrays(1'000'000), false},
        {"a million levels, unclosed", std::string(1'000'000, '['), false},
        {"brackets inside a string", "{\"a\":\"" + std::string(5000, '[') + "\"}", true},
        {"escaped quote keeps the string open", "[\"\\\"" + std::string(5000, '{') + "\"]", true},
        {"escaped backslash closes it", "[\"\\\\\"," + nestedArrays(kMaxJsonDepth) + "]", false},
        {"siblings do not add up", "[" + nestedArrays(200) + "," + nestedArrays(200) + "]", true},
        {"a real answer", R"({"result":100,"content":{"list":[{"a":[1,2]}]}})", true},
        {"not JSON", "{\"a\":", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = parseOutsideJson(c.text);
        EXPECT_EQ(!v.is_discarded(), c.parses);
        const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(!parseOutsideJson(bytes).is_discarded(), c.parses);
    }
}

TEST(OutsideJson, RedactionOfDeepValuesIsBounded) {
    // Built in code, so the parse bound does not apply: the redaction must hold on its own.
    nlohmann::json deep = "bottom";
    for (int i = 0; i < 200'000; ++i) {
        nlohmann::json level = nlohmann::json::object();
        level["token"] = "t";
        level["k"] = std::move(deep);
        deep = std::move(level);
    }
    const auto out = redactSecrets(deep);
    const nlohmann::json* at = &out;
    std::size_t levels = 0;
    while (at->is_object()) {
        EXPECT_EQ((*at)["token"], "***");
        at = &(*at)["k"];
        ++levels;
    }
    EXPECT_EQ(levels, kMaxJsonDepth);
    EXPECT_EQ(*at, kNestedTooDeep);
    EXPECT_FALSE(out.dump().empty());  // the copy is shallow enough to print

    // Text nested too deep is treated as text that is not JSON: never echoed.
    const std::string text = nestedObjects(300'000);
    EXPECT_EQ(redactSecretsText(text), "<" + std::to_string(text.size()) + " bytes, not JSON>");
}

}  // namespace
}  // namespace zelqa
