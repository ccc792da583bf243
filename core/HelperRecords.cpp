#include "core/HelperRecords.h"
#include "platform/JsonParse.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace zelqa {

namespace {

using nlohmann::json;

// Thrown inside the decoders only; a decoder turns it into "unreadable".
struct Unreadable {};

const json& member(const json& object, const char* key) {
    if (!object.is_object()) throw Unreadable{};
    auto it = object.find(key);
    if (it == object.end()) throw Unreadable{};
    return *it;
}

std::string text(const json& v) {
    if (!v.is_string()) throw Unreadable{};
    return v.get<std::string>();
}

template <class T>
T number(const json& v) {
    // Only integral JSON numbers are fields of these records; 4.0 is not a port.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw Unreadable{};
        return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (n > 0 &&
             static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            throw Unreadable{};
        return static_cast<T>(n);
    }
    throw Unreadable{};
}

template <class F>
auto list(const json& v, F&& item) {
    if (!v.is_array()) throw Unreadable{};
    std::vector<decltype(item(v))> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(item(e));
    return out;
}

std::vector<std::string> texts(const json& v) {
    return list(v, [](const json& e) { return text(e); });
}

std::map<std::string, std::string> textMap(const json& v) {
    if (!v.is_object()) throw Unreadable{};
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), text(it.value()));
    return out;
}

Target target(const json& v) {
    return Target{text(member(v, "addr")), text(member(v, "mask"))};
}

Target6 target6(const json& v) {
    return Target6{text(member(v, "addr")), text(member(v, "prefixLengths"))};
}

TCPv4Entry entry4(const json& v) {
    return TCPv4Entry{number<std::uint32_t>(member(v, "daddr")), number<std::uint16_t>(member(v, "dport"))};
}

TCPv6Entry entry6(const json& v) {
    return TCPv6Entry{number<std::uint32_t>(member(v, "daddr1")), number<std::uint32_t>(member(v, "daddr2")),
                      number<std::uint32_t>(member(v, "daddr3")), number<std::uint32_t>(member(v, "daddr4")),
                      number<std::uint16_t>(member(v, "dport"))};
}

std::optional<json> parse(std::string_view text) {
    auto j = parseOutsideJson(text);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

json toJson(const Target& t) {
    return json{{"addr", t.addr}, {"mask", t.mask}};
}
json toJson(const Target6& t) {
    return json{{"addr", t.addr}, {"prefixLengths", t.prefixLengths}};
}

template <class T>
json nested(const std::vector<std::vector<T>>& lists) {
    json out = json::array();
    for (const auto& l : lists) {
        json inner = json::array();
        for (const auto& e : l) {
            if constexpr (std::is_same_v<T, std::string>)
                inner.push_back(e);
            else
                inner.push_back(toJson(e));
        }
        out.push_back(std::move(inner));
    }
    return out;
}

std::string dump(const json& j) {
    // Texts from outside may hold invalid UTF-8; they are carried with replacement characters
    // rather than failing the whole record.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string encodeNetworkSetting(const NetworkSetting& s) {
    json j{{"raddr", s.raddr},
           {"vaddr", s.vaddr},
           {"vaddr6", s.vaddr6},
           {"vmask", s.vmask},
           {"vPrefixLengths", s.vPrefixLengths},
           {"vgate", s.vgate},
           {"vgate6", s.vgate6},
           {"route", nested(s.route)},
           {"route6", nested(s.route6)},
           {"dnses", nested(s.dnses)},
           {"dnses6", nested(s.dnses6)},
           {"domains", nested(s.domains)},
           {"gwHost", s.gwHost}};
    if (!s.ctlHost.empty()) j["ctlhost"] = s.ctlHost;
    return dump(j);
}

std::optional<NetworkSetting> decodeNetworkSetting(std::string_view jsonText) {
    auto j = parse(jsonText);
    if (!j) return std::nullopt;
    try {
        NetworkSetting s;
        s.raddr = text(member(*j, "raddr"));
        s.vaddr = texts(member(*j, "vaddr"));
        s.vaddr6 = texts(member(*j, "vaddr6"));
        s.vmask = texts(member(*j, "vmask"));
        s.vPrefixLengths = texts(member(*j, "vPrefixLengths"));
        s.vgate = textMap(member(*j, "vgate"));
        s.vgate6 = textMap(member(*j, "vgate6"));
        s.route = list(member(*j, "route"), [](const json& e) { return list(e, target); });
        s.route6 = list(member(*j, "route6"), [](const json& e) { return list(e, target6); });
        s.dnses = list(member(*j, "dnses"), texts);
        s.dnses6 = list(member(*j, "dnses6"), texts);
        s.domains = list(member(*j, "domains"), texts);
        s.gwHost = texts(member(*j, "gwHost"));
        if (j->contains("ctlhost")) s.ctlHost = text(member(*j, "ctlhost"));
        return s;
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

std::string encodeOrginalDest(const OrginalDest& r) {
    json j{{"id", r.id},
           {"dst", json{{"daddr", r.dst.daddr}, {"dport", r.dst.dport}}},
           {"dst6", json{{"daddr1", r.dst6.daddr1},
                         {"daddr2", r.dst6.daddr2},
                         {"daddr3", r.dst6.daddr3},
                         {"daddr4", r.dst6.daddr4},
                         {"dport", r.dst6.dport}}},
           {"type", r.type},
           {"dname", r.dname}};
    return dump(j);
}

std::optional<OrginalDest> decodeOrginalDest(std::string_view jsonText) {
    auto j = parse(jsonText);
    if (!j) return std::nullopt;
    try {
        OrginalDest r;
        r.id = number<std::uint16_t>(member(*j, "id"));
        r.dst = entry4(member(*j, "dst"));
        r.dst6 = entry6(member(*j, "dst6"));
        r.type = number<std::int64_t>(member(*j, "type"));
        r.dname = texts(member(*j, "dname"));
        return r;
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

}  // namespace zelqa
