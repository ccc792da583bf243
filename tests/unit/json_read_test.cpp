#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/JsonRead.h"

namespace zelqa {
namespace {

using nlohmann::json;

// One kind of JSON value found under the key, and what every reader makes of it.
struct Row {
    const char* label;
    std::optional<json> value;  // no value: the key is absent
    std::optional<std::string> optionalText;
    std::string text;
    std::optional<bool> optionalFlag;
    bool flag;
    std::optional<std::int64_t> optionalInteger;
    std::int64_t integer;
    double decimal;
};

const std::optional<std::string> kNoText;
const std::optional<bool> kNoFlag;
const std::optional<std::int64_t> kNoInt;

TEST(JsonReadingRules, EveryReaderOverEveryKindOfValue) {
    const json maxUnsigned = std::numeric_limits<std::uint64_t>::max();
    const Row rows[] = {
        // Missing in every form.
        {"absent", std::nullopt, kNoText, "", kNoFlag, false, kNoInt, 0, 0},
        {"null", json(nullptr), kNoText, "", kNoFlag, false, kNoInt, 0, 0},
        {"array", json::array({1, "a"}), kNoText, "", kNoFlag, false, kNoInt, 0, 0},
        {"object", json{{"a", 1}}, kNoText, "", kNoFlag, false, kNoInt, 0, 0},
        // Texts.
        {"plain text", "abc", "abc", "abc", kNoFlag, false, kNoInt, 0, 0},
        {"empty text", "", "", "", kNoFlag, false, kNoInt, 0, 0},
        {"number as text", "24", "24", "24", kNoFlag, false, kNoInt, 24, 24},
        {"fraction as text", "2.9", "2.9", "2.9", kNoFlag, false, kNoInt, 2, 2.9},
        {"negative fraction as text", "-2.9", "-2.9", "-2.9", kNoFlag, false, kNoInt, -2, -2.9},
        {"signed text", "+7", "+7", "+7", kNoFlag, false, kNoInt, 7, 7},
        {"exponent as text", "1e3", "1e3", "1e3", kNoFlag, false, kNoInt, 1000, 1000},
        {"padded number text", " 12 ", " 12 ", " 12 ", kNoFlag, false, kNoInt, 12, 12},
        {"number then letters", "12abc", "12abc", "12abc", kNoFlag, false, kNoInt, 0, 0},
        {"infinity text", "inf", "inf", "inf", kNoFlag, false, kNoInt, 0, 0},
        {"nan text", "nan", "nan", "nan", kNoFlag, false, kNoInt, 0, 0},
        {"hex text", "0x10", "0x10", "0x10", kNoFlag, false, kNoInt, 0, 0},
        {"out-of-range integer text", "99999999999999999999", "99999999999999999999", "99999999999999999999",
         kNoFlag, false, kNoInt, 0, 1e20},
        {"out-of-range decimal text", "1e400", "1e400", "1e400", kNoFlag, false, kNoInt, 0, 0},
        {"big integer text stays exact", "9007199254740993", "9007199254740993", "9007199254740993", kNoFlag,
         false, kNoInt, 9007199254740993, 9007199254740993.0},
        // Texts that read as flags.
        {"YES in capitals", "YES", "YES", "YES", kNoFlag, true, kNoInt, 0, 0},
        {"t", "t", "t", "t", kNoFlag, true, kNoInt, 0, 0},
        {"Y", "Y", "Y", "Y", kNoFlag, true, kNoInt, 0, 0},
        {"True", "True", "True", "True", kNoFlag, true, kNoInt, 0, 0},
        {"1 as text", "1", "1", "1", kNoFlag, true, kNoInt, 1, 1},
        {"0 as text", "0", "0", "0", kNoFlag, false, kNoInt, 0, 0},
        {"on", "on", "on", "on", kNoFlag, false, kNoInt, 0, 0},
        {"true with a blank", "true ", "true ", "true ", kNoFlag, false, kNoInt, 0, 0},
        // Numbers.
        {"integer", 24, kNoText, "24", kNoFlag, true, 24, 24, 24},
        {"zero", 0, kNoText, "0", kNoFlag, false, 0, 0, 0},
        {"negative integer", -7, kNoText, "-7", kNoFlag, true, -7, -7, -7},
        {"fraction", 2.9, kNoText, "2.9", kNoFlag, true, 2, 2, 2.9},
        {"negative fraction", -2.9, kNoText, "-2.9", kNoFlag, true, -2, -2, -2.9},
        {"half", 2.5, kNoText, "2.5", kNoFlag, true, 2, 2, 2.5},
        {"whole double", 5.0, kNoText, "5", kNoFlag, true, 5, 5, 5},
        {"zero double", 0.0, kNoText, "0", kNoFlag, false, 0, 0, 0},
        {"small fraction", 0.1, kNoText, "0.1", kNoFlag, true, 0, 0, 0.1},
        {"double beyond int64", 1e300, kNoText, "1e+300", kNoFlag, true, kNoInt, 0, 1e300},
        {"double at 2^63", 9223372036854775808.0, kNoText, "9223372036854775808", kNoFlag, true, kNoInt, 0,
         9223372036854775808.0},
        {"double at -2^63", -9223372036854775808.0, kNoText, "-9223372036854775808", kNoFlag, true,
         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
         -9223372036854775808.0},
        {"int64 max", std::numeric_limits<std::int64_t>::max(), kNoText, "9223372036854775807", kNoFlag, true,
         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
         9223372036854775807.0},
        {"uint64 max", maxUnsigned, kNoText, "18446744073709551615", kNoFlag, true, kNoInt, 0,
         18446744073709551615.0},
        // Booleans.
        {"true", true, kNoText, "true", true, true, 1, 1, 1},
        {"false", false, kNoText, "false", false, false, 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        json object = json::object();
        object["other"] = "x";
        if (r.value) object["k"] = *r.value;
        EXPECT_EQ(readOptionalText(object, "k"), r.optionalText);
        EXPECT_EQ(readText(object, "k"), r.text);
        EXPECT_EQ(readOptionalFlag(object, "k"), r.optionalFlag);
        EXPECT_EQ(readFlag(object, "k"), r.flag);
        EXPECT_EQ(readOptionalInteger(object, "k"), r.optionalInteger);
        EXPECT_EQ(readInteger(object, "k"), r.integer);
        EXPECT_DOUBLE_EQ(readDecimal(object, "k"), r.decimal);
    }
}

TEST(JsonReadingRules, LookupsInValuesThatAreNoObjectsCountAsMissing) {
    for (const json& notObject :
         {json(nullptr), json::array({json{{"k", "v"}}}), json("k"), json(3), json(true)}) {
        SCOPED_TRACE(notObject.dump());
        EXPECT_TRUE(jsonMember(notObject, "k").is_null());
        EXPECT_EQ(readOptionalText(notObject, "k"), std::nullopt);
        EXPECT_EQ(readText(notObject, "k"), "");
        EXPECT_FALSE(readFlag(notObject, "k"));
        EXPECT_EQ(readInteger(notObject, "k"), 0);
    }
    // Nested lookups go through missing levels without failing.
    const json answer = {{"content", "not an object"}};
    EXPECT_EQ(readText(jsonMember(answer, "content"), "userid"), "");
    const json nested = {{"content", {{"userid", "u1"}}}};
    EXPECT_EQ(readOptionalText(jsonMember(nested, "content"), "userid"), "u1");
}

TEST(JsonReadingRules, KeysAreExact) {
    const json object = {{"dateTime", true}, {"Name", "N"}};
    EXPECT_FALSE(readFlag(object, "datetime"));
    EXPECT_EQ(readOptionalText(object, "name"), std::nullopt);
    EXPECT_EQ(readOptionalText(object, "Name"), "N");
}

TEST(JsonReadingRules, DoubleToIntegerIsRangeChecked) {
    struct Case {
        double value;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {2.9, 2},
        {-2.9, -2},
        {-0.5, 0},
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
        {9223372036854775808.0, std::nullopt},
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {-9223372036854777856.0, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(truncateToInt64(c.value), c.expected) << c.value;
    // A NaN or infinity built in code (JSON text cannot carry one) reads as no integer.
    const json nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(readOptionalInteger(nan), std::nullopt);
    EXPECT_EQ(readInteger(nan), 0);
}

TEST(JsonReadingRules, ParsedAnswersKeepIntegersAsIntegers) {
    const json answer =
        json::parse(R"({"a": 24, "b": 24.0, "c": 1e2, "d": -0.0, "e": 12345678901234567890})");
    EXPECT_EQ(readText(answer, "a"), "24");
    EXPECT_EQ(readText(answer, "b"), "24");
    EXPECT_EQ(readText(answer, "c"), "100");
    EXPECT_EQ(readText(answer, "d"), "-0");
    EXPECT_EQ(readText(answer, "e"), "12345678901234567890");
    EXPECT_EQ(readOptionalInteger(answer, "a"), 24);
    EXPECT_EQ(readOptionalInteger(answer, "e"), std::nullopt);
}

TEST(DecimalText, OnlyWholeFiniteDecimalNumbers) {
    struct Case {
        std::string_view text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"18.5", 18.5},
        {"-3", -3},
        {"+3", 3},
        {".5", 0.5},
        {"5.", 5},
        {"1E2", 100},
        {"\t7\n", 7},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"1,5", std::nullopt},
        {"1.5.2", std::nullopt},
        {"infinity", std::nullopt},
        {"NaN", std::nullopt},
        {"1e", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDecimalText(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace zelqa
