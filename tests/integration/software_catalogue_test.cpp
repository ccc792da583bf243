// The software catalogue through the controller session against the testbed: a signed-in user's
// "softwaresite" is answered with the scenario's entries, which the session posts as "softList" and
// the store reads into its records (texts leniently, identifier from "softwarId" only).
#include <gtest/gtest.h>

#include <fstream>

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/SystemInfoTransfer.h"
#include "pages/SoftwareStoreModel.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Starts from the shared signin-v2 scenario and replaces the parts this test depends on. Without
// ZELQA_SOURCE_DIR the path is relative to the working directory, and a file that cannot be opened
// ends in an exception from json::parse, not in an empty scenario.
json catalogueScenario() {
    const char* source = std::getenv("ZELQA_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/testbed/scenarios/signin-v2.json");
    json s = json::parse(in);
    s["users"] = json::array({{{"username", "alice"}, {"password", "pw"}, {"userid", "u1"}}});
    // One step is the whole chain, so no device prompt or second factor stands between the knock
    // and being online.
    s["signin"]["nextcmd"] = json::array({"onlineV2"});
    // The first entry gives its size as a number; the second spells its identifier "softwareId"
    // and has a null version, so both lenient and strict reading are exercised.
    s["software"] = json::array({
        {{"softwarId", "7"},
         {"softwareName", "编辑器"},
         {"softwareSize", 1024},
         {"softwareVersion", "1:2.0-1"},
         {"softwareIcon", "https://store.invalid/e.png"},
         {"bundleId", "org.example.Editor"},
         {"softwarePath", "https://store.invalid/e.deb"},
         {"softwareInstallName", "Editor"},
         {"sha256", "ab"}},
        {{"softwareId", "8"}, {"softwareVersion", nullptr}},
    });
    s.erase("pushes");
    s["answers"].erase("softwaresite");  // a scripted answer would come first
    return s;
}

// Member order matters: home must exist before library takes its path, and info outlives t because
// members are destroyed in reverse. The destructor body runs before any member goes, so the
// testbed stops while the environment and timing overrides are still in place.
class SoftwareCatalogue : public ::testing::Test {
protected:
    SoftwareCatalogue() { isolateUserDefaults(); }
    ~SoftwareCatalogue() override { stopControllerTestbed(t.bed, t.session); }

    ScopedEnv resources{"ZELQA_RESOURCES", sharedControllerPki().c_str()};
    TempDir home{"zelqa-store-home"};
    ScopedEnv library{"XDG_DATA_HOME", home.path().c_str()};
    ScopedTiming timing{[](Timing& intervals) {
        intervals.knockTick = 200ms;
        intervals.connectTimeout = 3000ms;
    }};
    SystemInfoTransfer info;
    ControllerTestbed t;
};

TEST_F(SoftwareCatalogue, TheScenarioCatalogueReachesTheStoreRecords) {
    info.netMode = NetMode::Socks5;
    t = startControllerTestbed(info, catalogueScenario(), ownLoopback(93));
    t.session->signInState().setVerifyNew(true);
    t.session->signInState().setPassword(*crypt3DES(t.bed->deployment().des, true, "pw"));
    t.session->signInState().setCurBehaviorType(BehaviorType::BehaviorConnect);
    // Recording starts before the knock, so a quick connection cannot post its notification
    // unseen.
    NotificationRecorder posts({note::ctlConnected, note::softList});
    t.session->knockController();
    ASSERT_TRUE(posts.waitFor(note::ctlConnected, 20s));

    t.session->softWareSiteRequest();
    auto answer = posts.waitFor(note::softList, 10s);
    ASSERT_TRUE(answer);
    const auto parsed = parseCatalogueAnswer(answer->object);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    const SoftWareModel& e = (*parsed)[0];
    EXPECT_EQ(e.softwareID, "7");
    EXPECT_EQ(e.softwareName, "编辑器");
    // The number 1024 in the scenario arrives as text.
    EXPECT_EQ(e.softwareSize, "1024");
    EXPECT_EQ(e.softwareVersion, "1:2.0-1");
    EXPECT_EQ(e.bundleId, "org.example.Editor");
    EXPECT_EQ(e.softwarePath, "https://store.invalid/e.deb");
    EXPECT_EQ(e.softwareInstallName, "Editor");
    EXPECT_EQ(e.sha256, "ab");
    EXPECT_EQ(e.isInstall, false);
    EXPECT_EQ(e.isLatestVersion, true);
    EXPECT_EQ((*parsed)[1].softwareID, "");  // spelled otherwise
    // A null version becomes empty text and the entry still counts towards the two records.
    EXPECT_EQ((*parsed)[1].softwareVersion, "");
}

}  // namespace
