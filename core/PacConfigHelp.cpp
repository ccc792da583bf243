#include "core/PacConfigHelp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/VemLogManager.h"
#include "platform/Files.h"
#include "platform/JsonParse.h"
#include "platform/Paths.h"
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
    options.environment = Paths::usersEnvironment();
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
    options.environment = Paths::usersEnvironment();
    options.timeout = std::chrono::seconds(10);
    options.maxOutput = 64 * 1024;
    auto r = spawnProgram(program->string(), {"get", kSchema, key}, options);
    if (!r.started || r.status != 0) return std::nullopt;
    std::string value = r.out;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (value.empty() || value.find('\n') != std::string::npos) return std::nullopt;
    return value;
}

// The kept setting's lock held by this process (-1: none), the setting kept with it, and what
// guards them.
std::mutex keptMutex;
int keptLock = -1;
std::optional<PacConfigHelp::Setting> keptByUs;

// What a kept copy may hold: far more than one setting is not one.
constexpr std::size_t kMaxKeptFile = 64 * 1024;

std::filesystem::path keptLockFile() {
    return Paths::usersConfig() / "desktop-proxy.lock";
}

// The copy and its lock are the running user's alone: a run as root with another user's folder
// must leave nothing there that the user could not open or remove.
bool ownedByUs(const struct stat& st) {
    return st.st_uid == ::geteuid();
}

// Before anything is made in `folder`: the nearest folder of it (or above it) that exists belongs
// to the running user or to the system, never to another user.
bool mayCreateIn(const std::filesystem::path& folder) {
    for (auto p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) return ownedByUs(st) || st.st_uid == 0;
        if (errno != ENOENT || p == p.parent_path()) return false;
    }
    return false;
}

constexpr int kLockBusy = -1;    // another process (or another open of this one) holds it
constexpr int kLockFailed = -2;  // it cannot be opened or taken, or it is not ours (logged)

// The lock, taken without waiting: its descriptor, else kLockBusy or kLockFailed.
int takeKeptLock() {
    const auto file = keptLockFile();
    struct stat st {};
    if (::stat(file.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownedByUs(st)) {
        ZLOG(WARN, "desktop proxy: " + file.parent_path().string() + " is not the running user's folder");
        return kLockFailed;
    }
    const int fd =
        ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        ZLOG(WARN, "desktop proxy: " + file.string() + " cannot be opened: " + std::strerror(errno));
        return kLockFailed;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ownedByUs(st)) {
        ::close(fd);
        ZLOG(WARN, "desktop proxy: " + file.string() + " is not the running user's file; refused");
        return kLockFailed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return kLockBusy;
        ZLOG(WARN, "desktop proxy: " + file.string() + " cannot be locked: " + std::strerror(error));
        return kLockFailed;
    }
    return fd;
}

void removeKeptFile(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        ZLOG(WARN, "desktop proxy: " + file.string() + " cannot be removed: " + std::strerror(errno));
}

void releaseKeptLock(int fd) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// What a kept setting's texts may hold: far more than any address.
constexpr std::size_t kMaxSettingText = 8 * 1024;

// A text as gsettings prints a string value (GVariant text): in single quotes, or in double quotes
// when it holds a single quote, with the quote, the backslash and control characters escaped. What
// passes goes back to `gsettings set` as one argument, which reads it as that same string.
bool isPrintedString(const std::string& text) {
    if (text.size() < 2 || text.size() > kMaxSettingText) return false;
    const char quote = text.front();
    if ((quote != '\'' && quote != '"') || text.back() != quote) return false;
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == static_cast<unsigned char>(quote)) return false;
        if (c != '\\') continue;
        if (++i + 1 >= text.size()) return false;  // a backslash that escapes the closing quote
        const char e = text[i];
        std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits == 0) {
            if (std::string_view("\\'\"abfnrtv").find(e) == std::string_view::npos) return false;
            continue;
        }
        for (; digits > 0; --digits)
            if (++i + 1 >= text.size() || !isHex(text[i])) return false;
    }
    return isValidUtf8(text);
}

// A setting that may go back to the desktop: one of the mode key's values, and a configuration
// address as gsettings prints one, whatever its scheme (a user's own PAC file, or an address the
// desktop keeps while the mode is manual).
bool isProxySetting(const PacConfigHelp::Setting& setting) {
    return (setting.mode == "'none'" || setting.mode == "'manual'" || setting.mode == "'auto'") &&
           isPrintedString(setting.autoconfigUrl);
}

std::string quoted(const std::string& url) {
    return "'" + url + "'";
}

// An address as gsettings prints it that is ours: `ours`, or the product's address an earlier run
// left.
bool isOurAddress(const std::string& printed, const std::string& ours) {
    return printed == quoted(ours) || printed == quoted(PacConfigHelp::kPacUrl);
}

// The values of the user's that go back for `saved`: the user's own, never our address. An address
// of ours (left behind by a run that did not stop cleanly) stands for the empty one, and its mode
// 'auto' for the automatic proxy off; what is no proxy setting stands for the automatic proxy off.
PacConfigHelp::Setting usersValues(const PacConfigHelp::Setting& saved, const std::string& ours) {
    if (!isProxySetting(saved)) {
        ZLOG(WARN, "desktop proxy: the saved setting is not a proxy setting (mode " + saved.mode +
                       "); the automatic proxy goes off");
        return {"'none'", "''"};
    }
    if (isOurAddress(saved.autoconfigUrl, ours))
        return {saved.mode == "'auto'" ? "'none'" : saved.mode, "''"};
    return saved;
}

// The user's setting from `left`, a copy a run left when it could not put it back, and `now`, the
// desktop's setting since, key by key as putBack decides: a key that still holds what that run
// wrote (the product's address; the mode 'auto') gets the copy's value, a key the user changed
// since keeps the user's.
PacConfigHelp::Setting usersSince(const PacConfigHelp::Setting& left, const PacConfigHelp::Setting& now) {
    const PacConfigHelp::Setting users = usersValues(left, PacConfigHelp::kPacUrl);
    return {
        now.mode == "'auto'" ? users.mode : now.mode,
        isOurAddress(now.autoconfigUrl, PacConfigHelp::kPacUrl) ? users.autoconfigUrl : now.autoconfigUrl};
}

enum class Kept { none, refused, setting };

// The copy at `file`: Kept::setting with `setting` filled, Kept::none when there is none, or
// Kept::refused (logged) when it holds no proxy setting or is not the running user's.
Kept readKeptSetting(const std::filesystem::path& file, PacConfigHelp::Setting& setting) {
    std::error_code ec;
    struct stat st {};
    const std::string text = readRegularFile(file, ec, kMaxKeptFile, &st);
    if (ec == std::errc::no_such_file_or_directory) return Kept::none;
    if (ec) {
        ZLOG(WARN, "desktop proxy: " + file.string() + " cannot be read: " + ec.message());
        return Kept::refused;
    }
    if (!ownedByUs(st)) {
        ZLOG(WARN, "desktop proxy: " + file.string() + " is not the running user's file; refused");
        return Kept::refused;
    }
    const auto j = parseOutsideJson(text);
    const auto mode = j.is_object() ? j.find("mode") : j.end();
    const auto url = j.is_object() ? j.find("autoconfig-url") : j.end();
    if (!j.is_object() || mode == j.end() || url == j.end() || !mode->is_string() || !url->is_string() ||
        !isProxySetting({mode->get<std::string>(), url->get<std::string>()})) {
        ZLOG(WARN, "desktop proxy: " + file.string() + " holds no proxy setting");
        return Kept::refused;
    }
    setting = {mode->get<std::string>(), url->get<std::string>()};
    return Kept::setting;
}

// gsettings succeeds without a lasting store too (GLib's memory back end, when the desktop's own is
// missing; dconf without the session bus): a change counts only once a fresh gsettings reads the
// mode back as written.
bool modeKept(const std::string& mode) {
    if (readGsettings("mode") == mode) return true;
    ZLOG(WARN, "gsettings: the desktop did not keep the proxy mode " + mode);
    return false;
}

// The same for the automatic proxy at `url`: both keys read back as written. The mode alone says
// nothing for a user who was on 'auto' already (an organisation's script), whose own address a
// store that kept no write still holds.
bool automaticProxyKept(const std::string& url) {
    if (!modeKept("'auto'")) return false;
    if (readGsettings("autoconfig-url") == quoted(url)) return true;
    ZLOG(WARN, "gsettings: the desktop did not keep the proxy configuration URL " + url);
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

bool PacConfigHelp::startPacProxy() {
    return startBrevant({kPacUrl});
}

bool PacConfigHelp::startBrevant(const std::vector<std::string>& arguments) {
    if (arguments.empty() || !isAcceptableUrl(arguments.front())) {
        ZLOG(WARN, "not a proxy configuration URL; automatic proxy left unchanged");
        return false;
    }
    // The URL first, so the mode never points at a stale address.
    if (runGsettings({"set", kSchema, "autoconfig-url", arguments.front()}) &&
        runGsettings({"set", kSchema, "mode", "auto"}) && automaticProxyKept(arguments.front())) {
        ZLOG(INFO, "automatic proxy set: " + arguments.front());
        return true;
    }
    ZLOG(WARN, "automatic proxy not set: " + arguments.front());
    return false;
}

bool PacConfigHelp::stopPacProxy() {
    if (runGsettings({"set", kSchema, "mode", "none"}) &&
        runGsettings({"reset", kSchema, "autoconfig-url"}) && modeKept("'none'")) {
        ZLOG(INFO, "automatic proxy off");
        return true;
    }
    ZLOG(WARN, "automatic proxy not turned off");
    return false;
}

std::optional<PacConfigHelp::Setting> PacConfigHelp::currentSetting() {
    auto mode = readGsettings("mode");
    auto url = readGsettings("autoconfig-url");
    if (!mode || !url) return std::nullopt;
    return Setting{*mode, *url};
}

bool PacConfigHelp::putBack(const Setting& saved, const std::string& ours) {
    const Setting users = usersValues(saved, ours);
    const auto now = currentSetting();
    // A key that still holds what we wrote is ours to put back; one the user changed is theirs.
    // A desktop that cannot be read tells neither apart: both keys go back.
    const bool address = !now || isOurAddress(now->autoconfigUrl, ours);
    const bool mode = !now || now->mode == "'auto'";
    if (!address && !mode) {
        ZLOG(INFO, "desktop proxy: the user changed both keys meanwhile; their setting stands (mode " +
                       now->mode + ")");
        return true;
    }
    if (now && !address) ZLOG(INFO, "desktop proxy: the user's own address stands");
    if (now && !mode) ZLOG(INFO, "desktop proxy: the user's own mode stands (" + now->mode + ")");
    const auto writeAddress = [&] {
        return !address || runGsettings({"set", kSchema, "autoconfig-url", users.autoconfigUrl});
    };
    const auto writeMode = [&] { return !mode || runGsettings({"set", kSchema, "mode", users.mode}); };
    // The user's 'manual' or 'none' goes first: should the address then fail, no automatic proxy is
    // left that the user did not have (GNOME would use the user's old script, or look for one). The
    // user's 'auto' goes last, so the mode never points at our address once we are gone.
    const bool written =
        users.mode == "'auto'" ? writeAddress() && writeMode() : writeMode() && writeAddress();
    // gsettings succeeds without a lasting store too (GLib's memory back end, when the desktop's
    // own is missing): it counts only once a fresh gsettings reads back nothing of ours.
    const auto after = written ? currentSetting() : std::nullopt;
    if (after && !isOurAddress(after->autoconfigUrl, ours) && (!mode || after->mode == users.mode)) {
        ZLOG(INFO, "automatic proxy restored: mode " + after->mode);
        return true;
    }
    ZLOG(WARN, "automatic proxy not restored: mode " + users.mode);
    return false;
}

std::filesystem::path PacConfigHelp::keptSettingFile() {
    return Paths::usersConfig() / "desktop-proxy.json";
}

bool PacConfigHelp::keepSetting(const Setting& setting) {
    std::lock_guard lock(keptMutex);
    if (keptLock >= 0) return false;
    const auto file = keptSettingFile();
    const auto folder = file.parent_path();
    if (!mayCreateIn(folder)) {
        ZLOG(WARN, "desktop proxy: " + folder.string() + " belongs to another user; the setting is not kept");
        return false;
    }
    std::error_code ec = createPrivateDirectories(folder);
    if (!ec) ec = restrictToOwner(folder);
    if (ec) {
        ZLOG(WARN, "desktop proxy: " + folder.string() + " cannot be made: " + ec.message());
        return false;
    }
    const int fd = takeKeptLock();
    if (fd == kLockBusy) ZLOG(WARN, "desktop proxy: another running Zelqa keeps the user's setting");
    if (fd < 0) return false;
    // A copy nobody holds was left by a run that could not put it back: the desktop may still hold
    // that run's address, which is no setting of the user's.
    Setting users = setting, left;
    if (readKeptSetting(file, left) == Kept::setting) {
        users = usersSince(left, setting);
        ZLOG(INFO,
             "desktop proxy: an earlier run left the user's setting; kept with the user's changes "
             "since (mode " +
                 users.mode + ")");
    }
    const nlohmann::json j{{"mode", users.mode}, {"autoconfig-url", users.autoconfigUrl}};
    if ((ec = writeFileAtomically(file, j.dump() + "\n", 0600))) {
        ZLOG(WARN, "desktop proxy: " + file.string() + " cannot be written: " + ec.message());
        releaseKeptLock(fd);
        return false;
    }
    keptLock = fd;
    keptByUs = users;
    return true;
}

std::optional<PacConfigHelp::Setting> PacConfigHelp::keptSetting() {
    std::lock_guard lock(keptMutex);
    return keptByUs;
}

void PacConfigHelp::forgetKeptSetting() {
    std::lock_guard lock(keptMutex);
    if (keptLock < 0) return;
    removeKeptFile(keptSettingFile());
    releaseKeptLock(std::exchange(keptLock, -1));
    keptByUs.reset();
}

void PacConfigHelp::restoreLeftBehindSetting() {
    const auto file = keptSettingFile();
    std::lock_guard lock(keptMutex);
    // Without the folder there is no copy and nobody who could hold the lock.
    int fd = kLockFailed;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(file.parent_path(), ec))) {
        fd = takeKeptLock();
        if (fd == kLockBusy)
            ZLOG(INFO, "desktop proxy: the user's setting is kept by a running Zelqa; left alone");
        if (fd < 0) return;
    }
    Setting kept;
    const Kept found = fd >= 0 ? readKeptSetting(file, kept) : Kept::none;
    const auto now = currentSetting();
    bool back = false;
    if (!now) {
        if (found == Kept::setting)
            ZLOG(WARN, "desktop proxy: the desktop's setting cannot be read; the kept one waits");
    } else if (found == Kept::setting) {
        ZLOG(INFO, "desktop proxy: putting back the setting an earlier run left");
        back = putBack(kept, kPacUrl);
    } else if (isOurAddress(now->autoconfigUrl, kPacUrl)) {
        // Nobody serves the script, and nothing says what the user had: no proxy is the way back
        // to a network that works.
        ZLOG(WARN,
             "desktop proxy: the desktop names a script nobody serves and no setting of the user's is "
             "kept; automatic proxy off");
        putBack({"'none'", "''"}, kPacUrl);
    }
    // A copy goes once nothing of ours is left; one that holds no setting of the user's at once.
    if (found == Kept::refused || (found == Kept::setting && back)) removeKeptFile(file);
    if (fd >= 0) releaseKeptLock(fd);
}

PacConfigHelp::LeftCopy PacConfigHelp::leftCopy() {
    const auto file = keptSettingFile();
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return LeftCopy::none;
    std::lock_guard lock(keptMutex);
    const int fd = takeKeptLock();
    if (fd == kLockBusy) return LeftCopy::held;
    if (fd < 0) return LeftCopy::unusable;
    releaseKeptLock(fd);
    return LeftCopy::left;
}

void PacConfigHelp::setProgramForTesting(std::optional<std::filesystem::path> program) {
    std::lock_guard lock(programMutex);
    programOverride = std::move(program);
}

}  // namespace zelqa
