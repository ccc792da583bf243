#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/PacConfigHelp.h"
#include "dataplane/SocksPACProxy.h"
#include "platform/Paths.h"
#include "platform/Spawn.h"
#include "platform/SystemLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestApart.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Socks5Response rule(const char* matchtp, std::vector<std::string> pattern) {
    Socks5Response r;
    r.matchtp = matchtp;
    r.pattern = std::move(pattern);
    return r;
}

const std::vector<Socks5Response> kRules{
    rule("domain", {"corp.example", "*.apps.example"}),
    rule("express", {"*.dev.example", "build-*.example"}),
    rule("subnet", {"10.0.0.0/8", "192.168.7.0/24", "172.16.0.0/0"}),
};

struct HttpAnswer {
    int curlStatus = -1;
    std::string head;  // status line and headers as received
    std::string body;
};

// The server on a free loopback port, with our template and a fixed rule set, and curl as its
// client. Log lines are captured.
class PacServer : public ::testing::Test {
protected:
    void SetUp() override {
        curl = findProgram("curl");
        if (!curl) GTEST_SKIP() << "curl not installed";
        const char* root = std::getenv("ZELQA_SOURCE_DIR");
        ASSERT_NE(root, nullptr);
        resources.emplace("ZELQA_RESOURCES", (fs::path(root) / "resources").c_str());
        SystemLog::setSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(m);
            lines.emplace_back(line);
        });
        proxy.setRulesSource([] { return kRules; });
        proxy.setPortForTesting(0);
    }
    void TearDown() override {
        proxy.stopHttpServer();
        Paths::setOwnResourcesForTesting(std::nullopt);
        SystemLog::setSinkForTesting({});
    }
    bool logged(std::string_view text) {
        std::lock_guard lock(m);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string url(const std::string& target) {
        return "http://127.0.0.1:" + std::to_string(*proxy.listeningPort()) + target;
    }
    HttpAnswer get(const std::string& target, std::vector<std::string> extra = {}) {
        const fs::path headFile = tmp / "head";
        const fs::path bodyFile = tmp / "body";
        fs::remove(headFile);
        fs::remove(bodyFile);
        std::vector<std::string> args{"-sS", "--noproxy",       "*",  "--max-time",     "10",
                                      "-D",  headFile.string(), "-o", bodyFile.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(target));
        auto r = spawnProgram(curl->string(), args);
        HttpAnswer a;
        a.curlStatus = r.status;
        std::ifstream h(headFile, std::ios::binary), b(bodyFile, std::ios::binary);
        a.head.assign(std::istreambuf_iterator<char>(h), {});
        a.body.assign(std::istreambuf_iterator<char>(b), {});
        return a;
    }

    std::optional<fs::path> curl;
    std::optional<test::ScopedEnv> resources;
    test::TempDir tmp{"zelqa-pac-server"};
    SocksPACProxy proxy;
    std::mutex m;
    std::vector<std::string> lines;
};

TEST_F(PacServer, ServesTheScriptWithItsHeadersInOrder) {
    proxy.startHttpServer();
    ASSERT_TRUE(proxy.listeningPort());
    EXPECT_TRUE(logged("创建http监听成功"));
    const auto a = get("/proxy.pac");
    EXPECT_EQ(a.curlStatus, 0);
    const std::string script = proxy.getDomains();
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(a.body, script);
    EXPECT_EQ(a.head,
              "HTTP/1.1 200 OK\r\n"
              "Cache-Control: no-cache\r\n"
              "Connection: close\r\n"
              "Content-Type: application/x-ns-proxy-autoconfig\r\n"
              "Content-Length: " +
                  std::to_string(script.size()) + "\r\n\r\n");
    EXPECT_TRUE(logged("pac内容:"));
    // A query string does not change the resource; HEAD gets the head alone.
    EXPECT_EQ(get("/proxy.pac?reload=1").body, script);
    const auto head = get("/proxy.pac", {"-I"});
    EXPECT_NE(head.head.find("Content-Length: " + std::to_string(script.size())), std::string::npos);
    EXPECT_EQ(head.body.find("FindProxyForURL"), std::string::npos);
}

TEST_F(PacServer, NoScriptIsServedAsAnEmptyBody) {
    proxy.setRulesSource([] {
        Socks5Response noPatterns;
        noPatterns.matchtp = "domain";
        return std::vector<Socks5Response>{rule("domain", {"corp.example"}), noPatterns};
    });
    proxy.startHttpServer();
    ASSERT_TRUE(proxy.listeningPort());
    const auto a = get("/proxy.pac");
    EXPECT_EQ(a.curlStatus, 0);
    EXPECT_EQ(a.head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(a.head.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(a.body, "");
}

TEST_F(PacServer, MissingTemplateIsAnErrorNotAnEmptyScript) {
    const fs::path empty = tmp / "no-resources";
    fs::create_directories(empty);
    resources.reset();
    resources.emplace("ZELQA_RESOURCES", empty.c_str());
    Paths::setOwnResourcesForTesting(empty);
    proxy.startHttpServer();
    ASSERT_TRUE(proxy.listeningPort());
    const auto a = get("/proxy.pac");
    EXPECT_EQ(a.curlStatus, 0);
    EXPECT_EQ(a.head.substr(0, 12), "HTTP/1.1 503") << a.head;
    EXPECT_EQ(a.head.find("application/x-ns-proxy-autoconfig"), std::string::npos);
    EXPECT_TRUE(logged("获取sdp.js路径"));
    EXPECT_FALSE(logged("pac内容:"));
}

// Requests sent back to back on one connection, without waiting for answers.
TEST_F(PacServer, PipelinedRequestsAreEachAnsweredInOrder) {
    proxy.startHttpServer();
    ASSERT_TRUE(proxy.listeningPort());
    const std::string script = proxy.getDomains();
    ASSERT_FALSE(script.empty());
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), *proxy.listeningPort()});
    const std::string requests =
        "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "POST /wpad.dat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
        "HEAD /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(requests));
    // Every answer says "Connection: close": the server closes once it has answered all three.
    std::string stream;
    boost::system::error_code ec;
    char buf[4096];
    while (!ec) stream.append(buf, s.read_some(boost::asio::buffer(buf), ec));
    EXPECT_EQ(ec, boost::asio::error::eof);

    const std::string head =
        "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\n"
        "Content-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
        std::to_string(script.size()) + "\r\n\r\n";
    EXPECT_EQ(stream, head + script + head + script + head);
}

TEST_F(PacServer, AnyPathGetsTheScript) {
    proxy.startHttpServer();
    ASSERT_TRUE(proxy.listeningPort());
    for (const std::string target : {"/wpad.dat", "/", "/proxy.pac/x", "/proxy.pac?v=2"}) {
        SCOPED_TRACE(target);
        const auto a = get(target);
        EXPECT_EQ(a.head.substr(0, 12), "HTTP/1.1 200");
        EXPECT_EQ(a.body, proxy.getDomains());
    }
}

TEST_F(PacServer, RefusesOversizedRequests) {
    proxy.startHttpServer();
    ASSERT_TRUE(proxy.listeningPort());
    struct Case {
        const char* name;
        std::string target;
        std::vector<std::string> extra;
        std::string status;
    };
    const fs::path bigBody = tmp / "big";
    std::ofstream(bigBody) << std::string(20000, 'b');
    const std::vector<Case> cases = {
        {"long target", "/proxy.pac?" + std::string(2000, 'q'), {}, "414"},
        {"huge header", "/proxy.pac", {"-H", "X-Filler: " + std::string(10000, 'h')}, "431"},
        {"huge body", "/proxy.pac", {"--data-binary", "@" + bigBody.string(), "-H", "Expect:"}, "413"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = get(c.target, c.extra);
        EXPECT_EQ(a.curlStatus, 0);
        EXPECT_EQ(a.head.substr(0, 12), "HTTP/1.1 " + c.status);
        EXPECT_NE(a.head.find("Connection: close"), std::string::npos);
        EXPECT_EQ(a.body.find("FindProxyForURL"), std::string::npos);
    }
    // Still serving after all that.
    EXPECT_EQ(get("/proxy.pac").body, proxy.getDomains());
}

TEST_F(PacServer, StopClosesAndStartServesAgain) {
    proxy.startHttpServer();
    ASSERT_TRUE(proxy.listeningPort());
    const std::string first = url("/proxy.pac");
    proxy.stopHttpServer();
    EXPECT_TRUE(logged("关闭 http server 成功"));
    EXPECT_FALSE(proxy.listeningPort());
    auto r = spawnProgram(curl->string(), {"-sS", "--noproxy", "*", "--max-time", "5", first});
    EXPECT_EQ(r.status, 7);  // could not connect
    proxy.stopHttpServer();  // harmless again

    proxy.startHttpServer();
    ASSERT_TRUE(proxy.listeningPort());
    proxy.startHttpServer();  // a second start replaces the running server
    ASSERT_TRUE(proxy.listeningPort());
    EXPECT_EQ(get("/proxy.pac").curlStatus, 0);
}

TEST_F(PacServer, BindFailureIsLoggedAndNothingServes) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    proxy.setPortForTesting(taken.local_endpoint().port());
    EXPECT_FALSE(proxy.startHttpServer());
    EXPECT_FALSE(proxy.listeningPort());
    EXPECT_TRUE(logged("创建http监听失败: "));
}

TEST_F(PacServer, DefaultEndpointIsLoopback8090) {
    SocksPACProxy fresh;
    fresh.startHttpServer();
    if (!fresh.listeningPort()) GTEST_SKIP() << "127.0.0.1:8090 is in use on this machine";
    EXPECT_EQ(*fresh.listeningPort(), 8090);
    auto r =
        spawnProgram(curl->string(), {"-sS", "--noproxy", "*", "--max-time", "10", "-o", "/dev/null", "-w",
                                      "%{http_code} %{content_type}", "http://127.0.0.1:8090/proxy.pac"});
    EXPECT_EQ(r.out, "200 application/x-ns-proxy-autoconfig");
    fresh.stopHttpServer();
}

// The served script run by a real PAC evaluator (pacparser). Host names are resolved by a table
// in the test, so evaluating never sends a DNS query.
TEST_F(PacServer, RealEvaluatorAnswersTheProxyForMatchingDestinations) {
    auto python = findProgram("python3");
    if (!python || spawnProgram(python->string(), {"-c", "import pacparser"}).status != 0)
        GTEST_SKIP() << "python3-pacparser not installed";
    proxy.startHttpServer();
    ASSERT_TRUE(proxy.listeningPort());
    const auto served = get("/proxy.pac");
    ASSERT_EQ(served.curlStatus, 0);
    std::ofstream(tmp / "proxy.pac") << served.body;

    const std::string socks = "SOCKS5 127.0.0.1:1080; SOCKS 127.0.0.1:1080; DIRECT;";
    const std::vector<std::pair<std::string, std::string>> table = {
        {"http://corp.example/", socks},               // domain itself
        {"https://wiki.corp.example/page", socks},     // below a domain
        {"https://WIKI.Corp.Example/", socks},         // case does not matter
        {"http://x.apps.example/", socks},             // "*." domain rule
        {"http://apps.example/", socks},               // and its base name
        {"http://notcorp.example/", "DIRECT"},         // a suffix that is not a label
        {"http://corp.example.evil.test/", "DIRECT"},  // the domain elsewhere in the name
        {"http://api.dev.example:8443/x", socks},      // expression
        {"http://build-42.example/", socks},           // expression
        {"http://dev.example/", "DIRECT"},             // expression needs the label
        {"http://10.20.30.40/", socks},                // subnet by address
        {"http://192.168.7.9/", socks},                // subnet by address
        {"http://192.168.8.9/", "DIRECT"},             // outside every subnet
        {"http://172.16.1.1/", "DIRECT"},              // a /0 rule was dropped
        {"http://db.internal.test/", socks},           // name that resolves into a subnet
        {"http://www.public.test/", "DIRECT"},         // name that resolves elsewhere
        {"http://unknown.test/", "DIRECT"},            // name that does not resolve
        {"http://localhost/", "DIRECT"},
    };
    json urls = json::array();
    for (const auto& [u, _] : table) urls.push_back(u);
    const std::string program = R"PY(
import json, sys, pacparser
from urllib.parse import urlsplit
script = open(sys.argv[1]).read()
script += """
function dnsResolve(h) {
    var t = {"db.internal.test": "10.1.2.3", "www.public.test": "93.184.216.34", "localhost": "127.0.0.1"};
    return t.hasOwnProperty(h) ? t[h] : null;
}
"""
pacparser.init()
pacparser.parse_pac_string(script)
out = [pacparser.find_proxy(u, urlsplit(u).hostname) for u in json.loads(sys.argv[2])]
print(json.dumps(out))
)PY";
    auto r = spawnProgram(python->string(), {"-c", program, (tmp / "proxy.pac").string(), urls.dump()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto answers = json::parse(r.out);
    ASSERT_EQ(answers.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(answers[i], table[i].second) << table[i].first;
}

// GNOME's proxy setting in a throwaway keyfile back end: the desktop of whoever runs the tests is
// never touched.
class PacServerDesktop : public PacServer {
protected:
    void SetUp() override {
        PacServer::SetUp();
        if (IsSkipped()) return;
        gsettings = findProgram("gsettings");
        if (!gsettings) GTEST_SKIP() << "gsettings not installed (libglib2.0-bin)";
        backend.emplace("GSETTINGS_BACKEND", "keyfile");
        home.emplace("XDG_CONFIG_HOME", config.path().c_str());
        auto schemas = spawnProgram(gsettings->string(), {"list-schemas"});
        if (schemas.out.find("org.gnome.system.proxy\n") == std::string::npos)
            GTEST_SKIP() << "schema org.gnome.system.proxy not installed (gsettings-desktop-schemas)";
    }
    void TearDown() override {
        PacServer::TearDown();  // stops first, while the back end is still ours
        home.reset();
        backend.reset();
    }
    std::string value(const char* key) {
        return spawnProgram(gsettings->string(), {"get", "org.gnome.system.proxy", key}).out;
    }
    void put(const char* key, const std::string& v) {
        ASSERT_EQ(spawnProgram(gsettings->string(), {"set", "org.gnome.system.proxy", key, v}).status, 0);
    }
    // "MODE URL" as gsettings prints them.
    std::string setting() {
        std::string mode = value("mode"), url = value("autoconfig-url");
        for (std::string* text : {&mode, &url})
            while (!text->empty() && text->back() == '\n') text->pop_back();
        return mode + " " + url;
    }
    json keptText() {
        std::ifstream in(PacConfigHelp::keptSettingFile());
        return json::parse(in, nullptr, false);
    }
    // A gsettings of the test's, `name` in the test's folder: the shell lines `first`, with the
    // arguments as given ($1 "set", $3 the key, $4 the value), then the real one.
    fs::path gsettingsWith(const char* name, const std::string& first) {
        const fs::path wrapper = tmp / name;
        std::ofstream(wrapper) << "#!/bin/sh\n" << first << "exec '" << gsettings->string() << "' \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        return wrapper;
    }
    // A process of its own points the desktop at us as a run does, and is killed at once.
    void runKilledAfterPointingTheDesktopAtUs() {
        const auto run = test::runTestApart("PacServerDesktopApart.DISABLED_PointsTheDesktopAtUsAndIsKilled");
        ASSERT_FALSE(run.timedOut) << "the run that points the desktop at us did not end\n" << run.out;
        ASSERT_EQ(run.status, 128 + SIGKILL) << run.error << run.out;
    }

    std::optional<fs::path> gsettings;
    test::TempDir config{"zelqa-pac-gsettings"};
    std::optional<test::ScopedEnv> backend;
    std::optional<test::ScopedEnv> home;
};

// The run PacServerDesktop kills, started by it in a process of its own with its desktop's back end:
// it keeps the user's setting and points the desktop at the product's address, as a run serving on
// 127.0.0.1:8090 does.
TEST(PacServerDesktopApart, DISABLED_PointsTheDesktopAtUsAndIsKilled) {
    const auto users = PacConfigHelp::currentSetting();
    ASSERT_TRUE(users);
    PacConfigHelp::keepSetting(*users);
    ASSERT_TRUE(PacConfigHelp::startPacProxy());
    ::raise(SIGKILL);
}

TEST_F(PacServerDesktop, UrlIsSetWhileServingAndResetWhenTheServerStops) {
    proxy.stopHttpServer();  // never set: the desktop is left alone
    EXPECT_FALSE(fs::exists(config / "glib-2.0/settings/keyfile"));

    ASSERT_TRUE(proxy.startHttpServer());
    EXPECT_EQ(proxy.setPacPath(), SocksPACProxy::PacPath::set);
    EXPECT_EQ(value("mode"), "'auto'\n");
    EXPECT_EQ(value("autoconfig-url"), "'" + url("/proxy.pac") + "'\n");

    proxy.stopHttpServer();
    EXPECT_EQ(value("mode"), "'none'\n");
    EXPECT_EQ(value("autoconfig-url"), "''\n");
    proxy.stopHttpServer();  // again: nothing more changes
    EXPECT_EQ(value("mode"), "'none'\n");
}

TEST_F(PacServerDesktop, TheUsersOwnSettingComesBack) {
    put("autoconfig-url", "'http://wpad.corp.example/wpad.dat'");
    put("mode", "'manual'");
    ASSERT_TRUE(proxy.startHttpServer());
    proxy.setPacPath();
    proxy.setPacPath();  // a second call must not save our own URL as the user's
    EXPECT_EQ(value("mode"), "'auto'\n");
    // While ours is in place the user's setting is on disk too, private to the user.
    const fs::path kept = config / "zelqa" / "desktop-proxy.json";
    ASSERT_EQ(kept, PacConfigHelp::keptSettingFile());
    EXPECT_EQ(keptText(),
              json({{"mode", "'manual'"}, {"autoconfig-url", "'http://wpad.corp.example/wpad.dat'"}}));
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(kept.parent_path()).permissions(), fs::perms::owner_all);
    proxy.stopHttpServer();
    EXPECT_EQ(value("mode"), "'manual'\n");
    EXPECT_EQ(value("autoconfig-url"), "'http://wpad.corp.example/wpad.dat'\n");
    EXPECT_FALSE(fs::exists(kept)) << "forgotten once it is back";
}

// A start after a run that was killed (SIGKILL right after it pointed the desktop at us) puts the
// user's setting back key by key: a key that still holds what the run wrote gets the user's value,
// one the user changed since keeps theirs; the copy is gone afterwards in every case.
TEST_F(PacServerDesktop, AStartPutsBackKeyByKeyWhatAKilledRunLeft) {
    const std::string ours = std::string("'") + PacConfigHelp::kPacUrl + "'";
    struct Case {
        const char* what;
        const char* mode;  // the desktop's setting at the start; none: as the killed run left it
        std::string url;
        std::string expected;  // "MODE URL" afterwards
    };
    for (const Case& c :
         {Case{"still ours", nullptr, "", "'manual' 'http://wpad.corp.example/wpad.dat'"},
          Case{"turned off since", "'none'", "''", "'none' ''"},
          Case{"turned off, our address left", "'none'", ours, "'none' 'http://wpad.corp.example/wpad.dat'"},
          Case{"manual chosen, our address left", "'manual'", ours,
               "'manual' 'http://wpad.corp.example/wpad.dat'"},
          Case{"another script since", "'auto'", "'http://other.example/p.pac'",
               "'manual' 'http://other.example/p.pac'"},
          Case{"both changed since", "'none'", "'http://other.example/p.pac'",
               "'none' 'http://other.example/p.pac'"}}) {
        SCOPED_TRACE(c.what);
        put("autoconfig-url", "'http://wpad.corp.example/wpad.dat'");
        put("mode", "'manual'");
        runKilledAfterPointingTheDesktopAtUs();
        ASSERT_EQ(setting(), "'auto' " + ours);
        ASSERT_TRUE(fs::exists(PacConfigHelp::keptSettingFile()));
        if (c.mode) {
            put("autoconfig-url", c.url);
            put("mode", c.mode);
        }
        PacConfigHelp::restoreLeftBehindSetting();
        EXPECT_EQ(setting(), c.expected);
        EXPECT_FALSE(fs::exists(PacConfigHelp::keptSettingFile()));
    }
}

// The copy a running process keeps is its own: a start meanwhile changes nothing.
TEST_F(PacServerDesktop, ASettingKeptByARunningProcessIsLeftAlone) {
    put("mode", "'manual'");
    ASSERT_TRUE(proxy.startHttpServer());
    proxy.setPacPath();
    PacConfigHelp::restoreLeftBehindSetting();
    EXPECT_EQ(value("mode"), "'auto'\n");
    EXPECT_TRUE(fs::exists(PacConfigHelp::keptSettingFile()));
    EXPECT_TRUE(logged("kept by a running Zelqa; left alone"));
    proxy.stopHttpServer();
    EXPECT_EQ(value("mode"), "'manual'\n");
}

// What cannot be put back now waits for a later start; a file without a setting is dropped.
TEST_F(PacServerDesktop, AKeptSettingWaitsWhileTheDesktopCannotBeRead) {
    put("mode", "'manual'");
    runKilledAfterPointingTheDesktopAtUs();
    PacConfigHelp::setProgramForTesting(config / "no-gsettings-here");
    PacConfigHelp::restoreLeftBehindSetting();
    PacConfigHelp::setProgramForTesting(std::nullopt);
    EXPECT_TRUE(fs::exists(PacConfigHelp::keptSettingFile()));
    PacConfigHelp::restoreLeftBehindSetting();
    EXPECT_EQ(value("mode"), "'manual'\n");

    runKilledAfterPointingTheDesktopAtUs();
    std::ofstream(PacConfigHelp::keptSettingFile()) << "{\"mode\": 1}";
    PacConfigHelp::restoreLeftBehindSetting();
    EXPECT_FALSE(fs::exists(PacConfigHelp::keptSettingFile()));
    EXPECT_EQ(setting(), "'none' ''") << "nobody serves the script";
    EXPECT_TRUE(logged("holds no proxy setting"));
}

// A copy on disk that no running process holds is the user's setting at the next sign-in: a run
// killed while another process held the copy (whose start therefore left it alone), or whose copy
// the start could not put back as the desktop could not be read, left the desktop on our address.
// The sign-in keeps that copy, with a key the user changed since taken from the desktop as the
// put-back decides, and its stop gives the user's own setting back.
TEST_F(PacServerDesktop, ACopyNoRunningProcessHoldsIsTheUsersAtTheNextSignIn) {
    const std::string ours = std::string("'") + PacConfigHelp::kPacUrl + "'";
    const std::string other = "'http://other.example/p.pac'";
    const fs::path lockFile = PacConfigHelp::keptSettingFile().parent_path() / "desktop-proxy.lock";
    enum class AtTheStart { anotherHoldsTheCopy, desktopUnreadable };
    struct Case {
        const char* what;
        AtTheStart start;
        std::optional<std::string> mode, url;  // what the user set since the start; none: untouched
        PacConfigHelp::Setting users;          // the user's setting the sign-in keeps
    };
    for (const Case& c : {Case{"killed while another process held the copy",
                               AtTheStart::anotherHoldsTheCopy,
                               std::nullopt,
                               std::nullopt,
                               {"'manual'", "'http://wpad.corp.example/wpad.dat'"}},
                          Case{"the desktop could not be read at the start",
                               AtTheStart::desktopUnreadable,
                               std::nullopt,
                               std::nullopt,
                               {"'manual'", "'http://wpad.corp.example/wpad.dat'"}},
                          Case{"the mode picked since",
                               AtTheStart::anotherHoldsTheCopy,
                               "'none'",
                               std::nullopt,
                               {"'none'", "'http://wpad.corp.example/wpad.dat'"}},
                          Case{"both keys changed since",
                               AtTheStart::desktopUnreadable,
                               "'none'",
                               other,
                               {"'none'", other}}}) {
        SCOPED_TRACE(c.what);
        put("autoconfig-url", "'http://wpad.corp.example/wpad.dat'");
        put("mode", "'manual'");
        runKilledAfterPointingTheDesktopAtUs();
        ASSERT_EQ(keptText(),
                  json({{"mode", "'manual'"}, {"autoconfig-url", "'http://wpad.corp.example/wpad.dat'"}}));
        int lock = -1;
        if (c.start == AtTheStart::anotherHoldsTheCopy) {
            lock = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(lock, 0);
            ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        } else {
            PacConfigHelp::setProgramForTesting(config / "no-gsettings-here");
        }
        PacConfigHelp::restoreLeftBehindSetting();
        PacConfigHelp::setProgramForTesting(std::nullopt);
        if (lock >= 0) ::close(lock);
        ASSERT_EQ(setting(), "'auto' " + ours) << "the start put nothing back";
        if (c.url) put("autoconfig-url", *c.url);
        if (c.mode) put("mode", *c.mode);

        ASSERT_TRUE(proxy.startHttpServer());
        EXPECT_EQ(proxy.setPacPath(), SocksPACProxy::PacPath::set);
        EXPECT_EQ(keptText(), json({{"mode", c.users.mode}, {"autoconfig-url", c.users.autoconfigUrl}}))
            << "the sign-in keeps the user's setting";
        proxy.stopHttpServer();
        EXPECT_EQ(setting(), c.users.mode + " " + c.users.autoconfigUrl);
        EXPECT_FALSE(fs::exists(PacConfigHelp::keptSettingFile()));
    }
}

// A start that finds the desktop on our address with nothing of the user's to put back (no copy, or
// one that holds no proxy setting) turns the automatic proxy off, as nobody serves the script;
// while a running process holds the lock it changes nothing.
TEST_F(PacServerDesktop, AStartWithoutTheUsersSettingTurnsOurAddressOff) {
    const std::string ours = std::string("'") + PacConfigHelp::kPacUrl + "'";
    const fs::path kept = PacConfigHelp::keptSettingFile();
    const fs::path lockFile = kept.parent_path() / "desktop-proxy.lock";
    struct Case {
        const char* what;
        bool folder;
        std::optional<std::string> copy;  // none: no file
        bool lockHeld;
    };
    const std::string aSetting = R"({"mode": "'manual'", "autoconfig-url": "''"})";
    for (const Case& c :
         {Case{"no folder", false, std::nullopt, false}, Case{"no copy", true, std::nullopt, false},
          Case{"broken text", true, "{ nope", false},
          Case{"far more than a setting", true, aSetting + std::string(1 << 20, ' '), false},
          Case{"an address that is no string", true,
               R"({"mode": "'auto'", "autoconfig-url": "'file:///tmp/p.pac"})", false},
          Case{"no copy, the lock held", true, std::nullopt, true},
          Case{"broken text, the lock held", true, "{ nope", true}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(kept.parent_path());
        if (c.folder) fs::create_directories(kept.parent_path());
        if (c.copy) std::ofstream(kept) << *c.copy;
        int lock = -1;
        if (c.lockHeld) {
            lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(lock, 0);
            ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        }
        put("autoconfig-url", ours);
        put("mode", "'auto'");
        PacConfigHelp::restoreLeftBehindSetting();
        EXPECT_EQ(setting(), c.lockHeld ? "'auto' " + ours : "'none' ''");
        EXPECT_EQ(fs::exists(kept), c.lockHeld && c.copy.has_value());
        if (lock >= 0) ::close(lock);
    }
}

// What goes back to the desktop, from memory or from a kept copy, is the user's setting exactly as
// gsettings printed it, whatever the scheme of its address (a PAC file of the user's own, an address
// GNOME keeps while the mode is manual). Our own address never goes back (the empty one does), and
// what is no value of the keys (a mode the desktop does not have, an address that is no string as
// gsettings prints one, or longer than any address) turns the automatic proxy off instead.
TEST_F(PacServerDesktop, OnlyAProxySettingIsPutBack) {
    const std::string ours = std::string("'") + PacConfigHelp::kPacUrl + "'";
    struct Case {
        PacConfigHelp::Setting setting;
        std::string expected;  // "MODE URL" afterwards; empty: as given
    };
    const std::string off = "'none' ''";
    for (const Case& c :
         {Case{{"'manual'", "''"}, ""}, Case{{"'auto'", "'https://wpad.corp.example/wpad.dat'"}, ""},
          Case{{"'manual'", "'file:///etc/wpad.dat'"}, ""}, Case{{"'auto'", "'file:///etc/proxy.pac'"}, ""},
          Case{{"'auto'", "'http://wpad.corp.example/a b'"}, ""}, Case{{"'auto'", "'--help'"}, ""},
          Case{{"'auto'", "\"http://wpad.corp.example/it's.pac\""}, ""},
          Case{{"'auto'", "'http://wpad.corp.example/it\\'s.pac'"},
               "'auto' \"http://wpad.corp.example/it's.pac\""},
          Case{{"'manual'", ours}, "'manual' ''"}, Case{{"'manual'", "'http://x.example/' + 'y'"}, off},
          Case{{"'manual'", "'http://x.example/\\'"}, off}, Case{{"'manual'", "'http://x.example/\\q'"}, off},
          Case{{"'manual'", "'http://x.example/\n'"}, off},
          Case{{"'manual'", "'http://x.example/" + std::string(9000, 'a') + "'"}, off},
          Case{{"'manual'", "http://x.example/"}, off}, Case{{"'manual' ", "''"}, off},
          Case{{"'auto'", ours}, off}}) {
        SCOPED_TRACE(c.setting.mode + " " + c.setting.autoconfigUrl);
        put("autoconfig-url", ours);
        put("mode", "'auto'");
        const std::string expected =
            c.expected.empty() ? c.setting.mode + " " + c.setting.autoconfigUrl : c.expected;
        EXPECT_TRUE(PacConfigHelp::putBack(c.setting, PacConfigHelp::kPacUrl));
        EXPECT_EQ(setting(), expected) << "from memory";

        put("autoconfig-url", ours);
        put("mode", "'auto'");
        fs::create_directories(PacConfigHelp::keptSettingFile().parent_path());
        std::ofstream(PacConfigHelp::keptSettingFile())
            << json{{"mode", c.setting.mode}, {"autoconfig-url", c.setting.autoconfigUrl}}.dump();
        PacConfigHelp::restoreLeftBehindSetting();
        EXPECT_EQ(setting(), expected) << "from a kept copy";
        EXPECT_FALSE(fs::exists(PacConfigHelp::keptSettingFile()));
    }
}

// A stop that cannot put the user's setting back keeps it, in memory and on disk: the next start in
// the same run, of this server or of another one of the process, saves that setting again, never
// our own address, and the stop after it puts the user's setting back.
TEST_F(PacServerDesktop, AFailedRestoreKeepsTheUsersSettingForTheNextStop) {
    const json users{{"mode", "'manual'"}, {"autoconfig-url", "'http://wpad.corp.example/wpad.dat'"}};
    const fs::path kept = PacConfigHelp::keptSettingFile();
    for (const bool sameServer : {false, true}) {
        SCOPED_TRACE(sameServer ? "the same server next" : "another server next");
        put("autoconfig-url", "'http://wpad.corp.example/wpad.dat'");
        put("mode", "'manual'");
        ASSERT_TRUE(proxy.startHttpServer());
        proxy.setPacPath();
        ASSERT_EQ(value("mode"), "'auto'\n");
        EXPECT_EQ(keptText(), users);

        PacConfigHelp::setProgramForTesting(config / "no-gsettings-here");
        proxy.stopHttpServer();
        PacConfigHelp::setProgramForTesting(std::nullopt);
        ASSERT_EQ(value("mode"), "'auto'\n") << "the desktop did not take it back";
        EXPECT_EQ(keptText(), users);

        SocksPACProxy other;
        other.setRulesSource([] { return kRules; });
        other.setPortForTesting(0);
        SocksPACProxy& next = sameServer ? proxy : other;
        ASSERT_TRUE(next.startHttpServer());
        next.setPacPath();
        EXPECT_EQ(keptText(), users) << "still the user's";
        next.stopHttpServer();
        EXPECT_EQ(setting(), "'manual' 'http://wpad.corp.example/wpad.dat'");
        EXPECT_FALSE(fs::exists(kept));
    }
}

// The desktop changes only once the user's setting is safe on disk: when the copy cannot be
// written (no folder can be made, another user's folder, another running process keeping its own),
// the desktop is left exactly as it was and the start says why.
TEST_F(PacServerDesktop, TheDesktopChangesOnlyOnceTheUsersSettingIsOnDisk) {
    const fs::path kept = PacConfigHelp::keptSettingFile();
    const fs::path folder = kept.parent_path(), lockFile = folder / "desktop-proxy.lock";
    enum class Refusal { fileForFolder, othersFolder, lockHeld };
    for (const auto& [what, refusal] : {std::pair{"a file where the folder would be", Refusal::fileForFolder},
                                        std::pair{"another user's folder", Refusal::othersFolder},
                                        std::pair{"another process keeps its own", Refusal::lockHeld}}) {
        SCOPED_TRACE(what);
        if (refusal == Refusal::othersFolder && ::geteuid() != 0) continue;  // needs root to give it away
        fs::remove_all(folder);
        int lock = -1;
        if (refusal == Refusal::fileForFolder) std::ofstream(folder) << "a file where the folder would be";
        if (refusal == Refusal::othersFolder) {
            fs::create_directories(folder);
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        if (refusal == Refusal::lockHeld) {
            fs::create_directories(folder);
            lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(lock, 0);
            ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        }
        put("autoconfig-url", "'file:///etc/proxy.pac'");
        put("mode", "'auto'");
        ASSERT_TRUE(proxy.startHttpServer());
        EXPECT_EQ(proxy.setPacPath(), SocksPACProxy::PacPath::notKept);
        EXPECT_EQ(setting(), "'auto' 'file:///etc/proxy.pac'") << "left as it was";
        EXPECT_FALSE(fs::exists(kept));
        proxy.stopHttpServer();
        EXPECT_EQ(setting(), "'auto' 'file:///etc/proxy.pac'");
        if (lock >= 0) ::close(lock);
        fs::remove_all(folder);
    }
}

// The copy and its lock are the running user's alone: as root with another user's folder, nothing
// is made there (the user could not open a lock of root's), and another user's lock or copy is
// refused.
TEST_F(PacServerDesktop, AnotherUsersFolderLockOrCopyIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    constexpr uid_t kOther = 65534;
    const std::string ours = std::string("'") + PacConfigHelp::kPacUrl + "'";
    const fs::path kept = PacConfigHelp::keptSettingFile();
    const fs::path folder = kept.parent_path(), lockFile = folder / "desktop-proxy.lock";
    const std::string users = R"({"mode": "'manual'", "autoconfig-url": "''"})";
    {
        SCOPED_TRACE("another user's folder");
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
        put("mode", "'manual'");
        ASSERT_TRUE(proxy.startHttpServer());
        EXPECT_EQ(proxy.setPacPath(), SocksPACProxy::PacPath::notKept);
        EXPECT_TRUE(fs::is_empty(folder)) << "nothing of root's in the user's folder";
        EXPECT_EQ(setting(), "'manual' ''") << "left as it was";
        proxy.stopHttpServer();
        EXPECT_EQ(setting(), "'manual' ''");
        fs::remove_all(folder);
    }
    for (const bool lockIsTheOthers : {true, false}) {
        SCOPED_TRACE(lockIsTheOthers ? "another user's lock" : "another user's copy");
        fs::create_directories(folder);
        std::ofstream(kept) << users;
        std::ofstream(lockFile) << "";
        ASSERT_EQ(::chown((lockIsTheOthers ? lockFile : kept).c_str(), kOther, kOther), 0);
        put("autoconfig-url", ours);
        put("mode", "'auto'");
        PacConfigHelp::restoreLeftBehindSetting();
        // A lock that is not ours: nothing is known, nothing changes. A copy that is not ours: no
        // setting of the user's is kept.
        EXPECT_EQ(setting(), lockIsTheOthers ? "'auto' " + ours : "'none' ''");
        EXPECT_TRUE(logged("is not the running user's file; refused"));
        fs::remove_all(folder);
    }
}

TEST_F(PacServerDesktop, OurStaleUrlIsNotPutBack) {
    // Left behind by a run that ended without stopping.
    put("autoconfig-url", std::string("'") + PacConfigHelp::kPacUrl + "'");
    put("mode", "'auto'");
    ASSERT_TRUE(proxy.startHttpServer());
    proxy.setPacPath();
    proxy.stopHttpServer();
    EXPECT_EQ(value("mode"), "'none'\n");
    EXPECT_EQ(value("autoconfig-url"), "''\n");
}

// The desktop is pointed only at a script this server serves: not before it listens, not when
// another program holds its port, not when there is no template to build the script from; each
// time the user's setting stays as it was and nothing of it is kept. A resources folder that is an
// organisation's (its deployment and PKI files, no template) still gets the program's own script.
TEST_F(PacServerDesktop, TheDesktopIsPointedOnlyAtAScriptThisServerServes) {
    const fs::path deployment = tmp / "deployment", nowhere = tmp / "nowhere";
    fs::create_directories(deployment);
    fs::create_directories(nowhere);
    std::ofstream(deployment / "deployment.json") << "{}";
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    enum class Serve { notStarted, portTaken, deploymentFolder, noTemplate };
    struct Case {
        const char* what;
        Serve serve;
        SocksPACProxy::PacPath expected;
    };
    for (const Case& c :
         {Case{"not listening yet", Serve::notStarted, SocksPACProxy::PacPath::notListening},
          Case{"its port held by another program", Serve::portTaken, SocksPACProxy::PacPath::notListening},
          Case{"no template anywhere", Serve::noTemplate, SocksPACProxy::PacPath::noScript},
          Case{"a deployment's resources folder", Serve::deploymentFolder, SocksPACProxy::PacPath::set}}) {
        SCOPED_TRACE(c.what);
        put("autoconfig-url", "'file:///etc/wpad.dat'");
        put("mode", "'manual'");
        SocksPACProxy server;
        server.setRulesSource([] { return kRules; });
        server.setPortForTesting(c.serve == Serve::portTaken ? taken.local_endpoint().port() : 0);
        std::optional<test::ScopedEnv> folder;
        if (c.serve == Serve::deploymentFolder || c.serve == Serve::noTemplate)
            folder.emplace("ZELQA_RESOURCES", deployment.c_str());
        if (c.serve == Serve::noTemplate) Paths::setOwnResourcesForTesting(nowhere);
        if (c.serve != Serve::notStarted) {
            EXPECT_EQ(server.startHttpServer(), c.serve != Serve::portTaken);
        }

        EXPECT_EQ(server.setPacPath(), c.expected);
        if (c.expected == SocksPACProxy::PacPath::set) {
            const auto port = server.listeningPort();
            ASSERT_TRUE(port);
            EXPECT_EQ(setting(), "'auto' '" + SocksPACProxy::scriptUrl(*port) + "'");
            const auto r = spawnProgram(curl->string(), {"-sS", "--noproxy", "*", "--max-time", "10", "-w",
                                                         "\n%{http_code}", SocksPACProxy::scriptUrl(*port)});
            EXPECT_NE(r.out.find("SOCKS5 127.0.0.1:1080"), std::string::npos) << r.out;
            EXPECT_TRUE(r.out.ends_with("\n200")) << r.out;
        } else {
            EXPECT_EQ(setting(), "'manual' 'file:///etc/wpad.dat'") << "left as it was";
            EXPECT_FALSE(fs::exists(PacConfigHelp::keptSettingFile())) << "nothing of the user's kept";
        }
        server.stopHttpServer();
        Paths::setOwnResourcesForTesting(std::nullopt);
        EXPECT_EQ(setting(), "'manual' 'file:///etc/wpad.dat'");
        EXPECT_FALSE(fs::exists(PacConfigHelp::keptSettingFile()));
    }
}

// The stop decides each key on its own: a key the user changed while the desktop pointed at us is
// the user's and stands; a key that still holds what we wrote gets the user's value back. The copy
// of the old setting is forgotten once nothing of ours is left.
TEST_F(PacServerDesktop, AChangeTheUserMadeMeanwhileStandsKeyByKey) {
    const std::string file = "'file:///etc/proxy.pac'", other = "'http://other.example/p.pac'";
    struct Case {
        const char* what;
        PacConfigHelp::Setting before;
        std::optional<std::string> mode, url;  // what the user set meanwhile; none: that key untouched
        std::string expected;
    };
    for (const Case& c : {
             Case{"nothing changed", {"'auto'", file}, std::nullopt, std::nullopt, "'auto' " + file},
             Case{"manual chosen", {"'auto'", file}, "'manual'", std::nullopt, "'manual' " + file},
             Case{"proxy off", {"'auto'", file}, "'none'", std::nullopt, "'none' " + file},
             Case{"manual chosen, nothing before", {"'none'", "''"}, "'manual'", std::nullopt, "'manual' ''"},
             Case{"another script", {"'auto'", file}, std::nullopt, other, "'auto' " + other},
             Case{"another script, off before", {"'none'", "''"}, std::nullopt, other, "'none' " + other},
             Case{"both keys", {"'auto'", file}, "'manual'", other, "'manual' " + other},
         }) {
        SCOPED_TRACE(c.what);
        put("autoconfig-url", c.before.autoconfigUrl);
        put("mode", c.before.mode);
        ASSERT_TRUE(proxy.startHttpServer());
        ASSERT_EQ(proxy.setPacPath(), SocksPACProxy::PacPath::set);
        ASSERT_TRUE(fs::exists(PacConfigHelp::keptSettingFile()));
        if (c.url) put("autoconfig-url", *c.url);
        if (c.mode) put("mode", *c.mode);
        proxy.stopHttpServer();
        EXPECT_EQ(setting(), c.expected);
        EXPECT_FALSE(fs::exists(PacConfigHelp::keptSettingFile()));
    }
}

// A desktop that took our address but not the mode (gsettings failed half-way) still gets the
// user's whole setting back at the stop: its changed address is ours, not a change of the user's.
TEST_F(PacServerDesktop, ASetThatFailedHalfWayIsPutBackWhole) {
    const fs::path wrapper =
        gsettingsWith("gsettings-no-auto", "[ \"$1 $3 $4\" = \"set mode auto\" ] && exit 1\n");
    put("autoconfig-url", "'file:///etc/wpad.dat'");
    put("mode", "'manual'");
    ASSERT_TRUE(proxy.startHttpServer());
    PacConfigHelp::setProgramForTesting(wrapper);
    EXPECT_EQ(proxy.setPacPath(), SocksPACProxy::PacPath::notTaken);
    PacConfigHelp::setProgramForTesting(std::nullopt);
    ASSERT_EQ(setting(), "'manual' '" + url("/proxy.pac") + "'") << "the address went, the mode did not";
    proxy.stopHttpServer();
    EXPECT_EQ(setting(), "'manual' 'file:///etc/wpad.dat'");
    EXPECT_FALSE(fs::exists(PacConfigHelp::keptSettingFile()));
}

// A desktop that cannot be read (no gsettings) is left alone and nothing of it is kept. One that
// can be read but keeps none of the writes (gsettings answers, as it does for dconf without the
// session bus) did not take the address: the user's copy stays kept while signed in, and the stop
// forgets it once a fresh read finds nothing of ours.
TEST_F(PacServerDesktop, ADesktopThatDidNotTakeTheAddressIsToldFromOneThatCannotBeRead) {
    const fs::path forgetful = gsettingsWith("gsettings-forgets", "[ \"$1\" = set ] && exit 0\n");
    struct Case {
        const char* what;
        fs::path program;
        SocksPACProxy::PacPath expected;
        bool kept;  // the user's copy on disk while signed in
    };
    for (const Case& c :
         {Case{"cannot be read", config / "no-gsettings-here", SocksPACProxy::PacPath::unreadable, false},
          Case{"keeps no write", forgetful, SocksPACProxy::PacPath::notTaken, true}}) {
        SCOPED_TRACE(c.what);
        put("autoconfig-url", "'file:///etc/wpad.dat'");
        put("mode", "'manual'");
        ASSERT_TRUE(proxy.startHttpServer());
        PacConfigHelp::setProgramForTesting(c.program);
        EXPECT_EQ(proxy.setPacPath(), c.expected);
        EXPECT_EQ(fs::exists(PacConfigHelp::keptSettingFile()), c.kept);
        proxy.stopHttpServer();
        PacConfigHelp::setProgramForTesting(std::nullopt);
        EXPECT_EQ(setting(), "'manual' 'file:///etc/wpad.dat'");
        EXPECT_FALSE(fs::exists(PacConfigHelp::keptSettingFile()));
    }
}

// A store that keeps no write is said whatever the user's own mode: a user already on the automatic
// proxy (an organisation's script) reads 'auto' back as before, but not the script's address. The
// desktop stays the user's, and the stop forgets the copy.
TEST_F(PacServerDesktop, AStoreThatKeepsNoWriteIsSaidWhateverTheUsersMode) {
    const fs::path forgetful = gsettingsWith("gsettings-forgets", "[ \"$1\" = set ] && exit 0\n");
    for (const auto& [mode, address] :
         {std::pair{"'manual'", "'file:///etc/wpad.dat'"}, std::pair{"'none'", "''"},
          std::pair{"'auto'", "'http://wpad.example/w.pac'"}}) {
        const std::string users = std::string(mode) + " " + address;
        SCOPED_TRACE(users);
        put("autoconfig-url", address);
        put("mode", mode);
        ASSERT_TRUE(proxy.startHttpServer());
        PacConfigHelp::setProgramForTesting(forgetful);
        EXPECT_EQ(proxy.setPacPath(), SocksPACProxy::PacPath::notTaken);
        EXPECT_EQ(setting(), users);
        proxy.stopHttpServer();
        PacConfigHelp::setProgramForTesting(std::nullopt);
        EXPECT_EQ(setting(), users);
        EXPECT_FALSE(fs::exists(PacConfigHelp::keptSettingFile()));
    }
}

// The stop puts the desktop back while the script it names is still served, so the desktop never
// names a port that nobody holds: gsettings, as it is asked to change the mode, finds the script.
TEST_F(PacServerDesktop, TheDesktopGoesBackWhileTheScriptIsStillServed) {
    ASSERT_TRUE(proxy.startHttpServer());
    const fs::path seen = tmp / "seen";
    const fs::path wrapper =
        gsettingsWith("gsettings", "if [ \"$1\" = set ] && [ \"$3\" = mode ]; then\n  '" + curl->string() +
                                       "' -s --noproxy '*' --max-time 5 -o /dev/null -w '%{http_code} ' '" +
                                       url("/proxy.pac") + "' >> '" + seen.string() + "'\nfi\n");
    PacConfigHelp::setProgramForTesting(wrapper);
    put("mode", "'manual'");
    proxy.setPacPath();
    proxy.stopHttpServer();
    PacConfigHelp::setProgramForTesting(std::nullopt);
    std::ifstream in(seen);
    const std::string codes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(codes, "200 200 ") << "the script as the desktop was pointed at it, then as it was put back";
    EXPECT_EQ(value("mode"), "'manual'\n");
}

}  // namespace
}  // namespace zelqa
