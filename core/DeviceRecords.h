// Records of the device itself (facts, public location), gathered on the device, and of settings
// the controller sends (menu entries, watermark, security-baseline rules). Values; the parsers
// of controller objects follow the reading rules of core/JsonRead.h and never fail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelqa {

using TextDictionary = std::map<std::string, std::string, std::less<>>;

// Device facts sent to the controller and the gateways.
struct MacInfo {
    std::string entityid;  // device identity; the authorisation record relies on 36 bytes
    std::string osverion;
    std::string cpuid;
    std::string diskid;
    std::string mac;
    std::string hostname;
    std::string avtype;     // always empty
    std::string avversion;  // always empty
    std::string uuid;
    std::string osbuild;
    bool operator==(const MacInfo&) const = default;
};

// The device's public address and where it is.
struct Location {
    std::string ipAddr;
    std::string province;
    std::string city;
    std::string longitude;
    std::string latitude;
    bool operator==(const Location&) const = default;
};

// One entry of the main window's menu.
struct Menu {
    // The entries the main window has a page for, by `menuId`.
    static constexpr std::int64_t kHome = 1;
    static constexpr std::int64_t kDevices = 2;
    static constexpr std::int64_t kSoftwareStore = 3;
    static constexpr std::int64_t kSettings = 4;
    // Entries of a higher id are not kept.
    static constexpr std::int64_t kHighestId = 5;

    std::int64_t menuId = 0;
    std::string menunamezh;     // Chinese title
    std::string menunameen;     // English title
    std::int64_t sortname = 0;  // sort position
    bool operator==(const Menu&) const = default;
};

// Screen-watermark settings. `switch_` is the "switch" member (a reserved word here).
struct Watermark {
    bool switch_ = false;  // watermark on
    bool username = false;
    bool mobile = false;
    bool email = false;
    bool dateTime = false;  // read from "datetime"
    std::int64_t type = 0;
    std::int64_t softtype = 0;  // 1: a window of its own; otherwise a view over the key window
    std::string color;          // "rgba(r, g, b, a)"
    float size = 0;             // font size
    bool operator==(const Watermark&) const = default;
};

// One condition of a baseline rule. `operator_` is the "operator" member (a reserved word here).
struct ChdData {
    std::string fieldName;
    std::string value;  // the text before the first "##"
    std::string operator_;
    bool operator==(const ChdData&) const = default;
};

struct Policycondition {
    std::vector<ChdData> chd;
    std::string operate;
    bool operator==(const Policycondition&) const = default;
};

// One security-baseline rule.
struct Baseline {
    Policycondition policycondition;
    std::int64_t effecttype = 0;
    std::int64_t disposaltype = 0;  // 4: the notice is only informative
    std::string disposalinfo;       // the notice text
    bool operator==(const Baseline&) const = default;
};

// Each field from the key of the same name, empty when absent; avtype and avversion stay empty.
MacInfo parseMacInfo(const TextDictionary& facts);
Location parseLocation(const TextDictionary& facts);
Menu parseMenu(const nlohmann::json& menu);
// `content` is the object under "content" of the watermark answer.
Watermark parseWatermark(const nlohmann::json& content);
// The rule's condition travels as JSON text under "policycondition"; text that is not JSON
// decodes like a JSON null, to a condition without entries.
Baseline parseBaseline(const nlohmann::json& baseline);
// A "chd" that is missing or not an array gives no entries.
Policycondition parsePolicycondition(const nlohmann::json& condition);
ChdData parseChdData(const nlohmann::json& data);

// Outcome of checking the baseline rules: passed, or the first rule that counts as violated.
struct BaselineCheck {
    bool passed = true;
    Baseline rule;  // the violated rule; an empty rule when passed
};
// The first rule with at least one condition counts as violated; the conditions themselves are
// not compared with anything on the device, and `operate` and `effecttype` do not matter.
BaselineCheck checkBaseline(const std::vector<Baseline>& rules);

}  // namespace zelqa
