// Original-destination records between the client and its helper. Their usual form is read
// directly and any other by the JSON parser: whatever the text, a record read from it must be what
// the JSON parser finds there, and must read back the same once written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/HelperRecords.h"
#include "platform/JsonParse.h"

namespace {

// A record made of the input's bytes, in its usual form, then changed at one place: so that inputs
// reach the direct reader's every step and its near misses, not only the parser.
std::string madeRecord(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    const auto next = [&]() -> std::uint32_t { return at < size ? data[at++] : 0; };
    const auto word = [&] { return next() << 24 | next() << 16 | next() << 8 | next(); };
    zelqa::OrginalDest r;
    r.id = static_cast<std::uint16_t>(next() << 8 | next());
    r.dst = {word(), static_cast<std::uint16_t>(next() << 8 | next())};
    r.dst6 = {word(), word(), word(), word(), static_cast<std::uint16_t>(next() << 8 | next())};
    r.type = static_cast<std::int8_t>(next());
    const std::uint32_t cut = next(), put = next();
    std::string name;
    for (; at < size; ++at) {
        if (data[at] == 0) {
            r.dname.push_back(name);
            name.clear();
        } else {
            name += static_cast<char>(data[at]);
        }
    }
    if (!name.empty()) r.dname.push_back(name);
    std::string text = zelqa::encodeOrginalDest(r);
    if (put != 0 && !text.empty()) text[cut * 7 % text.size()] = static_cast<char>(put);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = size > 0 && (data[0] & 1)
                                 ? madeRecord(data + 1, size - 1)
                                 : std::string(reinterpret_cast<const char*>(data), size);
    const auto record = zelqa::decodeOrginalDest(text);
    if (!record) return 0;
    const nlohmann::json j = zelqa::parseOutsideJson(text);
    if (j.is_discarded() || !j.is_object()) __builtin_trap();
    const auto field = [&j](const char* a, const char* b = nullptr) -> const nlohmann::json& {
        const auto& v = j.at(a);
        return b ? v.at(b) : v;
    };
    const bool same =
        field("id") == record->id && field("type") == record->type &&
        field("dst", "daddr") == record->dst.daddr && field("dst", "dport") == record->dst.dport &&
        field("dst6", "daddr1") == record->dst6.daddr1 && field("dst6", "daddr2") == record->dst6.daddr2 &&
        field("dst6", "daddr3") == record->dst6.daddr3 && field("dst6", "daddr4") == record->dst6.daddr4 &&
        field("dst6", "dport") == record->dst6.dport && field("dname") == nlohmann::json(record->dname);
    if (!same) __builtin_trap();
    if (zelqa::decodeOrginalDest(zelqa::encodeOrginalDest(*record)) != record) __builtin_trap();
    return 0;
}
