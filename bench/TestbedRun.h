// A headless run against a local testbed (zelqa-testbed-run): a zelqa-run settings file that names
// no controller, optionally with a "testbed" member, is split here into what starts the testbed
// and the settings zelqa-run gets once it runs.
//
//   "testbed": {"program": "FILE", "scenario": "FILE", "serverName": "NAME",
//               "controller": "ADDR:PORT", "gateways": ["ADDR:PORT", ...], "transcript": "FILE"}
//
// Without "resources" the testbed's throwaway PKI serves as the bundle, and without credentials
// the scenario's first user signs in (with its "otp" when it has one). The tunnel helper runs
// only inside a throwaway network namespace, never on the machine's own network.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/RunSettings.h"

namespace zelqa::run {

struct TestbedSettings {
    std::filesystem::path program;   // the testbed executable
    std::filesystem::path scenario;  // its scenario file
    std::string serverName = "ctl.zelqa.test";
    std::string controller = "127.0.0.1:0";
    std::vector<std::string> gateways{"127.0.0.2:0"};
    std::optional<std::filesystem::path> transcript;
};

struct TestbedRun {
    TestbedSettings testbed;
    std::filesystem::path pki;  // where the testbed makes its PKI: the runner's "resources"
    // zelqa-run's settings, paths absolute; withController() completes them.
    nlohmann::json runner;

    // The runner's settings file once the testbed listens at `controller`.
    nlohmann::json withController(const HostPort& controller) const;
};

// Splits the settings `j` (relative paths taken from `base`) over `defaults`; `pki` is the
// throwaway bundle used when the settings name no "resources". The runner's part is checked as
// zelqa-run checks it. Throws SettingsError naming the member at fault, also when the settings
// name a controller (zelqa-run itself runs those).
TestbedRun parseTestbedRun(const nlohmann::json& j, const std::filesystem::path& base,
                           const TestbedSettings& defaults, const std::filesystem::path& pki,
                           bool helperAllowed);
// The same from a file; messages name the file.
TestbedRun loadTestbedRun(const std::filesystem::path& file, const TestbedSettings& defaults,
                          const std::filesystem::path& pki, bool helperAllowed);

}  // namespace zelqa::run
