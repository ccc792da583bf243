// Reading and checking the headless runner's settings file.
#include "run/RunSettings.h"

#include <algorithm>
#include <fstream>

#include "platform/Files.h"
#include "platform/JsonParse.h"
#include "platform/Timing.h"

namespace zelqa::run {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The intervals a settings file may shorten: the member "<name>Ms" sets the field.
struct Interval {
    // Without the "Ms" ending, which the parser cuts off before it looks here.
    std::string_view name;
    // A pointer to member, so that applyTiming can set whichever field the row names without a
    // branch for each.
    Timing::ms Timing::*field;
};
// Both the check in parseRunSettings and the store in applyTiming go by this table: a new row is
// enough to let a file set another interval.
constexpr Interval kIntervals[] = {{"controllerKeepalive", &Timing::controllerKeepalive},
                                   {"gatewayKeepalive", &Timing::gatewayKeepalive},
                                   {"flowKeepalive", &Timing::flowKeepalive},
                                   {"knockTick", &Timing::knockTick},
                                   {"leftCopyWatch", &Timing::leftCopyWatch}};

// An exact match or null; the pointer is into the constant table, so it stays valid.
const Interval* intervalNamed(std::string_view name) {
    for (const auto& i : kIntervals)
        if (i.name == name) return &i;
    return nullptr;
}

}  // namespace

// Only an IPv6 address has a colon in the host, and the brackets keep it apart from the port:
// "::1" with 1080 gives "[::1]:1080", which parseHostPort reads back.
std::string HostPort::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Splits at the last colon: "[::1]:1080" gives "[::1]" and "1080", and the host is kept without
// brackets as "::1". Names are not resolved here.
HostPort parseHostPort(const std::string& text, bool allowZero) {
    const auto colon = text.rfind(':');
    // A colon in first place means an empty host; refusing it here also makes host.front() below
    // valid.
    if (colon == std::string::npos || colon == 0) throw SettingsError("\"" + text + "\" is not ADDRESS:PORT");
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.front() == '[') {
        // Catches a bracketed address without a port too: "[::1]" splits at its last colon and
        // leaves the host "[:".
        if (host.size() < 3 || host.back() != ']')
            throw SettingsError("\"" + text + "\" is not ADDRESS:PORT");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        // In "::1:1080" the last group could be port or address, so it is refused rather than
        // guessed.
        throw SettingsError("\"" + text + "\": an IPv6 address goes in brackets");
    }
    // Digits only, because stoul would take leading spaces and a sign; at most five of them, so it
    // cannot overflow.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        throw SettingsError("\"" + text + "\" has no decimal port");
    const unsigned long value = std::stoul(port);
    // 99999 passes the digit check and stops here, so the cast below cannot cut the value short.
    if (value > 65535 || (value == 0 && !allowZero))
        throw SettingsError("\"" + text + "\": the port must be 1..65535");
    return HostPort{host, static_cast<std::uint16_t>(value)};
}

namespace {

// The pointer is into j and lives no longer than it. A member set to null is still found; only an
// absent one gives nullptr.
const json* member(const json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// The member must exist, since the pointer is used unchecked; optionalText looks first.
std::string text(const json& j, const char* key) {
    const json* v = member(j, key);
    if (!v->is_string() || v->get_ref<const std::string&>().empty())
        throw SettingsError(std::string("\"") + key + "\" must be non-empty text");
    return v->get<std::string>();
}

// Optional means it may be absent: a member that is there but null, empty or not text still
// throws.
std::optional<std::string> optionalText(const json& j, const char* key) {
    if (!member(j, key)) return std::nullopt;
    return text(j, key);
}

std::optional<fs::path> optionalPath(const json& j, const char* key, const fs::path& base) {
    auto t = optionalText(j, key);
    if (!t) return std::nullopt;
    const fs::path p(*t);
    return p.is_absolute() ? p : base / p;
}

}  // namespace

// Throws SettingsError at the first problem, so a caller never gets half-read settings. Absent
// optional members keep the defaults of RunSettings; relative paths are taken from `base`.
RunSettings parseRunSettings(const json& j, const fs::path& base) {
    if (!j.is_object()) throw SettingsError("the settings must be one JSON object");
    // A new member must be named here as well as read below, or every file that uses it is
    // refused.
    static const char* const kKnown[] = {"mode",         "controller",   "resources", "deployment",
                                         "library",      "config",       "username",  "password",
                                         "otp",          "captcha",      "socks5",    "signinTimeoutSeconds",
                                         "tunnelHelper", "desktopProxy", "timing",    "flowTimeline"};
    for (const auto& [key, value] : j.items()) {
        (void)value;
        // A misspelt optional member would otherwise be dropped in silence and its default used.
        if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown))
            throw SettingsError("unknown member \"" + key + "\"");
    }
    RunSettings s;
    if (auto m = optionalText(j, "mode")) {
        auto mode = netModeFromString(*m);
        if (!mode) throw SettingsError("\"mode\" must be \"socks5\", \"tunnat\" or \"global\"");
        s.mode = *mode;
    }
    const auto controller = optionalText(j, "controller");
    if (!controller) throw SettingsError("\"controller\" is required");
    s.controller = parseHostPort(*controller, false);
    const auto resources = optionalPath(j, "resources", base);
    if (!resources) throw SettingsError("\"resources\" is required");
    s.resources = *resources;
    s.deployment = optionalPath(j, "deployment", base);
    s.library = optionalPath(j, "library", base);
    const auto username = optionalText(j, "username");
    const json* password = member(j, "password");
    if (!username || !password) throw SettingsError("\"username\" and \"password\" are required");
    s.username = *username;
    // An empty password is a value a deployment may use; only its type is checked.
    if (!password->is_string()) throw SettingsError("\"password\" must be text");
    s.password = password->get<std::string>();
    s.otp = optionalText(j, "otp");
    s.captcha = optionalText(j, "captcha");
    s.config = optionalPath(j, "config", base);
    if (const json* d = member(j, "desktopProxy")) {
        if (!d->is_boolean()) throw SettingsError("\"desktopProxy\" must be true or false");
        s.desktopProxy = d->get<bool>();
    }
    if (const json* h = member(j, "tunnelHelper")) {
        if (!h->is_boolean()) throw SettingsError("\"tunnelHelper\" must be true or false");
        s.tunnelHelper = h->get<bool>();
    }
    if (const json* f = member(j, "flowTimeline")) {
        if (!f->is_boolean()) throw SettingsError("\"flowTimeline\" must be true or false");
        s.flowTimeline = f->get<bool>();
    }
    if (const json* t = member(j, "timing")) {
        if (!t->is_object()) throw SettingsError("\"timing\" must be an object");
        for (const auto& [key, value] : t->items()) {
            // The ending is tested first, so size() - 2 cannot wrap on a short key. "knockTickMs"
            // is looked up as "knockTick".
            if (!key.ends_with("Ms") || !intervalNamed(std::string_view(key).substr(0, key.size() - 2)))
                throw SettingsError("unknown member \"timing\".\"" + key + "\"");
            // The range is checked as long long before the value is narrowed to int. 1000.0 is
            // refused, being a float in JSON terms.
            if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 3600000)
                throw SettingsError("\"timing\".\"" + key + "\" must be a whole number of ms 1..3600000");
            // Only noted by name here; nothing changes until applyTiming runs.
            s.timing.emplace_back(key.substr(0, key.size() - 2), value.get<int>());
        }
    }
    if (auto l = optionalText(j, "socks5")) {
        // Port 0 is allowed here, unlike for the controller: the system then picks a free port,
        // and startDataPlane reports the one bound.
        s.socks5 = parseHostPort(*l, true);
        // Compared as text after the brackets are gone, so "localhost" is refused as well.
        if (s.socks5.host != "127.0.0.1" && s.socks5.host != "::1")
            throw SettingsError("\"socks5\" must listen on 127.0.0.1 or [::1]");
    }
    if (const json* t = member(j, "signinTimeoutSeconds")) {
        if (!t->is_number_integer() || t->get<long long>() < 1 || t->get<long long>() > 3600)
            throw SettingsError("\"signinTimeoutSeconds\" must be a whole number 1..3600");
        s.signinTimeoutSeconds = t->get<int>();
    }
    return s;
}

// Overwrites only the intervals the file named; the others keep the values `t` came with.
void applyTiming(const RunSettings& s, Timing& t) {
    for (const auto& [name, ms] : s.timing)
        if (const Interval* i = intervalNamed(name)) t.*(i->field) = Timing::ms(ms);
}

json readSettingsFile(const fs::path& file) {
    std::error_code ec;
    const std::string text = readWholeFile(file, ec);
    if (ec) throw SettingsError("cannot read " + file.string());
    json j = parseOutsideJson(text);
    // A parse failure shows as a discarded value. Valid JSON of another kind, such as an array,
    // passes here and is refused by parseRunSettings.
    if (j.is_discarded()) throw SettingsError(file.string() + " is not JSON");
    return j;
}

RunSettings loadRunSettings(const fs::path& file) {
    const json j = readSettingsFile(file);
    try {
        // Made absolute first, because a bare "run.json" has an empty parent path; relative paths
        // then follow the file's folder.
        return parseRunSettings(j, fs::absolute(file).parent_path());
    } catch (const SettingsError& e) {
        // parseRunSettings does not know the file, so its name is put in front here.
        // readSettingsFile names it already and stays outside the try.
        throw SettingsError(file.string() + ": " + e.what());
    }
}

}  // namespace zelqa::run
