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

// Runs gsettings with `args`; logs what it prints. False when it cannot run or fails.
bool runGsettings(const std::vector<std::string>& args) {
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
    return true;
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
    if (runGsettings({"writable", kSchema, "mode"}))
        ZLOG(INFO, "automatic proxy available through " + program->string());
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
    if (!runGsettings({"set", kSchema, "autoconfig-url", arguments.front()})) return;
    if (runGsettings({"set", kSchema, "mode", "auto"}))
        ZLOG(INFO, "automatic proxy set: " + arguments.front());
}

void PacConfigHelp::stopPacProxy() {
    if (!runGsettings({"set", kSchema, "mode", "none"})) return;
    runGsettings({"reset", kSchema, "autoconfig-url"});
    ZLOG(INFO, "automatic proxy off");
}

void PacConfigHelp::setProgramForTesting(std::optional<std::filesystem::path> program) {
    std::lock_guard lock(programMutex);
    programOverride = std::move(program);
}

}  // namespace zelqa
