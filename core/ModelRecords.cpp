/*
 * Turns parsed controller JSON into plain records and maps the enumerations to and from their raw
 * values. Each parser builds a fresh record field by field with the JsonRead helpers and keeps no
 * state, so calls are independent. Fields read with the optional readers may stay absent, while
 * those read with readText or readFlag are set whenever that read runs. A few fields are derived
 * instead of copied: the login date, a resource's icon and selection state, and a device's online
 * state.
 */
#include "core/ModelRecords.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/JsonRead.h"

namespace zelqa {

using nlohmann::json;

// The returned views point at string literals, so they stay valid for the whole run. A value
// outside the enumeration gives an empty view.
std::string_view toString(ResourceOperateState s) {
    switch (s) {
        case ResourceOperateState::Default:
            return "未勾选";
        case ResourceOperateState::Selected:
            return "勾选";
        case ResourceOperateState::Delete:
            return "移除";
    }
    return {};
}

// Searches through toString, so the texts exist in one place only. A new enumerator must also be
// added to this list, or its text will not be recognised. The match is exact.
std::optional<ResourceOperateState> resourceOperateStateFromRaw(std::string_view raw) {
    for (auto s :
         {ResourceOperateState::Default, ResourceOperateState::Selected, ResourceOperateState::Delete})
        if (toString(s) == raw) return s;
    return std::nullopt;
}

std::string_view toString(OnlineState s) {
    switch (s) {
        case OnlineState::Online:
            return "信号上线";
        case OnlineState::Offline:
            return "信号下线";
        case OnlineState::Onlineing:
            return "NSStatusPartiallyAvailable";
        case OnlineState::Invalid:
            return "NSStatusUnavailable";
    }
    return {};
}

// The inverse of toString for the four states; as above, a new state has to be added to the list
// here too.
std::optional<OnlineState> onlineStateFromRaw(std::string_view raw) {
    for (auto s : {OnlineState::Online, OnlineState::Offline, OnlineState::Onlineing, OnlineState::Invalid})
        if (toString(s) == raw) return s;
    return std::nullopt;
}

// The bounds mirror the enumerators 0 to 3 and must grow with them. Checking before the cast keeps
// unnamed values out: 3 gives AuthSuccess, 4 and -1 give nothing.
std::optional<CertificationProess> certificationProessFromRaw(std::int64_t raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<CertificationProess>(raw);
}

namespace {

// The text before the first occurrence of `separator`, or the whole text.
std::string textBefore(const std::string& text, std::string_view separator) {
    const auto at = text.find(separator);
    return at == std::string::npos ? text : text.substr(0, at);
}

}  // namespace

bool isWebAddress(std::string_view text) {
    auto startsWithNoCase = [&](std::string_view prefix) {
        if (text.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
        return true;
    };
    return startsWithNoCase("http://") || startsWithNoCase("https://");
}

ObtainContent parseObtainContent(const json& answer) {
    const json& c = jsonMember(answer, "content");
    ObtainContent o;
    o.refreshkey = readOptionalText(c, "refreshkey");
    o.accesskey = readOptionalText(c, "accesskey");
    o.accessexpire = readOptionalInteger(c, "accessexpire");
    o.userid = readOptionalText(c, "userid");
    o.phonenumber = readOptionalText(c, "phonenumber");
    o.iconurl = readOptionalText(c, "iconurl");
    o.lastloginos = readText(c, "lastloginos");
    // "2023-05-01 10:20:30" is shown as its date.
    o.lastlogintime = textBefore(readText(c, "lastlogintime"), " ");
    o.org = readOptionalText(c, "org");
    o.dept = readOptionalText(c, "dept");
    o.nickname = readOptionalText(c, "nickname");
    o.email = readOptionalText(c, "email");
    o.expiretime = readOptionalText(c, "expiretime");
    o.pwdexpire = readOptionalText(c, "pwdexpire");
    return o;
}

// With a null pointer the record still gets its three flags, the default icon and the Default
// state, so it can be shown; everything else stays absent. isAdd and isApply are never read from
// the JSON and start as false.
ServiceContent parseServiceContent(const json* resource) {
    ServiceContent s;
    s.isAdd = false;
    s.isApply = false;
    s.issso = false;
    if (!resource) {
        s.icon = std::string(kDefaultResourceIcon);
        s.state = ResourceOperateState::Default;
        return s;
    }
    const json& r = *resource;
    s.name = readOptionalText(r, "name");
    s.mark = readOptionalText(r, "mark");
    s.type = readOptionalText(r, "type");
    s.link = readOptionalText(r, "link");
    // An icon is named without its file extension; no usable name means the default icon. An
    // http(s) address the controller serves the icon from is kept whole (cut at its first "."
    // it would name nothing).
    std::string icon;
    // "mail.png" gives "mail" and "mail.v2.png" also gives "mail"; ".png" leaves an empty name,
    // which the next line replaces with the default icon.
    if (auto given = readOptionalText(r, "icon"))
        icon = isWebAddress(*given) ? *given : textBefore(*given, ".");
    s.icon = icon.empty() ? std::string(kDefaultResourceIcon) : icon;
    s.status = readOptionalText(r, "status");
    s.common = readOptionalFlag(r, "common");
    s.resid = readOptionalText(r, "resid");
    s.groupid = readOptionalText(r, "groupid");
    // Comparing the optional with true treats an absent flag like false, so only an explicit true
    // preselects the resource.
    s.state = s.common == true ? ResourceOperateState::Selected : ResourceOperateState::Default;
    s.appcode = readText(r, "appcode");
    s.ssourl = readText(r, "ssourl");
    s.issso = readFlag(r, "issso");
    return s;
}

ServiceContent parseServiceContent(const json& resource) {
    return parseServiceContent(&resource);
}

// The null check must come before the reads, which dereference the pointer; a null account gives a
// record with both fields absent.
apmainacctlistContent parseApmainacctlist(const json* account) {
    apmainacctlistContent a;
    if (!account) return a;
    a.name = readOptionalText(*account, "name");
    a.mainacctid = readOptionalText(*account, "mainacctid");
    return a;
}

apmainacctlistContent parseApmainacctlist(const json& account) {
    return parseApmainacctlist(&account);
}

DeviceModel parseDeviceModel(const json& device) {
    DeviceModel d;
    d.name = readOptionalText(device, "name");
    d.enable = readOptionalFlag(device, "enable");
    d.bind = readOptionalFlag(device, "bind");
    d.entityid = readOptionalText(device, "entityid");
    d.userId = readOptionalText(device, "userid");
    d.IP = readOptionalText(device, "ip");
    d.mac = readOptionalText(device, "mac");
    d.osverion = readOptionalText(device, "osverion");
    d.logintime = readOptionalText(device, "logintime");
    d.online = readOptionalText(device, "online");
    d.platform = readOptionalText(device, "platform");
    // Only the exact text "on" means online; any other text, or none, gives Offline. Onlineing and
    // Invalid are never produced here.
    d.state = d.online == "on" ? OnlineState::Online : OnlineState::Offline;
    return d;
}

Socks5Response parseSocks5Response(const json& rule) {
    Socks5Response s;
    const json& pattern = jsonMember(rule, "pattern");
    if (pattern.is_array()) {
        std::vector<std::string> texts;
        texts.reserve(pattern.size());
        // The pattern is all or nothing: one element that is not a text, as in ["a.com", 5],
        // leaves it absent instead of shortened. An empty array gives a present but empty list,
        // and anything other than an array leaves it absent.
        bool allTexts = true;
        for (const auto& element : pattern) {
            if (!element.is_string()) {
                allTexts = false;
                break;
            }
            texts.push_back(element.get<std::string>());
        }
        if (allTexts) s.pattern = std::move(texts);
    }
    s.gwhost = readText(rule, "gwhost");
    s.gwport = readText(rule, "gwport");
    s.matchtp = readText(rule, "matchtp");
    // readText alone would always set the field, so the null test is what keeps "no knock port"
    // distinct from an empty text.
    if (!jsonMember(rule, "kport").is_null()) s.kport = readText(rule, "kport");
    return s;
}

// The member defaults are the start state of a frame reader: waiting for a head, both buffers
// empty, all counters 0 and no packet type.
BuffModel makeBuffModel() {
    return BuffModel{};
}

GwBuffModel makeGwBuffModel() {
    return GwBuffModel{};
}

}  // namespace zelqa
