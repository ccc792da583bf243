// Applies the proxy auto-configuration address to the desktop, where the data plane serves the
// PAC file. On Linux this is GNOME's proxy setting (org.gnome.system.proxy), changed with the
// `gsettings` tool run from an argument vector; no helper program is installed and nothing runs
// with raised rights. Desktops without `gsettings` are logged as unavailable and left alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelqa {

class PacConfigHelp {
public:
    static constexpr const char* kPacUrl = "http://127.0.0.1:8090/proxy.pac";

    // Nothing to install on Linux; logs whether the desktop's proxy setting can be changed.
    static void installBrevant();

    // startBrevant with kPacUrl.
    static void startPacProxy();

    // Sets the automatic proxy: mode 'auto' with the first argument as the configuration URL. The
    // URL must be http or https without blanks or control characters; otherwise nothing changes.
    static void startBrevant(const std::vector<std::string>& arguments);

    // Turns the automatic proxy off again: mode 'none' and the configuration URL reset.
    static void stopPacProxy();

    // The gsettings program used (tests); absent: looked up on the fixed search path.
    static void setProgramForTesting(std::optional<std::filesystem::path> program);

    // True for the URLs startBrevant accepts.
    static bool isAcceptableUrl(const std::string& url);
};

}  // namespace zelqa
