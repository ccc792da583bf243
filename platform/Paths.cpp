// Resource and Library folders of the running user.
#include "platform/Paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Files.h"
#include "platform/Spawn.h"
#include "platform/SystemLog.h"

#ifndef ZELQA_INSTALLED_RESOURCES
#define ZELQA_INSTALLED_RESOURCES "/usr/local/etc/zelqa"
#endif
#ifndef ZELQA_BUILD_RESOURCES
#define ZELQA_BUILD_RESOURCES "resources"
#endif

namespace zelqa {

namespace {

// XDG base folders must be absolute; anything else is ignored.
std::filesystem::path xdgBaseOf(const char* value, const char* homeRelative) {
    // An empty value fails this test just as a relative one does, so XDG_DATA_HOME set to "" or
    // "data" falls back to the home folder. With HOME=/home/u, ".local/share" then gives
    // /home/u/.local/share; with HOME unset or empty it gives /.local/share.
    if (value && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && home[0] ? home : "/") / homeRelative;
}

std::filesystem::path xdgBase(const char* variable, const char* homeRelative) {
    return xdgBaseOf(std::getenv(variable), homeRelative);
}

// A test's folder in place of the program's own.
std::mutex ownResourcesMutex;
std::optional<std::filesystem::path> ownResourcesOverride;

// The user's own values of the variables pointFolder changed (absent: it was not set).
std::mutex usersOwnMutex;
std::map<std::string, std::optional<std::string>, std::less<>> usersOwn;

}  // namespace

std::filesystem::path Paths::resources() {
    const char* env = std::getenv("ZELQA_RESOURCES");
    if (env && env[0]) return env;
    return ownResources();
}

std::filesystem::path Paths::ownResources() {
    {
        // The lock covers only the copy of the override; the disk is looked at after it is
        // released.
        std::lock_guard lock(ownResourcesMutex);
        if (ownResourcesOverride) return *ownResourcesOverride;
    }
    const std::filesystem::path installed = ZELQA_INSTALLED_RESOURCES;
    // With an error code the check does not throw: a folder that is missing or cannot be examined
    // counts as absent, and the build's folder is used.
    std::error_code ec;
    if (std::filesystem::is_directory(installed, ec)) return installed;
    return ZELQA_BUILD_RESOURCES;
}

void Paths::setOwnResourcesForTesting(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(ownResourcesMutex);
    ownResourcesOverride = std::move(folder);
}

std::filesystem::path Paths::ownFile(const std::string& name) {
    auto file = resources() / name;
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling link in resources() still counts as the
    // file and hides the one in ownResources().
    if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return file;
    return ownResources() / name;
}

std::filesystem::path Paths::library() {
    const auto dir = xdgBase("XDG_DATA_HOME", ".local/share") / "zelqa";
    // A failure is logged but the path is returned all the same, so callers get a folder name and
    // meet the error when they use it.
    if (auto ec = createPrivateDirectories(dir)) {
        ZLOG_PLAIN("ERROR Paths: library folder " + dir.string() + " cannot be created: " + ec.message());
        return dir;
    }
    // Keys and certificates live here: a folder left open to others is closed again.
    if (auto ec = restrictToOwner(dir)) {
        ZLOG_PLAIN("ERROR Paths: library folder " + dir.string() +
                   " cannot be made private: " + ec.message());
    }
    return dir;
}

std::filesystem::path Paths::config() {
    return xdgBase("XDG_CONFIG_HOME", ".config") / "zelqa";
}

std::string Paths::folderKey() {
    std::string key;
    // The zero byte after each value keeps neighbouring values apart: "/a" then "b" cannot give
    // the same key as "/ab" then "". Unset and empty give the same key, as both select the same
    // fallback.
    for (const char* variable : {"ZELQA_RESOURCES", "XDG_DATA_HOME", "HOME"}) {
        const char* value = std::getenv(variable);
        key += value ? value : "";
        key += '\0';
    }
    return key;
}

std::filesystem::path Paths::deploymentFile() {
    return resources() / "deployment.json";
}

void Paths::pointFolder(const char* variable, const std::filesystem::path& folder) {
    std::lock_guard lock(usersOwnMutex);
    // Only the first call may take the note, since later ones would read a value set here. Pointed
    // from /a to /b and then to /c, the variable keeps /a as the noted value. An empty optional
    // records that it was unset, which differs from having no entry.
    if (!usersOwn.contains(variable)) {
        const char* value = std::getenv(variable);
        usersOwn.emplace(variable, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv(variable, folder.c_str(), 1);
}

std::filesystem::path Paths::usersConfig() {
    {
        std::lock_guard lock(usersOwnMutex);
        // The noted value goes through the same rule as a live one, so one noted as unset leads to
        // .config under HOME.
        if (const auto own = usersOwn.find("XDG_CONFIG_HOME"); own != usersOwn.end())
            return xdgBaseOf(own->second ? own->second->c_str() : nullptr, ".config") / "zelqa";
    }
    return config();
}

std::vector<std::string> Paths::usersEnvironment() {
    std::vector<std::string> env = environmentWithFixedPath();
    std::lock_guard lock(usersOwnMutex);
    // The changed entry is taken out first and the noted value put back, so a variable the user
    // never set stays out. The "=" in the prefix spares longer names that begin alike.
    for (const auto& [variable, value] : usersOwn) {
        const std::string prefix = variable + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

}  // namespace zelqa
