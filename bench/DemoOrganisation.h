// The organisation of the demo's window (zelqa-demo): the testbed's scenario it runs and the
// gateway profile a user adds for it, kept apart from the demo's program so that the tests sign in
// to the very organisation the demo shows.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/GatewayConfigModel.h"

namespace zelqa::run {

// The demo's own web server, in the client's namespace on localhost:kDemoSitePort over HTTPS: the
// organisation's CAS identity provider, and the store's one program, a text file (a download
// that installs nothing).
inline constexpr int kDemoSitePort = 9443;
inline constexpr const char* kDemoCasCode = "demo-cas";
inline constexpr const char* kDemoDownloadName = "zelqa-demo-notes.txt";

// `path` on the demo's web server.
std::string demoSiteUrl(const std::string& path);

// The organisation the window signs in to, made from the end-to-end scenario `base`
// (testbed/scenarios/e2e.json): the window answers the trusted-device question (its prompt), the
// second factor (the one-time code), the process question and the access verdict. Its menu holds
// every page: 首页, 设备管理, 软件商店 and 设置; its store offers one program; its sign-in page
// offers CAS through the demo's identity provider and QR sign-in; it takes registrations, and a
// registered user signs in like the scenario's own (one-time code testbed::kDefaultOneTimeCode).
nlohmann::json demoOrganisation(nlohmann::json base);

// The demo's gateway profile: the testbed's controller in the demo's network, titled 演示组织.
GatewayConfigModel demoProfile();

}  // namespace zelqa::run
