// A throwaway PKI for one test deployment: controller and gateway CAs, their server
// certificates, a client pair that both links accept, and a matching deployment.json.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zelqa::testbed {

struct PkiError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes into `dir` (created when missing, 0700):
//   controllerca.crt/.key, gatewayca.crt/.key  the two CAs
//   controller.crt/.key, gateway.crt/.key      server certificates for `serverName` (SAN DNS)
//   client.crt/.key                            the bundle's client pair, signed by the controller
//                                              CA; the gateways trust that CA for clients too
//   deployment.json                            fresh 3DES key and IV, record and knock key texts
// Private keys are 0600. Existing files are replaced. Throws PkiError.
void makePki(const std::filesystem::path& dir, const std::string& serverName);

struct IssuedPair {
    std::string certPem;
    std::string keyPem;
};

// A new client pair signed by the controller CA of `dir` (for the activation answer).
IssuedPair issueClientPair(const std::filesystem::path& dir, const std::string& commonName);

// Writes `text` to `file` through a temporary file and a rename, with the given mode.
void writeFileAtomically(const std::filesystem::path& file, const std::string& text, unsigned mode);

}  // namespace zelqa::testbed
