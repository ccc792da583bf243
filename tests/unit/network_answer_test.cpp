// The network answer read into per-gateway lists: every list keeps one entry per gateway at the
// gateway's index, whatever fields a gateway lacks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller/NetworkAnswer.h"

using namespace zelqa;
using nlohmann::json;

namespace {

struct AnswerCase {
    const char* name;
    json content;
    std::vector<std::optional<std::string>> hosts, ports, kports;
    std::vector<std::vector<Target>> route;
    std::vector<std::vector<Target6>> route6;
    std::vector<std::vector<std::string>> dnses, dnses6, domains;
    std::vector<std::string> settingHosts;
};

const std::optional<std::string> none;

TEST(NetworkAnswer, ListsStayAlignedByGatewayIndex) {
    const json full = {{"routes", {{"inet", {"10.1.0.0/16"}}, {"inet6", {"fd00:1::/64"}}}},
                       {"dnses", {{"inet", {"", "10.0.0.2"}}, {"inet6", {"fd00::53"}}}},
                       {"domains", {"a.test", 7, ""}},
                       {"gwhost", "127.0.0.2"},
                       {"gwport", 443},
                       {"kport", "5000"},
                       {"gwname", "one"}};
    const json bare = {
        {"dnses", json::object()}, {"gwname", "two"}, {"gwhost", "127.0.0.3"}, {"gwport", "8443"}};
    const std::vector<Target> r1 = {{"10.1.0.0", "255.255.0.0"}};
    const std::vector<Target6> r61 = {{"fd00:1::", "64"}};
    const std::vector<AnswerCase> cases = {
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
        ASSERT_EQ(a->gwCenterList.size(), c.hosts.size());
        for (std::size_t i = 0; i < c.hosts.size(); ++i) {
            EXPECT_EQ(a->gwCenterList[i].gwHost, c.hosts[i].value_or(""));
            EXPECT_EQ(a->gwCenterList[i].gwStatus, 0);
            EXPECT_EQ(a->gwCenterList[i].gwResult, "");
        }
        EXPECT_TRUE(a->setting.raddr.empty());
        EXPECT_TRUE(a->setting.vaddr.empty() && a->setting.vgate.empty());
    }
}

TEST(NetworkAnswer, RowsCarryNameHostAndPort) {
    const auto a = readNetworkAnswer(
        json{{"content",
              json::array({{{"dnses", json::object()}, {"gwname", "东"}, {"gwhost", "h"}, {"gwport", 9}}})}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->gwCenterList.at(0), (GwCenterModel{"东", "h", "9", 0, ""}));
}

TEST(NetworkAnswer, ContentThatIsNotAListIsRefused) {
    for (const json& record : {json::object(), json{{"content", json::object()}}, json{{"content", "x"}},
                               json::array(), json("text")})
        EXPECT_FALSE(readNetworkAnswer(record)) << record.dump();
}

TEST(NetworkAnswer, GatewayCentreAggregate) {
    auto rows = [](std::vector<std::int64_t> states) {
        std::vector<GwCenterModel> out;
        for (auto s : states) out.push_back(GwCenterModel{"", "", "", s, ""});
        return out;
    };
    const std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> cases = {
        {{1, 1}, 1}, {{2, 2}, 2}, {{1, 2}, 0}, {{0, 1}, 0}, {{}, 0}, {{1, 7}, 1}, {{2, 0}, 0}};
    for (const auto& [states, expected] : cases) EXPECT_EQ(gwCenterAggregate(rows(states)), expected);
}

}  // namespace
