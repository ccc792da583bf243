// The outside deployment the end-to-end tests run against instead of the testbed, when
// ZELQA_E2E_SETTINGS names a zelqa-run settings file ("controller", "resources", credentials,
// "page" a URL only the gateways reach and "pageContains" a text it holds).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zelqa::test {

// The settings, relative paths taken from the settings file's folder as zelqa-run takes them;
// absent without the variable. Throws std::runtime_error when the file cannot be read.
inline std::optional<nlohmann::json> outsideDeployment() {
    namespace fs = std::filesystem;
    const char* file = std::getenv("ZELQA_E2E_SETTINGS");
    if (!file || !*file) return std::nullopt;
    std::ifstream in(file);
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) throw std::runtime_error(std::string("ZELQA_E2E_SETTINGS: cannot read ") + file);
    for (const char* member : {"resources", "deployment", "library"})
        if (j.contains(member) && j[member].is_string() &&
            fs::path(j[member].get<std::string>()).is_relative())
            j[member] = (fs::path(file).parent_path() / j[member].get<std::string>()).string();
    return j;
}

}  // namespace zelqa::test
