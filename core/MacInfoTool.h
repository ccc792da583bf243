// Facts about this device that the client reports to the controller and shows in its windows, and
// the two local checks the access policy asks for (listening ports, installed applications).
// Nothing is cached: every call looks afresh. Interface facts come from the interface that carries
// the default route, seen from the calling thread's network namespace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelqa {

enum class PlatformIdentifierKind {
    uuid = 0,          // 36-character upper-case UUID of the machine
    serialNumber = 1,  // hardware serial number, or empty
    boardId = 2,       // board name, or empty
};

// Where the machine's identity is read from (tests point these at their own files).
struct IdentitySources {
    std::filesystem::path dmiFolder{"/sys/class/dmi/id"};
    std::vector<std::filesystem::path> machineIdFiles{"/etc/machine-id", "/var/lib/dbus/machine-id"};
};

struct LocalAddresses {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;  // without zone suffix
};

// One installed application as the installed-application check sees it.
struct InstalledApplication {
    std::string fileName;     // desktop entry file name without ".desktop"
    std::string displayName;  // localised Chinese name, else the file name
    std::string name;         // the entry's plain Name, or empty
};

class MacInfoTool {
public:
    // The MAC address of the default-route interface (else of the first active interface other
    // than loopback), lower-case and colon-separated; "00:00:00:00:00:00" when there is none.
    static std::string macAddress();

    // The IPv4 and IPv6 addresses of the default-route interface when it is up and running; without
    // a default route, those of every interface that is up and running, except loopback.
    static LocalAddresses localAddresses();

    // uuid: /sys/class/dmi/id/product_uuid when readable and well formed, else the machine id as
    // an upper-case 8-4-4-4-12 UUID; always 36 characters. serialNumber and boardId: the DMI
    // value read whole, trailing blanks and line breaks removed; empty when unreadable.
    static std::string platformIdentifier(PlatformIdentifierKind kind, const IdentitySources& sources = {});

    // "Linux" followed by the kernel's major.minor.patch, for example Linux6.1.0.
    static std::string osVersionString();
    // The same from a kernel release text such as "6.1.0-18-amd64".
    static std::string osVersionFromRelease(const std::string& release);

    // The application's version text, as the build sets it.
    static std::string appVersion();
    // The version a window shows: the build's version and the client's sub-version joined by a
    // dot ("0.1.0.0033"), the same in the header, About and the system information.
    static std::string shownVersion(const std::string& subVersion);

    // Standard output of the program (absolute path, argument vector, parent's environment);
    // empty when it cannot be started or its output is not UTF-8.
    static std::string runCommand(const std::string& launchPath, const std::vector<std::string>& arguments);

    // The texts of `ports`, in input order, that name a TCP port with a local listener. Only plain
    // decimal texts 1..65535 are looked at; anything else never matches and runs nothing.
    static std::vector<std::string> queryLocalPort(const std::optional<std::vector<nlohmann::json>>& ports);

    // The texts of `install` that match an installed application (file, display or plain name,
    // equal or containing one another), once per matching application.
    static std::vector<std::string> queryLocalInstall(
        const std::optional<std::vector<nlohmann::json>>& install);
    static std::vector<std::string> queryLocalInstall(
        const std::optional<std::vector<nlohmann::json>>& install,
        const std::vector<InstalledApplication>& applications);

    // The desktop entries of the folders, in file-name order; an entry id found in an earlier
    // folder hides the same id in later ones; entries that are unreadable or Hidden are left out.
    static std::vector<InstalledApplication> installedApplications(
        const std::vector<std::filesystem::path>& folders);
    // $XDG_DATA_HOME/applications (else ~/.local/share/applications), then applications/ of every
    // $XDG_DATA_DIRS folder (else /usr/local/share and /usr/share), then /usr/share/applications.
    static std::vector<std::filesystem::path> applicationFolders();
};

}  // namespace zelqa
