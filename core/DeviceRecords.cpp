/*
 * Builds plain value records from two kinds of input: flat text dictionaries and JSON objects. The
 * parsers pick fields by key and keep no state. Baseline rules take the longest path:
 * parseBaseline decodes JSON held in a string, parsePolicycondition walks its list, parseChdData
 * trims each value, and checkBaseline then looks only at whether a rule has entries.
 */
#include "core/DeviceRecords.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/JsonRead.h"
#include "platform/JsonParse.h"

namespace zelqa {

using nlohmann::json;

namespace {

// The map can be searched with a string_view, without building a string, because TextDictionary
// compares with std::less<>.
std::string valueOf(const TextDictionary& facts, std::string_view key) {
    const auto it = facts.find(key);
    return it == facts.end() ? std::string() : it->second;
}

// A decimal that a float cannot hold counts as unusable.
float toFloat(double value) {
    // NaN compares false with everything, so the range test alone would let it through; casting a
    // finite double beyond float's range is undefined behaviour. 14.5 stays 14.5, 1e39 becomes 0.
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) return 0.0f;
    return static_cast<float>(value);
}

}  // namespace

MacInfo parseMacInfo(const TextDictionary& facts) {
    MacInfo m;
    m.entityid = valueOf(facts, "entityid");
    m.osverion = valueOf(facts, "osverion");
    m.cpuid = valueOf(facts, "cpuid");
    m.diskid = valueOf(facts, "diskid");
    m.mac = valueOf(facts, "mac");
    m.hostname = valueOf(facts, "hostname");
    m.uuid = valueOf(facts, "uuid");
    m.osbuild = valueOf(facts, "osbuild");
    return m;
}

Location parseLocation(const TextDictionary& facts) {
    Location l;
    l.ipAddr = valueOf(facts, "ipAddr");
    l.province = valueOf(facts, "province");
    l.city = valueOf(facts, "city");
    l.longitude = valueOf(facts, "longitude");
    l.latitude = valueOf(facts, "latitude");
    return l;
}

// kHighestId is not applied here: an entry with a higher id still comes back as a record.
Menu parseMenu(const json& menu) {
    Menu m;
    m.menuId = readInteger(menu, "menuid");
    m.menunamezh = readText(menu, "menunamezh");
    m.menunameen = readText(menu, "menunameen");
    m.sortname = readInteger(menu, "sortname");
    return m;
}

Watermark parseWatermark(const json& content) {
    Watermark w;
    w.switch_ = readFlag(content, "switch");
    w.username = readFlag(content, "username");
    w.mobile = readFlag(content, "mobile");
    w.email = readFlag(content, "email");
    w.dateTime = readFlag(content, "datetime");
    w.type = readInteger(content, "type");
    w.softtype = readInteger(content, "softtype");
    w.color = readText(content, "color");
    w.size = toFloat(readDecimal(content, "size"));
    return w;
}

ChdData parseChdData(const json& data) {
    ChdData c;
    c.fieldName = readText(data, "fieldName");
    // "condition##more" keeps the condition alone.
    c.value = readText(data, "value");
    // "a##b##c" becomes "a", "##b" becomes empty, and "a#b" stays whole.
    if (const auto at = c.value.find("##"); at != std::string::npos) c.value.erase(at);
    c.operator_ = readText(data, "operator");
    return c;
}

Policycondition parsePolicycondition(const json& condition) {
    Policycondition p;
    const json& chd = jsonMember(condition, "chd");
    if (chd.is_array()) {
        p.chd.reserve(chd.size());
        // Each array element adds one entry, whatever it holds, so the entry count that
        // checkBaseline relies on equals the array's length.
        for (const auto& element : chd) p.chd.push_back(parseChdData(jsonMember(element, "data")));
    }
    p.operate = readText(condition, "operate");
    return p;
}

Baseline parseBaseline(const json& baseline) {
    Baseline b;
    const json condition = parseOutsideJson(readText(baseline, "policycondition"));
    // A text that is not JSON parses to a discarded value, which reads like null.
    b.policycondition = parsePolicycondition(condition.is_discarded() ? json() : condition);
    b.effecttype = readInteger(baseline, "effecttype");
    b.disposaltype = readInteger(baseline, "disposaltype");
    b.disposalinfo = readText(baseline, "disposalinfo");
    return b;
}

BaselineCheck checkBaseline(const std::vector<Baseline>& rules) {
    // A rule whose condition text is not JSON has no entries and is passed over like an empty one.
    // The result holds a copy of the rule, so it may outlive the list.
    for (const auto& rule : rules)
        if (!rule.policycondition.chd.empty()) return {false, rule};
    return {};
}

}  // namespace zelqa
