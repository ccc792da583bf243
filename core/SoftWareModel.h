// One entry of the software store's catalogue. The shared state only keeps the list of entries
// that matched an installed application; the store pages fill and read it.
#pragma once

#include <optional>
#include <string>

namespace zelqa {

struct SoftWareModel {
    std::string softwareID;
    std::string softwareName;
    std::string softwareSize;
    std::string softwareVersion;
    std::string softwareIcon;
    std::string bundleId;
    std::string softwarePath;  // download address
    std::string softwareDownload;
    std::string softwareInstallName;
    std::string sha256;                   // the installer's checksum (hex) when the catalogue gives one
    std::optional<bool> isInstall;        // an installed application matches the entry
    std::optional<bool> isLatestVersion;  // false when the installed one has another version
    bool operator==(const SoftWareModel&) const = default;
};

}  // namespace zelqa
