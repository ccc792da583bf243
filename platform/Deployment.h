// The settings of one deployment that the client must share with its controller and gateways,
// read from deployment.json in the resources folder. There are no built-in values: a missing or
// malformed file stops start-up with one clear message.
//
// deployment.json:
// {
//   "tripleDesKey": "<48 hex digits: the 24-byte 3DES key>",
//   "tripleDesIv": "<16 hex digits: the 8-byte IV>",
//   "recordKey": "<24 printable ASCII characters: HMAC key of the TCP authorisation record>",
//   "knockKey": "<24 printable ASCII characters: HMAC key of the UDP knock>",
//   "serverName": "<TLS server name the controller and gateway certificates carry>",
//   "publicAddressUrl": "<optional: URL answering this machine's public address>",
//   "geolocationUrl": "<optional: URL of the geolocation lookup>",
//   "geolocationKey": "<optional: key of the geolocation lookup>",
//   "platform": "<optional: platform text reported to the controller, default \"linux\">",
//   "osVersion": "<optional: OS text reported, default this machine's OS release>",
//   "webLoginCaFile": "<optional: PEM file of the organisation's CAs that web sign-in pages may be
//                      signed by besides the system's>"
// }
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelqa {

struct DesKey {
    std::array<std::uint8_t, 24> key{};
    std::array<std::uint8_t, 8> iv{};
};

struct Deployment {
    DesKey des;
    std::string recordKey;
    std::string knockKey;
    std::string serverName;
    std::optional<std::string> publicAddressUrl;
    std::optional<std::string> geolocationUrl;
    std::optional<std::string> geolocationKey;
    std::optional<std::string> webLoginCaFile;
    std::string platform;
    std::string osVersion;

    // Thrown with one message that names the file and what is wrong with it.
    struct Error : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    static Deployment fromJson(const nlohmann::json& j);        // throws Error
    static Deployment load(const std::filesystem::path& file);  // throws Error

    // The deployment the process runs with; set once at start-up (or by a test).
    static void setCurrent(Deployment d);
    static const Deployment& current();  // throws Error when none was set
    static bool hasCurrent();
};

}  // namespace zelqa
