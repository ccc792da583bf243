// The settings of one headless run: which controller to sign in to (a testbed this program starts
// itself, or an outside deployment), with which resources and credentials, in which capture mode.
// Read from a JSON file; relative paths in it are taken from the file's folder.
//
// {
//   "mode": "socks5" | "tunnat" | "global",          default "socks5"
//   "controller": "ADDR:PORT",                        absent: start the testbed
//   "resources": "DIR",                               deployment.json and the bundle certificates;
//                                                     testbed: a fresh throwaway PKI
//   "deployment": "FILE",                             default RESOURCES/deployment.json
//   "library": "DIR",                                 the user's data folder ($XDG_DATA_HOME);
//                                                     testbed: a throwaway folder
//   "username": "...", "password": "...",             testbed: default the scenario's first user
//   "config": "DIR",                                  the user's configuration folder
//                                                     ($XDG_CONFIG_HOME) for the client's user
//                                                     defaults; default a throwaway folder
//   "otp": "...",                                     the code for a code prompt; absent: asked on
//                                                     the terminal, or the sign-in fails
//   "captcha": "...",                                 the text of a captcha the controller asks
//                                                     for; absent: asked on the terminal (the
//                                                     image is saved beside), or the sign-in fails
//   "desktopProxy": false,                            true: socks5 and global modes point the
//                                                     desktop's automatic proxy at the client
//   "timing": {"controllerKeepaliveMs": N, "gatewayKeepaliveMs": N, "flowKeepaliveMs": N,
//              "knockTickMs": N},                     shorter intervals (tests); default the
//                                                     product's
//   "socks5": "127.0.0.1:PORT",                       where the SOCKS5 server listens (port 0: any)
//   "signinTimeoutSeconds": 60,
//   "flowTimeline": false,                            true: each new flow's set-up steps are timed;
//                                                     SIGUSR1 prints "flow timeline: ..." (the
//                                                     medians since the last) on standard output
//   "testbed": {"program": "FILE", "scenario": "FILE", "serverName": "NAME",
//               "controller": "ADDR:PORT", "gateways": ["ADDR:PORT", ...], "transcript": "FILE"}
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

struct TestbedSettings {
    std::filesystem::path program;   // the testbed executable
    std::filesystem::path scenario;  // its scenario file
    std::string serverName = "ctl.zelqa.test";
    std::string controller = "127.0.0.1:0";
    std::vector<std::string> gateways{"127.0.0.2:0"};
    std::optional<std::filesystem::path> transcript;
};

struct RunSettings {
    NetMode mode = NetMode::Socks5;
    std::optional<HostPort> controller;  // none: the testbed
    std::optional<std::filesystem::path> resources;
    std::optional<std::filesystem::path> deployment;
    std::optional<std::filesystem::path> library;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> otp;
    std::optional<std::string> captcha;
    std::optional<std::filesystem::path> config;
    bool desktopProxy = false;
    // Records when each new flow passes its set-up steps; SIGUSR1 prints the medians.
    bool flowTimeline = false;
    // Milliseconds by the member's name without "Ms" ("controllerKeepalive", ...).
    std::vector<std::pair<std::string, int>> timing;
    HostPort socks5{"127.0.0.1", 0};
    int signinTimeoutSeconds = 60;
    TestbedSettings testbed;

    bool usesTestbed() const { return !controller.has_value(); }
};

struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `base` resolves relative paths; `defaults` supplies the testbed program and scenario when the
// settings name none. Throws SettingsError with one message naming the member at fault.
RunSettings parseRunSettings(const nlohmann::json& j, const std::filesystem::path& base,
                             const TestbedSettings& defaults);
RunSettings loadRunSettings(const std::filesystem::path& file, const TestbedSettings& defaults);

// Sets in `t` the intervals `s.timing` names; the others stay as they are.
void applyTiming(const RunSettings& s, Timing& t);

}  // namespace zelqa::run
