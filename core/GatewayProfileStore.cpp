/*
 * Keeps the gateway profiles in the user defaults as a list, an index into it and a separate copy
 * of the current profile. Writers read the list afresh, change it in memory and write it back
 * whole, so nothing is cached between calls. Element 0 is a placeholder, which is why the searches
 * for a gateway start at 1. Reads tell an absent value from an unreadable one, and writers branch
 * on that difference before they touch the list.
 */
#include "core/GatewayProfileStore.h"

#include <nlohmann/json.hpp>

#include "core/VemLogManager.h"
#include "platform/UserDefaults.h"

namespace zelqa {

namespace {

constexpr const char* kGatewayList = "gatewayList";
constexpr const char* kCurrentIndex = "currentIndex";
constexpr const char* kCurrentModel = "currentModel";
// Holds 1 once the port migration has been started.
constexpr const char* kIsReusePort = "isReusePort";

}  // namespace

// Only a reference is kept, so the defaults must outlive this store.
GatewayProfileStore::GatewayProfileStore(UserDefaults& d) : defaults(d) {}

GatewayProfileStore::List GatewayProfileStore::readList() const {
    const nlohmann::json stored = defaults.object(kGatewayList);
    List list;
    if (stored.is_null()) return list;
    // Set before the checks, so that each early return below reports an unreadable list with no
    // profiles.
    list.state = Stored::undecodable;
    if (!stored.is_array()) return list;
    std::vector<GatewayConfigModel> profiles;
    profiles.reserve(stored.size());
    for (const auto& element : stored) {
        auto profile = decodeGatewayConfigModel(element);
        if (!profile) return list;  // one unreadable element makes the whole list unreadable
        profiles.push_back(std::move(*profile));
    }
    list.state = Stored::decoded;
    list.profiles = std::move(profiles);
    return list;
}

std::vector<GatewayConfigModel> GatewayProfileStore::profilesWithPlaceholder() const {
    List list = readList();
    if (list.state != Stored::decoded || list.profiles.empty()) return {GatewayConfigModel{}};
    return std::move(list.profiles);
}

GatewayProfileStore::Current GatewayProfileStore::readCurrent() const {
    const nlohmann::json stored = defaults.object(kCurrentModel);
    Current current;
    if (stored.is_null()) return current;
    current.profile = decodeGatewayConfigModel(stored);
    // The profile is present exactly when the state is decoded, so callers may test the profile
    // alone.
    current.state = current.profile ? Stored::decoded : Stored::undecodable;
    return current;
}

std::optional<std::size_t> GatewayProfileStore::currentIndex(
    const std::vector<GatewayConfigModel>& profiles) const {
    const long long index = defaults.integerForKey(kCurrentIndex, 0);
    // With three profiles, 1 and 2 pass, while 0, -1 and 3 give no value. The test for less than 1
    // comes first, so a negative number never reaches the unsigned cast.
    if (index < 1 || static_cast<unsigned long long>(index) >= profiles.size()) return std::nullopt;
    return static_cast<std::size_t>(index);
}

bool GatewayProfileStore::migrateOnce() {
    if (defaults.integerForKey(kIsReusePort, 0) == 1) return false;
    // Marked before the migration runs, so one that stops at an unreadable value is not repeated
    // on the next call.
    defaults.set(kIsReusePort, 1);
    migratePorts();
    return true;
}

void GatewayProfileStore::migratePorts() {
    List list = readList();
    if (list.state == Stored::undecodable) {
        ZLOG(WARN, "gatewayList解档错误");
        return;
    }
    for (auto& profile : list.profiles) profile.gwPort = kMigratedPort;
    writeList(list.profiles);

    Current current = readCurrent();
    if (current.state == Stored::absent) return;
    if (!current.profile) {
        ZLOG(WARN, "curmodel解档错误");
        return;
    }
    current.profile->gwPort = kMigratedPort;
    defaults.set(kCurrentModel, encodeGatewayConfigModel(*current.profile));
}

bool GatewayProfileStore::storeCurrent(const GatewayConfigModel& profile) {
    if (profile.gwHost.empty()) return false;  // the placeholder is no profile to store
    List list = readList();
    if (list.state == Stored::undecodable) {
        ZLOG(WARN, "解档错误");
        defaults.remove(kGatewayList);
        return false;
    }
    std::vector<GatewayConfigModel> profiles = std::move(list.profiles);
    // Puts the placeholder in slot 0, so the first real profile is appended at index 1, the lowest
    // that currentIndex() accepts.
    if (profiles.empty()) profiles.push_back(GatewayConfigModel{});

    std::optional<std::size_t> at = currentIndex(profiles);
    // The indexed element is tried first because sameGateway() ignores the account: of two entries
    // for one gateway, the one in use is replaced. An index naming another gateway is dropped and
    // the search below decides.
    if (at && !sameGateway(profiles[*at], profile)) at.reset();
    for (std::size_t i = 1; !at && i < profiles.size(); ++i)
        if (sameGateway(profiles[i], profile)) at = i;
    if (at) {
        profiles[*at] = profile;
    } else {
        profiles.push_back(profile);
        at = profiles.size() - 1;
    }
    // The list goes first: if that write fails, the index and the current copy still describe the
    // old list.
    if (!writeList(profiles)) return false;
    if (defaults.integerForKey(kCurrentIndex, 0) != static_cast<long long>(*at))
        defaults.set(kCurrentIndex, static_cast<long long>(*at));
    return defaults.set(kCurrentModel, encodeGatewayConfigModel(profile));
}

bool GatewayProfileStore::forgetPassword(const GatewayConfigModel& profile) {
    auto forget = [&profile](GatewayConfigModel& stored) {
        // A profile with no password and the choice off is left whole, its account included, and
        // causes no write.
        if (!sameGateway(stored, profile) || (!stored.isRememberPwd && stored.gwPassword.empty()))
            return false;
        stored.gwAccount = profile.gwAccount;
        stored.gwPassword.clear();
        stored.isRememberPwd = false;
        return true;
    };
    bool forgotten = false;
    List list = readList();
    if (list.state == Stored::undecodable) {
        ZLOG(WARN, "解档错误");
        defaults.remove(kGatewayList);
    } else {
        bool changed = false;
        // forget() stands left of the ||, so it still runs for later elements after one has
        // changed.
        for (std::size_t i = 1; i < list.profiles.size(); ++i) changed = forget(list.profiles[i]) || changed;
        if (changed) forgotten = writeList(list.profiles);
    }
    Current current = readCurrent();
    if (current.profile && forget(*current.profile))
        forgotten = defaults.set(kCurrentModel, encodeGatewayConfigModel(*current.profile)) || forgotten;
    return forgotten;
}

bool GatewayProfileStore::rememberNewPassword(const std::string& account, const std::string& sealedPassword) {
    Current current = readCurrent();
    // An empty account is refused, since it would otherwise match a profile stored without one.
    if (!current.profile || !current.profile->isRememberPwd || current.profile->gwAccount != account ||
        account.empty())
        return false;
    const GatewayConfigModel signedIn = *current.profile;
    current.profile->gwPassword = sealedPassword;
    bool replaced = defaults.set(kCurrentModel, encodeGatewayConfigModel(*current.profile));
    List list = readList();
    if (list.state != Stored::decoded) return replaced;
    bool changed = false;
    for (std::size_t i = 1; i < list.profiles.size(); ++i) {
        GatewayConfigModel& stored = list.profiles[i];
        // The account is compared separately because sameGateway() leaves it out; an entry for
        // another account on this gateway keeps its own password.
        if (!sameGateway(stored, signedIn) || stored.gwAccount != account || !stored.isRememberPwd) continue;
        stored.gwPassword = sealedPassword;
        changed = true;
    }
    if (changed) replaced = writeList(list.profiles) || replaced;
    return replaced;
}

bool GatewayProfileStore::sameGateway(const GatewayConfigModel& a, const GatewayConfigModel& b) {
    // Any difference in these texts makes another gateway: the same host with ports "55840" and
    // "443" gives two entries. Signing in with a different account replaces the entry instead of
    // adding one.
    return a.gwTitle == b.gwTitle && a.gwHost == b.gwHost && a.gwPort == b.gwPort &&
           a.spareHost == b.spareHost;
}

void GatewayProfileStore::removeList() {
    defaults.remove(kGatewayList);
}

long long GatewayProfileStore::storedIndex() const {
    return defaults.integerForKey(kCurrentIndex, 0);
}

void GatewayProfileStore::setStoredIndex(std::size_t index) {
    defaults.set(kCurrentIndex, static_cast<long long>(index));
}

void GatewayProfileStore::writeCurrent(const GatewayConfigModel& profile) {
    // Unlike storeCurrent(), which leaves the stored copy alone for a profile without a host, this
    // clears it.
    if (profile.gwHost.empty()) {
        removeCurrent();
        return;
    }
    defaults.set(kCurrentModel, encodeGatewayConfigModel(profile));
}

void GatewayProfileStore::removeCurrent() {
    defaults.remove(kCurrentModel);
}

bool GatewayProfileStore::writeList(const std::vector<GatewayConfigModel>& profiles) {
    // Starts as an explicit array so that an empty list is stored as [] and not as null, which
    // readList() would take for absent.
    nlohmann::json stored = nlohmann::json::array();
    for (const auto& p : profiles) stored.push_back(encodeGatewayConfigModel(p));
    return defaults.set(kGatewayList, std::move(stored));
}

}  // namespace zelqa
