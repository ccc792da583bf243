/*
 * Finds the desktop applications on this computer and marks which entries of a software catalogue
 * are installed and up to date. The scan reads the package database into a name-to-version map,
 * then walks the data folders for desktop files and gives each application the version of the
 * package it seems to belong to. markCatalogue takes that list, pairs each application with at
 * most one catalogue entry and compares versions by Debian's rules. Files that are missing or
 * cannot be read yield no data instead of an error.
 */
#include "pages/InstalledApplications.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include "core/AsciiText.h"

namespace zelqa {

namespace {

namespace fs = std::filesystem;

// Debian's order of one non-digit character: "~" first, the end of the part next, then letters,
// then everything else.
int charOrder(char c) {
    // The end of a part counts as 0 in comparePart, so "~" sorts below it: "1.0~rc1" comes before
    // "1.0", while "1.0a" comes after it.
    if (c == '~') return -1;
    if (std::isalpha(static_cast<unsigned char>(c))) return static_cast<unsigned char>(c);
    // Adding 256 puts every other character above all letters, so "1.0+b" sorts after "1.0a".
    return static_cast<unsigned char>(c) + 256;
}

// Alternates between a run of non-digits, compared character by character, and a run of digits,
// compared as a number. Returns -1, 0 or 1.
int comparePart(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        while ((i < a.size() && !std::isdigit(static_cast<unsigned char>(a[i]))) ||
               (j < b.size() && !std::isdigit(static_cast<unsigned char>(b[j])))) {
            const bool aEnd = i >= a.size() || std::isdigit(static_cast<unsigned char>(a[i]));
            const bool bEnd = j >= b.size() || std::isdigit(static_cast<unsigned char>(b[j]));
            const int ca = aEnd ? 0 : charOrder(a[i]);
            const int cb = bEnd ? 0 : charOrder(b[j]);
            // No character has order 0, so if just one side has reached its end or a digit, the
            // orders differ and the loop returns here. Past this point both sides advance together
            // or both have ended their run.
            if (ca != cb) return ca < cb ? -1 : 1;
            if (!aEnd) ++i;
            if (!bEnd) ++j;
        }
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        // Numbers are compared as text, so their length cannot overflow an integer. With leading
        // zeros skipped, the longer run is the larger number; the first differing digit decides
        // only between runs of equal length. For "1.10" and "1.9" firstDiff is negative ('1'
        // against '9'), but the left side still has a digit, so the result is 1.
        int firstDiff = 0;
        while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i])) && j < b.size() &&
               std::isdigit(static_cast<unsigned char>(b[j]))) {
            if (!firstDiff) firstDiff = a[i] - b[j];
            ++i;
            ++j;
        }
        if (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) return 1;
        if (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j]))) return -1;
        if (firstDiff) return firstDiff < 0 ? -1 : 1;
    }
    return 0;
}

struct Parsed {
    unsigned long epoch = 0;
    std::string upstream;
    std::string revision;
};

// Splits "2:1.2-rc1-3" into epoch 2, upstream "1.2-rc1" and revision "3".
Parsed parse(const std::string& text) {
    Parsed p;
    std::string rest = text;
    if (auto colon = rest.find(':'); colon != std::string::npos) {
        const std::string e = rest.substr(0, colon);
        // A prefix that is empty or not all digits leaves the epoch at 0.
        if (!e.empty() && std::all_of(e.begin(), e.end(), [](unsigned char c) { return std::isdigit(c); }))
            p.epoch = std::strtoul(e.c_str(), nullptr, 10);
        rest = rest.substr(colon + 1);
    }
    // The last dash is the separator, because the upstream part may contain dashes itself. Without
    // a dash the revision stays empty, which comparePart treats as equal to "0".
    if (auto dash = rest.rfind('-'); dash != std::string::npos) {
        p.revision = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
    }
    p.upstream = rest;
    return p;
}

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

struct DesktopEntry {
    std::map<std::string, std::string> keys;  // of the [Desktop Entry] group
};

DesktopEntry readDesktopEntry(const fs::path& file) {
    DesktopEntry entry;
    std::ifstream in(file);
    std::string line;
    bool inMain = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Any other group header switches reading off, so the keys of action groups do not mix
            // with the main ones.
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // emplace keeps the first value of a repeated key. Splitting at the first "=" leaves later
        // ones in the value.
        entry.keys.emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return entry;
}

std::string value(const DesktopEntry& e, const std::string& key) {
    auto it = e.keys.find(key);
    return it == e.keys.end() ? std::string() : it->second;
}

// The program of an Exec line: its first word's file name.
std::string execProgram(const std::string& exec) {
    // "/usr/bin/firefox %u" is cut to "/usr/bin/firefox" and gives "firefox". With no space, find
    // returns npos and the whole text is taken.
    std::string first = exec.substr(0, exec.find(' '));
    if (first.size() >= 2 && first.front() == '"' && first.back() == '"')
        first = first.substr(1, first.size() - 2);
    return fs::path(first).filename().string();
}

}  // namespace

int compareDebianVersions(const std::string& a, const std::string& b) {
    const Parsed pa = parse(trim(a)), pb = parse(trim(b));
    // The epoch outranks the rest: "1:1.0" is newer than "2.0", whose epoch is 0.
    if (pa.epoch != pb.epoch) return pa.epoch < pb.epoch ? -1 : 1;
    if (int c = comparePart(pa.upstream, pb.upstream)) return c;
    return comparePart(pa.revision, pb.revision);
}

// The order of the folders is their precedence. The user's own folder comes first, so its desktop
// files hide those with the same id in the system folders.
InstalledScanSources defaultScanSources() {
    InstalledScanSources s;
    const char* home = std::getenv("HOME");
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && *dataHome)
        s.dataDirs.emplace_back(dataHome);
    else if (home && *home)
        s.dataDirs.push_back(fs::path(home) / ".local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    size_t start = 0;
    // The test includes start equal to the size, reached after a trailing colon; the part is then
    // empty and skipped, and the loop ends.
    while (start <= list.size()) {
        const auto colon = list.find(':', start);
        const std::string part =
            list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty()) s.dataDirs.emplace_back(part);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    s.dpkgStatus = "/var/lib/dpkg/status";
    return s;
}

std::map<std::string, std::string> readDpkgStatus(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    std::string line, package, version, status;
    auto flush = [&] {
        // Other states, such as a removed package whose settings remain, are left out. If a
        // package name occurs again, the later installed stanza replaces the version.
        if (!package.empty() && !version.empty() && status == "install ok installed") out[package] = version;
        package.clear();
        version.clear();
        status.clear();
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        // Indented lines continue the field above. Skipping them keeps text inside a description
        // from being read as a field.
        if (line[0] == ' ' || line[0] == '\t') continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const std::string val = trim(line.substr(colon + 1));
        if (key == "Package")
            package = val;
        else if (key == "Version")
            version = val;
        else if (key == "Status")
            status = val;
    }
    // The last stanza may end with the file instead of an empty line, so it is stored here.
    flush();
    return out;
}

std::vector<DesktopApplication> scanInstalledApplications(const InstalledScanSources& sources) {
    const auto packages = readDpkgStatus(sources.dpkgStatus);
    std::vector<DesktopApplication> apps;
    std::set<std::string> seen;
    for (const auto& dir : sources.dataDirs) {
        const fs::path root = dir / "applications";
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        std::vector<fs::path> files;
        // The error_code forms avoid exceptions; if a step of the walk fails, it ends and the
        // files found so far are still used.
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) files.push_back(it->path());
        }
        // The walk's order is unspecified, so sorting gives the same result on every scan of the
        // same files.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            // The id is the path below the folder without its extension, joined by dashes:
            // "kde/editor.desktop" becomes "kde-editor".
            std::string id = fs::relative(file, root, ec).replace_extension().string();
            std::replace(id.begin(), id.end(), '/', '-');
            // The id is recorded before the file's keys are looked at, so a user's file with
            // Hidden=true also suppresses the system file of the same id.
            if (!seen.insert(id).second) continue;  // hidden by an earlier folder
            const auto entry = readDesktopEntry(file);
            if (value(entry, "Type") != "Application" || value(entry, "NoDisplay") == "true" ||
                value(entry, "Hidden") == "true")
                continue;
            DesktopApplication app;
            app.desktopId = id;
            app.name = value(entry, "Name");
            app.nameZh = value(entry, "Name[zh_CN]");
            // For "org.gnome.Calculator" this is "Calculator"; an id without a dot is used whole.
            const std::string lastPart =
                id.substr(id.rfind('.') == std::string::npos ? 0 : id.rfind('.') + 1);
            // The guesses run from the full id to the program name, and the first that names an
            // installed package wins. An application matching none is still listed, with its
            // package and version left unset.
            for (const auto& candidate :
                 {asciiLower(id), asciiLower(lastPart), execProgram(value(entry, "Exec"))}) {
                if (auto it = packages.find(candidate); !candidate.empty() && it != packages.end()) {
                    app.package = it->first;
                    app.version = it->second;
                    break;
                }
            }
            apps.push_back(std::move(app));
        }
    }
    return apps;
}

std::string foldName(const std::string& text) {
    // ASCII letters fold; other scripts (Chinese names) have no case.
    return asciiLower(trim(text));
}

bool matchesApplication(const SoftWareModel& entry, const DesktopApplication& app) {
    for (const auto* id : {&entry.bundleId, &entry.softwareInstallName}) {
        const std::string t = trim(*id);
        // Ids must match exactly, including case; only the names below are folded.
        if (!t.empty() && t == app.desktopId) return true;
    }
    const std::string n = foldName(entry.softwareInstallName);
    // Without this, an entry with no name would match every application that lacks a Chinese name.
    if (n.empty()) return false;
    return n == foldName(app.name) || n == foldName(app.nameZh);
}

ScanResult markCatalogue(std::vector<SoftWareModel> catalogue, const std::vector<DesktopApplication>& apps) {
    ScanResult out;
    std::vector<size_t> matched;
    // Kept index for index with the catalogue; an entry with no application has an empty id.
    out.desktopIds.assign(catalogue.size(), std::string());
    for (auto& e : catalogue) {
        // Flags that came in with the catalogue are reset, so the result depends on this scan
        // alone.
        e.isInstall = false;
        e.isLatestVersion = true;
    }
    for (const auto& app : apps) {
        // The desktop id decides first: an entry naming this id wins over an earlier entry that
        // only shares a name.
        auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const SoftWareModel& e) {
            return (!trim(e.bundleId).empty() && trim(e.bundleId) == app.desktopId) ||
                   (!trim(e.softwareInstallName).empty() && trim(e.softwareInstallName) == app.desktopId);
        });
        // Only when no entry names the id does a second pass accept a match by name. Either way
        // the first fitting entry is taken, so catalogue order settles ties.
        if (it == catalogue.end())
            it = std::find_if(catalogue.begin(), catalogue.end(),
                              [&](const SoftWareModel& e) { return matchesApplication(e, app); });
        if (it == catalogue.end()) continue;
        it->isInstall = true;
        auto& id = out.desktopIds[static_cast<size_t>(it - catalogue.begin())];
        // If several applications lead to one entry, the first one's id is kept.
        if (id.empty()) id = app.desktopId;
        // The flag only ever goes from true to false, so one outdated application is enough: 1.9
        // installed against 1.10 in the catalogue clears it, while a newer installed version
        // leaves it. An unknown installed version clears it too.
        if (app.version.empty() || compareDebianVersions(app.version, it->softwareVersion) < 0)
            it->isLatestVersion = false;
        matched.push_back(static_cast<size_t>(it - catalogue.begin()));
    }
    // Copies taken once every application has had its say, so a copy carries the entry's flags.
    for (size_t i : matched) out.installed.push_back(catalogue[i]);
    // Moved only after the copies above are taken, since the move empties the local list.
    out.catalogue = std::move(catalogue);
    return out;
}

}  // namespace zelqa
