// The request every knock carries: command and exact content members per type and sign-in
// version, the envelope, and the knock port text.
#include <gtest/gtest.h>

#include <set>

#include "controller/TunnelServerNIOSession.h"
#include "tests/support/TestDeployment.h"

using namespace zelqa;
using nlohmann::json;

namespace {

// The keys go into an ordered set, so a comparison with an expected set ignores the order of
// members and fails on a surplus name as well as on a missing one.
std::set<std::string> keysOf(const std::map<std::string, std::string>& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
}

// One row of the table: type and verifyNew are the inputs, command and members the expected
// result. An empty members set means the content must be empty, not that it goes unchecked.
struct ContentCase {
    ConnectType type;
    bool verifyNew;
    std::string command;
    std::set<std::string> members;
};

// One session serves all rows and only its verifyNew flag changes between them, so a row's result
// must depend on that flag and the type alone.
TEST(KnockContent, EachTypeCarriesExactlyItsMembers) {
    Deployment::setCurrent(test::TestDeployment::generate().deployment);
    const std::set<std::string> v1 = {"version",  "method",  "device",   "platform", "username",
                                      "password", "captcha", "entityid", "cpuid",    "diskid",
                                      "mac",      "ipaddr",  "province", "city"};
    // Relative to v1 this list drops "method" and gains ten names, among them osversion, localip,
    // mode, code and knockaddr: 14 - 1 + 10 = 23, the size asserted below.
    const std::set<std::string> v2 = {
        "version", "device",   "platform", "username", "password",  "captcha", "entityid",  "osversion",
        "cpuid",   "diskid",   "mac",      "ipaddr",   "province",  "city",    "longitude", "latitude",
        "localip", "hostname", "mode",     "code",     "knockaddr", "uuid",    "osbuild"};
    // The same five members are expected for Gateway with the flag on and off and for ReConnCtl
    // with it on.
    const std::set<std::string> refresh = {"refreshkey", "device", "userid", "username", "entityid"};
    const std::set<std::string> qr = {"device", "platform", "entityid"};
    const std::set<std::string> authorityV2 = {
        "device",   "platform", "refreshkey", "entityid", "token",    "osversion", "hostname",
        "cpuid",    "diskid",   "mac",        "ipaddr",   "province", "city",      "longitude",
        "latitude", "version",  "knockaddr",  "uuid",     "osbuild"};
    // The flag changes both command and members for Controller, TestCon and Authorityresult.
    // Gateway, Qrcode and Captcha appear with both settings to show that it makes no difference
    // there.
    const std::vector<ContentCase> cases = {
        {ConnectType::Controller, true, "verifyV2", v2},
        {ConnectType::Controller, false, "verify", v1},
        {ConnectType::TestCon, true, "verifyV2", v2},
        {ConnectType::TestCon, false, "verify", v1},
        {ConnectType::Gateway, true, "refreshkey", refresh},
        {ConnectType::Gateway, false, "refreshkey", refresh},
        {ConnectType::ReConnCtl, true, "refreshkey", refresh},
        {ConnectType::Qrcode, true, "qrcode", qr},
        {ConnectType::Qrcode, false, "qrcode", qr},
        {ConnectType::Authorityresult, true, "authorityresultV2", authorityV2},
        {ConnectType::Authorityresult, false, "authorityresult", {"entityid", "token", "knockaddr"}},
        {ConnectType::Captcha, true, "captcha", {"username", "entityid"}},
        {ConnectType::Captcha, false, "captcha", {"username", "entityid"}},
        {ConnectType::Authmode, true, "authmode", {}},
        {ConnectType::Featureconfig, false, "featureconfig", {}},
    };
    // A set silently drops a name typed twice, so the sizes guard the lists themselves. ASSERT
    // ends the test here, before a mistyped list could make every row using it fail.
    ASSERT_EQ(v1.size(), 14u);
    ASSERT_EQ(v2.size(), 23u);
    ASSERT_EQ(authorityV2.size(), 19u);
    SystemInfoTransfer info;
    auto s = TunnelServerNIOSession::create(info);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.verifyNew ? " v2" : " v1"));
        // The flag has to be set before the content is built, or the row would be judged with the
        // setting of the row before.
        s->signInState().setVerifyNew(c.verifyNew);
        const auto k = s->buildKnockContent(c.type);
        EXPECT_EQ(k.command, c.command);
        EXPECT_EQ(keysOf(k.content), c.members);
    }
}

// The session is asked three times with its state changed in between, which shows that content is
// put together from the state at each call and not kept from an earlier one.
TEST(KnockContent, ValuesComeFromTheSessionAndTheSharedState) {
    Deployment::setCurrent(test::TestDeployment::generate().deployment);
    SystemInfoTransfer info;
    info.platform.set("linux");
    info.subVersion.set("0033");
    // One address of each family, so that localip shows which family was chosen. With no gateway
    // host set the IPv4 one is expected.
    info.v4localaddrs.set({"192.0.2.5"});
    info.v6localaddrs.set({"2001:db8::5"});
    auto s = TunnelServerNIOSession::create(info);
    MacInfo mac;
    mac.entityid = "E";
    s->signInState().setMacInfo(mac);
    s->signInState().setUsername("alice");
    s->signInState().setPassword("cGFzcw==");
    s->signInState().setType("wechat");
    s->signInState().setKnockaddr("127.0.0.1");

    // Subscripting a std::map gives empty text for an absent key, so the checks against "" below
    // hold for a missing member too; that the member is present is proved by the exact-members
    // test above.
    auto k = s->buildKnockContent(ConnectType::Controller);
    EXPECT_EQ(k.content["hostname"], "promotion");
    EXPECT_EQ(k.content["mode"], "");  // no code: no mode either
    EXPECT_EQ(k.content["localip"], "192.0.2.5");
    EXPECT_EQ(k.content["password"], "cGFzcw==");
    EXPECT_EQ(k.content["knockaddr"], "127.0.0.1");
    // Only the end of the version is checked: a dot and the subVersion, five characters for
    // "0033". A version shorter than five would make the subtraction wrap and substr throw, which
    // also fails the test.
    EXPECT_EQ(k.content["version"].substr(k.content["version"].size() - 5), ".0033");
    EXPECT_EQ(k.content["osversion"], Deployment::current().osVersion);

    // The type "wechat" was set before the first build but stayed out of mode; holding a code is
    // what lets it through.
    s->signInState().setCode("ticket");
    // Only the second half of the pair is filled, with an IPv6 host, and localip must then switch
    // to the IPv6 local address.
    s->gatewayState().setGwHost({std::nullopt, std::string("2001:db8::1")});
    k = s->buildKnockContent(ConnectType::Controller);
    EXPECT_EQ(k.content["mode"], "wechat");
    EXPECT_EQ(k.content["localip"], "2001:db8::5");

    k = s->buildKnockContent(ConnectType::Gateway);
    EXPECT_EQ(k.content["refreshkey"], "");  // none held: empty text
    EXPECT_EQ(k.content["device"], "client");
}

// Both texts are parsed before they are compared, so key order and white space don't count.
TEST(KnockContent, EnvelopeHoldsCommandAndContent) {
    const std::string text =
        TunnelServerNIOSession::initAdditionalJson(json{{"phone", "123"}, {"x", "y"}}, "requestcode");
    EXPECT_EQ(json::parse(text),
              json({{"command", "requestcode"}, {"content", {{"phone", "123"}, {"x", "y"}}}}));
    // Empty content must stay an empty object, neither null nor left out; a command without
    // members, such as authmode, still has both envelope keys.
    EXPECT_EQ(json::parse(TunnelServerNIOSession::initAdditionalJson(json::object(), "authmode")),
              json({{"command", "authmode"}, {"content", json::object()}}));
    // None of the values holds a line break, and JSON would escape one inside a string, so a raw
    // line break can only come from the indentation.
    EXPECT_NE(text.find('\n'), std::string::npos);  // pretty-printed
}

// Accepted is an optional plus sign followed by digits alone, with a value from 0 to 65535.
// Nothing is trimmed or read in part: "12a" gives no port rather than 12. "65536" is the first
// value out of range, and "99999999999" doesn't even fit 32 bits, so an overflow has to end as no
// port too.
TEST(KnockContent, KnockPortText) {
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
        {"55841", 55841},
        {"+80", 80},
        {"0", 0},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"-1", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999", std::nullopt},
        {"12a", std::nullopt},
        {"+", std::nullopt}};
    for (const auto& [text, port] : cases)
        EXPECT_EQ(TunnelServerNIOSession::parseKnockPort(text), port) << text;
}

}  // namespace
