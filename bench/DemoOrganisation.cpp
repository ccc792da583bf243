/*
 * Turns an end-to-end scenario into the organisation the demo signs in to, by editing its own copy
 * of the JSON and returning it, and builds the gateway profile that leads to the controller. The
 * store's download and the CAS addresses come from one URL function, so they follow the same port.
 * The scenario must already hold a first user.
 */
#include "bench/DemoOrganisation.h"

#include <cctype>
#include <cstdio>

#include "bench/NetBed.h"

namespace zelqa::run {

using nlohmann::json;

std::string demoSiteUrl(const std::string& path) {
    return "https://localhost:" + std::to_string(kDemoSitePort) + path;
}

json demoOrganisation(json scenario) {
    scenario["signin"]["nextcmd"] =
        json::array({"devicebind", "otp", "accesspolicyV2", "access", "onlineV2"});
    // A new user can register (Zelqa → 注册) and then sign in as that user.
    scenario["signin"]["register"] = true;
    json& menus = scenario["answers"]["menu"]["content"]["menus"];
    menus.push_back({{"menuid", 3}, {"menunamezh", "软件商店"}, {"menunameen", "Store"}, {"sortname", 3}});
    menus.push_back({{"menuid", 4}, {"menunamezh", "设置"}, {"menunameen", "Settings"}, {"sortname", 4}});
    scenario["answers"].erase("softwaresite");
    scenario["software"] =
        json::array({{{"softwarId", "demo-notes"},
                      {"softwareName", "演示说明"},
                      {"softwareSize", "1 KB"},
                      {"softwareVersion", "1.0"},
                      {"softwareIcon", ""},
                      {"bundleId", "org.zelqa.demo-notes"},
                      {"softwarePath", demoSiteUrl(std::string("/files/") + kDemoDownloadName)},
                      {"softwareInstallName", kDemoDownloadName}}});
    // The callback travels inside the query of the login URL, so every character outside the
    // unreserved set is percent-encoded: ":9443/cb" becomes "%3A9443%2Fcb".
    const std::string callback = demoSiteUrl("/cb");
    std::string escaped;
    // Unsigned, because isalnum is undefined for negative values and %02X must give just two
    // digits.
    for (const unsigned char c : callback) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    scenario["knocks"].erase("featureconfig");  // the providers come from "web" below
    // CAS signs in as the scenario's first user; value() throws when that entry is no object, and
    // a user without a name gives an empty one.
    scenario["signin"]["web"] = json::array(
        {{{"type", "cas"},
          {"loginurl", demoSiteUrl("/login?redirect_uri=" + escaped + "&marker=ticket&code=" + kDemoCasCode)},
          {"code", kDemoCasCode},
          {"username", scenario["users"][0].value("username", "")}}});
    return scenario;
}

GatewayConfigModel demoProfile() {
    GatewayConfigModel profile;
    profile.gwTitle = "演示组织";
    profile.gwHost = NetBed::kControllerAddress;
    profile.gwPort = std::to_string(NetBed::kControllerKnockPort);
    return profile;
}

}  // namespace zelqa::run
