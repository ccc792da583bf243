// The desktop's proxy setting for tests: read as gsettings prints it, and the desktop's own settings
// store on a private session bus. The desktop of whoever runs the tests is never touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Spawn.h"

namespace zelqa::test {

// The desktop's proxy mode and automatic configuration URL, "MODE URL" as gsettings prints them
// (`'manual' ''`), with the environment of `options`; empty texts where gsettings is missing.
std::string desktopProxySetting(const SpawnOptions& options);

// What the other user's script says: everything through a proxy of that user's.
inline constexpr const char* kAnotherUsersProxy = "PROXY 127.0.0.1:3128";
// A program and its arguments that serve, as the user nobody, a proxy script of that user's own
// (kAnotherUsersProxy for every address) on 127.0.0.1:`port`, as another local user may; empty
// when setpriv or python3 is missing.
std::vector<std::string> anotherUsersScriptServer(std::uint16_t port);

// A program and its arguments that run the rest of a command line with `folder` on a file system
// that is full (a small tmpfs filled up, mounted over it), as a full disk is. It must run in a mount
// namespace of its own, as everything `ip netns exec` starts does: nothing of it is seen outside.
std::vector<std::string> onAFullFileSystem(const std::filesystem::path& folder);

// A gsettings of the test's in place of the real one: shell lines of its own run first, with the
// arguments as given ($1 "set", $3 the key, $4 the value), then the real one (a copy of it beside
// the stand-in). through() runs the rest of a command line with the stand-in in place of the real
// one; like onAFullFileSystem it must run in a mount namespace of its own.
class GsettingsStandIn {
public:
    // Its files go in `folder`, the stand-in named `name`.
    GsettingsStandIn(const std::filesystem::path& folder, const std::string& name, const std::string& lines);
    std::vector<std::string> through() const;

private:
    std::filesystem::path wrapper_;
};

// Notes, each time the desktop's proxy mode is set, whether 127.0.0.1:`port` accepts a connection
// at that moment, then lets the real one set it.
class WatchedGsettings : public GsettingsStandIn {
public:
    WatchedGsettings(const std::filesystem::path& folder, std::uint16_t port);
    // One line each time the mode was set: the mode as given, then "accepts" or "refuses".
    std::vector<std::string> modesSet() const;

private:
    std::filesystem::path log_;
};

// Refuses (status 1, nothing written) to set the desktop's proxy key `key` to any value but
// `allowed`, as a settings store that fails a write does; everything else goes to the real one.
class RefusingGsettings : public GsettingsStandIn {
public:
    RefusingGsettings(const std::filesystem::path& folder, const std::string& key,
                      const std::string& allowed);
};

// dconf's store: a private session bus on which its service starts on demand, keeping its database
// in the configuration folder the bus is given.

class DconfBus {
public:
    // Why the store cannot run here (dbus-daemon, gsettings or GLib's dconf module missing); empty
    // when it can. `scratch`: a folder of the test's where nothing listens.
    static std::string missing(const std::filesystem::path& scratch);

    // Starts the bus with its socket and a private runtime folder in `folder`; its services (dconf's
    // among them) see XDG_CONFIG_HOME=`config`. Throws std::runtime_error when it does not start.
    DconfBus(const std::filesystem::path& folder, const std::filesystem::path& config);
    ~DconfBus();  // the bus ends, and dconf's service with it
    DconfBus(const DconfBus&) = delete;
    DconfBus& operator=(const DconfBus&) = delete;

    // What a program needs to reach the store, "NAME=value": GSETTINGS_BACKEND,
    // DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR. The user's XDG_CONFIG_HOME is the caller's.
    const std::vector<std::string>& entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
    pid_t pid_ = -1;
};

}  // namespace zelqa::test
