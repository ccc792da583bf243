// The defaults domain on disk. A file that cannot be read or parsed is never silently replaced: its
// bytes are kept beside it as "<file>.corrupt" before the first change is written over it.
#include "platform/UserDefaults.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>

#include "platform/Files.h"
#include "platform/JsonParse.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace zelqa {

namespace {

void logWarning(const std::string& text) {
    ZLOG_PLAIN("WARN UserDefaults: " + text);
}

std::filesystem::path standardFile() {
    return Paths::config() / "defaults.json";
}

// A name for the aside copy that does not clobber an earlier, different one.
std::filesystem::path asideName(const std::filesystem::path& file) {
    std::filesystem::path aside = file.string() + ".corrupt";
    std::error_code ec;
    if (!std::filesystem::exists(aside, ec)) return aside;
    return file.string() + ".corrupt." + std::to_string(std::time(nullptr)) + "-" + std::to_string(getpid());
}

// The defaults' own folder 0700 and the file 0600, whatever made them; the folders above are not
// ours to change.
void makePrivate(const std::filesystem::path& file) {
    for (const auto& p : {file.parent_path(), file}) {
        if (auto ec = restrictToOwner(p)) logWarning(p.string() + " cannot be made private: " + ec.message());
    }
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    // Never destroyed: session threads still read and write it while the program's statics go.
    static UserDefaults* defaults = new UserDefaults(standardFile());
    return *defaults;
}

UserDefaults::UserDefaults(std::filesystem::path file)
    : path(std::move(file)), values(nlohmann::json::object()) {
    // Remembered passwords live here: a file or folder left open to others is closed first.
    makePrivate(path);
    std::error_code ec;
    const std::string bytes = readRegularFile(path, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) {
            const std::string why = ec == std::errc::invalid_argument ? "not a regular file" : ec.message();
            // Moved aside at once (nothing of it is lost), so the user can be told where it went.
            const auto target = asideName(path);
            if (::rename(path.c_str(), target.c_str()) == 0) {
                keptAside = target;
                logWarning(path.string() + " cannot be read (" + why + "); starting empty, it is kept as " +
                           target.string());
            } else {
                keptAside = path;
                mustSetAside = true;
                logWarning(path.string() + " cannot be read (" + why +
                           "); starting empty, the file is kept until the first change");
            }
        }
        return;
    }
    auto parsed = parseOutsideJson(bytes);
    if (!parsed.is_discarded() && parsed.is_object()) {
        values = std::move(parsed);
        return;
    }
    // Keep the bytes now, while we have them; if that fails, the file is moved aside on first save.
    std::filesystem::path copy;
    const std::filesystem::path earlier = path.string() + ".corrupt";
    std::error_code earlierEc;
    if (std::filesystem::exists(earlier, earlierEc) && readWholeFile(earlier, earlierEc) == bytes &&
        !earlierEc) {
        copy = earlier;  // the same bytes were kept by an earlier run
    } else {
        const auto target = asideName(path);
        if (!writeFileAtomically(target, bytes, 0600)) copy = target;
    }
    mustSetAside = copy.empty();
    keptAside = copy.empty() ? path : copy;
    logWarning(path.string() + " is not a JSON object; starting empty, " +
               (copy.empty() ? std::string("the file is kept until the first change")
                             : "its bytes are kept in " + copy.string()));
}

std::optional<std::filesystem::path> UserDefaults::keptAsideAtLoad() const {
    std::lock_guard lock(mutex);
    return keptAside;
}

nlohmann::json UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    return it == values.end() ? nlohmann::json() : *it;
}

bool UserDefaults::hasKey(std::string_view key) const {
    std::lock_guard lock(mutex);
    return values.contains(key);
}

bool UserDefaults::boolForKey(std::string_view key, bool fallback) const {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    return it != values.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

long long UserDefaults::integerForKey(std::string_view key, long long fallback) const {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<long long>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<unsigned long long>();
        return u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? static_cast<long long>(u)
                   : fallback;
    }
    if (it->is_number_float()) {
        // Only whole numbers that fit; 2^63 itself is out of range.
        const double d = it->get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0)
            return static_cast<long long>(d);
    }
    return fallback;
}

std::string UserDefaults::stringForKey(std::string_view key, std::string_view fallback) const {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    return it != values.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

bool UserDefaults::set(std::string_view key, nlohmann::json value) {
    if (value.is_null()) return remove(key);
    std::lock_guard lock(mutex);
    const std::string k(key);
    auto it = values.find(k);
    std::optional<nlohmann::json> previous;
    if (it != values.end()) previous = *it;
    values[k] = std::move(value);
    if (saveLocked()) return true;
    // Memory keeps matching the file.
    if (previous)
        values[k] = std::move(*previous);
    else
        values.erase(k);
    return false;
}

bool UserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    if (it == values.end()) return true;
    nlohmann::json previous = std::move(*it);
    values.erase(it);
    if (saveLocked()) return true;
    values[std::string(key)] = std::move(previous);
    return false;
}

bool UserDefaults::saveLocked() const {
    std::string text;
    try {
        text = values.dump(2);
    } catch (const nlohmann::json::exception& e) {
        logWarning(std::string("a value cannot be stored: ") + e.what());
        return false;
    }
    text += '\n';
    if (auto ec = createPrivateDirectories(path.parent_path())) {
        logWarning("folder of " + path.string() + " cannot be created: " + ec.message());
        return false;
    }
    makePrivate(path);
    auto setAside = [this]() -> std::error_code {
        if (!mustSetAside) return {};
        // A second name for the unreadable file keeps it whole while the new file replaces this one.
        const auto target = asideName(path);
        if (::link(path.c_str(), target.c_str()) == 0) return {};
        if (errno == ENOENT) return {};
        if (::rename(path.c_str(), target.c_str()) == 0 || errno == ENOENT) return {};
        return {errno, std::generic_category()};
    };
    if (auto ec = writeFileAtomically(path, text, 0600, setAside)) {
        logWarning(path.string() + " cannot be written: " + ec.message());
        return false;
    }
    mustSetAside = false;
    return true;
}

}  // namespace zelqa
