// The network answer read into per-gateway lists: every list keeps one entry per gateway at the
// gateway's index, whatever fields a gateway lacks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller/NetworkAnswer.h"

using namespace zelqa;
using nlohmann::json;

namespace {

// One content list and what reading it must give. The vectors hold one slot per gateway in list
// order, so a value's index names its gateway.
struct NetworkAnswerCase {
    const char* name;
    json content;
    // A gateway that lacks the value holds an empty optional here, which the comparison keeps
    // apart from a text that is present but empty.
    std::vector<std::optional<std::string>> hosts, ports, kports;
    std::vector<std::vector<Target>> route;
    std::vector<std::vector<Target6>> route6;
    std::vector<std::vector<std::string>> dnses, dnses6, domains;
    // The setting's own host list holds plain strings, so a gateway without a host appears here as
    // "" where hosts has no value.
    std::vector<std::string> settingHosts;
};

// Typed as an optional string so that it can stand beside string literals in the braced lists
// below.
const std::optional<std::string> none;

TEST(NetworkAnswer, ListsStayAlignedByGatewayIndex) {
    // Carries the fields under test in mixed forms: gwport is a number and kport a text, and both
    // must come out as text. The empty DNS entry, the 7 and the empty domain must vanish from
    // their lists without disturbing the other entries.
    const json full = {{"routes", {{"inet", {"10.1.0.0/16"}}, {"inet6", {"fd00:1::/64"}}}},
                       {"dnses", {{"inet", {"", "10.0.0.2"}}, {"inet6", {"fd00::53"}}}},
                       {"domains", {"a.test", 7, ""}},
                       {"gwhost", "127.0.0.2"},
                       {"gwport", 443},
                       {"kport", "5000"},
                       {"gwname", "one"}};
    // Lacks routes, domains and kport and has an empty dnses object. Placed before the full entry,
    // it shows whether an absent field still takes up its slot.
    const json bare = {
        {"dnses", json::object()}, {"gwname", "two"}, {"gwhost", "127.0.0.3"}, {"gwport", "8443"}};
    const std::vector<Target> r1 = {{"10.1.0.0", "255.255.0.0"}};
    const std::vector<Target6> r61 = {{"fd00:1::", "64"}};
    // In the two-gateway cases the full entry comes second. If a reader skipped a slot for the
    // first gateway, the full entry's values would slide to index 0 and its routes or servers
    // would be credited to the wrong gateway.
    const std::vector<NetworkAnswerCase> cases = {
        {"empty list", json::array(), {}, {}, {}, {}, {}, {}, {}, {}, {}},
        {"full entry: numbers as text, empty texts and non-texts dropped",
         json::array({full}),
         {"127.0.0.2"},
         {"443"},
         {"5000"},
         {r1},
         {r61},
         {{"10.0.0.2"}},
         {{"fd00::53"}},
         {{"a.test"}},
         {"127.0.0.2"}},
        {"first gateway without routes: the second's routes stay at index 1",
         json::array({bare, full}),
         {"127.0.0.3", "127.0.0.2"},
         {"8443", "443"},
         {none, "5000"},
         {{}, r1},
         {{}, r61},
         {{}, {"10.0.0.2"}},
         {{}, {"fd00::53"}},
         {{}, {"a.test"}},
         {"127.0.0.3", "127.0.0.2"}},
        {"gateway without host: an empty host keeps the later hosts in place",
         json::array({{{"dnses", json::object()}, {"gwname", "x"}, {"gwport", "1"}}, full}),
         {none, "127.0.0.2"},
         {"1", "443"},
         {none, "5000"},
         {{}, r1},
         {{}, r61},
         {{}, {"10.0.0.2"}},
         {{}, {"fd00::53"}},
         {{}, {"a.test"}},
         {"", "127.0.0.2"}},
        {"route list with a non-text: no routes of that family, rest of the entry read",
         json::array({{{"routes", {{"inet", {"10.2.0.0/16", 5}}, {"inet6", {"fd00:1::/64"}}}},
                       {"dnses", {{"inet", {"10.0.0.9"}}}},
                       {"gwhost", "127.0.0.4"},
                       {"gwport", "443"},
                       {"gwname", "bad"}},
                      full}),
         {"127.0.0.4", "127.0.0.2"},
         {"443", "443"},
         {none, "5000"},
         {{}, r1},
         {r61, r61},
         {{"10.0.0.9"}, {"10.0.0.2"}},
         {{}, {"fd00::53"}},
         {{}, {"a.test"}},
         {"127.0.0.4", "127.0.0.2"}},
        {"entry that is not an object: one empty slot",
         json::array({"junk", full}),
         {none, "127.0.0.2"},
         {none, "443"},
         {none, "5000"},
         {{}, r1},
         {{}, r61},
         {{}, {"10.0.0.2"}},
         {{}, {"fd00::53"}},
         {{}, {"a.test"}},
         {"", "127.0.0.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = readNetworkAnswer(json{{"result", 100}, {"content", c.content}});
        // Must stop the test on failure, because the lines below dereference the result.
        ASSERT_TRUE(a);
        EXPECT_EQ(a->gwHost, c.hosts);
        EXPECT_EQ(a->gwPort, c.ports);
        EXPECT_EQ(a->gwKnockPort, c.kports);
        EXPECT_EQ(a->setting.route, c.route);
        EXPECT_EQ(a->setting.route6, c.route6);
        EXPECT_EQ(a->setting.dnses, c.dnses);
        EXPECT_EQ(a->setting.dnses6, c.dnses6);
        EXPECT_EQ(a->setting.domains, c.domains);
        EXPECT_EQ(a->setting.gwHost, c.settingHosts);
        // The sizes are asserted before the loop, which indexes both lists with the same i.
        ASSERT_EQ(a->gwCenterList.size(), c.hosts.size());
        for (std::size_t i = 0; i < c.hosts.size(); ++i) {
            // Rows store the host as plain text, so a missing host is compared as "". Status 0 and
            // an empty result are the starting values of a row.
            EXPECT_EQ(a->gwCenterList[i].gwHost, c.hosts[i].value_or(""));
            EXPECT_EQ(a->gwCenterList[i].gwStatus, 0);
            EXPECT_EQ(a->gwCenterList[i].gwResult, "");
        }
        // The answer has no fields for these addresses, so reading it must leave them empty.
        EXPECT_TRUE(a->setting.raddr.empty());
        EXPECT_TRUE(a->setting.vaddr.empty() && a->setting.vgate.empty());
    }
}

// Compares a whole row at once: the non-ASCII name must survive unchanged, the numeric port 9
// becomes "9", and status and result start at 0 and "".
TEST(NetworkAnswer, RowsCarryNameHostAndPort) {
    const auto a = readNetworkAnswer(
        json{{"content",
              json::array({{{"dnses", json::object()}, {"gwname", "东"}, {"gwhost", "h"}, {"gwport", 9}}})}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->gwCenterList.at(0), (GwCenterModel{"东", "h", "9", 0, ""}));
}

TEST(NetworkAnswer, ContentThatIsNotAListIsRefused) {
    // Covers a missing content, content of the wrong type, and a record that is itself a list or a
    // text. Each must give an empty result and not an exception, and the dump names the record
    // that failed.
    for (const json& record : {json::object(), json{{"content", json::object()}}, json{{"content", "x"}},
                               json::array(), json("text")})
        EXPECT_FALSE(readNetworkAnswer(record)) << record.dump();
}

TEST(NetworkAnswer, GatewayCentreAggregate) {
    // Builds rows that differ in their status alone, as the other fields play no part in the
    // expected values.
    auto rows = [](std::vector<std::int64_t> states) {
        std::vector<GwCenterModel> out;
        for (auto s : states) out.push_back(GwCenterModel{"", "", "", s, ""});
        return out;
    };
    // Agreement on 1 or on 2 gives that value, while 1 beside 2, a 0 beside either, or no rows at
    // all gives 0. A 7 beside a 1 leaves the result at 1.
    const std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> cases = {
        {{1, 1}, 1}, {{2, 2}, 2}, {{1, 2}, 0}, {{0, 1}, 0}, {{}, 0}, {{1, 7}, 1}, {{2, 0}, 0}};
    for (const auto& [states, expected] : cases) EXPECT_EQ(gwCenterAggregate(rows(states)), expected);
}

TEST(GatewayChoice, FlowsByRoutes) {
    NetworkSetting s;
    s.route = {{{"10.0.0.0", "255.0.0.0"}}, {{"172.16.0.0", "255.240.0.0"}, {"10.1.0.0", "255.255.0.0"}}, {}};
    s.route6 = {{{"fd00::", "8"}}, {{"2001:db8::1", "128"}}, {{"::", "1"}}};
    const std::vector<std::pair<const char*, std::size_t>> cases = {
        {"172.16.5.9", 1},     {"8.8.8.8", 0},  // no route: gateway 0
        {"10.1.2.3", 0},                        // both gateways cover it: the lower index wins
        {"not.an.address", 0},                  // counts as 0.0.0.0, which no route covers
        {"fd12::1", 0},        {"fe80::1", 0},  // first bit 1: neither ::/1 nor fd00::/8, so gateway 0
        {"2001:db8::1", 1},                     // prefix 128: its own address only
        {"2001:db8::2", 2},                     // starts with bit 0: ::/1
        {"localhost", 2},                       // a name without dots counts as ::
    };
    for (const auto& [addr, want] : cases) EXPECT_EQ(routeGatewayIndex(s, addr), want) << addr;

    NetworkSetting halves;
    // The two halves together cover the whole IPv4 range, and gateway 0 has no routes. An answer
    // of 1 therefore proves a match, since the fallback for no match would be 0.
    halves.route = {{}, {{"0.0.0.0", "128.0.0.0"}, {"128.0.0.0", "128.0.0.0"}}};
    EXPECT_EQ(routeGatewayIndex(halves, "www.example.test"), 1u);  // a dotted name is 0.0.0.0
    EXPECT_EQ(routeGatewayIndex(NetworkSetting{}, "10.0.0.1"), 0u);

    NetworkSetting oddPrefix;
    // Gateway 0 is again left without routes so that 1 cannot be the fallback. 2001::1 shares no
    // leading bits with fd00::, so it matches only if no bits are compared.
    oddPrefix.route6 = {{}, {{"fd00::", "x"}}, {{"fd00::", "-3"}}};
    EXPECT_EQ(routeGatewayIndex(oddPrefix, "2001::1"), 1u);  // an unreadable prefix matches all
}

TEST(GatewayChoice, PacketsByDnsServers) {
    NetworkSetting s;
    s.dnses = {{"10.0.0.53"}, {"10.9.0.53", "10.9.0.54"}};
    // The address is written out in full while the query uses fd00::53, so the match has to
    // compare address values and not their spelling. An address that is no gateway's DNS server
    // falls back to 0.
    s.dnses6 = {{}, {"fd00:0:0:0:0:0:0:53"}};
    const std::vector<std::pair<const char*, std::size_t>> cases = {
        {"10.9.0.54", 1}, {"10.0.0.53", 0}, {"1.1.1.1", 0}, {"fd00::53", 1}, {"fd00::54", 0}, {"bogus", 0},
    };
    for (const auto& [addr, want] : cases) EXPECT_EQ(dnsGatewayIndex(s, addr), want) << addr;
    // The first part is the most significant byte: 1·2^24 + 2·2^16 + 3·2^8 + 4 = 16909060. A text
    // without four parts gives 0.
    EXPECT_EQ(ipToNumber("1.2.3.4"), 0x01020304u);
    EXPECT_EQ(ipToNumber("1.2.3"), 0u);
}

}  // namespace

TEST(GatewayChoice, Socks5FlowsByTheProxyRuleThatCoversThem) {
    auto rule = [](const char* matchtp, std::vector<std::string> patterns) {
        Socks5Response r;
        r.matchtp = matchtp;
        r.pattern = std::move(patterns);
        return r;
    };
    // Leaves pattern unset. The rule must be passed over yet keep index 0, so the first rule that
    // can match is number 1.
    Socks5Response noPatterns;
    noPatterns.matchtp = "domain";
    const std::vector<Socks5Response> rules = {
        noPatterns,
        rule("domain", {"*.corp.example"}),
        rule("express", {"git-??.lab.*"}),
        rule("subnet", {"10.20.0.0/16", "10.30.0.0/0", "bad"}),
        rule("domain", {".other.example", "last.example"}),
        rule("unknown", {"x.example"}),
    };
    const struct {
        const char* host;
        // No value means that no rule covers the host, which must stay distinct from rule 0.
        std::optional<std::size_t> rule;
    } cases[] = {
        {"corp.example", 1},
        {"wiki.corp.example", 1},
        {"WIKI.Corp.Example", 1},
        {"xcorp.example", std::nullopt},
        {"git-01.lab.test", 2},
        {"git-1.lab.test", std::nullopt},
        {"10.20.3.4", 3},
        {"10.21.3.4", std::nullopt},  // a prefix of 0 and a pattern without one cover nothing
        {"10.20.0.0.example", std::nullopt},
        {"a.other.example", 4},
        {"last.example", 4},
        {"x.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(patternRuleIndex(rules, c.host), c.rule) << c.host;
    EXPECT_EQ(patternRuleIndex({}, "wiki.corp.example"), std::nullopt);
}
