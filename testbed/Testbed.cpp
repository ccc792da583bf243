#include "testbed/Testbed.h"

#include <future>
#include <thread>

#include "testbed/Peers.h"

namespace zelqa::testbed {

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
        if (colon == std::string::npos || textIn.find(':') != colon)
            throw std::invalid_argument("endpoint \"" + textIn + "\" is not address:port");
        host = textIn.substr(0, colon);
        port = textIn.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
        throw std::invalid_argument("endpoint \"" + textIn + "\" has no port of 0..65535");
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) throw std::invalid_argument("endpoint \"" + textIn + "\" has no numeric address");
    return Endpoint{host, static_cast<std::uint16_t>(std::stoul(port))};
}

struct Testbed::Impl {
    TestbedOptions options;
    Transcript transcript;
    Shared shared;
    asio::io_context io{1};
    std::unique_ptr<Peer> controller;
    std::vector<std::unique_ptr<Peer>> gateways;
    std::thread thread;
    bool started = false;
    bool stopped = false;
};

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
    m.shared.window = m.options.codeWindowSeconds;
    if (m.options.transcriptFile) {
        try {
            m.transcript.mirrorTo(*m.options.transcriptFile);
        } catch (const std::runtime_error& e) {
            throw TestbedError(e.what());
        }
    }
    m.controller = makeController(m.io, m.shared);
    m.controller->bind(m.options.controller);
    m.shared.controller = m.controller->endpoint();
    for (std::size_t i = 0; i < m.options.gateways.size(); ++i) {
        m.gateways.push_back(makeGateway(m.io, m.shared, i));
        m.gateways.back()->bind(m.options.gateways[i]);
        m.shared.gateways.push_back(m.gateways.back()->endpoint());
    }
    m.controller->start();
    for (auto& g : m.gateways) g->start();
    m.started = true;
    m.transcript.record(
        {{"peer", "testbed"},
         {"dir", "event"},
         {"event", "started"},
         {"controller", m.shared.controller.address + ":" + std::to_string(m.shared.controller.port)}});
    m.thread = std::thread([&m] {
        auto guard = asio::make_work_guard(m.io);
        m.io.run();
    });
}

void Testbed::stop() {
    auto& m = *impl_;
    if (!m.started || m.stopped) return;
    m.stopped = true;
    std::promise<void> done;
    asio::post(m.io, [&m, &done] {
        m.controller->stop();
        for (auto& g : m.gateways) g->stop();
        done.set_value();
    });
    done.get_future().wait();
    m.io.stop();
    if (m.thread.joinable()) m.thread.join();
    m.transcript.record({{"peer", "testbed"}, {"dir", "event"}, {"event", "stopped"}});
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
