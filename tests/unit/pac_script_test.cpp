/*
 * Exercises the building of a proxy auto-config script from a template, a list of rules and a
 * port. Most tests use a small probe template that prints the four filled places on known lines;
 * fill builds the script, cuts those places out and parses the lists back, so the checks compare
 * data and not script text. The remaining tests look at the shipped template and at the proxy
 * object, which finds the template file on disk and reports failures to the log. Those need the
 * log sink and the environment set up before the script is asked for.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dataplane/SocksPACProxy.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"
#include "tests/support/TempDir.h"

namespace zelqa {
namespace {

using nlohmann::json;

// A template that shows exactly what was put in each place, one per line.
const std::string kProbe = "D=__DOMAINS__\nE=__EXPMATCHS__\nN=__INNETDICS__\nP=__PROXYSTR__\n";

// The script taken apart again. The three lists are parsed as JSON, so a badly quoted pattern
// makes the parse throw and the test fail.
struct Filled {
    json domains, expressions, networks;
    std::string proxy;
};

Filled fill(const std::vector<Socks5Response>& rules, std::uint16_t port = 1080) {
    const std::string text = buildPacScript(kProbe, rules, port);
    Filled f;
    // Each array may span several lines: cut at the next "\nX=" marker.
    auto between = [&](const std::string& from, const std::string& to) {
        // Starts right after the marker and stops at the next one. Looking for "\nE=" and not just
        // a newline lets a list be spread over several lines.
        const auto a = text.find(from) + from.size();
        return text.substr(a, text.find(to, a) - a);
    };
    f.domains = json::parse(between("D=", "\nE="));
    f.expressions = json::parse(between("E=", "\nN="));
    f.networks = json::parse(between("N=", "\nP="));
    f.proxy = between("P=", "\n");
    return f;
}

// Both fields may be absent, which differs from an empty text or an empty list.
Socks5Response pacRule(std::optional<std::string> matchtp, std::optional<std::vector<std::string>> pattern) {
    Socks5Response r;
    r.matchtp = std::move(matchtp);
    r.pattern = std::move(pattern);
    return r;
}

json net(const std::string& ip, const std::string& mask) {
    return json{{"netIp", ip}, {"netMask", mask}};
}

TEST(PacScript, NoRulesStillFillsTheProxyText) {
    const auto f = fill({});
    EXPECT_EQ(f.domains, json::array());
    EXPECT_EQ(f.expressions, json::array());
    EXPECT_EQ(f.networks, json::array());
    // The port appears twice, once for each SOCKS spelling, and DIRECT comes last, so a client
    // that cannot reach the proxy connects by itself.
    EXPECT_EQ(f.proxy, "SOCKS5 127.0.0.1:1080; SOCKS 127.0.0.1:1080; DIRECT;");
    EXPECT_EQ(fill({}, 1081).proxy, "SOCKS5 127.0.0.1:1081; SOCKS 127.0.0.1:1081; DIRECT;");
}

TEST(PacScript, RulesGoToTheirLists) {
    // The type picks the list, and the order of rules is kept within it: the domain rule after the
    // express rule still adds to the end of the domains. Rules with an unknown type or none are
    // passed over and the rest still count.
    const auto f = fill({
        pacRule("domain", std::vector<std::string>{"corp.example", "intra.example"}),
        pacRule("express", std::vector<std::string>{"*.dev.example", "10.9.*"}),
        pacRule("domain", std::vector<std::string>{"corp.example"}),  // repeated, kept
        pacRule("webpage", std::vector<std::string>{"ignored"}),      // unknown type
        pacRule(std::nullopt, std::vector<std::string>{"ignored"}),   // no type
        pacRule("subnet", std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}),
    });
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(f.domains, (json{"corp.example", "intra.example", "corp.example"}));
    EXPECT_EQ(f.expressions, (json{"*.dev.example", "10.9.*"}));
    EXPECT_EQ(f.networks, (json{net("10.0.0.0", "255.0.0.0"), net("192.168.1.0", "255.255.255.0")}));
}

TEST(PacScript, SubnetPrefixes) {
    struct Case {
        const char* pattern;
        // No value means that the pattern must be dropped, leaving an empty network list and not
        // an empty script.
        std::optional<json> expected;
    };
    // The prefix must be a whole number from 1 to 32; a leading plus is accepted, while a blank, a
    // minus or trailing letters are not. For /8 the top eight bits are set, giving 255.0.0.0.
    // 4294967296 is 2^32, which would wrap to 0 in 32 bits, and is refused.
    const std::vector<Case> cases = {
        {"10.0.0.0/8", net("10.0.0.0", "255.0.0.0")},
        {"10.1.0.0/+16", net("10.1.0.0", "255.255.0.0")},
        {"172.16.5.4/32", net("172.16.5.4", "255.255.255.255")},
        {"10.0.0.0/1", net("10.0.0.0", "128.0.0.0")},
        {"10.0.0.0/20/24", net("10.0.0.0", "255.255.255.0")},  // the last part is the prefix
        {"10.0.0.0/0", std::nullopt},
        {"10.0.0.0/33", std::nullopt},
        {"10.0.0.0", std::nullopt},
        {"10.0.0.0/", std::nullopt},
        {"10.0.0.0/ 8", std::nullopt},
        {"10.0.0.0/-8", std::nullopt},
        {"10.0.0.0/8x", std::nullopt},
        {"10.0.0.0/4294967296", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto f = fill({pacRule("subnet", std::vector<std::string>{c.pattern})});
        EXPECT_EQ(f.networks, c.expected ? json::array({*c.expected}) : json::array());
    }
}

TEST(PacScript, ARuleWithoutPatternsLeavesNoScript) {
    // One rule of a known type without patterns voids the whole script, although the rule before
    // it is complete. This is stricter than the treatment of unknown types, which are merely
    // skipped.
    EXPECT_EQ(buildPacScript(
                  kProbe,
                  {pacRule("domain", std::vector<std::string>{"a.example"}), pacRule("domain", std::nullopt)},
                  1080),
              "");
}

// Rule text is data of the script: quotes, a placeholder's name or non-ASCII text in a pattern
// never become script code.
TEST(PacScript, PatternsStayData) {
    // The first pattern would close the string and the array if its quote were not escaped. The
    // placeholder names would be replaced if places were filled one after another over text
    // already inserted. U+2028 counts as a line end inside string literals in older JavaScript
    // engines.
    const std::vector<std::string> tricky{"a\"];alert(1);//", "__EXPMATCHS__", "__PROXYSTR__",
                                          "bücher.example", "line\u2028sep"};
    const std::string text = buildPacScript(
        kProbe, {pacRule("domain", tricky), pacRule("express", std::vector<std::string>{"*.x"})}, 1080);
    // Taken as unsigned char because plain char may be signed, and then bytes from 0x80 up would
    // be negative and pass the test.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);  // every non-ASCII character escaped
    const auto f = fill({pacRule("domain", tricky), pacRule("express", std::vector<std::string>{"*.x"})});
    // Parsing the list back must return the very patterns that went in, so the escaping loses
    // nothing.
    EXPECT_EQ(f.domains, json(tricky));
    EXPECT_EQ(f.expressions, (json{"*.x"}));
}

TEST(PacScript, OurTemplateHoldsEveryPlaceholderOnce) {
    const char* root = std::getenv("ZELQA_SOURCE_DIR");
    // Without the variable the test fails here and is not skipped, so whoever runs it has to point
    // it at the source tree.
    ASSERT_NE(root, nullptr);
    std::ifstream in(std::filesystem::path(root) / "resources" / "sdp.js");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* p : {"__DOMAINS__", "__EXPMATCHS__", "__INNETDICS__", "__PROXYSTR__"}) {
        const auto at = text.find(p);
        EXPECT_NE(at, std::string::npos) << p;
        // Searches on from one past the first hit. If there was no hit, at + 1 wraps to 0 and this
        // search finds nothing either, so only the check above reports the missing placeholder.
        EXPECT_EQ(text.find(p, at + 1), std::string::npos) << p;
    }
    // The function that clients of a proxy auto-config script call, so its name and parameters
    // have to stay.
    EXPECT_NE(text.find("function FindProxyForURL(url, host)"), std::string::npos);
}

class PacTemplate : public ::testing::Test {
protected:
    void SetUp() override {
        SystemLog::setSinkForTesting([this](std::string_view line) {
            // Log lines may come from other threads, so the list is guarded here and in logged.
            // The view is copied into a string, as it may not outlive the call.
            std::lock_guard lock(m);
            lines.emplace_back(line);
        });
    }
    void TearDown() override {
        Paths::setOwnResourcesForTesting(std::nullopt);
        // The sink captures this fixture, so it has to be taken out before the fixture is
        // destroyed.
        SystemLog::setSinkForTesting({});
    }
    bool logged(std::string_view text) {
        std::lock_guard lock(m);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    test::TempDir dir{"zelqa-pac"};
    std::mutex m;
    std::vector<std::string> lines;
};

TEST_F(PacTemplate, MissingTemplateGivesAnEmptyScript) {
    // Both places are pointed at the same empty directory, so a template installed on the machine
    // cannot be picked up by accident.
    test::ScopedEnv env("ZELQA_RESOURCES", dir.path().c_str());
    Paths::setOwnResourcesForTesting(dir.path());
    SocksPACProxy proxy;
    EXPECT_EQ(proxy.getDomains(), "");
    EXPECT_TRUE(logged("[WARN]"));
    EXPECT_TRUE(logged("获取sdp.js路径"));
}

TEST_F(PacTemplate, TemplateThatIsNotUtf8GivesAnEmptyScript) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before it is read. The bytes ff and fe cannot occur in UTF-8.
    std::ofstream(dir / "sdp.js") << "var x = \"\xff\xfe\"; __PROXYSTR__";
    test::ScopedEnv env("ZELQA_RESOURCES", dir.path().c_str());
    SocksPACProxy proxy;
    EXPECT_EQ(proxy.getDomains(), "");
    EXPECT_TRUE(logged("获取sdp.js"));
}

TEST_F(PacTemplate, RulesAndPortComeFromTheirSources) {
    std::ofstream(dir / "sdp.js") << kProbe;
    test::ScopedEnv env("ZELQA_RESOURCES", dir.path().c_str());
    SocksPACProxy proxy;
    // Before any source is set, the proxy behaves as if it had no rules, with port 1080.
    EXPECT_EQ(proxy.getDomains(), buildPacScript(kProbe, {}, 1080));
    const std::vector<Socks5Response> rules{pacRule("domain", std::vector<std::string>{"corp.example"})};
    proxy.setRulesSource([rules] { return rules; });
    proxy.setSocksPort(2080);
    // The same object was already asked once, so this also shows that a script built earlier is
    // not reused after the rules or the port change.
    EXPECT_EQ(proxy.getDomains(), buildPacScript(kProbe, rules, 2080));
    EXPECT_NE(proxy.getDomains().find("SOCKS5 127.0.0.1:2080;"), std::string::npos);
}

}  // namespace
}  // namespace zelqa
