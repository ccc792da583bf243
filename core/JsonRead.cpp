/*
 * Converts parsed JSON values to text, flags and numbers without reporting errors. The overloads
 * that take a key go through jsonMember, which folds each kind of missing member into one shared
 * null; the value readers let that null fall through to absent or their default. Integers arrive
 * by two routes, numbers through numberAsInteger and texts through parseIntegerText, and on both a
 * fraction is cut off by truncateToInt64, so "2.5" and 2.5 read alike.
 */
#include "core/JsonRead.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace zelqa {

namespace {

using nlohmann::json;

// The result is a view into the argument's characters, so it is valid only as long as they are.
std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(kSpace);
    // Text of nothing but white space stops here; substr with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, so the result does not depend on the locale.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The number as an integer with its fraction cut off, when it fits.
std::optional<std::int64_t> numberAsInteger(const json& v) {
    // The unsigned test has to come first: nlohmann's is_number_integer is true for unsigned
    // values too, and 9223372036854775808 read as signed would turn negative instead of giving
    // nothing.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return truncateToInt64(v.get<double>());
    return std::nullopt;
}

}  // namespace

const json& jsonMember(const json& object, std::string_view key) {
    // Static, so that the reference handed out for a missing member outlives the call.
    static const json kMissing;  // null
    if (!object.is_object()) return kMissing;
    const auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return kMissing;
    return *it;
}

std::optional<std::int64_t> truncateToInt64(double value) {
    // Both checks precede the cast because converting a NaN or an out-of-range double to an
    // integer is undefined. Truncation goes toward zero: -2.9 gives -2.
    if (!std::isfinite(value)) return std::nullopt;
    const double t = std::trunc(value);
    // -2^63 is exact as a double; 2^63 is the first value above the range.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::optional<double> parseDecimalText(std::string_view text) {
    std::string_view s = trimSpace(text);
    // from_chars takes no '+'; accept one where a number follows.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    // Spelled-out infinities and NaN are no decimal numbers.
    for (char c : s) {
        const bool ok = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
        if (!ok) return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // The whole text must be consumed. "1-2" passes the character check above, but from_chars
    // stops after the 1, so it is refused; "1e999" is refused through `ec` as out of range.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseIntegerText(std::string_view text) {
    std::string_view s = trimSpace(text);
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    const bool plainInteger =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (plainInteger) {
        // Read exactly: a double would round integers above 2^53.
        if (s[0] == '+') s.remove_prefix(1);
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        // A digits-only text is settled here: one too large for 64 bits gives no value and does
        // not go on to the double route below.
        if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
        return value;
    }
    // Reached by texts with a fraction, an exponent or stray characters: "2.5e3" gives 2500,
    // "-7.9" gives -7, "abc" nothing.
    const auto d = parseDecimalText(s);
    if (!d) return std::nullopt;
    return truncateToInt64(*d);
}

std::string jsonNumberText(const json& number) {
    // Unsigned first, as in numberAsInteger, so values above the signed range keep their digits.
    if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
    if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
    if (number.is_number_float()) {
        std::array<char, 64> buf{};
        // Without a format, to_chars gives the shortest text that reads back to the same value.
        const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), number.get<double>());
        if (ec != std::errc()) return {};
        return std::string(buf.data(), end);
    }
    return {};
}

std::optional<std::string> readOptionalText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

std::string readText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return jsonNumberText(value);
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    return {};
}

std::optional<bool> readOptionalFlag(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return std::nullopt;
}

bool readFlag(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    // Compared as a double, so 0.5 counts as true; cut to an integer first it would be false.
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // The text is compared untrimmed, so " yes" gives false, and so does "2" although the
        // number 2 gives true.
        for (std::string_view yes : {"true", "y", "t", "yes", "1"})
            if (equalsIgnoringCase(s, yes)) return true;
    }
    return false;
}

std::optional<std::int64_t> readOptionalInteger(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return numberAsInteger(value);
}

std::int64_t readInteger(const json& value) {
    // Text is handled here because readOptionalInteger treats it as absent. A result of 0 may mean
    // a real zero or an unreadable value; callers that must tell them apart need the optional
    // reader.
    if (value.is_string()) return parseIntegerText(value.get_ref<const std::string&>()).value_or(0);
    return readOptionalInteger(value).value_or(0);
}

double readDecimal(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    // Integers beyond 2^53 may be rounded here, unlike in readInteger.
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parseDecimalText(value.get_ref<const std::string&>()).value_or(0.0);
    return 0.0;
}

std::optional<std::string> readOptionalText(const json& object, std::string_view key) {
    return readOptionalText(jsonMember(object, key));
}
std::string readText(const json& object, std::string_view key) {
    return readText(jsonMember(object, key));
}
std::optional<bool> readOptionalFlag(const json& object, std::string_view key) {
    return readOptionalFlag(jsonMember(object, key));
}
bool readFlag(const json& object, std::string_view key) {
    return readFlag(jsonMember(object, key));
}
std::optional<std::int64_t> readOptionalInteger(const json& object, std::string_view key) {
    return readOptionalInteger(jsonMember(object, key));
}
std::int64_t readInteger(const json& object, std::string_view key) {
    return readInteger(jsonMember(object, key));
}
double readDecimal(const json& object, std::string_view key) {
    return readDecimal(jsonMember(object, key));
}

}  // namespace zelqa
