/*
 * Checks the parsers that turn loosely typed key/value or JSON input into plain structs, and the
 * rule that picks a violated baseline from the parsed result. The parser tests share one contract:
 * a missing key, a wrong type or unreadable text leaves the field at its default instead of
 * throwing. Most work from a table of cases, with the input dumped into the failure message so
 * that a broken row can be identified. The baseline tests build on the condition entries: text is
 * parsed into a list of them, and whether that list is empty then decides the outcome of the
 * check.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/DeviceRecords.h"

namespace zelqa {
namespace {

using nlohmann::json;

// Both antivirus keys are supplied with real values, so the empty results below show that the
// input is ignored rather than absent. The unrecognised key must be skipped without disturbing the
// other fields.
TEST(MacInfoParse, FieldsFromTheirKeysAntivirusAlwaysEmpty) {
    EXPECT_EQ(parseMacInfo({}), MacInfo{});
    const MacInfo m = parseMacInfo({{"entityid", "E"},
                                    {"osverion", "linux 6"},
                                    {"cpuid", "C"},
                                    {"diskid", "D"},
                                    {"mac", "00:00:00:00:00:00"},
                                    {"hostname", "alice"},
                                    {"avtype", "av"},
                                    {"avversion", "1.0"},
                                    {"uuid", "U"},
                                    {"osbuild", "B"},
                                    {"unknown", "x"}});
    EXPECT_EQ(m.entityid, "E");
    EXPECT_EQ(m.osverion, "linux 6");
    EXPECT_EQ(m.cpuid, "C");
    EXPECT_EQ(m.diskid, "D");
    EXPECT_EQ(m.mac, "00:00:00:00:00:00");
    EXPECT_EQ(m.hostname, "alice");
    EXPECT_EQ(m.avtype, "");
    EXPECT_EQ(m.avversion, "");
    EXPECT_EQ(m.uuid, "U");
    EXPECT_EQ(m.osbuild, "B");
}

TEST(LocationParse, FieldsFromTheirKeys) {
    EXPECT_EQ(parseLocation({}), Location{});
    const Location l = parseLocation({{"ipAddr", "203.0.113.9"},
                                      {"province", "P"},
                                      {"city", "C"},
                                      {"longitude", "116.4"},
                                      {"latitude", "39.9"}});
    // Positional initialisation ties this to the member order of Location, so reordering its
    // string members would still compile but compare the wrong fields. Coordinates stay as text
    // and are not converted to numbers.
    EXPECT_EQ(l, (Location{"203.0.113.9", "P", "C", "116.4", "39.9"}));
    // Keys are exact.
    EXPECT_EQ(parseLocation({{"ipaddr", "x"}}).ipAddr, "");
}

TEST(MenuParse, IntegersFromNumbersOrTexts) {
    struct Case {
        json menu;
        Menu expected;
    };
    // Fractions are dropped, not rounded: 3.7 gives 3 and the text "4.2" gives 4. A number beyond
    // the 64-bit range, such as 1e40, gives 0 rather than a clamped value. Conversion also runs
    // the other way, so the number 5 in a text field becomes "5".
    const Case cases[] = {
        {{{"menuid", 1}, {"menunamezh", "首页"}, {"menunameen", "Home"}, {"sortname", 2}},
         {1, "首页", "Home", 2}},
        {{{"menuid", "12"}}, {12, "", "", 0}},
        {{{"menuid", "home"}}, {0, "", "", 0}},
        {{{"menuid", 3.7}, {"sortname", "4.2"}}, {3, "", "", 4}},
        {{{"menuid", true}}, {1, "", "", 0}},
        {{{"menuid", 1e40}}, {0, "", "", 0}},
        {{{"menunamezh", 5}}, {0, "5", "", 0}},
        {json::object(), {}},
        {json(nullptr), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseMenu(c.menu), c.expected) << c.menu.dump();
}

TEST(WatermarkParse, FlagsIntegersColourAndSize) {
    // The raw string needs its own delimiter because the colour value ends in a parenthesis
    // followed by a quote, which would close a plain raw literal early.
    const Watermark w = parseWatermark(json::parse(R"json({"switch": "yes", "username": 1, "mobile": true,
        "email": "f", "datetime": "TRUE", "type": 2, "softtype": "1", "color": "rgba(1, 2, 3, 0.5)",
        "size": 18.5})json"));
    EXPECT_TRUE(w.switch_);
    EXPECT_TRUE(w.username);
    EXPECT_TRUE(w.mobile);
    // Text counts as true only for certain words: "yes" and "TRUE" pass above, while "f" does not.
    EXPECT_FALSE(w.email);
    EXPECT_TRUE(w.dateTime);
    EXPECT_EQ(w.type, 2);
    EXPECT_EQ(w.softtype, 1);
    EXPECT_EQ(w.color, "rgba(1, 2, 3, 0.5)");
    EXPECT_FLOAT_EQ(w.size, 18.5f);

    struct Case {
        json content;
        bool switchOn;
        bool dateTime;
        float size;
    };
    // Each row sets at most one key, so the other expectations also prove that it does not leak
    // into a neighbouring field.
    const Case cases[] = {
        {{{"switch", 1}}, true, false, 0},
        {{{"switch", 0}}, false, false, 0},
        {{{"switch", "no"}}, false, false, 0},
        {{{"dateTime", true}}, false, false, 0},  // only "datetime" is read
        {{{"datetime", true}}, false, true, 0},
        {{{"size", "12"}}, false, false, 12},
        {{{"size", "big"}}, false, false, 0},
        {{{"size", 1e300}}, false, false, 0},  // no float holds it
        {{{"size", 72}}, false, false, 72},
        {json("not an object"), false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.dump());
        const Watermark x = parseWatermark(c.content);
        EXPECT_EQ(x.switch_, c.switchOn);
        EXPECT_EQ(x.dateTime, c.dateTime);
        EXPECT_FLOAT_EQ(x.size, c.size);
    }
}

TEST(ChdDataParse, ValueIsCutAtTheFirstDoubleHash) {
    struct Case {
        json value;
        std::string expected;
    };
    // The cut needs two adjacent hashes, so "a#b" is left whole. In "a###b" the first pair starts
    // at index 1, which leaves "a"; searching from the end would leave "a#".
    const Case cases[] = {
        {"ClamAV##any version", "ClamAV"},
        {"##x", ""},
        {"plain", "plain"},
        {"a##b##c", "a"},
        {"a#b", "a#b"},
        {"a###b", "a"},
        {5, "5"},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        const json data = {{"fieldName", "antivirus"}, {"value", c.value}, {"operator", "eq"}};
        const ChdData d = parseChdData(data);
        EXPECT_EQ(d.value, c.expected) << data.dump();
        EXPECT_EQ(d.fieldName, "antivirus");
        EXPECT_EQ(d.operator_, "eq");
    }
}

// Serialises the condition so that the outer object carries it as a string, the form parseBaseline
// reads.
std::string conditionText(const json& condition) {
    return condition.dump();
}

TEST(BaselineParse, ConditionTravelsAsJsonText) {
    const json condition = {{"operate", "and"},
                            {"chd",
                             {{{"data", {{"fieldName", "os"}, {"value", "linux##6"}, {"operator", "eq"}}}},
                              {{"nodata", 1}},
                              {{"data", "not an object"}},
                              "not an object"}}};
    const Baseline b = parseBaseline(json{{"policycondition", conditionText(condition)},
                                          {"effecttype", "2"},
                                          {"disposaltype", 4},
                                          {"disposalinfo", "请安装杀毒软件"}});
    // Must be an ASSERT, since the lines below index the list. Malformed entries keep their place
    // as default values, so four inputs give four entries.
    ASSERT_EQ(b.policycondition.chd.size(), 4u);
    EXPECT_EQ(b.policycondition.chd[0], (ChdData{"os", "linux", "eq"}));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(b.policycondition.chd[i], ChdData{}) << i;
    EXPECT_EQ(b.policycondition.operate, "and");
    EXPECT_EQ(b.effecttype, 2);
    EXPECT_EQ(b.disposaltype, 4);
    EXPECT_EQ(b.disposalinfo, "请安装杀毒软件");
}

TEST(BaselineParse, UnusableConditionsGiveNoEntries) {
    // The last row holds a well-formed condition, so only its being an object instead of text
    // makes it unusable.
    const json cases[] = {
        json::object(),                                          // no "policycondition"
        {{"policycondition", "{not json"}},                      // text that is not JSON
        {{"policycondition", ""}},                               // empty text
        {{"policycondition", "null"}},                           // JSON null
        {{"policycondition", R"({"chd": "x", "operate": 1})"}},  // "chd" not an array
        {{"policycondition", R"([1, 2])"}},                      // not an object
        {{"policycondition",
          json{{"chd", json::array({json{{"data", {{"fieldName", "os"}}}}})}}}},  // object, not text
    };
    for (const auto& baseline : cases) {
        SCOPED_TRACE(baseline.dump());
        const Baseline b = parseBaseline(baseline);
        EXPECT_TRUE(b.policycondition.chd.empty());
        EXPECT_EQ(b.disposaltype, 0);
    }
    // A bad "chd" does not discard the rest of the condition: "operate" is still read, and its
    // number 1 becomes "1".
    EXPECT_EQ(
        parseBaseline(json{{"policycondition", R"({"chd": "x", "operate": 1})"}}).policycondition.operate,
        "1");
}

// Fills the list with identical placeholder entries, because the check under test depends on how
// many there are; a count of 0 makes a rule that cannot be violated.
Baseline ruleWithConditions(std::size_t count, std::string info, std::int64_t disposal) {
    Baseline b;
    b.policycondition.chd.assign(count, ChdData{"f", "v", "eq"});
    b.disposalinfo = std::move(info);
    b.disposaltype = disposal;
    return b;
}

TEST(BaselineCheckRule, FirstRuleWithConditionsCountsAsViolated) {
    struct Case {
        const char* label;
        std::vector<Baseline> rules;
        bool passed;
        std::string info;
    };
    // Order decides, not the number of conditions: "b" with one entry wins over the later "c" with
    // two.
    const Case cases[] = {
        {"no rules", {}, true, ""},
        {"rules without conditions",
         {ruleWithConditions(0, "a", 1), ruleWithConditions(0, "b", 1)},
         true,
         ""},
        {"second of three has one condition",
         {ruleWithConditions(0, "a", 1), ruleWithConditions(1, "b", 4), ruleWithConditions(2, "c", 1)},
         false,
         "b"},
        {"first of two", {ruleWithConditions(3, "a", 1), ruleWithConditions(1, "b", 4)}, false, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const BaselineCheck r = checkBaseline(c.rules);
        EXPECT_EQ(r.passed, c.passed);
        // The info text is what identifies the chosen rule, so rules within a case need distinct
        // texts.
        EXPECT_EQ(r.rule.disposalinfo, c.info);
        if (c.passed) {
            EXPECT_EQ(r.rule, Baseline{});
        }
    }
}

}  // namespace
}  // namespace zelqa
