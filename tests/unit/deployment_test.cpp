/*
 * Checks how a deployment's keys and names are loaded, refused and published to the process. Bad
 * input is made by spoiling one member of a generated good file, or by replacing its whole text,
 * and must end in a Deployment::Error whose message names both the file and the culprit. Good
 * input goes through a file on disk and also directly through JSON, and is compared with the
 * generated values. The process-wide current deployment is set in the last test and stays set
 * afterwards, so a later test in the same process can't count on its absence.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Deployment.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDeployment.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TestDeployment;

// One way to spoil a file. When rawText is set it is written as it stands and change is not
// called, which is why those rows can leave change empty. The other rows must supply it, as
// calling an empty std::function throws.
struct BadCase {
    const char* what;
    std::function<void(nlohmann::json&)> change;  // applied to a good file's members
    std::optional<std::string> rawText;           // or the file's whole text
    std::string mentions;                         // the member (or problem) the message names
};

std::vector<BadCase> badCases() {
    // Several values are built to break a single rule. 47 digits and a "g" have the right 48
    // characters, so it is the hex check that refuses them. 21 letters and a three-byte UTF-8
    // character make 24 bytes, the accepted length, so the refusal comes from the non-ASCII bytes.
    // The control and DEL rows reach 24 in the same way.
    std::vector<BadCase> cases = {
        {"not JSON", {}, std::string("{\"tripleDesKey\": "), "not valid JSON"},
        {"empty file", {}, std::string(), "not valid JSON"},
        {"not an object", {}, std::string("[\"tripleDesKey\"]"), "JSON object"},
        {"key too short", [](auto& j) { j["tripleDesKey"] = std::string(46, 'a'); }, {}, "\"tripleDesKey\""},
        {"key too long", [](auto& j) { j["tripleDesKey"] = std::string(50, 'a'); }, {}, "\"tripleDesKey\""},
        {"key not hex",
         [](auto& j) { j["tripleDesKey"] = std::string(47, 'a') + "g"; },
         {},
         "\"tripleDesKey\""},
        {"key a number", [](auto& j) { j["tripleDesKey"] = 12345; }, {}, "\"tripleDesKey\""},
        {"iv wrong length", [](auto& j) { j["tripleDesIv"] = "0011223344556677aa"; }, {}, "\"tripleDesIv\""},
        {"iv not hex", [](auto& j) { j["tripleDesIv"] = "00112233445566 7"; }, {}, "\"tripleDesIv\""},
        {"record key short", [](auto& j) { j["recordKey"] = std::string(23, 'k'); }, {}, "\"recordKey\""},
        {"record key long", [](auto& j) { j["recordKey"] = std::string(25, 'k'); }, {}, "\"recordKey\""},
        {"record key control",
         [](auto& j) { j["recordKey"] = std::string(23, 'k') + "\n"; },
         {},
         "\"recordKey\""},
        {"knock key non-ASCII",
         [](auto& j) { j["knockKey"] = std::string(21, 'k') + "密"; },
         {},
         "\"knockKey\""},
        {"knock key DEL", [](auto& j) { j["knockKey"] = std::string(23, 'k') + "\x7f"; }, {}, "\"knockKey\""},
        {"server name empty", [](auto& j) { j["serverName"] = ""; }, {}, "\"serverName\""},
        {"server name object",
         [](auto& j) {
             j["serverName"] = {{"a", 1}};
         },
         {},
         "\"serverName\""},
        {"optional url not text", [](auto& j) { j["geolocationUrl"] = 8080; }, {}, "\"geolocationUrl\""},
    };
    // A required member set to null must read as missing, with the same words as one that was
    // erased. The lambdas copy the pointer, and it points to a literal, so it still holds when the
    // case runs later.
    for (const char* member : {"tripleDesKey", "tripleDesIv", "recordKey", "knockKey", "serverName"}) {
        cases.push_back({"missing member",
                         [member](auto& j) { j.erase(member); },
                         {},
                         std::string("\"") + member + "\" is missing"});
        cases.push_back({"null member",
                         [member](auto& j) { j[member] = nullptr; },
                         {},
                         std::string("\"") + member + "\" is missing"});
    }
    return cases;
}

TEST(Deployment, EveryBadFileStopsWithOneMessageNamingFileAndMember) {
    TempDir tmp;
    const auto good = TestDeployment::generate();
    for (const auto& c : badCases()) {
        SCOPED_TRACE(std::string(c.what) + " / " + c.mentions);
        const auto file = tmp / "deployment.json";
        std::string text;
        if (c.rawText) {
            text = *c.rawText;
        } else {
            // A copy for each case, so one case's damage does not reach the next.
            nlohmann::json j = good.json;
            c.change(j);
            text = j.dump();
        }
        // The temporary stream closes at the end of this statement, so the text is written out
        // before load opens the file; trunc clears the previous case's text.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        try {
            Deployment::load(file);
            // Not fatal, so the remaining cases are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const Deployment::Error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(file.string()), std::string::npos) << message;
            EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
        }
    }
}

TEST(Deployment, AMissingFileIsNamed) {
    TempDir tmp;
    // The folder is missing too, and the message must still carry the full path.
    const auto file = tmp / "nowhere" / "deployment.json";
    try {
        Deployment::load(file);
        ADD_FAILURE() << "accepted";
    } catch (const Deployment::Error& e) {
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("cannot be read"), std::string::npos) << e.what();
    }
}

TEST(Deployment, AGeneratedFileRoundTrips) {
    TempDir tmp;
    const auto t = TestDeployment::generate("gw.zelqa-test.local");
    const auto file = t.writeTo(tmp.path());
    EXPECT_EQ(file, tmp / "deployment.json");
    const Deployment d = Deployment::load(file);
    EXPECT_EQ(d.des.key, t.deployment.des.key);
    EXPECT_EQ(d.des.iv, t.deployment.des.iv);
    EXPECT_EQ(d.recordKey, t.deployment.recordKey);
    EXPECT_EQ(d.knockKey, t.deployment.knockKey);
    EXPECT_EQ(d.serverName, "gw.zelqa-test.local");
    EXPECT_EQ(d.recordKey.size(), 24u);
    EXPECT_NE(d.recordKey, d.knockKey);
    // The hex text and the bytes agree, upper case accepted as well.
    nlohmann::json upper = t.json;
    std::string hex = upper["tripleDesKey"];
    // toupper is undefined for most negative values, hence the cast to unsigned char first.
    for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper["tripleDesKey"] = hex;
    EXPECT_EQ(Deployment::fromJson(upper).des.key, d.des.key);

    // Optional members are absent unless given; the wire identity is this machine's.
    EXPECT_FALSE(d.publicAddressUrl);
    EXPECT_FALSE(d.geolocationUrl);
    EXPECT_FALSE(d.geolocationKey);
    EXPECT_EQ(d.platform, "linux");
    EXPECT_FALSE(d.osVersion.empty());

    nlohmann::json full = t.json;
    full["publicAddressUrl"] = "http://127.0.0.1:8000/ip";
    full["geolocationUrl"] = "http://127.0.0.1:8000/geo";
    full["geolocationKey"] = "k";
    full["platform"] = "testos";
    full["osVersion"] = "9.9";
    // fromJson takes the members with no file involved; a given platform and osVersion win over
    // the machine's own.
    const Deployment f = Deployment::fromJson(full);
    EXPECT_EQ(f.publicAddressUrl, "http://127.0.0.1:8000/ip");
    EXPECT_EQ(f.geolocationUrl, "http://127.0.0.1:8000/geo");
    EXPECT_EQ(f.geolocationKey, "k");
    EXPECT_EQ(f.platform, "testos");
    EXPECT_EQ(f.osVersion, "9.9");
}

TEST(Deployment, GeneratedDeploymentsDiffer) {
    const auto a = TestDeployment::generate();
    const auto b = TestDeployment::generate();
    EXPECT_NE(a.deployment.des.key, b.deployment.des.key);
    EXPECT_NE(a.deployment.recordKey, b.deployment.recordKey);
    EXPECT_EQ(a.deployment.serverName, "zelqa-test.local");
}

TEST(Deployment, CurrentIsSetOnceAndEarlierReferencesStayValid) {
    const auto first = TestDeployment::generate("one.local");
    Deployment::setCurrent(first.deployment);
    const Deployment& held = Deployment::current();
    Deployment::setCurrent(TestDeployment::generate("two.local").deployment);
    EXPECT_TRUE(Deployment::hasCurrent());
    // The second setCurrent replaces what current() returns, while held still reads the first.
    // Setting must therefore not overwrite or free the earlier object, as code may keep a
    // reference to it.
    EXPECT_EQ(Deployment::current().serverName, "two.local");
    EXPECT_EQ(held.serverName, "one.local");
}

}  // namespace
}  // namespace zelqa
