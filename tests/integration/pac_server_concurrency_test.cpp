#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/SocksPACProxy.h"
#include "tests/support/TempDir.h"

namespace zelqa {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One blocking HTTP exchange; the answer's first line, or empty when the server went away.
std::string fetchStatusLine(std::uint16_t port) {
    try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        const std::string req = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        asio::write(s, asio::buffer(req));
        std::string answer;
        boost::system::error_code ec;
        char buf[4096];
        while (!ec) {
            const auto n = s.read_some(asio::buffer(buf), ec);
            answer.append(buf, n);
        }
        return answer.substr(0, answer.find("\r\n"));
    } catch (const std::exception&) {
        return {};
    }
}

// Stopping while clients hold half-sent requests returns at once (no waiting for their time-out)
// and races nothing; requests from other threads meanwhile get whole answers or none.
TEST(PacServerConcurrency, StopAndRestartWhileClientsAreBusy) {
    const char* root = std::getenv("ZELQA_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    test::ScopedEnv env("ZELQA_RESOURCES", (std::filesystem::path(root) / "resources").c_str());
    SocksPACProxy proxy;
    proxy.setPortForTesting(0);
    proxy.setRulesSource([] {
        Socks5Response r;
        r.matchtp = "domain";
        r.pattern = std::vector<std::string>{"corp.example"};
        return std::vector<Socks5Response>{r};
    });

    for (int round = 0; round < 5; ++round) {
        proxy.startHttpServer();
        ASSERT_TRUE(proxy.listeningPort());
        const std::uint16_t port = *proxy.listeningPort();

        // Slow clients: a request head that never ends.
        asio::io_context io;
        std::vector<tcp::socket> idle;
        for (int i = 0; i < 4; ++i) {
            idle.emplace_back(io);
            idle.back().connect({asio::ip::make_address("127.0.0.1"), port});
            asio::write(idle.back(), asio::buffer(std::string("GET /proxy.pac HTTP/1.1\r\nHost: 127")));
        }

        std::atomic<int> bad{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i)
            clients.emplace_back([&] {
                for (int k = 0; k < 5; ++k) {
                    const auto line = fetchStatusLine(port);
                    if (!line.empty() && line != "HTTP/1.1 200 OK") ++bad;
                }
            });
        // Meanwhile the rules change from yet another thread.
        std::thread rules([&] { proxy.setSocksPort(static_cast<std::uint16_t>(1080 + round)); });
        EXPECT_EQ(fetchStatusLine(port), "HTTP/1.1 200 OK");
        proxy.stopHttpServer();
        for (auto& t : clients) t.join();
        rules.join();
        EXPECT_EQ(bad, 0);
        EXPECT_FALSE(proxy.listeningPort());
    }
}

}  // namespace
}  // namespace zelqa
