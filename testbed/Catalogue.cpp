// The testbed controller's resource catalogue: the groups and resources it grants, each user's
// favourites, the resources a user may apply for with the state of each application, and the
// single-sign-on addresses. Scenario members that are not the protocol's ("ssolink", "refuse")
// stay in the catalogue and never reach an answer.
#include <algorithm>

#include "testbed/Answers.h"
#include "testbed/Peers.h"

namespace zelqa::testbed {

namespace {

// The identifiers of a request's "resid" list; none when it is not a list of texts.
std::optional<std::vector<std::string>> idsOf(const json& content) {
    if (!content.is_object() || !content.contains("resid") || !content["resid"].is_array())
        return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& id : content["resid"]) {
        if (!id.is_string()) return std::nullopt;
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

json* findById(json& list, const std::string& resid) {
    if (!list.is_array()) return nullptr;
    for (auto& r : list)
        if (stringMember(r, "resid") == resid) return &r;
    return nullptr;
}

// A resource as the protocol carries it: the scenario's own members removed.
json wireResource(json r) {
    if (r.is_object()) {
        r.erase("ssolink");
        r.erase("refuse");
    }
    return r;
}

json listOf(const json& catalogue, const char* key) {
    auto it = catalogue.find(key);
    return it != catalogue.end() && it->is_array() ? *it : json::array();
}

}  // namespace

std::optional<json> catalogueAnswer(Shared& shared, const std::string& command, const json& content) {
    static const std::set<std::string> kCommands = {"resgroup",    "resource",   "addcomres", "addcomresV2",
                                                    "delcomresV2", "visibleres", "applyres",  "ssoV2"};
    auto scenarioCatalogue = shared.scenario.find("resources");
    if (!kCommands.count(command) || scenarioCatalogue == shared.scenario.end() ||
        !scenarioCatalogue->is_object())
        return std::nullopt;

    // The groups are the organisation's, asked for without a user.
    if (command == "resgroup") {
        json groups = json::array();
        for (const auto& g : listOf(*scenarioCatalogue, "groups")) groups.push_back(g);
        return json{{"result", kOk}, {"comment", ""}, {"content", {{"resgroup", groups}}}};
    }

    // Everything else is a signed-in user's.
    SignIn* s = shared.signInByUserid(stringMember(content, "userid"));
    if (!s || !s->online) return failure(401, command, "testbed: unknown user or not signed in");
    if (content.contains("accesskey") && !shared.knowsAccesskey(stringMember(content, "accesskey")))
        return failure(401, command, "testbed: unknown access key");
    json& catalogue = shared.catalogues.try_emplace(s->userid, *scenarioCatalogue).first->second;
    if (!catalogue.contains("services") || !catalogue["services"].is_array())
        catalogue["services"] = json::array();
    if (!catalogue.contains("visible") || !catalogue["visible"].is_array())
        catalogue["visible"] = json::array();
    json& services = catalogue["services"];
    json& visible = catalogue["visible"];

    if (command == "resource") {
        json list = json::array();
        for (const auto& r : services) list.push_back(wireResource(r));
        return json{
            {"result", kOk},
            {"comment", ""},
            {"content",
             {{"resapplyauth", catalogue.contains("resapplyauth") ? catalogue["resapplyauth"] : json(false)},
              {"services", list}}}};
    }

    if (command == "visibleres") {
        json list = json::array();
        for (const auto& r : visible) list.push_back(wireResource(r));
        return json{{"result", kOk}, {"comment", ""}, {"content", {{"resource", list}}}};
    }

    if (command == "ssoV2") {
        json* r = findById(services, stringMember(content, "resid"));
        if (!r || stringMember(*r, "ssolink").empty() ||
            stringMember(*r, "appcode") != stringMember(content, "appcode") ||
            stringMember(*r, "link") != stringMember(content, "link"))
            return failure(404, command, "单点登录失败");
        return json{{"result", kOk}, {"comment", ""}, {"content", {{"link", stringMember(*r, "ssolink")}}}};
    }

    const auto ids = idsOf(content);
    if (!ids) return failure(400, command, "testbed: \"resid\" is not a list of identifiers");
    json& table = command == "applyres" ? visible : services;
    for (const auto& id : *ids)
        if (!findById(table, id)) return failure(404, command, "资源不存在");

    if (command == "addcomres") {
        // The whole new set of favourites.
        for (auto& r : services)
            r["common"] = std::find(ids->begin(), ids->end(), stringMember(r, "resid")) != ids->end();
    } else if (command == "addcomresV2" || command == "delcomresV2") {
        for (const auto& id : *ids) (*findById(services, id))["common"] = command == "addcomresV2";
    } else {  // applyres
        const std::string type = stringMember(content, "type");
        if (type != "1" && type != "0")
            return failure(400, command, "testbed: \"type\" is neither \"1\" nor \"0\"");
        // Every identifier is checked before anything changes: one refused resource refuses all.
        for (const auto& id : *ids) {
            const std::string status = stringMember(*findById(visible, id), "status");
            if (type == "1" && status == "0") return failure(409, command, "申请中，请勿重复申请");
            if (type == "0" && status != "0") return failure(409, command, "没有可撤销的申请");
        }
        for (const auto& id : *ids) {
            json& r = *findById(visible, id);
            if (type == "0") {
                r["status"] = "3";
            } else if (r.contains("refuse") && r["refuse"].is_number_integer() &&
                       r["refuse"].get<int>() > 0) {
                // The administrator refuses this many applications at once.
                r["refuse"] = r["refuse"].get<int>() - 1;
                r["status"] = "2";
            } else {
                r["status"] = "0";
            }
        }
    }
    return json{{"result", kOk}, {"comment", ""}};
}

}  // namespace zelqa::testbed

namespace zelqa::testbed {

std::optional<json> softwareAnswer(Shared& shared, const std::string& command, const json& content) {
    auto software = shared.scenario.find("software");
    if (command != "softwaresite" || software == shared.scenario.end() || !software->is_array())
        return std::nullopt;
    SignIn* s = shared.signInByUserid(stringMember(content, "userid"));
    if (!s || !s->online) return failure(401, command, "testbed: unknown user or not signed in");
    if (!shared.knowsAccesskey(stringMember(content, "accesskey")))
        return failure(401, command, "testbed: unknown access key");
    return json{{"result", kOk}, {"comment", ""}, {"content", {{"softwareList", *software}}}};
}

}  // namespace zelqa::testbed
