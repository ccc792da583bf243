// The settings of one headless run: which controller to sign in to, with which resources and
// credentials, in which capture mode. Read from a JSON file by zelqa-run and by
// `zelqa --sign-in FILE`; relative paths in it are taken from the file's folder.
//
// {
//   "mode": "socks5" | "tunnat" | "global",          default "socks5"
//   "controller": "ADDR:PORT",                        required
//   "resources": "DIR",                               required: deployment.json and the bundle
//                                                     certificates
//   "deployment": "FILE",                             default RESOURCES/deployment.json
//   "library": "DIR",                                 the user's data folder ($XDG_DATA_HOME);
//                                                     default a throwaway folder
//   "username": "...", "password": "...",             required
//   "config": "DIR",                                  the user's configuration folder
//                                                     ($XDG_CONFIG_HOME) for the client's user
//                                                     defaults; default a throwaway folder
//   "otp": "...",                                     the code for a code prompt; absent: asked on
//                                                     the terminal, or the sign-in fails
//   "captcha": "...",                                 the text of a captcha the controller asks
//                                                     for; absent: asked on the terminal, or the
//                                                     sign-in fails
//   "desktopProxy": false,                            true: socks5 and global modes point the
//                                                     desktop's automatic proxy at the client
//   "tunnelHelper": true,                             false: the tunnel helper (UTun) is never
//                                                     started, so the machine's network stays as
//                                                     it is (tunnat and global then carry no
//                                                     packets; SOCKS5 still works)
//   "timing": {"controllerKeepaliveMs": N, "gatewayKeepaliveMs": N, "flowKeepaliveMs": N,
//              "knockTickMs": N, "leftCopyWatchMs": N},
//                                                     shorter intervals (tests); default the
//                                                     product's
//   "socks5": "127.0.0.1:PORT",                       where the SOCKS5 server listens (port 0: any)
//   "signinTimeoutSeconds": 60,
//   "flowTimeline": false                             true: each new flow's set-up steps are timed;
//                                                     SIGUSR1 prints "flow timeline: ..." (the
//                                                     medians since the last) on standard output
// }
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Timing.h"

#include "core/ProtoCodes.h"

namespace zelqa::run {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    std::string text() const;
    bool operator==(const HostPort&) const = default;
};

// "127.0.0.1:443", "[::1]:443" or "name:443"; `allowZero` admits port 0 (any free port).
HostPort parseHostPort(const std::string& text, bool allowZero);

struct RunSettings {
    NetMode mode = NetMode::Socks5;
    HostPort controller;
    std::filesystem::path resources;
    std::optional<std::filesystem::path> deployment;
    std::optional<std::filesystem::path> library;
    std::string username;
    std::string password;
    std::optional<std::string> otp;
    std::optional<std::string> captcha;
    std::optional<std::filesystem::path> config;
    bool desktopProxy = false;
    bool tunnelHelper = true;
    // Records when each new flow passes its set-up steps; SIGUSR1 prints the medians.
    bool flowTimeline = false;
    // Milliseconds by the member's name without "Ms" ("controllerKeepalive", ...).
    std::vector<std::pair<std::string, int>> timing;
    HostPort socks5{"127.0.0.1", 0};
    int signinTimeoutSeconds = 60;
};

struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The members that name a file or a folder (relative ones are taken from `base`).
inline constexpr const char* kPathMembers[] = {"resources", "deployment", "library", "config"};

// `base` resolves relative paths. Throws SettingsError with one message naming the member at fault.
RunSettings parseRunSettings(const nlohmann::json& j, const std::filesystem::path& base);
// The file's JSON object; throws SettingsError naming the file when it cannot be read or parsed.
nlohmann::json readSettingsFile(const std::filesystem::path& file);
// readSettingsFile() and parseRunSettings() with the file's folder; messages name the file.
RunSettings loadRunSettings(const std::filesystem::path& file);

// Sets in `t` the intervals `s.timing` names; the others stay as they are.
void applyTiming(const RunSettings& s, Timing& t);

}  // namespace zelqa::run
