// The stored gateway profiles: four keys of the user defaults ("gatewayList", "currentIndex",
// "currentModel", "isReusePort"). "gatewayList" is a JSON array of profiles whose element 0 is the
// placeholder (every field empty); "currentModel" is a copy of the current profile.
//
// What every caller may rely on: a list that cannot be read is never written back (the writers
// that meet one remove it, the port migration leaves it), and "currentIndex" is only ever used
// when it names a real profile of the list, so a stale or corrupt index cannot make a write land
// on another profile or on the placeholder. Remembered passwords stay in the (private) defaults
// file in their enciphered form; nothing here logs a profile's contents.
//
// Main thread only, like every writer of the store: each writer reads, changes and writes the
// whole list in one step.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/GatewayConfigModel.h"

namespace zelqa {

class UserDefaults;

class GatewayProfileStore {
public:
    enum class Stored {
        absent,       // no value under the key
        decoded,      // read as profiles (a list may be empty)
        undecodable,  // a value that is not a list of profiles
    };

    struct List {
        Stored state = Stored::absent;
        std::vector<GatewayConfigModel> profiles;  // as stored; empty unless decoded
    };

    struct Current {
        Stored state = Stored::absent;
        std::optional<GatewayConfigModel> profile;
    };

    explicit GatewayProfileStore(UserDefaults& defaults);

    // The knock port every stored profile gets from the one-time migration.
    static constexpr const char* kMigratedPort = "55840";

    List readList() const;
    // The list as readers see it: an absent, empty or unreadable list holds only the placeholder.
    std::vector<GatewayConfigModel> profilesWithPlaceholder() const;
    // "currentModel".
    Current readCurrent() const;
    // "currentIndex" when it names an element of `profiles` other than the placeholder.
    std::optional<std::size_t> currentIndex(const std::vector<GatewayConfigModel>& profiles) const;

    // Runs the port migration once per installation: when "isReusePort" is not 1 it stores 1 and
    // migrates. True when it ran.
    bool migrateOnce();
    // Every stored profile (placeholder included) and "currentModel" get the knock port 55840; an
    // absent list is stored as an empty one. An unreadable list is left as it is and nothing is
    // written; an unreadable "currentModel" is left as it is, the list is still written.
    void migratePorts();

    // Stores `profile` as the current profile after a sign-in: it replaces the element that
    // "currentIndex" names when that element is the same gateway, else the first element that is
    // the same gateway, else it is appended (after the placeholder when the list was absent or
    // empty); "currentIndex" then names it, and "currentModel" is written. Element 0 is never
    // written. An unreadable list is removed and nothing else happens; a profile without a host
    // (the placeholder) is not stored. False when nothing was stored.
    bool storeCurrent(const GatewayConfigModel& profile);

    // After a password reset for `profile`'s account: the stored profile that is the same gateway
    // (found by what it is, never by "currentIndex"), and "currentModel" when it is that gateway,
    // take that account and forget a remembered password. An unreadable list is removed. True
    // when a remembered password was forgotten.
    bool forgetPassword(const GatewayConfigModel& profile);

    // After `account` changed its password (sealed as remembered passwords are): the current
    // profile, when it is that account's and remembers its password, remembers `sealedPassword`
    // instead, and so does every stored profile of the same gateway and account that remembers
    // one. An unreadable list is left as it is. True when a remembered password was replaced.
    bool rememberNewPassword(const std::string& account, const std::string& sealedPassword);

    // The same controller entry: title, host, port and spare host (the account and the
    // remembered password may change between sign-ins).
    static bool sameGateway(const GatewayConfigModel& a, const GatewayConfigModel& b);

    // ---- The profile picker and editor, which maintain the list as a whole
    // Stores the whole list (element 0 being the placeholder, as the caller keeps it).
    bool writeList(const std::vector<GatewayConfigModel>& profiles);
    // Forgets an unreadable list.
    void removeList();
    // "currentIndex" as stored (0 when absent), unchecked: the caller holds it against its list.
    long long storedIndex() const;
    void setStoredIndex(std::size_t index);
    // "currentModel" := `profile`; the placeholder (no host) is no profile and removes it.
    void writeCurrent(const GatewayConfigModel& profile);
    void removeCurrent();

private:
    UserDefaults& defaults;
};

}  // namespace zelqa
