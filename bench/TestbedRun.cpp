/*
 * Turns one JSON settings object into two parts: what starts the testbed and what the runner gets
 * afterwards. loadTestbedRun reads the file and puts its name in front of SettingsError messages,
 * while parseTestbedRun does the split. The "testbed" member is resolved first, because the
 * credentials may come from the scenario file it names. Paths, the PKI folder and credentials are
 * then filled in, and a trial parse checks the outcome. The controller address stays open until
 * withController adds it to a copy.
 */
#include "bench/TestbedRun.h"

#include <algorithm>

#include "platform/Files.h"
#include "platform/JsonParse.h"

namespace zelqa::run {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Callers test contains() first, since indexing a const json with a missing key is undefined. With
// base /srv/z, "bed/a.json" becomes /srv/z/bed/a.json, while an absolute path is kept as it is.
fs::path pathIn(const json& t, const char* key, const fs::path& base) {
    const json& v = t[key];
    if (!v.is_string() || v.get_ref<const std::string&>().empty())
        throw SettingsError(std::string("\"testbed\".\"") + key + "\" must be non-empty text");
    const fs::path p(v.get<std::string>());
    return p.is_absolute() ? p : base / p;
}

std::string endpointIn(const json& v, const char* what) {
    if (!v.is_string()) throw SettingsError(std::string(what) + " must hold ADDRESS:PORT texts");
    // The parsed result is dropped: the call only checks the text, which is then returned
    // unchanged.
    parseHostPort(v.get<std::string>(), true);
    return v.get<std::string>();
}

TestbedSettings testbedMember(const json& t, const fs::path& base, const TestbedSettings& defaults) {
    // Starts from a copy of the defaults, so a member left out keeps its default value.
    TestbedSettings s = defaults;
    if (!t.is_object()) throw SettingsError("\"testbed\" must be an object");
    static const char* const kKnown[] = {"program",    "scenario", "serverName",
                                         "controller", "gateways", "transcript"};
    // Unknown names are refused, so a misspelt member fails loudly rather than quietly leaving its
    // default in force.
    for (const auto& [key, value] : t.items()) {
        (void)value;
        if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown))
            throw SettingsError("unknown member \"testbed\".\"" + key + "\"");
    }
    if (t.contains("program")) s.program = pathIn(t, "program", base);
    if (t.contains("scenario")) s.scenario = pathIn(t, "scenario", base);
    if (t.contains("transcript")) s.transcript = pathIn(t, "transcript", base);
    if (t.contains("serverName")) {
        if (!t["serverName"].is_string() || t["serverName"].get_ref<const std::string&>().empty())
            throw SettingsError("\"testbed\".\"serverName\" must be non-empty text");
        s.serverName = t["serverName"].get<std::string>();
    }
    if (t.contains("controller")) s.controller = endpointIn(t["controller"], "\"testbed\".\"controller\"");
    if (t.contains("gateways")) {
        const json& g = t["gateways"];
        if (!g.is_array() || g.empty()) throw SettingsError("\"testbed\".\"gateways\" must be a list");
        // A given list replaces the default gateways; it does not add to them.
        s.gateways.clear();
        for (const auto& e : g) s.gateways.push_back(endpointIn(e, "\"testbed\".\"gateways\""));
    }
    return s;
}

// The scenario's first user, for the credentials the settings leave out.
void fillCredentials(json& runner, const TestbedSettings& t) {
    // With both credentials given the scenario is not read at all, so its "otp" is not taken over
    // either.
    if (runner.contains("username") && runner.contains("password")) return;
    std::error_code ignored;
    const json scenario = parseOutsideJson(readWholeFile(t.scenario, ignored));
    // A scenario that is not an object, or has no "users", becomes an empty list and ends in the
    // error below.
    const json users = scenario.is_object() ? scenario.value("users", json::array()) : json::array();
    if (!users.is_array() || users.empty() || !users[0].is_object())
        throw SettingsError("the scenario " + t.scenario.string() + " names no user");
    const json& first = users[0];
    if (!runner.contains("username")) runner["username"] = first.value("username", "");
    if (!runner.contains("password")) runner["password"] = first.value("password", "");
    if (!runner.contains("otp") && first.contains("otp")) runner["otp"] = first.value("otp", "");
}

}  // namespace

json TestbedRun::withController(const HostPort& controller) const {
    json j = runner;
    j["controller"] = controller.text();
    return j;
}

TestbedRun parseTestbedRun(const json& j, const fs::path& base, const TestbedSettings& defaults,
                           const fs::path& pki, bool helperAllowed) {
    if (!j.is_object()) throw SettingsError("the settings must be one JSON object");
    if (j.contains("controller"))
        throw SettingsError(
            "\"controller\" names a controller of its own: run zelqa-run with these settings");
    TestbedRun r;
    r.testbed = j.contains("testbed") ? testbedMember(j["testbed"], base, defaults) : defaults;
    r.pki = pki;
    r.runner = j;
    r.runner.erase("testbed");
    // The runner's file lives elsewhere: its paths become absolute here.
    for (const char* key : kPathMembers)
        if (r.runner.contains(key) && r.runner[key].is_string()) {
            const fs::path p(r.runner[key].get<std::string>());
            r.runner[key] = (p.is_absolute() ? p : base / p).string();
        }
    // The testbed makes its PKI where the bundle's resources are to be.
    if (!r.runner.contains("resources")) r.runner["resources"] = pki.string();
    // Follows a "resources" path from the settings, so the testbed makes its PKI in the folder the
    // runner reads. A value that is not text leaves `pki` in force.
    if (r.runner["resources"].is_string()) r.pki = r.runner["resources"].get<std::string>();
    fillCredentials(r.runner, r.testbed);
    // Checked as zelqa-run will check it, with the testbed's address still to come.
    const RunSettings checked = parseRunSettings(r.withController(HostPort{"127.0.0.1", 1}), base);
    // Written in every case, so the runner's settings state the outcome outright: a helper asked
    // for but not allowed becomes false.
    r.runner["tunnelHelper"] = checked.tunnelHelper && helperAllowed;
    return r;
}

TestbedRun loadTestbedRun(const fs::path& file, const TestbedSettings& defaults, const fs::path& pki,
                          bool helperAllowed) {
    const json j = readSettingsFile(file);
    try {
        // Made absolute first, because a bare "run.json" has an empty parent path. Started in
        // /home/u, it gives the base /home/u.
        return parseTestbedRun(j, fs::absolute(file).parent_path(), defaults, pki, helperAllowed);
    } catch (const SettingsError& e) {
        throw SettingsError(file.string() + ": " + e.what());
    }
}

}  // namespace zelqa::run
