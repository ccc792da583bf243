// Runs system commands and answers the network-configuration questions of the tunnel set-up:
// which interface carries the traffic, which IPv4 name servers are in use, and setting the name
// servers. Both programs carry it.
//
// Nothing built from outside text (controller, network, user) ever reaches a shell: programs run
// from an argument vector, and the only shell texts are constants of the program (FixedShellText).
// Name servers live in the resolver file (a setting, /etc/resolv.conf by default).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelqa {

struct CommandOutput {
    int status = -1;     // exit status; 127 when the program could not be started
    std::string output;  // standard output exactly as printed (not trimmed)
};

// A shell text written into the program. The constructor runs at compile time only, so a text
// assembled at run time (and with it any outside input) cannot become one.
class FixedShellText {
public:
    consteval FixedShellText(const char* text) : text_(text) {}
    std::string_view text() const { return text_; }

private:
    const char* text_;
};

class CommandRunner {
public:
    // The process-wide instance; created on first use.
    static CommandRunner& shared();

    CommandRunner() = default;

    // Runs `launchPath` (an absolute path) with the arguments (none when absent), its environment
    // the parent's with PATH set to the fixed search path. Standard output is returned; standard
    // error and standard input stay the parent's, so a failing command's own words reach the
    // terminal and the log. A program that cannot be started gives status 127 and empty output.
    static CommandOutput runCommand(const std::string& launchPath,
                                    const std::optional<std::vector<std::string>>& arguments);

    // "/bin/bash" "-c" "export LANG=en_US.UTF-8\n" + text, through runCommand.
    static CommandOutput runShell(FixedShellText text);

    // Sets the name servers: the resolver file's "nameserver" lines become `servers`, in place.
    // Every server must be an IPv4 or IPv6 address text; otherwise nothing changes and a warning is
    // logged. An empty list removes the name servers. `service` names the interface in the log.
    void setDnsServers(const std::string& service, const std::vector<std::string>& servers);

    // The address listing of one interface ("ip -o addr show dev NAME"); empty for a name that
    // cannot be an interface.
    std::string networkServiceInfo(const std::string& service);

    // Whether the interface listing ("ip addr show") contains `text` as a substring.
    bool ifconfigContains(const std::string& text);

    // Whether the interface is up and running and has an IPv4 address.
    bool isServiceActive(const std::string& service);

    // Stores in `firstService` the interface of the default route when it is active, else the first
    // active interface other than loopback, else "Wi-Fi" (a placeholder no back end acts on).
    void firstNetworkService();

    // Adds the IPv4 name servers of the resolver file to `originDNS`.
    void currentDnsServers();

    // The resolver file's bytes, to be restored byte for byte with restoreResolver.
    std::optional<std::string> saveResolver() const;
    bool restoreResolver(std::string_view bytes) const;

    std::string firstService() const;
    void setFirstService(std::string name);
    std::set<std::string> originDNS() const;
    void clearOriginDNS();

    std::filesystem::path resolverPath() const;
    void setResolverPath(std::filesystem::path path);

private:
    mutable std::mutex mutex_;
    std::string firstService_;
    std::set<std::string> originDNS_;
    std::filesystem::path resolverPath_{"/etc/resolv.conf"};
};

}  // namespace zelqa
