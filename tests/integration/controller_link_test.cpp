// The controller link against the testbed: knock, authorisation record, TLS with the client
// certificate, the first requests, refusals of a wrong CA or server name, the keepalive, the
// reader reset between links, every request's packet type and body, and the Library folder's
// certificate files after activation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "platform/Deployment.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Timing.h"
#include "testbed/Pki.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace zelqa::testsupport;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The error code is dropped, so a failed read shows only through the contents the caller compares.
std::string readFile(const fs::path& p) {
    std::error_code ec;
    return readWholeFile(p, ec);
}

// The structure starts zeroed, so a path that cannot be read gives 0, which matches neither 0600
// nor 0700. stat follows symbolic links, so the mode is that of the target.
unsigned linkFileMode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Fixture for one session against one testbed. The constructor points the resource and data
// directories at test locations and shortens the timing; a test then calls startTestbed, adjusts
// the session if needed, and brings the link up with linkUp or a knock of its own. The destructor
// stops the testbed and session while the directories, environment and timing are still in place.
class ControllerLink : public ::testing::Test {
protected:
    ControllerLink()
        : pki(sharedControllerPki()),
          resources("zelqa-res"),
          home("zelqa-home"),
          resEnv("ZELQA_RESOURCES", pki.c_str()),
          homeEnv("XDG_DATA_HOME", home.path().c_str()),
          timing([](Timing& t) {
              t.knockTick = 200ms;  // five ticks: room for a reply a loaded machine delivers late
              t.connectTimeout = 3000ms;
              t.controllerKeepalive = 100ms;
          }) {
        isolateUserDefaults();
    }
    ~ControllerLink() override { stopControllerTestbed(bed, session); }

    // Fills in "users" and "signin" only when the scenario lacks them. A given "signin" replaces
    // the default as a whole, so a test that adds one option must repeat the version and v1path it
    // still wants.
    void startTestbed(json scenario = json::object()) {
        if (!scenario.contains("users"))
            scenario["users"] = json::array({{{"username", "alice"}, {"password", "pw"}, {"userid", "u1"}}});
        if (!scenario.contains("signin")) scenario["signin"] = {{"version", 1}, {"v1path", "method"}};
        address = ownLoopback(60);
        auto t = startControllerTestbed(info, std::move(scenario), address);
        bed = std::move(t.bed);
        session = std::move(t.session);
        session->signInState().setVerifyNew(false);
    }

    // An entry recorded earlier can satisfy the match too. A test that needs a new one takes a seq
    // beforehand and compares against it.
    std::optional<json> waitEntry(const std::function<bool(const json&)>& match,
                                  std::chrono::milliseconds t = 8s) {
        return bed->transcript().waitFor(match, t);
    }
    static bool isRequest(const json& e, const std::string& command) { return isLinkRequest(e, command); }
    // Keepalives are the received packets of type 0 on the TLS link. The default of -1 keeps
    // entries without a type out of the count.
    std::size_t keepalivesAfter(std::int64_t seq) {
        std::size_t n = 0;
        for (const auto& e : bed->transcript().entries())
            if (e.value("seq", 0) > seq && e.value("dir", "") == "recv" && e.value("link", "") == "tls" &&
                e.value("type", -1) == 0)
                ++n;
        return n;
    }
    void waitIdle() { test::waitIdle(*session); }
    // Signs in up to the link and its first request.
    json linkUp() {
        // Notes the last seq before the knock so that the "link up" of an earlier link is not
        // taken for the new one. With an empty transcript the bound is -1, which lets an entry
        // with seq 0 count.
        const auto entries = bed->transcript().entries();
        const std::int64_t from = entries.empty() ? -1 : entries.back().value("seq", 0);
        session->knockController();
        auto up = waitEntry(
            [from](const json& e) { return e.value("seq", 0) > from && e.value("event", "") == "link up"; });
        // ASSERT cannot be used in a function that returns a value. On failure the caller gets an
        // empty object, whose lookups fall back to their defaults and fail the caller's own
        // checks.
        EXPECT_TRUE(up) << "no TLS link came up";
        return up.value_or(json::object());
    }

    // The order of these members matters. The environment overrides are built from pki and home
    // and so come after them, and destruction in reverse order restores the variables before the
    // temporary directories go away. pki is a reference to a directory shared with other tests, so
    // a test wanting different certificates assembles its own copy.
    const fs::path& pki;
    TempDir resources, home;
    ScopedEnv resEnv, homeEnv;
    ScopedTiming timing;
    std::string address;
    std::unique_ptr<testbed::Testbed> bed;
    SystemInfoTransfer info;
    std::shared_ptr<TunnelServerNIOSession> session;
};

TEST_F(ControllerLink, KnockLeadsToAnAuthorisedLinkAndTheFirstRequests) {
    startTestbed();
    // The recorder exists before the knock, otherwise an early notification could be missed.
    NotificationRecorder notes({note::authProcess, note::errorRes});
    const json up = linkUp();
    EXPECT_EQ(up.value("entityid", ""), kTestEntity);
    EXPECT_EQ(up.value("clientCertificate", ""), "zelqa-testbed-client");  // the bundle's pair
    auto record = waitEntry([](const json& e) { return e.value("link", "") == "record"; });
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->value("accepted", false));
    // The link opens with "method"; its answer brings "obtain".
    auto method = waitEntry([](const json& e) { return isRequest(e, "method"); });
    ASSERT_TRUE(method);
    EXPECT_EQ(method->value("type", -1), 1);
    // The whole content is compared, so an additional member would fail here as well.
    EXPECT_EQ((*method)["body"]["content"], json({{"device", "client"}, {"platform", "linux"}}));
    ASSERT_TRUE(waitEntry([](const json& e) { return isRequest(e, "obtain"); }));
    // At least past the authorisation step; the obtain answer may already have moved it on.
    EXPECT_GE(static_cast<int>(session->signInState().authProcess()),
              static_cast<int>(CertificationProess::AuthSPA));
    EXPECT_TRUE(session->ctlChannelActive());
    EXPECT_EQ(session->signInState().method(), "common");
    ASSERT_TRUE(notes.waitFor(note::authProcess, 5s));
    EXPECT_EQ(notes.count(note::errorRes), 0u);
    // Before activation the Library folder is not touched.
    EXPECT_FALSE(fs::exists(home.path() / "zelqa" / "client2.crt"));
}

// Both refusals must reach the user as an error and a single disconnect, and leave no channel
// behind. Each case spoils one thing and keeps the rest valid, so the refusal can be put down to
// that one thing.
TEST_F(ControllerLink, WrongServerNameOrCaIsRefused) {
    startTestbed();
    // arrange runs just before the knock, because it changes settings that hold for the whole
    // process.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // This second authority is made for the correct server name, so the name is not what differs
    // in the CA case.
    ScratchDir otherPki;
    testbed::makePki(otherPki.path(), kCtlServerName);
    TempDir mixed("zelqa-mixed");
    // The client pair comes from the real PKI and the CA certificate from the other one, so the
    // client has a valid pair but cannot verify the controller.
    for (const char* f : {"client.crt", "client.key"}) fs::copy_file(pki / f, mixed.path() / f);
    fs::copy_file(otherPki.path() / "controllerca.crt", mixed.path() / "controllerca.crt");
    // Declared outside the lambda so that the override outlasts arrange and covers the knock. It
    // is also declared after mixed, so the variable is restored before that directory is removed.
    std::optional<ScopedEnv> otherResources;
    // The order of the rows counts: the second one begins by putting back the deployment whose
    // server name the first one changed.
    const std::vector<Case> cases = {
        {"another server name",
         [&] {
             Deployment d = bed->deployment();
             d.serverName = "other.zelqa.test";
             Deployment::setCurrent(d);
         }},
        {"another CA",
         [&] {
             Deployment::setCurrent(bed->deployment());
             otherResources.emplace("ZELQA_RESOURCES", mixed.path().c_str());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // A new recorder for each case keeps the counts below from including the previous refusal.
        NotificationRecorder notes({note::errorRes, note::ctlDisConnected});
        session->knockController();
        ASSERT_TRUE(notes.waitFor(note::errorRes, 8s)) << "the user is not told";
        ASSERT_TRUE(notes.waitFor(note::ctlDisConnected, 5s));
        // rfind with position 0 is a prefix test; the text after the prefix depends on the reason
        // and is shown if the check fails.
        EXPECT_EQ(session->signInState().errnotice().rfind("连接服务器失败: ", 0), 0u)
            << session->signInState().errnotice();
        EXPECT_EQ(notes.count(note::ctlDisConnected), 1u);
        EXPECT_FALSE(session->hasCtlChannel());
        // With a wait of zero this only looks at what the transcript already holds.
        EXPECT_FALSE(
            bed->transcript().waitFor([](const json& e) { return e.value("event", "") == "link up"; }, 0ms));
    }
}

TEST_F(ControllerLink, KeepalivesRunUntilCloseAllAndNeverReachTheNextLink) {
    startTestbed();
    linkUp();
    ASSERT_TRUE(waitEntry([](const json& e) { return isRequest(e, "obtain"); }));
    info.isLogin = true;
    session->setupKeepaliveTimer();
    session->setupKeepaliveTimer();  // a second call replaces the first
    // Keepalives are counted from this entry on, so traffic from the sign-in cannot help to reach
    // three.
    const auto start = bed->transcript().entries().back().value("seq", 0);
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (keepalivesAfter(start) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(keepalivesAfter(start), 3u) << "keepalives do not arrive";

    session->closeCtlSession();
    // Lets the event loop finish the close before the channel is checked and the next link is
    // started.
    waitIdle();
    EXPECT_FALSE(session->hasCtlChannel());
    // A new link: the old keepalive task must not have survived into it.
    const json second = linkUp();
    const auto secondSeq = second.value("seq", 0);
    ASSERT_TRUE(
        waitEntry([&](const json& e) { return e.value("seq", 0) > secondSeq && isRequest(e, "obtain"); }));
    // The timer is not set up for the second link, so a keepalive seen within these five
    // intervals, 500 ms, could come only from the old task.
    std::this_thread::sleep_for(Timing::current().controllerKeepalive * 5);
    EXPECT_EQ(keepalivesAfter(secondSeq), 0u);
}

TEST_F(ControllerLink, AHalfFrameOfAnOldLinkDoesNotSpoilTheNext) {
    startTestbed();
    // The reader is left in the middle of a 500-byte body, as by a link that died mid-frame.
    std::promise<void> fed;
    // decode runs on the event loop, as the reader's state belongs there, and the promise holds
    // the test back until the bytes are consumed.
    session->postToEventLoop([&] {
        // The bytes 0x01 0xF4 are the length, 1 * 256 + 244 = 500. Two body bytes follow, so the
        // reader still waits for 498. If that state survived, the start of the next link's first
        // answer would be swallowed as the rest of this body.
        const std::vector<std::uint8_t> partial{0x00, 0x01, 0x01, 0xF4, '{', '"'};
        session->decode(partial);
        fed.set_value();
    });
    fed.get_future().wait();
    // Confirms that the reader really is stuck in mid-frame; without this the test could pass
    // without having tested anything.
    ASSERT_EQ(session->bufModelSnapshot().readState, NIOReadState::ReadMoreData);
    linkUp();
    // The "method" answer is read whole, so "obtain" follows.
    EXPECT_TRUE(waitEntry([](const json& e) { return isRequest(e, "obtain"); }));
}

// One row of the request table: send triggers the request, type is the packet type it must carry,
// and members is the exact set of keys in its content.
struct RequestCase {
    std::string command;
    int type;
    std::vector<std::string> members;  // content members; empty: no "content" at all
    std::function<void(TunnelServerNIOSession&)> send;
};

// An access-policy answer 200 is a failure result that still leads on: the "online" request goes
// out on the link, after the access-policy request and because of its answer.
TEST_F(ControllerLink, AccesspolicyAnswer200SendsOnline) {
    // The sign-in stops at the challenge (waiting for the user's code), so nothing else asks for
    // "online" meanwhile.
    startTestbed(
        {{"signin", {{"version", 1}, {"v1path", "method"}, {"obtainChallenge", true}}},
         {"answers", {{"accesspolicy", {{"result", 200}, {"command", "accesspolicy"}, {"comment", "x"}}}}}});
    // Also watches for the hint, so that the end of the test can show that the comment "x" was not
    // presented to the user.
    NotificationRecorder notes({note::systemHint, note::showChallenge});
    linkUp();
    // Waiting for the challenge makes sure the sign-in has come to rest before the request under
    // test is sent.
    ASSERT_TRUE(notes.waitFor(note::showChallenge, 8s));
    // The task holds its own shared pointer, so the session lives at least until the request has
    // been made.
    session->postToEventLoop([s = session] { s->accesspolicyRequest(); });
    const auto asked = waitEntry([](const json& e) { return isRequest(e, "accesspolicy"); });
    ASSERT_TRUE(asked);
    const auto seq = asked->value("seq", 0);
    // The seq bound ties "online" to this request: one recorded earlier would not count.
    EXPECT_TRUE(
        waitEntry([seq](const json& e) { return e.value("seq", 0) > seq && isRequest(e, "online"); }));
    // Lets the session settle before counting, so a duplicate request has had its chance to be
    // sent.
    waitIdle();
    std::size_t onlines = 0;
    for (const auto& e : bed->transcript().entries()) onlines += isRequest(e, "online") ? 1 : 0;
    EXPECT_EQ(onlines, 1u);
    for (const auto& p : notes.posts())  // the answer's comment is not shown
        EXPECT_FALSE(p.name == "systemHint" && p.object.value("msg", "") == "x");
}

// Runs the table below in order on one session and compares type and key names with what the
// testbed received. Values are not compared, except for requests without content, where the whole
// body is. The rows are not independent: "active" replaces the link halfway through and "offline"
// ends the session.
TEST_F(ControllerLink, EveryRequestHasItsTypeAndBody) {
    startTestbed();
    linkUp();
    ASSERT_TRUE(waitEntry([](const json& e) { return isRequest(e, "obtain"); }));
    using S = TunnelServerNIOSession;
    // Twelve keys describing the device. The first seven and the last five are also used
    // separately below, so inserting or moving a key shifts both slices.
    const std::vector<std::string> dev = {"osverion",  "cpuid",  "diskid",   "mac",  "hostname",  "avtype",
                                          "avversion", "ipaddr", "province", "city", "longitude", "latitude"};
    const std::vector<std::string> pos = {"port",    "install",  "process",   "patch",
                                          "deskmgr", "firewall", "antivirus", "fileshare"};
    // Takes the first list by value and returns it extended, so the shared lists stay unchanged
    // and calls can be nested.
    auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Ends with "avversion"; the five keys from "ipaddr" on form the other slice. Together they
    // give "reonline" 6 + 7 + 5 = 18 members.
    const std::vector<std::string> dev7(dev.begin(), dev.begin() + 7);
    const std::vector<std::string> loc5(dev.begin() + 7, dev.end());
    const std::vector<RequestCase> cases = {
        {"refresh", 2, {"username", "refreshkey", "userid"}, [](S& s) { s.refreshMethod(); }},
        {"resource", 3, {"username", "accesskey", "userid"}, [](S& s) { s.resourceMethod(); }},
        {"pattern",
         5,
         {"mode", "username", "accesskey", "userid", "ctrladdr"},
         [](S& s) { s.networkConfig(NetMode::Socks5); }},
        {"devicelist", 6, {"username", "userid", "accesskey"}, [](S& s) { s.deviceBindList(); }},
        {"devicebind",
         6,
         {"userid", "accesskey", "entityid", "bind"},
         [](S& s) { s.deviceBindRequest("E2", true); }},
        {"devicebindcheck",
         6,
         {"userid", "entityid", "multiauth", "code"},
         [](S& s) { s.deviceBindChallengeRequest("123456"); }},
        {"modifypwd",
         6,
         {"method", "username", "userid", "accesskey", "oldpwd", "newpwd"},
         [](S& s) { s.modifyPwdRequest("a", "b"); }},
        {"softwaresite",
         6,
         {"username", "userid", "accesskey", "softwareType", "pageSize"},
         [](S& s) { s.softWareSiteRequest(); }},
        {"reonline", 8,
         plus(plus({"userid", "username", "refreshkey", "entityid", "version", "device"}, dev7), loc5),
         [](S& s) { s.reOnlineRequest(); }},
        {"addcomres", 3, {"userid", "resid"}, [](S& s) { s.addCommonResourceMethod({"r1"}); }},
        {"sharedkey", 1, {"username", "method"}, [](S& s) { s.getSharedKeyRequest(); }},
        {"register",
         6,
         {"username", "password", "device", "platform"},
         [](S& s) { s.registerAccountRequest(); }},
        {"watermark", 6, {}, [](S& s) { s.watermarkRequest(); }},
        {"menu", 6, {}, [](S& s) { s.menuRequest(); }},
        {"online", 1,
         plus(plus(plus({"userid", "method", "username", "refreshkey", "entityid", "version", "device",
                         "platform", "clienttime", "screenlock"},
                        dev),
                   pos),
              {}),
         [](S& s) { s.knockOnlineRequest(); }},
        {"visibleres", 6, {"username", "accesskey", "userid"}, [](S& s) { s.visibleresMethod(); }},
        {"applyres",
         6,
         {"username", "accesskey", "userid", "resid", "type"},
         [](S& s) { s.applyresMethod({"r"}, "1"); }},
        {"resgroup", 3, {}, [](S& s) { s.resgroupMethod(); }},
        {"active", 1, {"userid", "entityid"}, [](S& s) { s.activeRequest(); }},
        {"loginlogo", 6, {}, [](S& s) { s.loginlogoRequest(); }},
        {"syslogo", 6, {}, [](S& s) { s.syslogoRequest(); }},
        {"accesspolicy", 1, {"userid", "platform", "version"}, [](S& s) { s.accesspolicyRequest(); }},
        {"terminfo", 8,
         plus({"userid", "entityid", "ipaddr", "province", "city", "mac", "hostname", "clienttime",
               "screenlock", "osverion", "version", "longitude", "latitude"},
              pos),
         [](S& s) { s.terminfoRequest2(); }},
        {"challengeV2",
         1,
         {"refreshkey", "entityid", "code", "state"},
         [](S& s) { s.challengeV2Request("1"); }},
        {"otp", 1, {"refreshkey", "entityid", "multiauth", "code"}, [](S& s) { s.otpRequest("1"); }},
        {"sms", 1, {"refreshkey", "entityid", "multiauth", "code"}, [](S& s) { s.smsRequest("1"); }},
        {"email", 1, {"refreshkey", "entityid", "multiauth", "code"}, [](S& s) { s.emailRequest("1"); }},
        {"accesspolicyV2",
         1,
         {"refreshkey", "entityid", "platform", "version"},
         [](S& s) { s.accesspolicyV2Request(); }},
        {"access", 1,
         plus({"refreshkey", "entityid", "hostname", "passwdply", "clienttime", "screenlock", "osverion"},
              pos),
         [](S& s) { s.accessRequest(); }},
        {"onlineV2", 1, {"refreshkey", "entityid"}, [](S& s) { s.onlineV2Request(); }},
        {"addcomresV2", 3, {"userid", "resid"}, [](S& s) { s.addCommonResV2Method({"r"}); }},
        {"delcomresV2", 3, {"userid", "resid"}, [](S& s) { s.delCommonResV2Method({"r"}); }},
        {"autoopen", 3, {}, [](S& s) { s.autoopenRequest(); }},
        {"ssoV2",
         3,
         {"userid", "username", "appcode", "link", "resid"},
         [](S& s) { s.singleLoginRequest("a", "l", "r"); }},
        {"challenge", 1,
         plus(plus({"method", "state", "code", "userid", "username", "refreshkey", "entityid", "version",
                    "device", "platform", "triggergoldbank", "goldbankmethod", "smsconfirm", "mainacctid",
                    "mainacctmobile", "apmainacctid"},
                   dev),
              pos),
         [](S& s) { s.knockChallengeRequest("1", true, "m"); }},
        // Last: the testbed refuses it, and a refused "offline" ends the session.
        {"offline", 6, {"userid", "entityid"}, [](S& s) { s.deviceOfflineRequest(DeviceModel{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The sign-in may already have sent a request with the same command, so only entries after
        // this point are accepted. The link is up, so the transcript is not empty and back() is
        // valid.
        const auto from = bed->transcript().entries().back().value("seq", 0);
        c.send(*session);
        auto e = waitEntry([&](const json& x) { return x.value("seq", 0) > from && isRequest(x, c.command); },
                           10s);
        // ASSERT ends the whole test at the first request that does not arrive, since the rows
        // after it depend on a working link.
        ASSERT_TRUE(e);
        // The issued pair is stored and the link comes up again with it; what follows goes there.
        if (std::string_view(c.command) == "active") {
            ASSERT_TRUE(waitEntry(
                [&](const json& x) { return x.value("seq", 0) > from && x.value("event", "") == "link up"; },
                10s));
            // The testbed sees the link before the client has taken it over; a request sent in
            // between would be dropped.
            ASSERT_TRUE(eventually([&] { return session->ctlChannelActive(); }, 10s));
        }
        EXPECT_EQ(e->value("type", -1), c.type);
        const json& body = (*e)["body"];
        // Comparing the full body also rejects a "content" that is present but empty.
        if (c.members.empty()) {
            EXPECT_EQ(body, json({{"command", c.command}}));
            continue;
        }
        std::set<std::string> got, want(c.members.begin(), c.members.end());
        // Collects key names only. Comparing sets ignores order and reports missing as well as
        // surplus members.
        for (auto it = body["content"].begin(); it != body["content"].end(); ++it) got.insert(it.key());
        EXPECT_EQ(got, want);
        // A set drops repeats silently, so a key listed twice, for instance through two joined
        // lists that overlap, would otherwise go unnoticed.
        EXPECT_EQ(want.size(), c.members.size()) << "a member is listed twice";
    }
    // Some counts the protocol fixes.
    SCOPED_TRACE("counts");
    // The row before the last is "challenge", with 16 keys of its own, 12 for the device and 8
    // more: 36. The index counts from the end, so a row added after "challenge" has to be
    // reflected here.
    EXPECT_EQ(cases[cases.size() - 2].members.size(), 36u);
}

// Places an issued pair in the Library folder before the first knock and checks that the link
// presents it, that it is left unchanged, and that the other files are filled in from the
// resources with private modes.
TEST_F(ControllerLink, ActivationKeepsTheIssuedPairAndUsesIt) {
    startTestbed();
    const fs::path library = home.path() / "zelqa";
    // These helpers return an error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(createPrivateDirectories(library));
    // The issued name carries the user and entity, so it can be told apart from the bundle's
    // "zelqa-testbed-client" when the testbed reports the certificate it saw.
    const auto issued = testbed::issueClientPair(pki, "zelqa-testbed-client/u1/" + std::string(kTestEntity));
    ASSERT_FALSE(writeFileAtomically(library / "client2.crt", issued.certPem));
    ASSERT_FALSE(writeFileAtomically(library / "client2.key", issued.keyPem));
    // Switches the session to the Library folder. It has to happen before the knock, because the
    // certificates are needed when the link is set up.
    session->setLibraryCertificates(true);

    const json up = linkUp();
    EXPECT_EQ(up.value("clientCertificate", ""), "zelqa-testbed-client/u1/" + std::string(kTestEntity));
    EXPECT_EQ(readFile(library / "client2.crt"), issued.certPem);
    EXPECT_EQ(readFile(library / "client2.key"), issued.keyPem);
    // The test did not write these two files; they must have been copied from the resource
    // directory while the link came up.
    EXPECT_EQ(readFile(library / "client.crt"), readFile(pki / "client.crt"));
    EXPECT_EQ(readFile(library / "controllerca.crt"), readFile(pki / "controllerca.crt"));
    EXPECT_EQ(linkFileMode(library), 0700u);
    for (const char* f : {"client.key", "client2.key", "client.crt", "gatewayca.crt"})
        EXPECT_EQ(linkFileMode(library / f), 0600u) << f;
}

// The Library folder is in use but holds no client2 pair. The link must still come up with the
// bundle's pair, log the missing path, and leave client2.crt filled with the bundle's certificate.
TEST_F(ControllerLink, ActivatedWithoutClient2UsesTheBundlePair) {
    startTestbed();
    const fs::path library = home.path() / "zelqa";
    ASSERT_FALSE(createPrivateDirectories(library));
    ASSERT_FALSE(writeFileAtomically(library / "client.crt", readFile(pki / "client.crt")));
    session->setLibraryCertificates(true);
    // The capture starts before the link so that the message about the path is not missed.
    LogCapture log;
    const json up = linkUp();
    EXPECT_EQ(up.value("clientCertificate", ""), "zelqa-testbed-client");
    EXPECT_TRUE(log.contains("clientPath is invalid"));
    EXPECT_EQ(readFile(library / "client2.crt"), readFile(pki / "client.crt"));
}

// A refused connection must end the registration before the hint is posted, since whoever receives
// the hint reads the behaviour at that moment. Checking the state after the wait would not show
// this order, so a second observer records it from inside the notification.
TEST_F(ControllerLink, RefusedTcpConnectShowsTheHint) {
    startTestbed();
    NotificationRecorder notes({note::systemHint});
    // What a window acting on the hint reads, at the moment the hint reaches it.
    std::promise<BehaviorType> behaviourAtHint;
    // Its value is unused; its address identifies the observer when adding and removing it.
    int hintReader = 0;
    NotificationCenter::defaultCenter().addObserver(&hintReader, note::systemHint, [&](const json&) {
        // Removed before the value is set, because setting a promise twice throws and a second
        // hint would do just that.
        NotificationCenter::defaultCenter().removeObserver(&hintReader);
        behaviourAtHint.set_value(session->signInState().curBehaviorType());
    });
    // A scope guard whose deleter unregisters the observer instead of freeing the int. It matters
    // when an ASSERT returns early: the observer refers to locals that are about to disappear.
    const std::unique_ptr<int, void (*)(int*)> stopReading(
        &hintReader, [](int* reader) { NotificationCenter::defaultCenter().removeObserver(reader); });
    // Starts from the registration state, so that the change to BehaviorConnect can be seen.
    session->signInState().setCurBehaviorType(BehaviorType::BehaviorRegister);
    session->signInState().setSvrhost("127.0.0.1");
    session->signInState().setSvrport("1");  // nothing listens there
    session->start();
    auto hint = notes.waitFor(note::systemHint, 5s);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->object.value("msg", ""), "连接失败");
    auto seen = behaviourAtHint.get_future();
    // A bounded wait turns a hint that never reached the observer into a failure, where get alone
    // would block forever.
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(seen.get(), BehaviorType::BehaviorConnect) << "the registration is over before the hint";
    // Checked again afterwards to show that nothing put the old behaviour back once the hint was
    // out.
    EXPECT_EQ(session->signInState().curBehaviorType(), BehaviorType::BehaviorConnect);
}

}  // namespace
