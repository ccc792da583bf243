#include "core/HelperRecords.h"
#include "core/JsonText.h"
#include "platform/JsonParse.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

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

namespace {

// The original-destination query and its answer cross between the client and its helper once for
// every redirected connection, on the way to its first byte. Their usual form (the one written
// here, names of plain ASCII) is written and read directly, without building a JSON value; any
// other form of the same record (spaces, another key order, escapes, other characters) is read by
// the JSON parser, with the same result.

class PlainReader {
public:
    explicit PlainReader(std::string_view text) : text_(text) {}

    bool literal(std::string_view l) {
        if (text_.substr(at_, l.size()) != l) return false;
        at_ += l.size();
        return true;
    }
    bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
    bool atEnd() const { return at_ == text_.size(); }

    // A JSON integer within T's range (a minus sign only for signed T). Leading zeros, which JSON
    // does not allow, are left to the parser.
    template <class T>
    bool number(T& out) {
        const char* const first = text_.data() + at_;
        const char* const last = text_.data() + text_.size();
        const char* digits = first + (first != last && *first == '-');
        if (last - digits > 1 && digits[0] == '0' && digits[1] >= '0' && digits[1] <= '9') return false;
        const auto [end, error] = std::from_chars(first, last, out);
        if (error != std::errc{}) return false;
        at_ = static_cast<std::size_t>(end - text_.data());
        return true;
    }

    bool plainString(std::string& out) {
        if (!literal("\"")) return false;
        const std::size_t end = text_.find('"', at_);
        if (end == std::string_view::npos || !plainJsonText(text_.substr(at_, end - at_))) return false;
        out.assign(text_.substr(at_, end - at_));
        at_ = end + 1;
        return true;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Every number of the record in its usual form's order, each with the text just before it; stops
// at the first `step` that fails.
template <class Record, class Step>
bool eachNumber(Record& r, Step&& step) {
    return step("],\"dst\":{\"daddr\":", r.dst.daddr) && step(",\"dport\":", r.dst.dport) &&
           step("},\"dst6\":{\"daddr1\":", r.dst6.daddr1) && step(",\"daddr2\":", r.dst6.daddr2) &&
           step(",\"daddr3\":", r.dst6.daddr3) && step(",\"daddr4\":", r.dst6.daddr4) &&
           step(",\"dport\":", r.dst6.dport) && step("},\"id\":", r.id) && step(",\"type\":", r.type);
}

std::optional<OrginalDest> readPlainOrginalDest(std::string_view text) {
    PlainReader in(text);
    OrginalDest r;
    if (!in.literal("{\"dname\":[")) return std::nullopt;
    if (!in.peek(']')) {
        for (;;) {
            std::string name;
            if (!in.plainString(name)) return std::nullopt;
            r.dname.push_back(std::move(name));
            if (in.peek(']')) break;
            if (!in.literal(",")) return std::nullopt;
        }
    }
    const bool read = eachNumber(
        r, [&in](std::string_view before, auto& value) { return in.literal(before) && in.number(value); });
    if (!read || !in.literal("}") || !in.atEnd()) return std::nullopt;
    return r;
}

}  // namespace

std::string encodeOrginalDest(const OrginalDest& r) {
    if (std::all_of(r.dname.begin(), r.dname.end(), plainJsonText)) {
        // The form the JSON writer gives this record (keys in order, no spaces), written directly.
        std::string out = "{\"dname\":[";
        appendPlainJsonItems(out, r.dname);
        eachNumber(r, [&out](std::string_view before, auto value) {
            out.append(before).append(std::to_string(value));
            return true;
        });
        out += '}';
        return out;
    }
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
    if (auto plain = readPlainOrginalDest(jsonText)) return plain;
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
