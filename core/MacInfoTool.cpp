/*
 * Answers questions about the local machine from interface facts, identity files, uname and the
 * environment, and checks lists of ports and application names against it. The methods are static
 * and share no state, so they may be called in any order. Small file and text helpers come first;
 * a file that cannot be opened gives an absent value, which callers turn into a fallback or an
 * empty text. The application check chains applicationFolders, installedApplications and
 * desktopEntry, then hands the list to the queryLocalInstall overload that does the matching and
 * reads no files itself.
 */
#include "core/MacInfoTool.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/BuildVersion.h"
#include "core/PortCheck.h"
#include "core/VemLogManager.h"
#include "platform/NetworkConfig.h"
#include "platform/Spawn.h"

namespace zelqa {

namespace {

// Doubles as the result when no address is found and as the value that marks an interface's own
// address as unusable.
constexpr const char* kZeroMac = "00:00:00:00:00:00";

// Absent when the file cannot be opened; an empty file gives an empty text instead. The bytes come
// back unchanged, final line break included, so callers trim them.
std::optional<std::string> readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// The cast to unsigned char is needed because std::isspace is undefined for negative values, which
// bytes above 127 have where char is signed. A text of blanks only becomes empty.
std::string trimmed(std::string s) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && blank(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" with hex digits.
bool isUuidText(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isHex(s[i])) return false;
    }
    return true;
}

// Takes exactly 32 hex digits and rejects everything else, so the substr offsets below are always
// in range. For example 0123456789abcdef0123456789abcdef becomes
// 01234567-89AB-CDEF-0123-456789ABCDEF.
std::optional<std::string> uuidFromMachineId(const std::string& id) {
    if (id.size() != 32 || !std::all_of(id.begin(), id.end(), isHex)) return std::nullopt;
    std::string u = upper(id);
    return u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) + "-" +
           u.substr(20);
}

// The pointer refers into `all`, so it is valid only while the caller keeps that vector alive and
// unchanged; null when no interface has the name.
const InterfaceFacts* find(const std::vector<InterfaceFacts>& all, const std::string& name) {
    for (const auto& f : all)
        if (f.name == name) return &f;
    return nullptr;
}

// An empty needle counts as not contained, although std::string::find would report it at position
// 0. Without this an application with no Name would match every requested text.
bool contains(const std::string& haystack, const std::string& needle) {
    return !needle.empty() && haystack.find(needle) != std::string::npos;
}

}  // namespace

std::string MacInfoTool::macAddress() {
    const auto all = listInterfaces();
    auto usable = [](const InterfaceFacts* f) { return f && !f->mac.empty() && f->mac != kZeroMac; };
    // The default-route interface is taken without checking that it is up; only a missing, empty
    // or all-zero address sends the search on to the loop below.
    if (auto iface = defaultRouteInterface()) {
        if (const auto* f = find(all, *iface); usable(f)) return f->mac;
    }
    // The fallback asks for more: the interface must be up, not loopback, and hold at least one IP
    // address. The first match in listInterfaces order wins.
    for (const auto& f : all) {
        if (f.loopback || !f.upAndRunning || (f.ipv4.empty() && f.ipv6.empty())) continue;
        if (usable(&f)) return f.mac;
    }
    return kZeroMac;
}

LocalAddresses MacInfoTool::localAddresses() {
    const auto all = listInterfaces();
    LocalAddresses out;
    auto take = [&out](const InterfaceFacts& f) {
        if (f.loopback || !f.upAndRunning) return;
        out.ipv4.insert(out.ipv4.end(), f.ipv4.begin(), f.ipv4.end());
        out.ipv6.insert(out.ipv6.end(), f.ipv6.begin(), f.ipv6.end());
    };
    // Once a default route exists, only its interface counts. If that one is down or not in the
    // list, the result is empty rather than filled from other interfaces.
    if (auto iface = defaultRouteInterface()) {
        if (const auto* f = find(all, *iface)) take(*f);
        return out;
    }
    for (const auto& f : all) take(f);
    return out;
}

std::string MacInfoTool::platformIdentifier(PlatformIdentifierKind kind, const IdentitySources& sources) {
    switch (kind) {
        case PlatformIdentifierKind::uuid: {
            // Upper-casing comes before the check and the return, so both sources give the same
            // letter case. A value that is readable but malformed falls through to the machine-id
            // files just like an unreadable one.
            if (auto v = readWhole(sources.dmiFolder / "product_uuid")) {
                std::string u = upper(trimmed(*v));
                if (isUuidText(u)) return u;
            }
            // Files are tried in the order given, and the first one holding a well-formed id wins;
            // a malformed file does not stop the search.
            for (const auto& file : sources.machineIdFiles) {
                if (auto v = readWhole(file))
                    if (auto u = uuidFromMachineId(trimmed(*v))) return *u;
            }
            ZLOG(WARN, "no machine identity readable; using the all-zero UUID");
            return "00000000-0000-0000-0000-000000000000";
        }
        case PlatformIdentifierKind::serialNumber:
            return trimmed(readWhole(sources.dmiFolder / "product_serial").value_or(""));
        case PlatformIdentifierKind::boardId:
            return trimmed(readWhole(sources.dmiFolder / "board_name").value_or(""));
    }
    // Reached only for a value outside the three enumerators, for example one cast from an
    // integer.
    return {};
}

// Reads up to three dot-separated numbers from the start and leaves the rest at 0.
// "6.1.0-18-amd64" gives Linux6.1.0, "6.8-rc1" gives Linux6.8.0, and an empty text gives
// Linux0.0.0.
std::string MacInfoTool::osVersionFromRelease(const std::string& release) {
    int parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int k = 0; k < 3 && i < release.size(); ++k) {
        if (!std::isdigit(static_cast<unsigned char>(release[i]))) break;
        int v = 0;
        // Digits are taken only while v is below 100000, so v never exceeds 999999 and cannot
        // overflow an int. Any digit left over is not a dot and ends the parse.
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i])) && v < 100000)
            v = v * 10 + (release[i++] - '0');
        parts[k] = v;
        if (i < release.size() && release[i] == '.') {
            ++i;
        } else {
            break;
        }
    }
    return "Linux" + std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]);
}

std::string MacInfoTool::osVersionString() {
    utsname u{};
    // A failed uname still yields a text of the usual form, Linux0.0.0.
    if (::uname(&u) != 0) return osVersionFromRelease("");
    return osVersionFromRelease(u.release);
}

std::string MacInfoTool::appVersion() {
    return kBuildVersion;
}

std::string MacInfoTool::shownVersion(const std::string& subVersion) {
    return appVersion() + "." + subVersion;
}

std::string MacInfoTool::runCommand(const std::string& launchPath,
                                    const std::vector<std::string>& arguments) {
    auto r = spawnProgram(launchPath, arguments);
    if (!r.started) {
        ZLOG(WARN, "cannot start " + launchPath + ": " + r.error);
        return {};
    }
    // Output that is not valid UTF-8 is dropped whole, not repaired, so a caller cannot tell it
    // from a program that printed nothing.
    return isValidUtf8(r.out) ? r.out : std::string();
}

std::vector<std::string> MacInfoTool::queryLocalPort(
    const std::optional<std::vector<nlohmann::json>>& ports) {
    std::vector<std::string> out;
    if (!ports) {
        ZLOG(DEBUG, "ports is null");
        return out;
    }
    for (const auto& value : *ports) {
        if (!value.is_string()) {
            ZLOG(DEBUG, "portNum is null");
            continue;
        }
        const auto& text = value.get_ref<const std::string&>();
        auto port = parsePortText(text);
        if (!port) {
            ZLOG(DEBUG, "not a port number: " + text);
            continue;
        }
        // The caller's own text is returned, not the parsed number, so answers can be compared
        // with the request. A port listed twice is looked up and reported twice.
        if (isTcpPortListening(*port)) out.push_back(text);
    }
    return out;
}

std::vector<std::string> MacInfoTool::queryLocalInstall(
    const std::optional<std::vector<nlohmann::json>>& install,
    const std::vector<InstalledApplication>& applications) {
    std::vector<std::string> out;
    if (!install) {
        ZLOG(DEBUG, "install is null");
        return out;
    }
    // Applications form the outer loop, so results follow their order and a text appears again for
    // each application it matches. With the text "fire" and applications firefox and firewall, the
    // result is "fire" twice.
    for (const auto& app : applications) {
        for (const auto& value : *install) {
            if (!value.is_string()) {
                ZLOG(DEBUG, "installAppName is null");
                continue;
            }
            const auto& t = value.get_ref<const std::string&>();
            const auto& a = app.fileName;
            const auto& b = app.displayName;
            const auto& c = app.name;
            // Containment is tested both ways and is case-sensitive: "firefox" matches the file
            // name "firefox-esr", and "firefox-esr" matches the name "firefox".
            if (t == a || t == b || t == c || contains(a, t) || contains(t, a) || contains(b, t) ||
                contains(t, b) || contains(c, t) || contains(t, c))
                out.push_back(t);
        }
    }
    return out;
}

std::vector<std::string> MacInfoTool::queryLocalInstall(
    const std::optional<std::vector<nlohmann::json>>& install) {
    // Returns before the folders are scanned, since a null list cannot match anything.
    if (!install) return queryLocalInstall(install, {});
    return queryLocalInstall(install, installedApplications(applicationFolders()));
}

namespace {

// The keys of the [Desktop Entry] group; absent when the file has no such group.
std::optional<std::map<std::string, std::string>> desktopEntry(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> keys;
    bool inGroup = false, seen = false;
    std::string line;
    while (std::getline(in, line)) {
        // Removes the carriage return of files with CRLF line ends; with it left on, the group
        // header comparison below would fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Keys of other groups are skipped, so a Name in an action group cannot be taken for
            // the application's own.
            inGroup = line == "[Desktop Entry]";
            seen = seen || inGroup;
            continue;
        }
        if (!inGroup) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The line is split at its first "=", so "Exec=a=b" gives the value "a=b". try_emplace
        // keeps the first value when a key is repeated.
        keys.try_emplace(trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1)));
    }
    if (!seen) return std::nullopt;
    return keys;
}

}  // namespace

std::vector<InstalledApplication> MacInfoTool::installedApplications(
    const std::vector<std::filesystem::path>& folders) {
    // A filled value is an application to report; an empty one only reserves the id of a Hidden
    // entry. Ids already present are skipped, so folders must be passed in order of precedence.
    std::map<std::string, std::optional<InstalledApplication>> byId;  // sorted by entry id
    for (const auto& folder : folders) {
        // Each folder has its own error code, so a missing or unreadable one ends only its own
        // scan.
        std::error_code ec;
        std::filesystem::recursive_directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const auto& path = it->path();
            if (path.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
            // The id is the path below the folder with slashes turned into dashes:
            // "kde/foo.desktop" becomes "kde-foo.desktop", while fileName further down is just
            // "foo".
            std::string id = path.lexically_relative(folder).string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (byId.count(id)) continue;
            auto keys = desktopEntry(path);
            // A file that cannot be opened or lacks the group does not reserve its id, so a later
            // folder can still supply that entry.
            if (!keys) continue;
            // operator[] adds an empty value for a missing key; that changes only this local map,
            // and an empty text is not "true".
            if ((*keys)["Hidden"] == "true") {
                byId.emplace(id, std::nullopt);  // deleted: also hides the same id further down
                continue;
            }
            InstalledApplication app;
            app.fileName = path.stem().string();
            app.name = (*keys)["Name"];
            for (const char* key : {"Name[zh_CN]", "Name[zh_Hans]", "Name[zh]"}) {
                if (auto found = keys->find(key); found != keys->end() && !found->second.empty()) {
                    app.displayName = found->second;
                    break;
                }
            }
            if (app.displayName.empty()) app.displayName = app.fileName;
            byId.emplace(id, app);
        }
    }
    std::vector<InstalledApplication> out;
    for (auto& [id, app] : byId)
        if (app) out.push_back(*app);
    return out;
}

std::vector<std::filesystem::path> MacInfoTool::applicationFolders() {
    std::vector<std::filesystem::path> folders;
    auto add = [&folders](const std::filesystem::path& p) {
        // Relative paths are ignored, and a repeated folder keeps its first, higher-precedence
        // place.
        if (p.is_absolute() && std::find(folders.begin(), folders.end(), p) == folders.end())
            folders.push_back(p);
    };
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && *dataHome) {
        add(std::filesystem::path(dataHome) / "applications");
    } else if (home && *home) {
        add(std::filesystem::path(home) / ".local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':'))
        if (!dir.empty()) add(std::filesystem::path(dir) / "applications");
    // Appended even when XDG_DATA_DIRS leaves it out; if it is already listed, add ignores it.
    add("/usr/share/applications");
    return folders;
}

}  // namespace zelqa
