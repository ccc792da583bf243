// A fresh random deployment for one test run: the same settings as a Deployment and as the
// deployment.json text that the client, the testbed and the demo read.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Deployment.h"

namespace zelqa::test {

struct TestDeployment {
    Deployment deployment;
    nlohmann::json json;  // the members as written to deployment.json

    // Random 24-byte 3DES key, 8-byte IV and two 24-character printable key texts.
    static TestDeployment generate(std::string serverName = "zelqa-test.local");

    // deployment.json's text.
    std::string text() const;
    // Writes deployment.json (mode 0600) into `folder` and returns its path.
    std::filesystem::path writeTo(const std::filesystem::path& folder) const;
};

}  // namespace zelqa::test
