/*
 * Runs a controller and its gateways inside the calling process, on event-loop threads of their
 * own. start() binds and starts the peers on the caller's thread and launches the loops last; from
 * then on, operations on the peers are posted to the main loop while the caller waits. stop() lets
 * the peers close on their loops before it ends and joins the threads. A testbed runs once: after
 * a stop it cannot be started again.
 */
#include "testbed/Testbed.h"

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "testbed/Peers.h"

namespace zelqa::testbed {

// "[::1]:55860" has its closing bracket at index 4, so the host is the 3 characters from index 1
// and the port starts at index 6. Port 0 is accepted, as callers use it to ask for a free port.
Endpoint parseEndpoint(const std::string& textIn) {
    std::string host, port;
    if (!textIn.empty() && textIn.front() == '[') {
        const auto close = textIn.find(']');
        if (close == std::string::npos || close + 1 >= textIn.size() || textIn[close + 1] != ':')
            throw std::invalid_argument("endpoint \"" + textIn + "\" is not [address]:port");
        host = textIn.substr(1, close - 1);
        port = textIn.substr(close + 2);
    } else {
        const auto colon = textIn.rfind(':');
        // A second colon means an IPv6 address without brackets, such as "::1:55860", where the
        // end of the address would be ambiguous.
        if (colon == std::string::npos || textIn.find(':') != colon)
            throw std::invalid_argument("endpoint \"" + textIn + "\" is not address:port");
        host = textIn.substr(0, colon);
        port = textIn.substr(colon + 1);
    }
    // Checking for at most five digits first means stoul cannot throw or overflow; "99999" passes
    // those checks and fails the range.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
        throw std::invalid_argument("endpoint \"" + textIn + "\" has no port of 0..65535");
    boost::system::error_code ec;
    // Parses without resolving, so a host name such as "localhost" is refused.
    asio::ip::make_address(host, ec);
    if (ec) throw std::invalid_argument("endpoint \"" + textIn + "\" has no numeric address");
    return Endpoint{host, static_cast<std::uint16_t>(std::stoul(port))};
}

// Members are destroyed in reverse order, so their order here matters: `transcript` comes before
// `shared`, which points to it, and the loops come before the peers that use them.
struct Testbed::Impl {
    TestbedOptions options;
    Transcript transcript;
    Shared shared;
    // The gateways' link loops, one thread each; none when the links share `io`. They outlive the
    // peers (handlers left in them at the stop still hold links) and `io` (whose accepts still
    // hold their sockets).
    std::vector<std::unique_ptr<asio::io_context>> linkIos;
    asio::io_context io{1};
    std::unique_ptr<Peer> controller;
    std::vector<std::unique_ptr<Peer>> gateways;
    std::thread thread;
    std::vector<std::thread> linkThreads;
    bool started = false;
    bool stopped = false;

    // Runs `task` on the main loop and waits for it, then for every link loop to run what the
    // task posted to it before this marker.
    void onMainLoopAndDrain(const std::function<void()>& task) {
        // The promise and `task` are captured by reference, which is sound because this function
        // waits until they have been used. Calling it from one of the loops' own threads would
        // deadlock, as that thread would wait for itself.
        std::promise<void> done;
        asio::post(io, [&task, &done] {
            task();
            done.set_value();
        });
        done.get_future().wait();
        for (auto& l : linkIos) {
            std::promise<void> drained;
            asio::post(*l, [&drained] { drained.set_value(); });
            drained.get_future().wait();
        }
    }
    // The loops must be stopped before the joins, since their work guards keep run() from
    // returning by itself. The joinable checks cover a start that failed before every thread
    // existed.
    void stopLoopsAndJoin() {
        io.stop();
        for (auto& l : linkIos) l->stop();
        if (thread.joinable()) thread.join();
        for (auto& t : linkThreads)
            if (t.joinable()) t.join();
    }
};

namespace {

// The guard keeps run() going while the loop has nothing to do; without it the thread would end at
// the first idle moment and later posts would not run.
void runLoop(asio::io_context& io) {
    auto guard = asio::make_work_guard(io);
    io.run();
}

}  // namespace

Testbed::Testbed(TestbedOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

Testbed::~Testbed() {
    stop();
}

void Testbed::start() {
    auto& m = *impl_;
    if (m.started) throw TestbedError("the testbed was started already");
    if (!m.options.scenario.is_object()) throw TestbedError("the scenario must be a JSON object");
    try {
        m.shared.deployment = Deployment::load(m.options.pkiDir / "deployment.json");
    } catch (const Deployment::Error& e) {
        throw TestbedError(e.what());
    }
    m.shared.scenario = m.options.scenario;
    m.shared.pkiDir = m.options.pkiDir;
    m.shared.transcript = &m.transcript;
    m.transcript.keepEntries(m.options.keepTranscript);
    m.shared.window = m.options.codeWindowSeconds;
    if (m.options.transcriptFile) {
        try {
            m.transcript.mirrorTo(*m.options.transcriptFile);
        } catch (const std::runtime_error& e) {
            throw TestbedError(e.what());
        }
    }
    std::size_t threads = m.options.gatewayThreads;
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound: 0 gives
    // 1 thread, 4 gives 4 and 32 gives 8.
    if (threads == 0)
        threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
                                          TestbedOptions::kDefaultGatewayThreads);
    if (threads > TestbedOptions::kMaxGatewayThreads)
        throw TestbedError("at most " + std::to_string(TestbedOptions::kMaxGatewayThreads) +
                           " gateway threads");
    std::vector<asio::io_context*> linkIos;
    // With one thread or no gateways the list stays empty, and the links then share the main loop.
    if (threads > 1 && !m.options.gateways.empty())
        for (std::size_t i = 0; i < threads; ++i) {
            m.linkIos.push_back(std::make_unique<asio::io_context>(1));
            linkIos.push_back(m.linkIos.back().get());
        }
    // Every peer is bound, and its real endpoint stored in `shared`, before the first one starts,
    // so ports requested as 0 are already known by then.
    m.controller = makeController(m.io, m.shared);
    m.controller->bind(m.options.controller);
    m.shared.controller = m.controller->endpoint();
    for (std::size_t i = 0; i < m.options.gateways.size(); ++i) {
        m.gateways.push_back(makeGateway(m.io, m.shared, i, linkIos));
        m.gateways.back()->bind(m.options.gateways[i]);
        m.shared.gateways.push_back(m.gateways.back()->endpoint());
    }
    m.controller->start();
    for (auto& g : m.gateways) g->start();
    m.started = true;
    // Recorded before the threads exist, so it precedes whatever the loops record.
    m.transcript.record(
        {{"peer", "testbed"},
         {"dir", "event"},
         {"event", "started"},
         {"controller", m.shared.controller.address + ":" + std::to_string(m.shared.controller.port)}});
    try {
        for (auto& l : m.linkIos) m.linkThreads.emplace_back(runLoop, std::ref(*l));
        m.thread = std::thread(runLoop, std::ref(m.io));
    } catch (const std::system_error& e) {
        // Some loops may be running already, so they are stopped and joined here. Setting
        // `stopped` makes the later stop() from the destructor return at once instead of waiting
        // on a main loop that never ran.
        m.stopped = true;
        m.stopLoopsAndJoin();
        throw TestbedError(std::string("cannot start the event-loop threads: ") + e.what());
    }
}

void Testbed::stop() {
    auto& m = *impl_;
    if (!m.started || m.stopped) return;
    m.stopped = true;
    // Each link loop runs the closing its peers posted to it before the stop goes on.
    m.onMainLoopAndDrain([&m] {
        m.controller->stop();
        for (auto& g : m.gateways) g->stop();
    });
    // By now the peers' closing work has run, so stopping the loops does not cut it off. The
    // "stopped" entry follows the joins and so comes after anything the loops recorded.
    m.stopLoopsAndJoin();
    m.transcript.record({{"peer", "testbed"}, {"dir", "event"}, {"event", "stopped"}});
}

void Testbed::restartGateway(std::size_t index) {
    auto& m = *impl_;
    // An unknown index, or a testbed that is not running, is ignored without an error.
    if (!m.started || m.stopped || index >= m.gateways.size()) return;
    // The resets reach the links on their own loops: it returns once each loop has run them.
    m.onMainLoopAndDrain([&m, index] { m.gateways[index]->restart(); });
}

void Testbed::sendSignalledPushes() {
    auto& m = *impl_;
    if (!m.started || m.stopped) return;
    m.onMainLoopAndDrain([&m] { testbed::sendSignalledPushes(m.shared); });
}

Endpoint Testbed::controllerEndpoint() const {
    return impl_->shared.controller;
}
std::vector<Endpoint> Testbed::gatewayEndpoints() const {
    return impl_->shared.gateways;
}
const Deployment& Testbed::deployment() const {
    return impl_->shared.deployment;
}
Transcript& Testbed::transcript() {
    return impl_->transcript;
}

}  // namespace zelqa::testbed
