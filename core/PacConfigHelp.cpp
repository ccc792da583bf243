#include "core/PacConfigHelp.h"

#include <chrono>
#include <mutex>

#include "core/VemLogManager.h"
#include "platform/Spawn.h"

namespace zelqa {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

std::mutex programMutex;
std::optional<std::filesystem::path> programOverride;

std::optional<std::filesystem::path> gsettings() {
    {
        std::lock_guard lock(programMutex);
        if (programOverride) return programOverride;
    }
    return findProgram("gsettings");
}

// Runs gsettings with `args`; logs what it prints. False when it cannot run or fails. `out`, when
// given, receives what it printed on standard output.
bool runGsettings(const std::vector<std::string>& args, std::string* out = nullptr) {
    auto program = gsettings();
    if (!program) {
        ZLOG(WARN, "automatic proxy unavailable: gsettings not found");
        return false;
    }
    SpawnOptions options;
    options.environment = environmentWithFixedPath();
    options.timeout = std::chrono::seconds(10);
    auto r = spawnProgram(program->string(), args, options);
    if (!r.started) {
        ZLOG(WARN, "automatic proxy unavailable: " + r.error);
        return false;
    }
    if (!r.out.empty()) ZLOG(INFO, r.out);
    if (!r.err.empty()) ZLOG(INFO, r.err);
    if (r.status != 0) {
        ZLOG(WARN, "gsettings " + args.front() + " failed with status " + std::to_string(r.status));
        return false;
    }
    if (out) *out = r.out;
    return true;
}

// The value of `key` as gsettings prints it, without the line end; absent when it cannot be read.
std::optional<std::string> readGsettings(const char* key) {
    auto program = gsettings();
    if (!program) return std::nullopt;
    SpawnOptions options;
    options.environment = environmentWithFixedPath();
    options.timeout = std::chrono::seconds(10);
    options.maxOutput = 64 * 1024;
    auto r = spawnProgram(program->string(), {"get", kSchema, key}, options);
    if (!r.started || r.status != 0) return std::nullopt;
    std::string value = r.out;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (value.empty() || value.find('\n') != std::string::npos) return std::nullopt;
    return value;
}

// gsettings succeeds without a lasting store too (GLib's memory back end, when the desktop's own is
// missing): a change counts only once a fresh gsettings reads the mode back as written.
bool modeKept(const std::string& mode) {
    if (readGsettings("mode") == mode) return true;
    ZLOG(WARN, "gsettings: the desktop did not keep the proxy mode " + mode);
    return false;
}

}  // namespace

bool PacConfigHelp::isAcceptableUrl(const std::string& url) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
    if (url.size() > 2048) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

void PacConfigHelp::installBrevant() {
    auto program = gsettings();
    if (!program) {
        ZLOG(WARN, "automatic proxy unavailable: gsettings not found");
        return;
    }
    std::string writable;
    if (!runGsettings({"writable", kSchema, "mode"}, &writable)) return;
    if (writable.rfind("true", 0) == 0)
        ZLOG(INFO, "automatic proxy available through " + program->string());
    else
        ZLOG(WARN, "automatic proxy unavailable: the desktop's proxy mode is not writable");
}

void PacConfigHelp::startPacProxy() {
    startBrevant({kPacUrl});
}

void PacConfigHelp::startBrevant(const std::vector<std::string>& arguments) {
    if (arguments.empty() || !isAcceptableUrl(arguments.front())) {
        ZLOG(WARN, "not a proxy configuration URL; automatic proxy left unchanged");
        return;
    }
    // The URL first, so the mode never points at a stale address.
    if (runGsettings({"set", kSchema, "autoconfig-url", arguments.front()}) &&
        runGsettings({"set", kSchema, "mode", "auto"}) && modeKept("'auto'")) {
        ZLOG(INFO, "automatic proxy set: " + arguments.front());
        return;
    }
    ZLOG(WARN, "automatic proxy not set: " + arguments.front());
}

void PacConfigHelp::stopPacProxy() {
    if (runGsettings({"set", kSchema, "mode", "none"}) &&
        runGsettings({"reset", kSchema, "autoconfig-url"}) && modeKept("'none'")) {
        ZLOG(INFO, "automatic proxy off");
        return;
    }
    ZLOG(WARN, "automatic proxy not turned off");
}

std::optional<PacConfigHelp::Setting> PacConfigHelp::currentSetting() {
    auto mode = readGsettings("mode");
    auto url = readGsettings("autoconfig-url");
    if (!mode || !url) return std::nullopt;
    return Setting{*mode, *url};
}

void PacConfigHelp::restoreSetting(const Setting& setting) {
    if (setting.autoconfigUrl == std::string("'") + kPacUrl + "'") {
        stopPacProxy();
        return;
    }
    // The URL first, so the mode never points at our address once we are gone.
    if (runGsettings({"set", kSchema, "autoconfig-url", setting.autoconfigUrl}) &&
        runGsettings({"set", kSchema, "mode", setting.mode}) && modeKept(setting.mode)) {
        ZLOG(INFO, "automatic proxy restored: mode " + setting.mode);
        return;
    }
    ZLOG(WARN, "automatic proxy not restored: mode " + setting.mode);
}

void PacConfigHelp::setProgramForTesting(std::optional<std::filesystem::path> program) {
    std::lock_guard lock(programMutex);
    programOverride = std::move(program);
}

}  // namespace zelqa
