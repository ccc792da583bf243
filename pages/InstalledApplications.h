// What the software store knows about the applications installed on this computer: the desktop
// entries of the XDG data folders (desktop id, Name and Name[zh_CN]) and the package versions of
// the dpkg status file; how a catalogue entry is matched against them; Debian's version ordering.
//
// Threads: everything here is plain data and pure functions; scan() reads files and belongs on a
// worker thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/SoftWareModel.h"

namespace zelqa {

// <0, 0, >0 as `a` sorts before, equal to or after `b` in Debian's version ordering
// ([epoch:]upstream[-revision]; "~" before everything, even the end; digits compared as numbers).
int compareDebianVersions(const std::string& a, const std::string& b);

struct DesktopApplication {
    std::string desktopId;  // "org.example.Foo" for .../applications/org/example/Foo.desktop
    std::string name;       // Name
    std::string nameZh;     // Name[zh_CN]
    std::string package;    // the dpkg package that owns it, when the Exec names one; else empty
    std::string version;    // that package's installed version; else empty
    bool operator==(const DesktopApplication&) const = default;
};

struct InstalledScanSources {
    std::vector<std::filesystem::path> dataDirs;  // XDG data folders, most important first
    std::filesystem::path dpkgStatus;             // /var/lib/dpkg/status
};

// The sources of this session: $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else
// /usr/local/share:/usr/share); the system's dpkg status file.
InstalledScanSources defaultScanSources();

// Installed package name -> version ("install ok installed" stanzas only).
std::map<std::string, std::string> readDpkgStatus(const std::filesystem::path& file);

// Every visible application entry (Type=Application, not NoDisplay/Hidden), one per desktop id;
// an id found in an earlier data folder hides the later ones. The version is the one of the
// package named like the desktop id's last part, or like the Exec's program, when installed.
std::vector<DesktopApplication> scanInstalledApplications(const InstalledScanSources& sources);

// Trimmed and case-folded, for comparing names.
std::string foldName(const std::string& text);

// Whether `app` is the application of `entry`: the entry's softwareInstallName (or bundleId) is
// the desktop id, or equals Name or Name[zh_CN] once both are trimmed and case-folded. A name
// that only contains the other never matches.
bool matchesApplication(const SoftWareModel& entry, const DesktopApplication& app);

struct ScanResult {
    std::vector<SoftWareModel> catalogue;  // the catalogue with isInstall / isLatestVersion set
    std::vector<SoftWareModel> installed;  // one copy of an entry per matching application
    std::vector<std::string> desktopIds;   // per catalogue entry: the first matching application's id
    bool operator==(const ScanResult&) const = default;
};

// Marks the catalogue against the installed applications: each application marks the first
// entry it matches; an entry is latest only when every matching application has its version
// (Debian ordering; an application without a known version is not latest).
ScanResult markCatalogue(std::vector<SoftWareModel> catalogue, const std::vector<DesktopApplication>& apps);

}  // namespace zelqa
