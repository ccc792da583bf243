// The testbed controller as a real peer sees it: records, TLS with client certificates, knocks,
// the version-2 sign-in chain and scripted answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "controller/SpaRecord.h"
#include "core/Cipher.h"
#include "testbed/Pki.h"
#include "testbed/Transcript.h"
#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using namespace zelqa::testsupport;
using nlohmann::json;

namespace {

constexpr std::uint8_t kAccesskey = 1, kResource = 3, kNetwork = 5, kDevice = 6, kPushmsg = 7;

json request(const std::string& command, json content = json::object()) {
    return json{{"command", command}, {"content", std::move(content)}};
}

class TestbedController : public ::testing::Test {
protected:
    LocalTestbed tb{loadScenario("signin-v2.json"), {"127.0.0.2"}};
    std::string host() const { return tb.bed.controllerEndpoint().address; }
    std::uint16_t port() const { return tb.bed.controllerEndpoint().port; }

    // Knocks "verifyV2" for alice and returns the reply.
    json signInKnock(const std::string& pwd = "Passw0rd!") {
        auto r = knock(tb.deployment(), host(), port(),
                       request("verifyV2", {{"username", "alice"},
                                            {"password", tb.password(pwd)},
                                            {"entityid", kTestEntity},
                                            {"device", "client"}}));
        EXPECT_TRUE(r);
        return r.value_or(json());
    }
    bool link(RawTlsClient& c) {
        return c.connect(host(), port(), validRecord(tb.deployment()), tb.controllerTls());
    }
    json ask(RawTlsClient& c, std::uint8_t type, const std::string& command, json content = json::object()) {
        EXPECT_TRUE(c.writeFrame(type, request(command, std::move(content)).dump()));
        auto a = c.readAnswer(command);
        EXPECT_TRUE(a) << command;
        return a.value_or(json());
    }
};

TEST_F(TestbedController, ValidRecordAndClientCertificateAreAccepted) {
    RawTlsClient c;
    ASSERT_TRUE(link(c));
    // A link is usable: the keepalive comes back.
    ASSERT_TRUE(c.writeFrame(0, ""));
    auto f = c.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 0);
    EXPECT_TRUE(f->second.empty());
    auto up = tb.bed.transcript().waitFor([](const json& e) { return e.value("event", "") == "link up"; },
                                          std::chrono::seconds(5));
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)["clientCertificate"], "zelqa-testbed-client");
}

TEST_F(TestbedController, BadRecordsAndCertificatesAreRefused) {
    struct Case {
        const char* name;
        Bytes record;
        TlsClientOptions tls;
    };
    const auto& d = tb.deployment();
    const auto t = static_cast<std::uint32_t>(nowSeconds());
    ScratchDir other;
    zelqa::testbed::makePki(other.path(), "ctl.zelqa.test");  // same names, different CAs
    TlsClientOptions noCert = tb.controllerTls();
    noCert.certFile.reset();
    noCert.keyFile.reset();
    TlsClientOptions untrusted = tb.controllerTls();
    untrusted.certFile = other.path() / "client.crt";
    untrusted.keyFile = other.path() / "client.key";
    TlsClientOptions gatewaySigned = tb.controllerTls();  // a server certificate is no client pass
    gatewaySigned.certFile = tb.dir.path() / "gateway.crt";
    gatewaySigned.keyFile = tb.dir.path() / "gateway.key";
    const std::vector<Case> cases = {
        {"stale code", validRecord(d, 120), tb.controllerTls()},
        {"wrong record key (knock key)",
         testDes(d.des, handRecord(kTestEntity, testHotp8(d.knockKey, t), t), true), tb.controllerTls()},
        {"wrong cipher key", testDes(DesKey{}, handRecord(kTestEntity, testHotp8(d.recordKey, t), t), true),
         tb.controllerTls()},
        {"code off by one", testDes(d.des, handRecord(kTestEntity, testHotp8(d.recordKey, t) ^ 1, t), true),
         tb.controllerTls()},
        {"no client certificate", validRecord(d), noCert},
        {"untrusted client certificate", validRecord(d), untrusted},
        {"certificate without client use", validRecord(d), gatewaySigned},
    };
    for (const auto& k : cases) {
        RawTlsClient c;
        // Either the handshake fails or the link is closed before anything is answered.
        const bool up = c.connect(host(), port(), k.record, k.tls);
        if (up) {
            c.writeFrame(0, "");
            EXPECT_FALSE(c.readFrame(std::chrono::milliseconds(3000))) << k.name;
        }
        SUCCEED() << k.name;
    }
    // Every refusal left its reason in the transcript, and nothing reached the link-up state.
    // The testbed records asynchronously: poll until every attempt left its entry.
    int refusedRecords = 0, refusedHandshakes = 0, ups = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        refusedRecords = refusedHandshakes = ups = 0;
        for (const auto& e : tb.bed.transcript().entries()) {
            if (e.value("link", "") == "record" && e.value("accepted", true) == false) ++refusedRecords;
            if (e.value("event", "") == "handshake refused") ++refusedHandshakes;
            if (e.value("event", "") == "link up") ++ups;
        }
        if (refusedRecords + refusedHandshakes + ups >= 7) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(refusedRecords, 4);
    EXPECT_EQ(refusedHandshakes + ups, 3);
    EXPECT_EQ(ups, 0) << "a refused certificate reached the link";
}

TEST_F(TestbedController, BadKnocksAreDroppedSilently) {
    const auto& d = tb.deployment();
    const auto stale = static_cast<std::uint32_t>(nowSeconds() - 300);
    EXPECT_FALSE(knock(d, host(), port(), request("authmode"), stale, {}, std::chrono::milliseconds(700)));
    EXPECT_FALSE(
        knock(d, host(), port(), request("authmode"), {}, d.recordKey, std::chrono::milliseconds(700)));
    // The same knock with a fresh code is answered.
    EXPECT_TRUE(knock(d, host(), port(), request("authmode")));
}

TEST_F(TestbedController, SignInVersion2FollowsTheChain) {
    json k = signInKnock();
    EXPECT_EQ(k["result"], 100);
    EXPECT_EQ(k["comment"], "ok");
    EXPECT_EQ(k["nextcmd"], "devicebind");
    EXPECT_EQ(k["content"]["controller"]["port"], std::to_string(port()));
    const std::string rk = k["content"]["refreshkey"];

    RawTlsClient c;
    ASSERT_TRUE(link(c));
    // Out of order: refused with a comment naming the expected step.
    json early = ask(c, kAccesskey, "onlineV2", {{"refreshkey", rk}, {"entityid", kTestEntity}});
    EXPECT_NE(early["result"], 100);
    EXPECT_NE(early.value("comment", "").find("devicebind"), std::string::npos);

    json bind = ask(c, kAccesskey, "devicebind", {{"refreshkey", rk}, {"entityid", kTestEntity}});
    EXPECT_EQ(bind["result"], 100);
    EXPECT_EQ(bind["content"]["nextcmd"], "otp");
    EXPECT_EQ(bind["content"]["entityid"], kTestEntity);

    json wrong = ask(c, kAccesskey, "otp", {{"refreshkey", rk}, {"code", "000000"}});
    EXPECT_EQ(wrong["result"], 101);
    json otp = ask(c, kAccesskey, "otp", {{"refreshkey", rk}, {"code", "246810"}});
    EXPECT_EQ(otp["result"], 100);
    EXPECT_EQ(otp["content"]["nextcmd"], "accesspolicyV2");

    json policy = ask(c, kAccesskey, "accesspolicyV2", {{"refreshkey", rk}});
    EXPECT_EQ(policy["content"]["port"], json::array({"22"}));
    EXPECT_EQ(policy["content"]["nextcmd"], "access");
    json access = ask(c, kAccesskey, "access", {{"refreshkey", rk}});
    EXPECT_EQ(access["content"]["action"], "pass");
    EXPECT_EQ(access["content"]["nextcmd"], "onlineV2");

    json online = ask(c, kAccesskey, "onlineV2", {{"refreshkey", rk}, {"entityid", kTestEntity}});
    EXPECT_EQ(online["result"], 100);
    EXPECT_EQ(online["content"]["userid"], "1001");
    EXPECT_EQ(online["content"]["nickname"], "Alice");
    EXPECT_FALSE(online["content"].value("accesskey", "").empty());

    // Once online the controller may take its policy steps again: answered outside the chain,
    // with no next step.
    json again = ask(c, kAccesskey, "accesspolicyV2", {{"refreshkey", rk}});
    EXPECT_EQ(again["result"], 100);
    EXPECT_EQ(again["content"]["port"], json::array({"22"}));
    EXPECT_EQ(again["content"]["nextcmd"], "");
    json accessAgain = ask(c, kAccesskey, "access", {{"refreshkey", rk}});
    EXPECT_EQ(accessAgain["result"], 100);
    EXPECT_EQ(accessAgain["content"]["action"], "pass");
    EXPECT_EQ(accessAgain["content"]["nextcmd"], "");

    // A pattern request gets the proxy rules alone (no network answer nobody asked for), each
    // rule naming a running gateway and its knock port.
    ASSERT_TRUE(c.writeFrame(kNetwork, request("pattern", {{"mode", "socks5"}}).dump()));
    auto first = c.readFrame(std::chrono::seconds(10));
    while (first && first->first == kPushmsg) first = c.readFrame(std::chrono::seconds(10));
    ASSERT_TRUE(first);
    json pattern = json::parse(first->second);
    EXPECT_EQ(pattern["command"], "pattern") << pattern.dump();
    ASSERT_EQ(pattern["content"].size(), 2u) << pattern.dump();
    for (const auto& rule : pattern["content"]) {
        EXPECT_EQ(rule["gwhost"], "127.0.0.2");
        EXPECT_EQ(rule["gwport"], std::to_string(tb.bed.gatewayEndpoints()[0].port));
        EXPECT_EQ(rule["kport"], std::to_string(tb.bed.gatewayEndpoints()[0].port));
        EXPECT_FALSE(rule.contains("gateway"));
    }

    // Network answer names the running gateway.
    json net = ask(c, kNetwork, "network", {{"mode", "tunnat"}});
    ASSERT_EQ(net["content"].size(), 1u);
    EXPECT_EQ(net["content"][0]["gwhost"], "127.0.0.2");
    EXPECT_EQ(net["content"][0]["gwport"], std::to_string(tb.bed.gatewayEndpoints()[0].port));

    // The scripted push arrives on its own once the user is online.
    auto push = c.readFrame(std::chrono::seconds(10));
    while (push && push->first != kPushmsg) push = c.readFrame(std::chrono::seconds(10));
    ASSERT_TRUE(push);
    EXPECT_EQ(json::parse(push->second)["command"], "pushmessage");

    // Secrets never reach the transcript.
    for (const auto& e : tb.bed.transcript().entries())
        EXPECT_EQ(e.dump().find(rk), std::string::npos) << e.dump();

    // The device was trusted: the next sign-in from it goes straight to the second factor, and
    // the chain holds its order from there.
    json again2 = signInKnock();
    EXPECT_EQ(again2["nextcmd"], "otp");
    const std::string rk2 = again2["content"]["refreshkey"];
    RawTlsClient c2;
    ASSERT_TRUE(link(c2));
    json bindAgain = ask(c2, kAccesskey, "devicebind", {{"refreshkey", rk2}, {"entityid", kTestEntity}});
    EXPECT_NE(bindAgain["result"], 100) << "out of order: the device is trusted";
    json otp2 = ask(c2, kAccesskey, "otp", {{"refreshkey", rk2}, {"code", "246810"}});
    EXPECT_EQ(otp2["result"], 100);
    EXPECT_EQ(otp2["content"]["nextcmd"], "accesspolicyV2");
}

// A device is trusted by the user who trusted it, and only that device: another user, or the
// same user on another device, is asked.
TEST_F(TestbedController, ATrustedDeviceIsTheUsersAndThatDevicesOnly) {
    json k = signInKnock();
    ASSERT_EQ(k["nextcmd"], "devicebind");
    RawTlsClient c;
    ASSERT_TRUE(link(c));
    // Signing in without trusting it (the prompt declined): nothing is remembered.
    json k2 = signInKnock();
    EXPECT_EQ(k2["nextcmd"], "devicebind");
    json bind = ask(c, kAccesskey, "devicebind",
                    {{"refreshkey", k2["content"]["refreshkey"]}, {"entityid", kTestEntity}});
    ASSERT_EQ(bind["result"], 100);
    EXPECT_EQ(signInKnock()["nextcmd"], "otp");
    auto other =
        knock(tb.deployment(), host(), port(),
              request("verifyV2", {{"username", "alice"},
                                   {"password", tb.password("Passw0rd!")},
                                   {"entityid", "11111111-2222-3333-4444-555555555555"},
                                   {"device", "client"}}),
              std::nullopt, std::nullopt, std::chrono::seconds(5), "11111111-2222-3333-4444-555555555555");
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)["nextcmd"], "devicebind") << "another device is asked";
}

// The verify answers name the account and carry the user's binding and shared key, and so does
// every answer of the chain; the shared-key request, the code that confirms a device change and a
// code asked for after sign-in are checked like the chain's.
TEST_F(TestbedController, SecondFactorsCarryTheBindingAndCheckTheirCodes) {
    const std::string key = "otpauth://totp/Testbed:alice?secret=JBSWY3DPEHPK3PXP&issuer=Testbed";
    json k = signInKnock();
    EXPECT_EQ(k["content"]["username"], "alice");
    EXPECT_EQ(k["content"]["status"], "0");
    EXPECT_EQ(k["content"]["sharedkey"], key);
    const std::string rk = k["content"]["refreshkey"];
    RawTlsClient c;
    ASSERT_TRUE(link(c));
    // Before the user is online neither a device change nor a late code is taken.
    EXPECT_EQ(ask(c, kDevice, "devicebindcheck", {{"userid", "1001"}, {"code", "246810"}})["result"], 401);
    json trusted = ask(c, kAccesskey, "devicebind", {{"refreshkey", rk}, {"entityid", kTestEntity}});
    EXPECT_EQ(trusted["content"]["status"], "0") << "trusting the device binds no token";
    EXPECT_EQ(trusted["content"]["sharedkey"], key);
    json otp = ask(c, kAccesskey, "otp", {{"refreshkey", rk}, {"code", "246810"}});
    EXPECT_EQ(otp["content"]["sharedkey"], key);
    EXPECT_EQ(otp["content"]["status"], "0");
    ask(c, kAccesskey, "accesspolicyV2", {{"refreshkey", rk}});
    ask(c, kAccesskey, "access", {{"refreshkey", rk}});
    ASSERT_EQ(ask(c, kAccesskey, "onlineV2", {{"refreshkey", rk}, {"entityid", kTestEntity}})["result"], 100);

    json shared = ask(c, kAccesskey, "sharedkey", {{"username", "alice"}, {"method", "otp"}});
    EXPECT_EQ(shared["result"], 100);
    EXPECT_EQ(shared["content"]["sharedkey"], key);
    EXPECT_EQ(ask(c, kAccesskey, "sharedkey", {{"username", "mallory"}})["result"], 101);
    const struct {
        const char* command;
        std::uint8_t type;
        const char* code;
        int result;
    } codes[] = {{"devicebindcheck", kDevice, "000000", 101},
                 {"devicebindcheck", kDevice, "246810", 100},
                 {"sms", kAccesskey, "000000", 101},
                 {"sms", kAccesskey, "246810", 100},
                 {"otp", kAccesskey, "246810", 100}};
    for (const auto& t : codes) {
        SCOPED_TRACE(std::string(t.command) + " " + t.code);
        json a = ask(c, t.type, t.command,
                     {{"userid", "1001"}, {"refreshkey", rk}, {"entityid", kTestEntity}, {"code", t.code}});
        EXPECT_EQ(a["result"], t.result) << a.dump();
        if (t.result == 100 && std::string(t.command) != "devicebindcheck") {
            EXPECT_EQ(a["content"]["nextcmd"], "");
        }
    }
}

// Captchas go out as text, in turn: asked for by a sign-in without one, renewed by the captcha
// knock and by a wrong answer, used up by the right one.
TEST_F(TestbedController, CaptchasAreHandedOutAsTextInTurn) {
    json scenario = loadScenario("signin-v2.json");
    scenario["knocks"].erase("captcha");
    scenario["signin"]["captcha"] = {{"texts", {"c1", "c2"}}};
    LocalTestbed bed(scenario);
    const auto at = bed.bed.controllerEndpoint();
    auto k = [&](const std::string& command, json content) {
        auto r = knock(bed.deployment(), at.address, at.port, request(command, std::move(content)));
        EXPECT_TRUE(r) << command;
        return r.value_or(json());
    };
    auto signIn = [&](const std::string& captcha) {
        return k("verifyV2", {{"username", "alice"},
                              {"password", bed.password("Passw0rd!")},
                              {"captcha", captcha},
                              {"entityid", kTestEntity}});
    };
    json none = k("captcha", {{"username", "alice"}});
    EXPECT_EQ(none["result"], 110);
    EXPECT_EQ(none["content"]["captcha"], "");
    json first = signIn("");
    EXPECT_EQ(first["result"], 110);
    EXPECT_EQ(first["comment"], "请输入验证码");
    EXPECT_EQ(first["content"]["captcha"], "c1");
    EXPECT_EQ(k("captcha", {{"username", "alice"}})["content"]["captcha"], "c2");
    json stale = signIn("c1");
    EXPECT_EQ(stale["result"], 110);
    EXPECT_EQ(stale["comment"], "验证码错误");
    EXPECT_EQ(stale["content"]["captcha"], "c2");  // the last text repeats
    EXPECT_EQ(signIn("c2")["result"], 100);
    EXPECT_EQ(k("captcha", {{"username", "alice"}})["content"]["captcha"], "");
}

TEST_F(TestbedController, WrongPasswordAndVersionOneFallback) {
    json bad = signInKnock("nope");
    EXPECT_NE(bad["result"], 100);
    EXPECT_FALSE(bad.value("comment", "").empty());

    LocalTestbed v1(loadScenario("signin-v1.json"));
    auto r = knock(v1.deployment(), v1.bed.controllerEndpoint().address, v1.bed.controllerEndpoint().port,
                   request("verifyV2", {{"username", "bob"}, {"password", v1.password("s3cret")}}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"], 200);
    r = knock(v1.deployment(), v1.bed.controllerEndpoint().address, v1.bed.controllerEndpoint().port,
              request("verify", {{"username", "bob"}, {"password", v1.password("s3cret")}}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"], 100);
    EXPECT_EQ((*r)["comment"], "pending");  // neither "ok" nor "challenge": method, then obtain

    RawTlsClient c;
    ASSERT_TRUE(c.connect(v1.bed.controllerEndpoint().address, v1.bed.controllerEndpoint().port,
                          validRecord(v1.deployment()), v1.controllerTls()));
    auto ask1 = [&](const std::string& command, json content) {
        EXPECT_TRUE(c.writeFrame(kAccesskey, request(command, std::move(content)).dump()));
        return c.readAnswer(command).value_or(json());
    };
    EXPECT_EQ(ask1("method", {{"device", "client"}})["content"]["method"], "common");
    json obtain = ask1("obtain", {{"username", "bob"}, {"password", v1.password("s3cret")}});
    EXPECT_EQ(obtain["comment"], "challenge");
    json ch = ask1("challenge", {{"userid", "2002"}, {"code", "135790"}});
    EXPECT_EQ(ch["result"], 100);
    // Activation: the first online says "active", the active answer issues a client pair.
    json online = ask1("online", {{"userid", "2002"}, {"refreshkey", (*r)["content"]["refreshkey"]}});
    EXPECT_EQ(online["comment"], "active");
    json active = ask1("active", {{"userid", "2002"}, {"entityid", kTestEntity}});
    ASSERT_EQ(active["result"], 100);
    const std::string crt = active["content"]["crt"];
    EXPECT_NE(crt.find("BEGIN CERTIFICATE"), std::string::npos);
    // The issued pair is accepted on a new link.
    ScratchDir issued;
    std::ofstream(issued.path() / "client2.crt") << crt;
    std::ofstream(issued.path() / "client2.key") << active["content"]["key"].get<std::string>();
    TlsClientOptions tls = v1.controllerTls();
    tls.certFile = issued.path() / "client2.crt";
    tls.keyFile = issued.path() / "client2.key";
    RawTlsClient c2;
    ASSERT_TRUE(c2.connect(v1.bed.controllerEndpoint().address, v1.bed.controllerEndpoint().port,
                           validRecord(v1.deployment()), tls));
    EXPECT_TRUE(c2.writeFrame(kAccesskey, request("online", {{"userid", "2002"}}).dump()));
    auto again = c2.readAnswer("online");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["result"], 100);
    EXPECT_EQ((*again)["comment"], "");
}

TEST_F(TestbedController, ScriptedAnswersComeBackInOrderAndUnscriptedFail) {
    RawTlsClient c;
    ASSERT_TRUE(link(c));
    json first = ask(c, kResource, "resource");
    json second = ask(c, kResource, "resource");
    json third = ask(c, kResource, "resource");
    EXPECT_EQ(first["content"].size(), 1u);
    EXPECT_EQ(second["content"].size(), 2u);
    EXPECT_EQ(third["content"].size(), 2u);  // the last one repeats
    EXPECT_EQ(ask(c, kDevice, "menu")["content"]["menus"][0]["name"], "首页");

    for (const std::string cmd : {"applyres", "no-such-command"}) {
        json a = ask(c, kDevice, cmd);
        EXPECT_NE(a["result"], 100) << cmd;
        EXPECT_NE(a.value("comment", "").find(cmd), std::string::npos) << cmd;
    }
    // What every signed-in client asks for, unset in this scenario: refused as a controller
    // refuses an unset logo or automatic opening, not as a gap in the testbed's script.
    for (const auto& [type, cmd] :
         {std::pair{kDevice, "syslogo"}, {kDevice, "loginlogo"}, {kResource, "autoopen"}}) {
        json a = ask(c, type, cmd);
        EXPECT_EQ(a["result"], 404) << cmd;
        EXPECT_EQ(a.value("comment", "").find("no scripted answer"), std::string::npos) << cmd;
    }
    // Not JSON still gets an answer, and so does JSON nested far deeper than any request (which the
    // testbed records and answers without walking it).
    for (const std::string& body :
         {std::string("not json"), R"({"command":"menu","content":{"a":)" + std::string(30000, '[') +
                                       std::string(30000, ']') + "}}"}) {
        ASSERT_TRUE(c.writeFrame(kDevice, body));
        auto f = c.readFrame();
        ASSERT_TRUE(f);
        EXPECT_NE(json::parse(f->second)["result"], 100);
    }
    EXPECT_EQ(ask(c, kDevice, "menu")["content"]["menus"][0]["name"], "首页");  // still serving
}

TEST_F(TestbedController, EveryMainKnockTypeIsAnswered) {
    const auto& d = tb.deployment();
    auto k = [&](const std::string& cmd, json content = json::object()) {
        auto r = knock(d, host(), port(), request(cmd, std::move(content)));
        EXPECT_TRUE(r) << cmd;
        return r.value_or(json());
    };
    // Test connection knock is a sign-in knock.
    EXPECT_EQ(k("verifyV2", {{"username", "alice"}, {"password", tb.password("Passw0rd!")}})["result"], 100);
    json signin = signInKnock();
    const std::string rk = signin["content"]["refreshkey"];
    EXPECT_EQ(k("refreshkey", {{"refreshkey", rk}, {"userid", "1001"}})["result"], 100);
    EXPECT_EQ(k("refreshkey", {{"refreshkey", "rk-unknown"}})["result"], 331);
    json qr = k("qrcode", {{"device", "client"}});
    EXPECT_EQ(qr["result"], 110);
    const std::string token = qr["content"].value("token", "");
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(k("authorityresultV2", {{"token", "unknown"}})["result"], 352);
    // The scenario's states, one per poll: waiting, scanned, then authorised with a sign-in.
    for (int state : {0, 1}) {
        json poll = k("authorityresultV2", {{"token", token}});
        EXPECT_EQ(poll["result"], 110);
        EXPECT_EQ(poll["content"]["state"], state);
    }
    json auth = k("authorityresultV2", {{"token", token}});
    EXPECT_EQ(auth["result"], 100);
    EXPECT_EQ(auth["content"]["state"], 2);
    EXPECT_FALSE(auth["content"].value("refreshkey", "").empty());
    // A token signs in once; the next code is a token of its own.
    EXPECT_EQ(k("authorityresultV2", {{"token", token}})["result"], 352);
    EXPECT_NE(k("qrcode", {{"device", "client"}})["content"].value("token", token), token);
    EXPECT_EQ(k("captcha", {{"username", "alice"}})["result"], 110);
    EXPECT_EQ(k("authmode")["content"]["mode"], 1);
    EXPECT_EQ(k("featureconfig")["content"]["thirdauthconfig"][0]["type"], "cas");
    EXPECT_EQ(k("multiauthconfig")["nextcmd"], "requestcode");
    EXPECT_EQ(k("requestcode")["result"], 110);
    EXPECT_EQ(k("checkcode")["content"]["token"], "reset-token-1");
    EXPECT_EQ(k("resetpwd")["result"], 100);
    json unknown = k("something-else");
    EXPECT_NE(unknown["result"], 100);
    EXPECT_FALSE(unknown.value("comment", "").empty());
}

TEST_F(TestbedController, ClientCodecsRecordIsAccepted) {
    // The client's own record writer against the testbed's reader (each is pinned to golden
    // vectors on its own; this shows the two meet).
    const auto& d = tb.deployment();
    KnockAlgTool tool(d.recordKey, d.knockKey);
    auto plain = serializeSpaPacket(SpaRecord::tcpForm(kTestEntity, tool.generateCode(true)));
    auto cipher = encryptSpaData(d.des, plain);
    ASSERT_TRUE(cipher);
    ASSERT_EQ(cipher->size(), 56u);
    RawTlsClient c;
    ASSERT_TRUE(c.connect(host(), port(), *cipher, tb.controllerTls()));
    ASSERT_TRUE(c.writeFrame(0, ""));
    EXPECT_TRUE(c.readFrame());
}

// The account services: a password reset by a sent code and by the token code, and a
// registration, each through the requests a client sends.
class TestbedAccounts : public ::testing::Test {
protected:
    static json scenario(const json& reset) { return scenarioWithAccounts(reset); }
    json k(LocalTestbed& tb, const std::string& cmd, json content) {
        auto r = knock(tb.deployment(), tb.bed.controllerEndpoint().address, tb.bed.controllerEndpoint().port,
                       request(cmd, std::move(content)));
        EXPECT_TRUE(r) << cmd;
        return r.value_or(json());
    }
    json signIn(LocalTestbed& tb, const std::string& user, const std::string& pwd) {
        return k(tb, "verifyV2",
                 {{"username", user}, {"password", tb.password(pwd)}, {"entityid", kTestEntity}});
    }
};

TEST_F(TestbedAccounts, ResetBySentCode) {
    LocalTestbed tb{scenario({{"nextcmd", "sms"}, {"name", "短信"}, {"timeout", 30}, {"code", "135790"}})};
    json config = k(tb, "multiauthconfig", {{"username", "alice"}});
    EXPECT_EQ(config["result"], 110);
    EXPECT_EQ(config["nextcmd"], "sms");
    EXPECT_EQ(config["content"]["name"], "短信");
    EXPECT_EQ(config["content"]["timeout"], 30);
    const std::string mfa = config["content"]["multiauth"];
    const json alice{{"username", "alice"}, {"multiauth", mfa}};

    // A code before one was sent, an unknown user and a wrong method are refused.
    EXPECT_EQ(k(tb, "checkcode", {{"username", "alice"}, {"multiauth", mfa}, {"code", "135790"}})["result"],
              101);
    EXPECT_EQ(k(tb, "requestcode", {{"username", "nobody"}, {"multiauth", mfa}})["result"], 101);
    EXPECT_EQ(k(tb, "requestcode", {{"username", "alice"}, {"multiauth", "other"}})["result"], 101);
    EXPECT_EQ(k(tb, "requestcode", alice)["result"], 110);
    json wrong = k(tb, "checkcode", {{"username", "alice"}, {"multiauth", mfa}, {"code", "000000"}});
    EXPECT_EQ(wrong["result"], 101);
    EXPECT_EQ(wrong["comment"], "验证码错误");
    json right = k(tb, "checkcode", {{"username", "alice"}, {"multiauth", mfa}, {"code", "135790"}});
    ASSERT_EQ(right["result"], 110);
    const std::string token = right["content"]["token"];

    EXPECT_EQ(k(tb, "resetpwd", {{"token", "reset-unknown"}, {"newpwd", tb.password("N3w")}})["result"], 101);
    EXPECT_EQ(k(tb, "resetpwd", {{"token", token}, {"newpwd", tb.password("N3w")}})["result"], 110);
    EXPECT_EQ(k(tb, "resetpwd", {{"token", token}, {"newpwd", tb.password("Again")}})["result"], 101);
    EXPECT_NE(signIn(tb, "alice", "Passw0rd!")["comment"], "ok");  // the old one signs no one in
    EXPECT_EQ(signIn(tb, "alice", "N3w")["comment"], "ok");
}

// The scenario the demo and the end-to-end runs use offers the reset as a controller does: the
// method's name and identifier the window shows and sends back, and a code sent for it.
TEST_F(TestbedAccounts, TheEndToEndScenarioOffersTheResetWithItsMethod) {
    LocalTestbed tb{loadScenario("e2e.json")};
    json config = k(tb, "multiauthconfig", {{"username", "alice"}});
    ASSERT_EQ(config["result"], 110);
    EXPECT_EQ(config["content"].value("name", ""), "短信");
    const std::string mfa = config["content"].value("multiauth", "");
    EXPECT_FALSE(mfa.empty());
    EXPECT_EQ(k(tb, "requestcode", {{"username", "alice"}, {"multiauth", mfa}})["result"], 110);
}

TEST_F(TestbedAccounts, ResetByTokenCodeSendsNothing) {
    LocalTestbed tb{scenario({{"nextcmd", "otp"}})};
    json config = k(tb, "multiauthconfig", {{"username", "alice"}});
    EXPECT_EQ(config["nextcmd"], "otp");
    EXPECT_FALSE(config["content"].contains("timeout"));
    const std::string mfa = config["content"]["multiauth"];
    EXPECT_EQ(k(tb, "requestcode", {{"username", "alice"}, {"multiauth", mfa}})["result"], 101);
    const std::string otp = loadScenario("signin-v2.json")["users"][0].value("otp", "123456");
    EXPECT_EQ(k(tb, "checkcode", {{"username", "alice"}, {"multiauth", mfa}, {"code", otp}})["result"], 110);

    // Without "reset" in the scenario no reset is offered.
    json plain = loadScenario("signin-v2.json");
    plain.erase("knocks");
    LocalTestbed none{plain};
    EXPECT_NE(k(none, "multiauthconfig", {{"username", "alice"}})["result"], 110);
}

TEST_F(TestbedAccounts, RegistrationOpensALinkAndRefusesATakenName) {
    LocalTestbed tb{scenario({{"nextcmd", "sms"}})};
    // A knock that signs no one in opens a link without a sign-in (no refresh key), whether the
    // name is free or taken: the link tells.
    for (const auto& [name, pwd] : {std::pair{"newbie", "abc123"}, std::pair{"alice", "abc123"}}) {
        json knocked = signIn(tb, name, pwd);
        EXPECT_EQ(knocked["result"], 100) << name;
        EXPECT_EQ(knocked["comment"], "register") << name;
        EXPECT_FALSE(knocked.contains("content")) << name;
    }
    EXPECT_EQ(signIn(tb, "alice", "Passw0rd!")["comment"], "ok");

    RawTlsClient c;
    ASSERT_TRUE(c.connect(tb.bed.controllerEndpoint().address, tb.bed.controllerEndpoint().port,
                          validRecord(tb.deployment()), tb.controllerTls()));
    auto reg = [&](const std::string& name, const std::string& pwd) {
        EXPECT_TRUE(c.writeFrame(kDevice, request("register", {{"username", name},
                                                               {"password", tb.password(pwd)},
                                                               {"device", "client"},
                                                               {"platform", "linux"}})
                                              .dump()));
        return c.readAnswer("register").value_or(json());
    };
    json taken = reg("alice", "abc123");
    EXPECT_EQ(taken["result"], 101);
    EXPECT_EQ(taken["comment"], "用户名已存在");
    EXPECT_EQ(reg("newbie", "abc123")["result"], 100);
    EXPECT_EQ(reg("newbie", "abc123")["result"], 101);  // now taken
    EXPECT_EQ(signIn(tb, "newbie", "abc123")["comment"], "ok");

    // Where registration is off, an unknown account stays unknown.
    json closed = scenario({{"nextcmd", "sms"}});
    closed["signin"]["register"] = false;
    LocalTestbed off{closed};
    EXPECT_EQ(signIn(off, "newbie", "abc123")["result"], 101);
}

TEST(TestbedPki, FilesModesAndChains) {
    ScratchDir dir;
    zelqa::testbed::makePki(dir.path(), "ctl.zelqa.test");
    for (const char* f : {"client.key", "controllerca.key", "gatewayca.key", "controller.key", "gateway.key",
                          "deployment.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    EXPECT_NO_THROW(Deployment::load(dir.path() / "deployment.json"));
    if (runCommand({"openssl", "version"}).exitCode != 0)
        GTEST_SKIP() << "openssl command line not installed";
    auto verify = [&](const char* ca, const char* cert, const char* purpose) {
        return runCommand({"openssl", "verify", "-CAfile", (dir.path() / ca).string(), "-purpose", purpose,
                           (dir.path() / cert).string()})
            .exitCode;
    };
    EXPECT_EQ(verify("controllerca.crt", "client.crt", "sslclient"), 0);
    EXPECT_EQ(verify("controllerca.crt", "controller.crt", "sslserver"), 0);
    EXPECT_EQ(verify("gatewayca.crt", "gateway.crt", "sslserver"), 0);
    EXPECT_NE(verify("gatewayca.crt", "controller.crt", "sslserver"), 0);
    auto san = runCommand({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                           (dir.path() / "gateway.crt").string()});
    EXPECT_NE(san.output.find("DNS:ctl.zelqa.test"), std::string::npos);
}

}  // namespace

// A testbed that keeps no entries (the testbed program) still writes them, redacted, to its file.
TEST(TestbedTranscript, EntriesNotKeptStillReachTheFile) {
    ScratchDir dir;
    zelqa::testbed::Transcript t;
    t.keepEntries(false);
    EXPECT_FALSE(t.recording());
    t.record({{"event", "before the file"}});
    t.mirrorTo(dir.path() / "transcript.jsonl");
    EXPECT_TRUE(t.recording());
    t.record({{"event", "sign-in"}, {"password", "Passw0rd!"}});
    EXPECT_TRUE(t.entries().empty());

    std::ifstream in(dir.path() / "transcript.jsonl");
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("event", ""), "sign-in");
    EXPECT_EQ(lines[0].dump().find("Passw0rd!"), std::string::npos);
}

namespace {

// alice's version-2 sign-in knock on `tb` (her refresh key into `rk`), then `c` linked to the
// controller; false when either fails.
bool knockAndLink(LocalTestbed& tb, RawTlsClient& c, std::string& rk) {
    const auto ctl = tb.bed.controllerEndpoint();
    auto k = knock(tb.deployment(), ctl.address, ctl.port,
                   request("verifyV2", {{"username", "alice"}, {"password", tb.password("Passw0rd!")}}));
    if (!k) return false;
    rk = (*k)["content"].value("refreshkey", "");
    return c.connect(ctl.address, ctl.port, validRecord(tb.deployment()), tb.controllerTls());
}

}  // namespace

// The device page's requests: the list is the scenario's devices plus this device's own record;
// a bind or unbind sets the stored flag, at once or once the user's code confirms it; "offline"
// marks the terminal; a "devicestate" push changes its device before it goes out.
TEST(TestbedDevices, ListBindOfflineAndStatePush) {
    const std::string office = "0A0B0C0D-0000-4000-8000-000000000001";
    for (const bool bindCode : {false, true}) {
        SCOPED_TRACE(bindCode ? "with a code" : "without a code");
        json scenario = loadScenario("signin-v2.json");
        scenario["devices"] = {{"list", json::array({{{"name", "office-pc"},
                                                      {"entityid", office},
                                                      {"bind", false},
                                                      {"online", "off"},
                                                      {"platform", "windows"}}})},
                               {"bindCode", bindCode}};
        scenario["pushes"] = json::array({{{"after", 0.3},
                                           {"type", kDevice},
                                           {"body", {{"result", 100}, {"command", "devicestate"}}},
                                           {"device", {{"entityid", office}, {"online", "on"}}}}});
        LocalTestbed tb{scenario};
        std::string rk;
        RawTlsClient c;
        ASSERT_TRUE(knockAndLink(tb, c, rk));
        auto ask = [&c](std::uint8_t type, const std::string& command, json content) {
            EXPECT_TRUE(c.writeFrame(type, request(command, std::move(content)).dump()));
            return c.readAnswer(command).value_or(json());
        };
        const json user{{"userid", "1001"}};
        // Not online yet: nothing about devices is told.
        EXPECT_EQ(ask(kDevice, "devicelist", user)["result"], 401);
        std::string ak;
        for (const char* step : {"devicebind", "otp", "accesspolicyV2", "access", "onlineV2"}) {
            json a =
                ask(kAccesskey, step, {{"refreshkey", rk}, {"entityid", kTestEntity}, {"code", "246810"}});
            ASSERT_EQ(a["result"], 100) << step;
            if (std::string(step) == "onlineV2") ak = a["content"]["accesskey"];
        }
        const json keys{{"userid", "1001"}, {"accesskey", ak}};
        auto devices = [&] {
            json a = ask(kDevice, "devicelist", keys);
            EXPECT_EQ(a["result"], 100);
            std::map<std::string, json> byId;
            for (const auto& d : a["content"]) byId[d.value("entityid", "")] = d;
            return byId;
        };
        auto list = devices();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[office]["name"], "office-pc");
        EXPECT_EQ(list[kTestEntity]["bind"], true);
        EXPECT_EQ(list[kTestEntity]["online"], "on");
        EXPECT_EQ(ask(kDevice, "devicelist", {{"userid", "1001"}, {"accesskey", "ak-wrong"}})["result"], 401);

        json bind = keys;
        bind["entityid"] = office;
        bind["bind"] = true;
        json a = ask(kDevice, "devicebind", bind);
        ASSERT_EQ(a["result"], 100) << a.dump();
        EXPECT_EQ(a["content"]["entityid"], office);
        EXPECT_EQ(a["content"]["nextcmd"], bindCode ? "otp" : "");
        if (bindCode) {
            EXPECT_EQ(devices()[office]["bind"], false);
            const json check{{"userid", "1001"}, {"entityid", office}, {"multiauth", "m"}};
            json wrong = check, right = check;
            wrong["code"] = "000000";
            right["code"] = "246810";
            EXPECT_EQ(ask(kDevice, "devicebindcheck", wrong)["result"], 101);
            EXPECT_EQ(devices()[office]["bind"], false);
            EXPECT_EQ(ask(kDevice, "devicebindcheck", right)["result"], 100);
        }
        EXPECT_EQ(devices()[office]["bind"], true);
        bind["entityid"] = "no-such-device";
        a = ask(kDevice, "devicebind", bind);
        EXPECT_EQ(a["result"], 404);
        EXPECT_EQ(a["comment"], "设备不存在");

        a = ask(kDevice, "offline", {{"userid", "1001"}, {"entityid", kTestEntity}});
        EXPECT_EQ(a["result"], 100);
        EXPECT_EQ(a["content"]["entityid"], kTestEntity);
        EXPECT_EQ(devices()[kTestEntity]["online"], "off");

        // The push comes on its own; by then its device is online.
        auto push = c.readAnswer("devicestate");
        ASSERT_TRUE(push);
        EXPECT_EQ(devices()[office]["online"], "on");
    }
}

// A push marked "on": "signal" waits for the run to send it: it goes out on each signal, to every
// link whose user is online, while the timed pushes keep their own time.
TEST(TestbedPushes, ASignalledPushGoesOutOnEachSignalOnly) {
    json scenario = loadScenario("signin-v2.json");
    scenario["pushes"] = json::array(
        {{{"on", "signal"},
          {"body", {{"result", 100}, {"command", "disposal"}, {"content", {{"action", "offline"}}}}}},
         {{"after", 0.2}, {"body", {{"result", 100}, {"command", "pushmessage"}}}}});
    LocalTestbed tb{scenario};
    // Before anyone is online a signal reaches nobody.
    tb.bed.sendSignalledPushes();
    std::string rk;
    RawTlsClient c;
    ASSERT_TRUE(knockAndLink(tb, c, rk));
    for (const char* step : {"devicebind", "otp", "accesspolicyV2", "access", "onlineV2"}) {
        ASSERT_TRUE(c.writeFrame(
            kAccesskey,
            request(step, {{"refreshkey", rk}, {"entityid", kTestEntity}, {"code", "246810"}}).dump()));
        auto a = c.readAnswer(step);
        ASSERT_TRUE(a) << step;
        ASSERT_EQ((*a)["result"], 100) << step;
    }
    // Online: only the timed push comes by itself.
    std::vector<std::string> pushed;
    const auto readPushes = [&](std::chrono::milliseconds wait) {
        while (auto f = c.readFrame(wait))
            if (f->first == kPushmsg) pushed.push_back(json::parse(f->second).value("command", ""));
    };
    readPushes(std::chrono::milliseconds(1500));
    EXPECT_EQ(pushed, std::vector<std::string>{"pushmessage"});
    for (int signal = 1; signal <= 2; ++signal) {
        pushed.clear();
        tb.bed.sendSignalledPushes();
        readPushes(std::chrono::milliseconds(1500));
        EXPECT_EQ(pushed, std::vector<std::string>{"disposal"}) << "signal " << signal;
    }
}

namespace {

TEST(TestbedWebSignIn, ProvidersAreOfferedAndOnlyTheirCodeWithTheirModeSignsIn) {
    json s = loadScenario("signin-v2.json");
    s["knocks"].erase("featureconfig");
    s["users"].push_back({{"username", "bob"}, {"password", "x-Pass1"}, {"userid", "1002"}});
    s["signin"]["web"] = json::array({
        {{"type", "cas"},
         {"loginurl", "https://127.0.0.1:1/cas"},
         {"code", "ST-cas-1"},
         {"username", "alice"}},
        {{"type", "oauth2"},
         {"loginurl", "https://127.0.0.1:1/oauth"},
         {"code", "oa-2"},
         {"username", "bob"}},
    });
    LocalTestbed tb{s};
    const auto ctl = tb.bed.controllerEndpoint();
    auto k = [&](const std::string& cmd, json content) {
        auto r = knock(tb.deployment(), ctl.address, ctl.port, request(cmd, std::move(content)));
        EXPECT_TRUE(r) << cmd;
        return r.value_or(json());
    };
    json features = k("featureconfig", json::object());
    EXPECT_EQ(features["result"], 110);
    EXPECT_EQ(features["content"]["thirdauthconfig"],
              json::parse(R"([{"type":"cas","loginurl":"https://127.0.0.1:1/cas"},
                              {"type":"oauth2","loginurl":"https://127.0.0.1:1/oauth"}])"));

    struct Case {
        const char* name;
        json content;
        int result;
        const char* userid;
    };
    const Case cases[] = {
        {"cas code", {{"code", "ST-cas-1"}, {"mode", "cas"}}, 100, "1001"},
        {"oauth2 code, no account", {{"code", "oa-2"}, {"mode", "oauth2"}, {"username", ""}}, 100, "1002"},
        {"another provider's mode", {{"code", "ST-cas-1"}, {"mode", "oauth2"}}, 101, ""},
        {"no mode", {{"code", "oa-2"}}, 101, ""},
        {"unknown code", {{"code", "ST-forged"}, {"mode", "cas"}}, 101, ""},
        {"code and another user's name",
         {{"code", "ST-cas-1"}, {"mode", "cas"}, {"username", "bob"}},
         100,
         "1001"},
        {"no code, no password", {{"username", "alice"}, {"mode", "cas"}}, 101, ""},
    };
    for (const Case& c : cases) {
        json content = c.content;
        content["entityid"] = kTestEntity;
        json r = k("verifyV2", content);
        EXPECT_EQ(r["result"], c.result) << c.name;
        if (c.result == 100)
            EXPECT_EQ(r["content"]["userid"], c.userid) << c.name;
        else
            EXPECT_FALSE(r.value("comment", "").empty()) << c.name;
    }
    // Without providers "featureconfig" is not answered as an offer.
    json none = loadScenario("signin-v2.json");
    none["knocks"].erase("featureconfig");
    LocalTestbed bare{none};
    auto r = knock(bare.deployment(), bare.bed.controllerEndpoint().address,
                   bare.bed.controllerEndpoint().port, request("featureconfig"));
    ASSERT_TRUE(r);
    EXPECT_NE((*r)["result"], 110);
}

}  // namespace
