/*
 * Checks how loosely typed JSON answers become records with optional fields, and what the related
 * enumerations and the send result report. The parser tests compare single fields or a whole
 * expected record, so an absent value and an empty text count as different results. The conversion
 * rules differ from field to field: a number becomes text for appcode but is dropped for
 * refreshkey, so one field's rule cannot be assumed for another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ModelRecords.h"
#include "core/Result.h"

namespace zelqa {
namespace {

using nlohmann::json;

TEST(ObtainContentParse, FullSignInAnswer) {
    const json answer = json::parse(R"({
        "result": 100, "command": "obtain",
        "content": {"refreshkey": "r1", "accesskey": "a1", "accessexpire": 3600, "userid": "u1",
                    "phonenumber": "13800000000", "iconurl": "http://h/i.png", "lastloginos": "macOS",
                    "lastlogintime": "2023-05-01 10:20:30", "org": "O", "dept": "D", "nickname": "N",
                    "email": "e@x", "expiretime": "2024-01-01", "pwdexpire": "90"}})");
    const ObtainContent o = parseObtainContent(answer);
    EXPECT_EQ(o.refreshkey, "r1");
    EXPECT_EQ(o.accesskey, "a1");
    EXPECT_EQ(o.accessexpire, 3600);
    EXPECT_EQ(o.userid, "u1");
    EXPECT_EQ(o.phonenumber, "13800000000");
    EXPECT_EQ(o.iconurl, "http://h/i.png");
    EXPECT_EQ(o.lastloginos, "macOS");
    EXPECT_EQ(o.lastlogintime, "2023-05-01");
    EXPECT_EQ(o.org, "O");
    EXPECT_EQ(o.dept, "D");
    EXPECT_EQ(o.nickname, "N");
    EXPECT_EQ(o.email, "e@x");
    EXPECT_EQ(o.expiretime, "2024-01-01");
    EXPECT_EQ(o.pwdexpire, "90");
}

TEST(ObtainContentParse, AnswerWithoutUsableContentLeavesOnlyTheTwoTexts) {
    ObtainContent expected;
    // These two fields become empty texts when nothing can be read, while the rest stay absent;
    // without the two assignments the comparison with a default record would fail.
    expected.lastloginos = "";
    expected.lastlogintime = "";
    // The rows make content missing, null or of the wrong type, then make the answer itself null
    // or plain text; each must yield the same record and must not throw.
    for (const json& answer : {json::object(), json{{"content", nullptr}}, json{{"content", "x"}},
                               json{{"content", json::array()}}, json(nullptr), json("content")}) {
        EXPECT_EQ(parseObtainContent(answer), expected) << answer.dump();
    }
    // Keys at the top level are not read: only "content" counts.
    EXPECT_EQ(parseObtainContent(json{{"userid", "u1"}}).userid, std::nullopt);
}

TEST(ObtainContentParse, FieldEdgeCases) {
    // Each row sets one key inside content and states all three results, so it also shows that the
    // other two fields keep their fallback: nothing for accessexpire and refreshkey, empty text
    // for lastlogintime.
    struct Case {
        const char* key;
        json value;
        std::optional<std::int64_t> accessexpire;
        std::optional<std::string> refreshkey;
        std::optional<std::string> lastlogintime;
    };
    const std::optional<std::int64_t> noInt;
    const std::optional<std::string> noText;
    // For accessexpire, true counts as 1 and 2.9 is cut to 2, but the text 24 is not converted and
    // 1e30 is beyond a 64-bit integer (about 9.2e18), so both are absent. A number is dropped for
    // refreshkey yet turned into text for lastlogintime, which keeps only what precedes the first
    // space; with a leading space, as in " 10:20", that is nothing.
    const Case cases[] = {
        {"accessexpire", 24, 24, noText, ""},
        {"accessexpire", "24", noInt, noText, ""},
        {"accessexpire", true, 1, noText, ""},
        {"accessexpire", 2.9, 2, noText, ""},
        {"accessexpire", 1e30, noInt, noText, ""},
        {"refreshkey", 12345, noInt, noText, ""},
        {"refreshkey", "", noInt, "", ""},
        {"lastlogintime", "2023-05-01 10:20:30", noInt, noText, "2023-05-01"},
        {"lastlogintime", "2023-05-01", noInt, noText, "2023-05-01"},
        {"lastlogintime", " 10:20", noInt, noText, ""},
        {"lastlogintime", "a b c", noInt, noText, "a"},
        {"lastlogintime", 20230501, noInt, noText, "20230501"},
        {"lastlogintime", json::object(), noInt, noText, ""},
    };
    for (const auto& c : cases) {
        const json answer = {{"content", {{c.key, c.value}}}};
        SCOPED_TRACE(answer.dump());
        const ObtainContent o = parseObtainContent(answer);
        EXPECT_EQ(o.accessexpire, c.accessexpire);
        EXPECT_EQ(o.refreshkey, c.refreshkey);
        EXPECT_EQ(o.lastlogintime, c.lastlogintime);
    }
}

TEST(ServiceContentParse, IconIsReducedToItsNameOrTheDefault) {
    struct Case {
        json icon;  // null: key absent
        std::string expected;
    };
    // A plain file name is cut at its first dot, not its last, so a.b.c gives a. If nothing is
    // left, as with .png, or the value is not text, the default name is used. An upper-case HTTP
    // prefix counts as an address too, but ftp does not, so that row is cut at its first dot like
    // a file name.
    const Case cases[] = {
        {"app.png", "app"},
        {"a.b.c", "a"},
        {"plain", "plain"},
        {"", "#sdp_icondef"},
        {".png", "#sdp_icondef"},
        {7, "#sdp_icondef"},
        {nullptr, "#sdp_icondef"},
        {true, "#sdp_icondef"},
        {json::array({"x.png"}), "#sdp_icondef"},
        // An address the controller serves the icon from is kept whole.
        {"https://icons.example/wiki.png", "https://icons.example/wiki.png"},
        {"HTTP://icons.example/a.b.png", "HTTP://icons.example/a.b.png"},
        {"ftp://icons.example/a.png", "ftp://icons"},
    };
    for (const auto& c : cases) {
        json resource = {{"name", "R"}};
        // JSON null stands for a missing key here, so the null row tests absence and not an icon
        // key holding null.
        if (!c.icon.is_null()) resource["icon"] = c.icon;
        EXPECT_EQ(parseServiceContent(resource).icon, c.expected) << resource.dump();
    }
}

TEST(ServiceContentParse, FlagsStateAndTexts) {
    struct Case {
        json resource;
        std::optional<bool> common;
        ResourceOperateState state;
        bool issso;
        std::optional<std::string> appcode;
    };
    // Only a real boolean sets common; the text true and the number 1 leave it absent. The state
    // follows it: Selected for true, Default for false or absent. issso is read more loosely,
    // taking YES and 1 as true, while 0, no and a missing key give false. appcode accepts a number
    // and stores 7 as text.
    const Case cases[] = {
        {{{"common", true}}, true, ResourceOperateState::Selected, false, ""},
        {{{"common", false}}, false, ResourceOperateState::Default, false, ""},
        {{{"common", "true"}}, std::nullopt, ResourceOperateState::Default, false, ""},
        {{{"common", 1}}, std::nullopt, ResourceOperateState::Default, false, ""},
        {{{"issso", "YES"}}, std::nullopt, ResourceOperateState::Default, true, ""},
        {{{"issso", 0}}, std::nullopt, ResourceOperateState::Default, false, ""},
        {{{"issso", 1}}, std::nullopt, ResourceOperateState::Default, true, ""},
        {{{"issso", "no"}}, std::nullopt, ResourceOperateState::Default, false, ""},
        {{{"appcode", 7}}, std::nullopt, ResourceOperateState::Default, false, "7"},
        {{{"appcode", "crm"}}, std::nullopt, ResourceOperateState::Default, false, "crm"},
        {json::object(), std::nullopt, ResourceOperateState::Default, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resource.dump());
        const ServiceContent s = parseServiceContent(c.resource);
        EXPECT_EQ(s.common, c.common);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.issso, c.issso);
        EXPECT_EQ(s.appcode, c.appcode);
        EXPECT_EQ(s.ssourl, "");
        EXPECT_EQ(s.msg, std::nullopt);
        EXPECT_EQ(s.isAdd, false);
        EXPECT_EQ(s.isApply, false);
    }
}

TEST(ServiceContentParse, FullResource) {
    const json resource = json::parse(R"({"name": "CRM", "mark": "m", "type": "web", "link": "https://crm",
        "icon": "crm.png", "status": "1", "common": true, "resid": "r9", "groupid": "g2", "appcode": "c",
        "ssourl": "https://sso", "issso": "y", "msg": "ignored"})");
    // msg is not assigned below although the JSON carries one: the parser does not copy that key,
    // and the whole-record comparison would notice if it did.
    ServiceContent expected;
    expected.name = "CRM";
    expected.mark = "m";
    expected.type = "web";
    expected.link = "https://crm";
    expected.icon = "crm";
    expected.status = "1";
    expected.common = true;
    expected.resid = "r9";
    expected.groupid = "g2";
    expected.isAdd = false;
    expected.isApply = false;
    expected.state = ResourceOperateState::Selected;
    expected.appcode = "c";
    expected.ssourl = "https://sso";
    expected.issso = true;
    EXPECT_EQ(parseServiceContent(resource), expected);
}

TEST(ServiceContentParse, NoValueGivesABlankRecordUnlikeJsonNull) {
    ServiceContent blank;
    blank.icon = "#sdp_icondef";
    blank.isAdd = false;
    blank.isApply = false;
    blank.state = ResourceOperateState::Default;
    // A bare nullptr means no value at all, so appcode and ssourl stay absent; json(nullptr)
    // further down has to be written out to pass a JSON null.
    EXPECT_EQ(parseServiceContent(nullptr), blank);
    // A JSON null is a value: the texts read with a default become empty texts.
    ServiceContent fromNull = blank;
    fromNull.appcode = "";
    fromNull.ssourl = "";
    EXPECT_EQ(parseServiceContent(json(nullptr)), fromNull);
}

TEST(ApmainacctlistParse, ValueAndNoValue) {
    EXPECT_EQ(parseApmainacctlist(nullptr), apmainacctlistContent{});
    const apmainacctlistContent a = parseApmainacctlist(json{{"name", "Main"}, {"mainacctid", "m1"}});
    EXPECT_EQ(a.name, "Main");
    EXPECT_EQ(a.mainacctid, "m1");
    // Both fields take text only: the number 5 is not converted, unlike for appcode, and null
    // counts as absent, so the record equals an untouched one.
    EXPECT_EQ(parseApmainacctlist(json{{"name", 5}, {"mainacctid", nullptr}}), apmainacctlistContent{});
}

TEST(DeviceModelParse, KeysAndOnlineState) {
    const json device = json::parse(R"({"name": "MacBook", "enable": true, "bind": false, "entityid": "E",
        "userid": "u1", "ip": "10.0.0.2", "mac": "aa:bb", "osverion": "macOS 14", "logintime": "t",
        "online": "on", "platform": "mac"})");
    DeviceModel expected;
    expected.name = "MacBook";
    expected.enable = true;
    expected.bind = false;
    expected.entityid = "E";
    expected.state = OnlineState::Online;
    expected.userId = "u1";
    expected.IP = "10.0.0.2";
    expected.mac = "aa:bb";
    expected.osverion = "macOS 14";
    expected.logintime = "t";
    expected.online = "on";
    expected.platform = "mac";
    EXPECT_EQ(parseDeviceModel(device), expected);

    struct Case {
        json online;  // null: key absent
        OnlineState state;
    };
    // Only the exact lower-case text on gives Online. ON, a boolean, a number and a missing key
    // fall back to Offline, so in these rows the state is never left unset.
    const Case cases[] = {{"on", OnlineState::Online},   {"ON", OnlineState::Offline},
                          {"off", OnlineState::Offline}, {nullptr, OnlineState::Offline},
                          {true, OnlineState::Offline},  {1, OnlineState::Offline}};
    for (const auto& c : cases) {
        json d = json::object();
        if (!c.online.is_null()) d["online"] = c.online;
        EXPECT_EQ(parseDeviceModel(d).state, c.state) << d.dump();
    }
    // Flags given as text are mistyped: absent.
    EXPECT_EQ(parseDeviceModel(json{{"enable", "true"}, {"bind", 1}}).enable, std::nullopt);
    EXPECT_EQ(parseDeviceModel(json{{"enable", "true"}, {"bind", 1}}).bind, std::nullopt);
}

TEST(Socks5ResponseParse, PatternMustBeAnArrayOfTexts) {
    using Texts = std::vector<std::string>;
    struct Case {
        json rule;
        std::optional<Texts> pattern;
    };
    // One element that is not text discards the whole list: ["a", 1] gives no pattern, not a
    // shortened one. An empty array is valid and gives an empty list, which differs from an absent
    // pattern.
    const Case cases[] = {
        {{{"pattern", {"*.corp", "10.0.0.0/8"}}}, Texts{"*.corp", "10.0.0.0/8"}},
        {{{"pattern", json::array({"a", 1})}}, std::nullopt},
        {{{"pattern", json::array()}}, Texts{}},
        {{{"pattern", "a"}}, std::nullopt},
        {{{"pattern", nullptr}}, std::nullopt},
        {json::object(), std::nullopt},
        {{{"pattern", json::array({nullptr})}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseSocks5Response(c.rule).pattern, c.pattern) << c.rule.dump();

    const Socks5Response s = parseSocks5Response(json{{"gwhost", "gw1"}, {"gwport", 55860}});
    EXPECT_EQ(s.gwhost, "gw1");
    EXPECT_EQ(s.gwport, "55860");
    EXPECT_EQ(s.matchtp, "");  // never absent
    EXPECT_EQ(parseSocks5Response(json{{"matchtp", "domain"}}).matchtp, "domain");
    // The rule's gateway knock port: absent unless named.
    EXPECT_EQ(s.kport, std::nullopt);
    EXPECT_EQ(parseSocks5Response(json{{"kport", 4443}}).kport, "4443");
}

TEST(FrameBuffModels, FreshReadersWaitForAHeader) {
    // A new reader starts in ReadHead with empty buffers and zero counters, so the first bytes are
    // taken as a header. pktType is the exception to zero: it starts at 9 here and at 0x3A in the
    // second reader below.
    const BuffModel b = makeBuffModel();
    EXPECT_TRUE(b.packetBuf.empty());
    EXPECT_TRUE(b.appendBuf.empty());
    EXPECT_EQ(b.bodyLen, 0);
    EXPECT_EQ(b.fragment, 0);
    EXPECT_EQ(b.morefrag, 0);
    EXPECT_EQ(b.diffLen, 0);
    EXPECT_EQ(b.readState, NIOReadState::ReadHead);
    EXPECT_EQ(static_cast<int>(b.pktType), 9);
    const GwBuffModel g = makeGwBuffModel();
    EXPECT_TRUE(g.packetBuf.empty() && g.appendBuf.empty());
    EXPECT_EQ(g.readState, NIOReadState::ReadHead);
    EXPECT_EQ(static_cast<int>(g.pktType), 0x3A);
}

TEST(RecordEnumerations, RawValuesRoundTripAndOthersGiveNoCase) {
    // Turning each case into its raw text and back must return the same case, so two cases cannot
    // share a text.
    for (auto s :
         {ResourceOperateState::Default, ResourceOperateState::Selected, ResourceOperateState::Delete})
        EXPECT_EQ(resourceOperateStateFromRaw(toString(s)), s);
    EXPECT_EQ(toString(ResourceOperateState::Default), "未勾选");
    EXPECT_EQ(toString(ResourceOperateState::Selected), "勾选");
    EXPECT_EQ(toString(ResourceOperateState::Delete), "移除");
    EXPECT_EQ(resourceOperateStateFromRaw("Default"), std::nullopt);
    EXPECT_EQ(resourceOperateStateFromRaw(""), std::nullopt);

    for (auto s : {OnlineState::Online, OnlineState::Offline, OnlineState::Onlineing, OnlineState::Invalid})
        EXPECT_EQ(onlineStateFromRaw(toString(s)), s);
    EXPECT_EQ(toString(OnlineState::Online), "信号上线");
    EXPECT_EQ(toString(OnlineState::Offline), "信号下线");
    EXPECT_EQ(toString(OnlineState::Onlineing), "NSStatusPartiallyAvailable");
    EXPECT_EQ(toString(OnlineState::Invalid), "NSStatusUnavailable");
    // The word on that a device answer uses is not a raw value of this enumeration;
    // parseDeviceModel maps it separately.
    EXPECT_EQ(onlineStateFromRaw("on"), std::nullopt);

    EXPECT_EQ(certificationProessFromRaw(0), CertificationProess::none);
    EXPECT_EQ(certificationProessFromRaw(1), CertificationProess::AuthSPA);
    EXPECT_EQ(certificationProessFromRaw(2), CertificationProess::AuthIdentity);
    EXPECT_EQ(certificationProessFromRaw(3), CertificationProess::AuthSuccess);
    // 4 and -1 lie just outside the range 0 to 3 and must give no case instead of an out-of-range
    // enumerator.
    EXPECT_EQ(certificationProessFromRaw(4), std::nullopt);
    EXPECT_EQ(certificationProessFromRaw(-1), std::nullopt);
}

TEST(SendResult, SuccessOrFailureWithItsError) {
    const Result ok = Result::success();
    EXPECT_TRUE(ok.isSuccess());
    // error() tests as false when there is none, so it can be used directly as a condition.
    EXPECT_FALSE(ok.error());
    const Result failed = Result::failure(SocketError::connectionClosed);
    EXPECT_FALSE(failed.isSuccess());
    EXPECT_EQ(failed.error(), SocketError::connectionClosed);
}

}  // namespace
}  // namespace zelqa
