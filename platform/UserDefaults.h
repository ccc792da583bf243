// The user defaults domain: a JSON object in $XDG_CONFIG_HOME/zelqa/defaults.json (else
// ~/.config/zelqa/defaults.json), with the keys unchanged ("gatewayList", "currentIndex",
// "isShowToast", ...). Every change is written at once: temporary file, flush, rename.
// Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelqa {

class UserDefaults {
public:
    // The standard domain (file chosen as above, read on first use).
    static UserDefaults& standard();
    explicit UserDefaults(std::filesystem::path file);

    // Absent key: null.
    nlohmann::json object(std::string_view key) const;
    bool hasKey(std::string_view key) const;
    // Typed readers: absent or mistyped gives the fallback.
    bool boolForKey(std::string_view key, bool fallback = false) const;
    long long integerForKey(std::string_view key, long long fallback = 0) const;
    std::string stringForKey(std::string_view key, std::string_view fallback = {}) const;

    // Returns false (and keeps the previous file and value) when the file cannot be written.
    // Setting null removes the key.
    bool set(std::string_view key, nlohmann::json value);
    bool remove(std::string_view key);

    const std::filesystem::path& file() const { return path; }

    // Where the old file's contents are kept when the file found at start could not be used (not
    // readable, not a regular file, not a JSON object); nothing when it could.
    std::optional<std::filesystem::path> keptAsideAtLoad() const;

private:
    bool saveLocked() const;
    std::filesystem::path path;
    mutable std::mutex mutex;
    nlohmann::json values;
    // The file on disk could not be read or parsed and has no copy yet: move it aside before
    // the first write replaces it.
    mutable bool mustSetAside = false;
    std::optional<std::filesystem::path> keptAside;
};

}  // namespace zelqa
