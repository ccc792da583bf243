/*
 * Checks NetworkManager's HTTP requests against servers on this machine by two signs: whether the
 * handler was called, and which lines the request left in the system log. The fixture installs its
 * own log sink for the length of a test, and request() runs one call to its end and returns the
 * handler's value, its call count and the matching lines together. A JSON answer reaches the
 * handler and logs nothing; a failure logs one line and makes no call; text that is no HTTP URL
 * does neither. requestText differs in that its callback also runs on failure, with no value.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/NetworkManager.h"
#include "core/Socket.h"
#include "platform/Spawn.h"
#include "platform/SystemLog.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/NetNs.h"

namespace zelqa {
namespace {

using namespace std::chrono_literals;
using test::LocalHttpServer;
using test::NetNs;

constexpr auto response = &LocalHttpServer::response;

class HttpQuery : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink may be called from a request's worker thread while the test reads, so both
        // sides of lines_ take m_.
        SystemLog::setSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(m_);
            lines_.emplace_back(line);
        });
    }
    // The sink captures this fixture, so it has to be replaced before the fixture is destroyed.
    void TearDown() override { SystemLog::setSinkForTesting({}); }

    // Picks the lines by the method name in their text; other log output of the process is kept in
    // lines_ but not counted.
    std::vector<std::string> netLines() {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find("netRequest(path:type:handler:)") != std::string::npos) out.push_back(l);
        return out;
    }

    struct Outcome {
        // Stays empty when the handler is not called, which sets it apart from a JSON null that
        // was delivered.
        std::optional<nlohmann::json> value;
        int calls = 0;
        std::vector<std::string> lines;
    };

    // Runs one request to its end: the manager's destructor waits for it. The time-out is long
    // enough for a loaded machine; only the silence case wants it short.
    Outcome request(const std::string& url, bool post = false, std::chrono::milliseconds timeout = 10s) {
        Outcome out;
        std::mutex m;
        {
            // The inner block ends the manager before out is read and before m goes out of scope,
            // so the handler's references stay valid and both the call count and the log lines are
            // final.
            NetworkManager manager(timeout);
            manager.netRequest(url, post, [&](const nlohmann::json& v) {
                std::lock_guard lock(m);
                out.value = v;
                ++out.calls;
            });
        }
        out.lines = netLines();
        return out;
    }

    std::mutex m_;
    std::vector<std::string> lines_;
};

TEST_F(HttpQuery, JsonAnswerReachesTheHandlerWhateverTheStatus) {
    // An error status with a JSON body is still an answer: 500 must reach the handler just as 200
    // does.
    for (int status : {200, 500}) {
        LocalHttpServer server(
            response(status, "application/json", R"({"ip":"198.51.100.7","city":"杭州"})"));
        auto out = request(server.url());
        EXPECT_EQ(out.calls, 1) << status;
        ASSERT_TRUE(out.value) << status;
        EXPECT_EQ((*out.value)["ip"], "198.51.100.7");
        EXPECT_EQ((*out.value)["city"], "杭州");
        EXPECT_TRUE(out.lines.empty());
        // rfind with position 0 can match only at the start, so this is a prefix test on the
        // request line.
        EXPECT_EQ(server.lastRequest().rfind("GET /ip HTTP/1.1\r\n", 0), 0u) << server.lastRequest();
    }
}

TEST_F(HttpQuery, PostSendsThePostMethod) {
    LocalHttpServer server(response(200, "application/json", "[1,2]"));
    auto out = request(server.url("/q?a=1"), true);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(server.lastRequest().rfind("POST /q?a=1 HTTP/1.1\r\n", 0), 0u) << server.lastRequest();
}

TEST_F(HttpQuery, FailuresLogOneDebugLineAndNeverCallTheHandler) {
    struct Case {
        const char* what;
        std::string reply;  // empty: the server accepts and stays silent
        const char* logged;
    };
    const Case cases[] = {
        {"HTML page", response(200, "text/html", "<html><body>hi</body></html>"), "not JSON"},
        {"empty body", response(200, "application/json", ""), "nil"},
        {"silence past the time-out", "", "Timeout"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(m_);
            // The sink collects over the whole test, so without this the second case would also
            // count the first case's line.
            lines_.clear();
        }
        LocalHttpServer server(c.reply);
        // Only the silent server has an empty reply, so only that case gets the short time-out and
        // waits it out in full.
        auto out = request(server.url(), false, c.reply.empty() ? 1s : 10s);
        EXPECT_EQ(out.calls, 0) << c.what;
        ASSERT_EQ(out.lines.size(), 1u) << c.what;
        EXPECT_NE(out.lines[0].find("[DEBUG]"), std::string::npos) << out.lines[0];
        EXPECT_NE(out.lines[0].find(c.logged), std::string::npos) << out.lines[0];
    }
}

TEST_F(HttpQuery, ConnectionRefusedIsLogged) {
    // Port 0 lets the system choose a free port; once the listener is closed nothing accepts
    // there, and the connection is refused.
    TCPServer probe("127.0.0.1", 0);
    probe.listen();
    const int port = probe.port();
    probe.close();
    auto out = request("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(out.calls, 0);
    EXPECT_EQ(out.lines.size(), 1u);
}

TEST_F(HttpQuery, TextThatIsNotAUrlEndsSilently) {
    // Covers text with a space, text without a scheme, empty text, and well-formed URLs of other
    // schemes: none is requested and none is logged.
    for (const char* path :
         {"http://127.0.0.1/a b", "not a url", "", "file:///etc/passwd", "ftp://127.0.0.1/"}) {
        auto out = request(path);
        EXPECT_EQ(out.calls, 0) << path;
        EXPECT_TRUE(out.lines.empty()) << path;
    }
}

TEST_F(HttpQuery, AnswerLargerThanTheBoundIsAFailure) {
    // Valid JSON of kMaxBody + 4 bytes, the four being the brackets and quotes, so that size alone
    // can make it fail.
    std::string big = "[\"" + std::string(NetworkManager::kMaxBody, 'a') + "\"]";
    LocalHttpServer server(response(200, "application/json", big));
    auto out = request(server.url());
    EXPECT_EQ(out.calls, 0);
    EXPECT_EQ(out.lines.size(), 1u);
}

TEST_F(HttpQuery, TextRequestsKeepTheirOwnBoundAndEndEvenWithoutAThread) {
    LocalHttpServer server(response(200, "image/png", std::string(2000, 'p')));
    // The same 2000-byte body is asked for each time: a bound of 2000 lets it through and 1999
    // does not, so the bound is inclusive. With no workers the callback must still run, without a
    // value.
    struct Case {
        const char* name;
        std::size_t workers;
        std::size_t maxBody;
        bool answered;
    };
    for (const Case c : {Case{"within its bound", 2, 2000, true}, Case{"over its bound", 2, 1999, false},
                         Case{"no thread could be started", 0, 2000, false}}) {
        SCOPED_TRACE(c.name);
        NetworkManager manager(std::chrono::seconds(2), c.workers);
        // A promise takes one value only, so a second call of the callback would throw rather than
        // pass unnoticed.
        std::promise<std::optional<std::string>> done;
        manager.requestText(
            server.url(), [&](std::optional<std::string> body) { done.set_value(std::move(body)); },
            c.maxBody);
        auto body = done.get_future();
        ASSERT_EQ(body.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(body.get().has_value(), c.answered);
    }
}

TEST_F(HttpQuery, HttpsPeerWithAnUntrustedCertificateIsRefused) {
    // openssl s_server with a throwaway self-signed certificate: curl must refuse it.
    auto openssl = findProgram("openssl");
    if (!openssl) GTEST_SKIP() << "openssl not installed";
    // mkdtemp replaces the X characters in place, which is why the template is a mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zq-tls-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    const auto cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
    auto made =
        spawnProgram(openssl->string(), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                         "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert});
    ASSERT_EQ(made.status, 0) << made.err;

    TCPServer probe("127.0.0.1", 0);
    probe.listen();
    const int port = probe.port();
    probe.close();
    // Two connections: the readiness probe, then the request; then it exits by itself.
    std::thread tls([&] {
        SpawnOptions o;
        // Bounds the join below: if a connection is missing, s_server would otherwise wait for it
        // without end.
        o.timeout = 20s;
        spawnProgram(openssl->string(),
                     {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key,
                      "-www", "-naccept", "2"},
                     o);
    });
    bool up = NetNs::waitUntil([&] {
        TCPClient c("127.0.0.1", port);
        try {
            c.connect(1);
            return true;
        } catch (const SocketException&) {
            return false;
        }
    });
    // Stays at its defaults when the server did not come up; the assertion on up is made only
    // after the thread is joined and the directory removed, as a failed ASSERT returns at once.
    Outcome out;
    if (up) out = request("https://127.0.0.1:" + std::to_string(port) + "/");
    tls.join();
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(up) << "s_server did not start";
    EXPECT_EQ(out.calls, 0);
    ASSERT_EQ(out.lines.size(), 1u);
    // The word in the line tells a refused certificate from another failure, such as a refused
    // connection.
    EXPECT_NE(out.lines[0].find("certificate"), std::string::npos) << out.lines[0];
}

}  // namespace
}  // namespace zelqa
