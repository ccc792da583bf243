// The JSON records shared with the helper, and the route-list helpers that fill them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/HelperRecords.h"
#include "dataplane/RouteLists.h"
#include "platform/SystemLog.h"

using namespace zelqa;
using nlohmann::json;

namespace {

// The two gateways are deliberately uneven: one mask is empty, IPv6 routes and servers exist only
// for the second gateway, and domains only for the first. Empty inner lists must keep their place,
// since the position tells which gateway an entry belongs to.
NetworkSetting recordsTwoGateways() {
    NetworkSetting s;
    s.raddr = "10.99.0.20";
    s.vaddr = {"10.200.0.2", "10.201.0.2"};
    s.vmask = {"255.255.255.0", ""};
    s.vaddr6 = {"fd00:200::2"};
    s.vPrefixLengths = {"64"};
    s.vgate = {{"10.99.0.10", "10.200.0.1"}, {"10.99.0.20", "10.201.0.1"}};
    s.vgate6 = {{"10.99.0.20", "fd00:201::1"}};
    s.route = {{{"10.20.0.0", "255.255.0.0"}}, {{"10.30.0.0", "255.255.255.0"}}};
    s.route6 = {{}, {{"fd00:30::", "64"}}};
    s.dnses = {{"10.20.0.53"}, {"10.31.0.53"}};
    s.dnses6 = {{}, {"fd00:53::1"}};
    s.domains = {{"corp.example"}, {}};
    s.gwHost = {"10.99.0.10", "10.99.0.20"};
    return s;
}

// Captures the plain system-log lines of one scope.
struct RecordsLog {
    std::vector<std::string> lines;
    RecordsLog() {
        // The sink holds a pointer to this object, so a RecordsLog must stay where it was built
        // and must not be copied while it is listening.
        SystemLog::setSinkForTesting([this](std::string_view l) { lines.emplace_back(l); });
    }
    // Puts an empty sink back before lines is destroyed. Otherwise the next log call would write
    // into a dead object.
    ~RecordsLog() { SystemLog::setSinkForTesting({}); }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        // Adds one for each line that contains the text, however often the text occurs within that
        // line.
        for (const auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
};

}  // namespace

TEST(HelperRecords, NetworkSettingRoundTripsWithEveryKey) {
    const auto s = recordsTwoGateways();
    const std::string text = encodeNetworkSetting(s);
    // The record has to stay on a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto j = json::parse(text);
    for (const char* key : {"raddr", "vaddr", "vaddr6", "vmask", "vPrefixLengths", "vgate", "vgate6", "route",
                            "route6", "dnses", "dnses6", "domains", "gwHost"})
        EXPECT_TRUE(j.contains(key)) << key;
    // IPv4 routes carry a mask and IPv6 routes a prefix length, which is written as text and under
    // a different key.
    EXPECT_EQ(j["route"][0][0], (json{{"addr", "10.20.0.0"}, {"mask", "255.255.0.0"}}));
    EXPECT_EQ(j["route6"][1][0], (json{{"addr", "fd00:30::"}, {"prefixLengths", "64"}}));
    auto back = decodeNetworkSetting(text);
    ASSERT_TRUE(back);
    // Compares the whole struct, so a field that is written but not read back fails here even
    // though its key was found above.
    EXPECT_EQ(*back, s);
    // The controller's address is written only when known, and read back when present.
    EXPECT_FALSE(j.contains("ctlhost"));
    auto withController = s;
    withController.ctlHost = "10.99.0.5";
    const auto again = decodeNetworkSetting(encodeNetworkSetting(withController));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ctlHost, "10.99.0.5");
}

TEST(HelperRecords, NetworkSettingIsReadStrictly) {
    // Starts from a record known to decode, so that a refusal below can only come from the one
    // change each case makes.
    const auto good = json::parse(encodeNetworkSetting(recordsTwoGateways()));
    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
    };
    // Each case breaks one rule: a required key is gone, a value has the wrong type, or a list has
    // the wrong depth, as with dnses holding plain texts instead of one list per gateway. The
    // controller's address may be absent, but if present it must be text.
    const Case cases[] = {
        {"no domains", [](json& j) { j.erase("domains"); }},
        {"flat dnses", [](json& j) { j["dnses"] = json::array({"10.0.0.1"}); }},
        {"number for text", [](json& j) { j["raddr"] = 5; }},
        {"route without mask", [](json& j) { j["route"][0][0].erase("mask"); }},
        {"vgate value not text", [](json& j) { j["vgate"]["10.99.0.10"] = json::array(); }},
        {"not an object", [](json& j) { j = json::array(); }},
        {"controller not text", [](json& j) { j["ctlhost"] = 1; }},
    };
    for (const auto& c : cases) {
        // Works on a copy, so the damage of one case does not reach the next.
        json j = good;
        c.spoil(j);
        EXPECT_FALSE(decodeNetworkSetting(j.dump())) << c.name;
    }
    json extra = good;
    extra["unknown"] = 1;
    // Strictness covers known keys only: an additional key is ignored.
    EXPECT_TRUE(decodeNetworkSetting(extra.dump()));
    EXPECT_FALSE(decodeNetworkSetting("{"));
}

TEST(HelperRecords, OrginalDestNumbersAndRanges) {
    OrginalDest d;
    d.id = 40000;
    // The address is a number with the first octet highest: 10 * 16777216 + 1 * 65536 + 2 * 256 +
    // 3 = 167838211.
    d.dst = {167838211u, 443};  // 10.1.2.3
    d.type = 4;
    d.dname = {"app.corp.example"};
    auto written = json::parse(encodeOrginalDest(d));
    EXPECT_EQ(written["dst"]["daddr"], 167838211u);
    // The IPv6 destination was never set, yet it is written in full with zeros. The reader relies
    // on its keys being there.
    EXPECT_EQ(written["dst6"],
              (json{{"daddr1", 0}, {"daddr2", 0}, {"daddr3", 0}, {"daddr4", 0}, {"dport", 0}}));
    EXPECT_EQ(decodeOrginalDest(written.dump()), d);

    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
    };
    // Numbers must be whole and fit their field: 70000 exceeds the 16-bit port, and 4294967296 is
    // one more than a 32-bit address part can hold. They are refused rather than cut down, since a
    // shortened value would name a different flow.
    const Case cases[] = {
        {"port too big", [](json& j) { j["dst"]["dport"] = 70000; }},
        {"negative id", [](json& j) { j["id"] = -1; }},
        {"address too big", [](json& j) { j["dst6"]["daddr1"] = 4294967296ull; }},
        {"fraction", [](json& j) { j["id"] = 1.5; }},
        {"missing dname", [](json& j) { j.erase("dname"); }},
        {"text port", [](json& j) { j["dst"]["dport"] = "443"; }},
    };
    for (const auto& c : cases) {
        json bad = written;
        c.spoil(bad);
        EXPECT_FALSE(decodeOrginalDest(bad.dump())) << c.name;
    }
}

// The JSON writer's form of a record: what the helper and the client have always exchanged.
static std::string writerForm(const OrginalDest& r) {
    // The order of the assignments does not matter, because the library's json object keeps its
    // keys sorted.
    json j = json::object();
    j["dname"] = r.dname;
    j["type"] = r.type;
    j["id"] = r.id;
    j["dst"]["daddr"] = r.dst.daddr;
    j["dst"]["dport"] = r.dst.dport;
    j["dst6"]["dport"] = r.dst6.dport;
    j["dst6"]["daddr1"] = r.dst6.daddr1;
    j["dst6"]["daddr2"] = r.dst6.daddr2;
    j["dst6"]["daddr3"] = r.dst6.daddr3;
    j["dst6"]["daddr4"] = r.dst6.daddr4;
    // Indent -1 gives the compact form, false leaves UTF-8 unescaped, and the replace handler
    // substitutes invalid bytes instead of throwing.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(HelperRecords, OrginalDestIsWrittenAsTheJsonWriterWouldAndReadBack) {
    OrginalDest wide;
    // Holds the largest id, ports and addresses, so their full number of digits is written. Each
    // part of dst6 but daddr1 has a value that would show a swap with its neighbour.
    wide.id = 65535;
    wide.dst = {4294967295u, 65535};
    wide.dst6 = {4294967295u, 1, 0, 7, 65535};
    wide.type = 6;
    OrginalDest odd;
    // One above the smallest 64-bit number, to cover the minus sign and 19 digits.
    odd.type = -9223372036854775807LL;
    // Covers an empty list, plain names, and characters that JSON must escape or that an encoder
    // might escape needlessly, such as DEL and UTF-8.
    const std::vector<std::vector<std::string>> names = {
        {},
        {"app.corp.example"},
        {"a", "b.c", "~x_y-z!"},
        {"say \"hi\""},             // a quote
        {"C:\\share"},              // a backslash
        {"caf\xc3\xa9.example"},    // UTF-8
        {"tab\there", "bell\x07"},  // control characters
        {"\x7f"},                   // DEL
    };
    // The base is a copy for each pass, so setting its names leaves wide and odd alone. Three
    // bases with eight name lists give 24 records.
    for (OrginalDest base : {OrginalDest{}, wide, odd}) {
        for (const auto& n : names) {
            base.dname = n;
            const std::string text = encodeOrginalDest(base);
            // The text must match byte for byte, not just mean the same, so a change in key order,
            // spacing or escaping fails here.
            EXPECT_EQ(text, writerForm(base)) << text;
            EXPECT_EQ(decodeOrginalDest(text), base) << text;
        }
    }
}

TEST(HelperRecords, OrginalDestInAnyJsonFormIsReadTheSame) {
    OrginalDest expected;
    expected.id = 50000;
    expected.dst = {167838211u, 0};
    expected.type = 4;
    expected.dname = {"abc", "d"};
    // The first text is the encoder's own form. The others change the key order, add spaces, write
    // 'a' as an escape, or append an unknown key, and must still decode to the same record.
    const char* same[] = {
        R"({"dname":["abc","d"],"dst":{"daddr":167838211,"dport":0},"dst6":{"daddr1":0,"daddr2":0,"daddr3":0,"daddr4":0,"dport":0},"id":50000,"type":4})",
        R"({"id":50000,"type":4,"dname":["abc","d"],"dst":{"dport":0,"daddr":167838211},"dst6":{"daddr1":0,"daddr2":0,"daddr3":0,"daddr4":0,"dport":0}})",
        R"( {"dname": ["abc", "d"], "dst": {"daddr": 167838211, "dport": 0}, "dst6": {"daddr1": 0, "daddr2": 0, "daddr3": 0, "daddr4": 0, "dport": 0}, "id": 50000, "type": 4} )",
        R"({"dname":["\u0061bc","d"],"dst":{"daddr":167838211,"dport":0},"dst6":{"daddr1":0,"daddr2":0,"daddr3":0,"daddr4":0,"dport":0},"id":50000,"type":4})",
        R"({"dname":["abc","d"],"dst":{"daddr":167838211,"dport":0},"dst6":{"daddr1":0,"daddr2":0,"daddr3":0,"daddr4":0,"dport":0},"id":50000,"type":4,"more":1})",
    };
    for (const char* text : same) EXPECT_EQ(decodeOrginalDest(text), expected) << text;

    // Each text stays close to the encoder's own form but must be refused: trailing text, a
    // missing brace, a leading zero in 0443, an id of 65536, a number among the names, 1e3 for a
    // whole number, and an unclosed string. A reader that takes a shortcut for the usual form has
    // to notice these too.
    const char* unreadable[] = {
        R"({"dname":["abc","d"],"dst":{"daddr":167838211,"dport":0},"dst6":{"daddr1":0,"daddr2":0,"daddr3":0,"daddr4":0,"dport":0},"id":50000,"type":4}x)",
        R"({"dname":["abc","d"],"dst":{"daddr":167838211,"dport":0},"dst6":{"daddr1":0,"daddr2":0,"daddr3":0,"daddr4":0,"dport":0},"id":50000,"type":4)",
        R"({"dname":["abc","d"],"dst":{"daddr":167838211,"dport":0443},"dst6":{"daddr1":0,"daddr2":0,"daddr3":0,"daddr4":0,"dport":0},"id":50000,"type":4})",
        R"({"dname":["abc","d"],"dst":{"daddr":167838211,"dport":0},"dst6":{"daddr1":0,"daddr2":0,"daddr3":0,"daddr4":0,"dport":0},"id":65536,"type":4})",
        R"({"dname":["abc",7],"dst":{"daddr":167838211,"dport":0},"dst6":{"daddr1":0,"daddr2":0,"daddr3":0,"daddr4":0,"dport":0},"id":50000,"type":4})",
        R"({"dname":["abc","d"],"dst":{"daddr":167838211,"dport":0},"dst6":{"daddr1":0,"daddr2":0,"daddr3":0,"daddr4":0,"dport":0},"id":50000,"type":1e3})",
        R"({"dname":["abc","d],"dst":{"daddr":167838211,"dport":0},"dst6":{"daddr1":0,"daddr2":0,"daddr3":0,"daddr4":0,"dport":0},"id":50000,"type":4})",
    };
    for (const char* text : unreadable) EXPECT_FALSE(decodeOrginalDest(text)) << text;
}

TEST(RouteLists, RouteTargets) {
    RecordsLog log;
    auto r = routeTargets({"10.0.0.0/8", "0.0.0.0/0", "192.168.1.0/33", "172.16.0.1"});
    EXPECT_EQ(r, (std::vector<Target>{
                     {"10.0.0.0", "255.0.0.0"}, {"0.0.0.0", "128.0.0.0"}, {"128.0.0.0", "128.0.0.0"}}));
    EXPECT_EQ(log.count(" [WARN] 该路由不合规: 192.168.1.0/33"), 1u);

    const std::vector<Target> halves{{"0.0.0.0", "128.0.0.0"}, {"128.0.0.0", "128.0.0.0"}};
    // An empty, non-numeric or negative length ends up the same as /0, and the address before the
    // slash is then not used.
    for (const char* t : {"1.2.3.4/", "1.2.3.4/x", "1.2.3.4/-1"}) EXPECT_EQ(routeTargets({t}), halves) << t;
    EXPECT_EQ(routeTargets({"1.2.3.4/+8"}), (std::vector<Target>{{"1.2.3.4", "255.0.0.0"}}));
    EXPECT_TRUE(routeTargets({"1.2.3.4/8/9"}).empty());
}

TEST(RouteLists, RouteTargets6) {
    RecordsLog log;
    auto r = routeTargets6({"fd00::/64", "::/0", "fd01::/129", "fd02::"});
    // Unlike its IPv4 counterpart, ::/0 gives no target here. Length 129 is too long and is
    // logged, and an address without a length is left out.
    EXPECT_EQ(r, (std::vector<Target6>{{"fd00::", "64"}}));
    EXPECT_EQ(log.count("该路由不合规: fd01::/129"), 1u);
    // The prefix length is passed on as the text it came in, leading zero included.
    EXPECT_EQ(routeTargets6({"fd00::/064"}), (std::vector<Target6>{{"fd00::", "064"}}));
}

TEST(RouteLists, SmallHelpers) {
    // Only truly empty strings are dropped; a single space stays.
    EXPECT_EQ(nonEmptyStrings({"", "10.0.0.8", "", " "}), (std::vector<std::string>{"10.0.0.8", " "}));
    EXPECT_EQ(prefixToMask(24), "255.255.255.0");
    EXPECT_EQ(prefixToMask(32), "255.255.255.255");
    EXPECT_EQ(prefixToMask(0), "0.0.0.0");
    EXPECT_EQ(prefixToMask(1), "128.0.0.0");
    EXPECT_EQ(parseVRoute("10.8.0.2/24"), (VRoute{"10.8.0.2", "255.255.255.0"}));
    // The address survives in each case, but a length of 0, one above 32 or none at all leaves the
    // mask empty.
    for (const char* t : {"10.8.0.2/0", "10.8.0.2/40", "10.8.0.2"})
        EXPECT_EQ(parseVRoute(t), (VRoute{"10.8.0.2", ""})) << t;
    EXPECT_EQ(parseVRoute6("fd00::2/64"), (VRoute6{"fd00::2", "64"}));
    EXPECT_EQ(parseVRoute6("fd00::2"), (VRoute6{"fd00::2", "fd00::2"}));
    // The largest 32-bit value is still accepted and one more is refused instead of wrapping round
    // to 0.
    EXPECT_EQ(parsePrefixNumber("4294967295"), 4294967295u);
    EXPECT_FALSE(parsePrefixNumber("4294967296"));
    EXPECT_FALSE(parsePrefixNumber(" 8"));
}
