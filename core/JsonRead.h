// How every field of a controller answer is taken from parsed JSON. No reading fails: a missing
// or mistyped value gives absent or the field's default, so a handler never stops on bad input.
// "Missing" means: the key is absent, the lookup is in a value that is not an object, or the
// value is JSON null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelqa {

// The member `key` of `object`, or a JSON null when it is missing (see above). The reference
// stays valid as long as `object` does.
const nlohmann::json& jsonMember(const nlohmann::json& object, std::string_view key);

// Readers of one value. Each row of the reading rules is one function:
//   optional text    string -> the text; anything else -> absent
//   text             string -> the text; number -> its shortest decimal text; true/false ->
//                    "true"/"false"; anything else -> empty
//   optional flag    true/false -> the value; anything else -> absent
//   flag             true/false -> the value; number -> not zero; string -> one of "true", "y",
//                    "t", "yes", "1" ignoring case; anything else -> false
//   optional integer number -> fraction cut off; true/false -> 1/0; anything else (text
//                    included) -> absent
//   integer          as optional integer, but a decimal text is read too; else 0
//   decimal          number -> the value; true/false -> 1/0; decimal text -> its value; else 0
// A number that does not fit a signed 64-bit integer counts as no number: absent, or 0.
std::optional<std::string> readOptionalText(const nlohmann::json& value);
std::string readText(const nlohmann::json& value);
std::optional<bool> readOptionalFlag(const nlohmann::json& value);
bool readFlag(const nlohmann::json& value);
std::optional<std::int64_t> readOptionalInteger(const nlohmann::json& value);
std::int64_t readInteger(const nlohmann::json& value);
double readDecimal(const nlohmann::json& value);

// The same, reading the member `key` of `object`.
std::optional<std::string> readOptionalText(const nlohmann::json& object, std::string_view key);
std::string readText(const nlohmann::json& object, std::string_view key);
std::optional<bool> readOptionalFlag(const nlohmann::json& object, std::string_view key);
bool readFlag(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> readOptionalInteger(const nlohmann::json& object, std::string_view key);
std::int64_t readInteger(const nlohmann::json& object, std::string_view key);
double readDecimal(const nlohmann::json& object, std::string_view key);

// Building blocks, exposed for their own tests.
// The shortest decimal text of a JSON number: 5 -> "5", 2.5 -> "2.5"; empty for a non-number.
std::string jsonNumberText(const nlohmann::json& number);
// A text that is a finite decimal number (optional sign, digits, optional fraction and exponent,
// white space around allowed); anything else gives no value.
std::optional<double> parseDecimalText(std::string_view text);
// The same read as an integer with the fraction cut off; no value when out of range.
std::optional<std::int64_t> parseIntegerText(std::string_view text);
// A double with its fraction cut off, when the result fits a signed 64-bit integer.
std::optional<std::int64_t> truncateToInt64(double value);

}  // namespace zelqa
