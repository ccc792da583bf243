// The stored gateway profiles over a real defaults file: what start-up and the writers make of
// every shape the stored keys can have, and that a list that cannot be read is never written back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/GatewayProfileStore.h"
#include "platform/UserDefaults.h"
#include "tests/support/TempDir.h"

namespace zelqa {
namespace {

using nlohmann::json;
using Stored = GatewayProfileStore::Stored;

// Fields not given here keep their defaults, so the result equals what decoding a profile with
// just the four old keys gives.
GatewayConfigModel storedProfile(const std::string& title, const std::string& host,
                                 const std::string& account, const std::string& port = "55840") {
    GatewayConfigModel p;
    p.gwTitle = title;
    p.gwHost = host;
    p.gwPort = port;
    p.gwAccount = account;
    return p;
}

// A default-built profile fills row 0 of a list and means that nothing is chosen.
const GatewayConfigModel kPlaceholder{};
const GatewayConfigModel kA = storedProfile("总部", "ctl-a.example.test", "alice");
const GatewayConfigModel kB = storedProfile("分部", "ctl-b.example.test", "bob");
const GatewayConfigModel kC = storedProfile("新的", "ctl-c.example.test", "carol");

json list(const std::vector<GatewayConfigModel>& profiles) {
    // Starts from an empty array because a default json is null, and an empty list has to be
    // stored as an array.
    json out = json::array();
    for (const auto& p : profiles) out.push_back(encodeGatewayConfigModel(p));
    return out;
}

TEST(GatewayConfigModel, OldProfilesDecodeAndNewOnesKeepEveryField) {
    const json fourKeys = {{"gwTitle", "t"}, {"gwHost", "h"}, {"gwPort", "55860"}, {"gwAccount", "a"}};
    const auto old = decodeGatewayConfigModel(fourKeys);
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, storedProfile("t", "h", "a", "55860"));  // empty password, 0, off, no spare host

    // The optional fields get values other than their defaults, so one that is dropped on the way
    // shows up. The password has a line break inside, which has to survive, and gwAuto is 7 so
    // that reducing it to on or off would fail.
    GatewayConfigModel full = kA;
    full.gwPassword = "U2VigXGc\r\nToGfHAF3";
    full.gwAuto = 7;
    full.isRememberPwd = true;
    full.spareHost = "spare.example.test";
    EXPECT_EQ(decodeGatewayConfigModel(encodeGatewayConfigModel(full)), full);

    struct Case {
        const char* name;
        json stored;
        bool decodes;
    };
    // A missing title or a port stored as a number rejects the whole profile. The password may be
    // absent, but a value that is not text rejects the profile too, whereas a spareHost of the
    // wrong type is merely ignored.
    const std::vector<Case> cases = {
        {"not an object", json::array({"t"}), false},
        {"title missing", {{"gwHost", "h"}, {"gwPort", "1"}, {"gwAccount", "a"}}, false},
        {"port not text", {{"gwTitle", "t"}, {"gwHost", "h"}, {"gwPort", 55840}, {"gwAccount", "a"}}, false},
        {"password not text",
         {{"gwTitle", "t"}, {"gwHost", "h"}, {"gwPort", "1"}, {"gwAccount", "a"}, {"gwPassword", 5}},
         false},
        {"spare host not text is ignored",
         {{"gwTitle", "t"}, {"gwHost", "h"}, {"gwPort", "1"}, {"gwAccount", "a"}, {"spareHost", 5}},
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeGatewayConfigModel(c.stored).has_value(), c.decodes) << c.name;
}

// Each row: the stored keys, what start-up and the readers find, and what storing the signed-in
// profile `signedIn` leaves behind.
struct StoreCase {
    const char* name;
    json stored;  // the defaults file's keys
    // Read from currentModel, not from the list, so it stays available when the list cannot be
    // decoded or the index names another profile.
    std::optional<GatewayConfigModel> startupProfile;
    Stored listState;
    // Empty also when the stored index is 0, since the placeholder is no choice.
    std::optional<std::size_t> currentIndex;
    GatewayConfigModel signedIn;
    bool stores;
    json listAfter;  // null: no "gatewayList" at all afterwards
    long long indexAfter;
};

TEST(GatewayProfileStore, StoredShapesGiveTheDocumentedProfileAndStoreSafely) {
    // Same title, host and port as kB but another account. Storing it replaces kB in its row
    // instead of adding one, so a changed account is not taken for a new profile.
    GatewayConfigModel bRemembered = kB;
    bRemembered.gwAccount = "bob2";
    bRemembered.gwPassword = "c2VjcmV0";
    bRemembered.isRememberPwd = true;

    // In "index naming another profile" the index is 1 (kA) while the profile is kB's: storing
    // writes row 2 and moves the index to 2, since going by the index would overwrite kA. In
    // "index past the end" kC matches no row, so it is added as row 2. The two undecodable lists
    // are gone afterwards, while the index and currentModel stay and storeCurrent returns false.
    const std::vector<StoreCase> cases = {
        {"absent", json::object(), std::nullopt, Stored::absent, std::nullopt, kA, true,
         list({kPlaceholder, kA}), 1},
        {"placeholder only",
         {{"gatewayList", list({kPlaceholder})}, {"currentIndex", 0}},
         std::nullopt,
         Stored::decoded,
         std::nullopt,
         kA,
         true,
         list({kPlaceholder, kA}),
         1},
        {"empty list",
         {{"gatewayList", json::array()}},
         std::nullopt,
         Stored::decoded,
         std::nullopt,
         kA,
         true,
         list({kPlaceholder, kA}),
         1},
        {"two profiles",
         {{"gatewayList", list({kPlaceholder, kA, kB})},
          {"currentIndex", 2},
          {"currentModel", encodeGatewayConfigModel(kB)}},
         kB,
         Stored::decoded,
         2,
         bRemembered,
         true,
         list({kPlaceholder, kA, bRemembered}),
         2},
        {"undecodable list",
         {{"gatewayList", json::array({encodeGatewayConfigModel(kPlaceholder), {{"gwTitle", 1}}})},
          {"currentIndex", 1},
          {"currentModel", encodeGatewayConfigModel(kA)}},
         kA,
         Stored::undecodable,
         std::nullopt,
         kA,
         false,
         nullptr,
         1},
        {"list that is not a list",
         {{"gatewayList", "YnBsaXN0MDA="}, {"currentModel", encodeGatewayConfigModel(kA)}},
         kA,
         Stored::undecodable,
         std::nullopt,
         kA,
         false,
         nullptr,
         0},
        {"index past the end",
         {{"gatewayList", list({kPlaceholder, kA})},
          {"currentIndex", 5},
          {"currentModel", encodeGatewayConfigModel(kC)}},
         kC,
         Stored::decoded,
         std::nullopt,
         kC,
         true,
         list({kPlaceholder, kA, kC}),
         2},
        {"negative index",
         {{"gatewayList", list({kPlaceholder, kA, kB})}, {"currentIndex", -1}},
         std::nullopt,
         Stored::decoded,
         std::nullopt,
         bRemembered,
         true,
         list({kPlaceholder, kA, bRemembered}),
         2},
        {"index naming another profile",
         {{"gatewayList", list({kPlaceholder, kA, kB})},
          {"currentIndex", 1},
          {"currentModel", encodeGatewayConfigModel(kB)}},
         kB,
         Stored::decoded,
         1,
         bRemembered,
         true,
         list({kPlaceholder, kA, bRemembered}),
         2},
        {"placeholder is never stored",
         {{"gatewayList", list({kPlaceholder, kA})}, {"currentIndex", 0}},
         std::nullopt,
         Stored::decoded,
         std::nullopt,
         kPlaceholder,
         false,
         list({kPlaceholder, kA}),
         0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        const auto file = tmp / "zelqa" / "defaults.json";
        UserDefaults defaults(file);
        for (const auto& [key, value] : c.stored.items()) ASSERT_TRUE(defaults.set(key, value));
        GatewayProfileStore store(defaults);

        const auto current = store.readCurrent();
        EXPECT_EQ(current.profile, c.startupProfile);
        const auto read = store.readList();
        EXPECT_EQ(read.state, c.listState);
        // Row 0 is there even when the stored list is absent, empty or undecodable, so row numbers
        // mean the same in each case and front() can be used.
        const auto profiles = store.profilesWithPlaceholder();
        ASSERT_FALSE(profiles.empty());
        EXPECT_EQ(profiles.front(), kPlaceholder);
        EXPECT_EQ(store.currentIndex(profiles), c.currentIndex);

        EXPECT_EQ(store.storeCurrent(c.signedIn), c.stores);
        UserDefaults reread(file);  // what is on disk
        // object gives null for an absent key, which is how nullptr in a row matches a removed
        // list.
        EXPECT_EQ(reread.object("gatewayList"), c.listAfter);
        EXPECT_EQ(reread.integerForKey("currentIndex"), c.indexAfter);
        if (c.stores)
            EXPECT_EQ(reread.object("currentModel"), encodeGatewayConfigModel(c.signedIn));
        else
            EXPECT_EQ(reread.object("currentModel"), c.stored.value("currentModel", json()));
    }
}

TEST(GatewayProfileStore, PortMigrationRunsOnceAndNeverRewritesWhatItCannotRead) {
    struct Case {
        const char* name;
        json stored;
        json listAfter;
        json currentAfter;
    };
    GatewayConfigModel a55860 = kA;
    a55860.gwPort = "55860";
    // The placeholder comes out of the migration with port 55840, just as the profiles do.
    GatewayConfigModel placeholder55840 = kPlaceholder;
    placeholder55840.gwPort = "55840";
    // One entry with just a title: the other required keys are absent, so decoding the list fails.
    const json unreadableList = json::array({{{"gwTitle", "x"}}});
    const json unreadableCurrent = {{"gwHost", "h"}};

    // The two unreadable cases differ. An unreadable list stops the change of currentModel as
    // well, which keeps port 55860; an unreadable currentModel does not stop the list from moving
    // to 55840. On a first start an empty list is written, while currentModel stays absent.
    const std::vector<Case> cases = {
        {"first start", json::object(), json::array(), nullptr},
        {"stored 55860 profiles",
         {{"gatewayList", list({kPlaceholder, a55860})}, {"currentModel", encodeGatewayConfigModel(a55860)}},
         list({placeholder55840, kA}),
         encodeGatewayConfigModel(kA)},
        {"unreadable list",
         {{"gatewayList", unreadableList}, {"currentModel", encodeGatewayConfigModel(a55860)}},
         unreadableList,
         encodeGatewayConfigModel(a55860)},
        {"unreadable current profile",
         {{"gatewayList", list({kPlaceholder, a55860})}, {"currentModel", unreadableCurrent}},
         list({placeholder55840, kA}),
         unreadableCurrent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        const auto file = tmp / "defaults.json";
        UserDefaults defaults(file);
        for (const auto& [key, value] : c.stored.items()) ASSERT_TRUE(defaults.set(key, value));
        GatewayProfileStore store(defaults);
        // True means that this was the first run, not that a port was changed: it is also returned
        // when the list is unreadable. The mark isReusePort is set then too, so there is no second
        // attempt.
        EXPECT_TRUE(store.migrateOnce());
        EXPECT_EQ(defaults.integerForKey("isReusePort"), 1);
        EXPECT_EQ(defaults.object("gatewayList"), c.listAfter);
        EXPECT_EQ(defaults.object("currentModel"), c.currentAfter);

        // Later starts leave the store alone, even a profile added with another port.
        ASSERT_TRUE(defaults.set("currentModel", encodeGatewayConfigModel(a55860)));
        EXPECT_FALSE(store.migrateOnce());
        EXPECT_EQ(UserDefaults(file).object("currentModel"), encodeGatewayConfigModel(a55860));
    }
}

// A changed password replaces the remembered one of the current profile's account, in the
// current profile and in each profile of the same gateway and account that remembers one; nothing
// else changes.
TEST(GatewayProfileStore, AChangedPasswordReplacesTheRememberedOneOfThatAccountOnly) {
    const auto remembering = [](GatewayConfigModel p, const std::string& sealed) {
        p.gwPassword = sealed;
        p.isRememberPwd = true;
        return p;
    };
    // aliceA shares the gateway with bobA and the account name with aliceB. A match on the gateway
    // alone would change bobA, and one on the account alone would change aliceB.
    const GatewayConfigModel aliceA = remembering(kA, "b2xk"),
                             bobA = remembering(storedProfile("总部", "ctl-a.example.test", "bob"), "Ym9i");
    // Used just as the current profile; the list still holds aliceA with its remembered password.
    GatewayConfigModel aliceForgets = kA;  // the same account, 记住密码 off
    const GatewayConfigModel aliceB =
        remembering(storedProfile("分部", "ctl-b.example.test", "alice"), "b2xk");
    struct Case {
        const char* name;
        GatewayConfigModel current;
        std::string account;
        bool replaced;
        std::vector<GatewayConfigModel> listAfter;
    };
    const GatewayConfigModel aliceANew = remembering(kA, "bmV3");
    // With "bob" signed in while the current profile is alice's, nothing changes, not even bobA,
    // which remembers a password itself. With remembering off in the current profile the list is
    // left alone too, although its row 1 for the same account remembers one.
    const std::vector<Case> cases = {
        {"the signed-in account remembers it",
         aliceA,
         "alice",
         true,
         {kPlaceholder, aliceANew, bobA, aliceB}},
        {"another account signed in", aliceA, "bob", false, {kPlaceholder, aliceA, bobA, aliceB}},
        {"记住密码 off", aliceForgets, "alice", false, {kPlaceholder, aliceA, bobA, aliceB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("zelqa-store");
        UserDefaults defaults(dir / "defaults.json");
        GatewayProfileStore store(defaults);
        ASSERT_TRUE(store.writeList({kPlaceholder, aliceA, bobA, aliceB}));
        store.writeCurrent(c.current);
        EXPECT_EQ(store.rememberNewPassword(c.account, "bmV3"), c.replaced);
        EXPECT_EQ(store.readList().profiles, c.listAfter);
        // currentModel and row 1 are separate copies, so both have to get the new password, or
        // readCurrent would go on giving the old one.
        EXPECT_EQ(store.readCurrent().profile, c.replaced ? aliceANew : c.current);
    }
}

}  // namespace
}  // namespace zelqa
