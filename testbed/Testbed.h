// A local controller and gateways that speak the client's protocols, for tests, end-to-end runs,
// benchmarks and the demo. Everything binds loopback addresses only, except inside a network
// namespace of its own (the end-to-end runs), where any numeric address of that namespace may be used. One
// event-loop thread listens for every peer and carries the controller; the gateways' links are
// spread over a few more (see TestbedOptions::gatewayThreads). The public operations are safe from
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Deployment.h"
#include "testbed/Transcript.h"

namespace zelqa::testbed {

struct Endpoint {
    std::string address;     // numeric address, e.g. "127.0.0.2" (see above)
    std::uint16_t port = 0;  // the TLS port (TCP), and the knock port (UDP) unless knockPort says
    // The knock port when it differs from the TLS port (a controller on its default ports knocks
    // on 55840 and links on 55860); 0: the same number as `port`.
    std::uint16_t knockPort = 0;
    bool operator==(const Endpoint&) const = default;
    std::uint16_t knock() const { return knockPort ? knockPort : port; }
};

// "127.0.0.1:55860" or "[::1]:55860"; throws std::invalid_argument on anything else.
Endpoint parseEndpoint(const std::string& text);

// The one-time code of a user the scenario gives none ("otp"), an account registered during the
// run among them.
inline constexpr const char* kDefaultOneTimeCode = "123456";
// The one-time code `user` (a scenario's user record) answers with.
inline std::string oneTimeCodeOf(const nlohmann::json& user) {
    return user.value("otp", kDefaultOneTimeCode);
}

struct TestbedOptions {
    nlohmann::json scenario = nlohmann::json::object();  // see scenarios/README.md
    std::filesystem::path pkiDir;                        // made by makePki
    Endpoint controller{"127.0.0.1", 0};                 // port 0: any free port
    std::vector<Endpoint> gateways;                      // one per gateway of the network answer
    std::optional<std::filesystem::path> transcriptFile;
    // Off: transcript() keeps no entries (they still go to transcriptFile). The testbed program,
    // whose transcript no one can ask for, keeps none: a long run would hold every flow's.
    bool keepTranscript = true;
    std::uint32_t codeWindowSeconds = 30;  // accepted distance between a code's time and now
    // Event-loop threads for the gateways' links, each link wholly on one of them (round-robin),
    // so that links relay in parallel. 1: the links share the one thread of everything else;
    // 0: the smaller of the hardware threads and kDefaultGatewayThreads.
    std::size_t gatewayThreads = 0;
    static constexpr std::size_t kDefaultGatewayThreads = 8;
    static constexpr std::size_t kMaxGatewayThreads = 64;
};

// True when this process runs in a network namespace other than the machine's own (the demo's and
// the end-to-end runs' throwaway namespaces): only there may peers bind addresses beyond loopback.
bool inThrowawayNamespace();

struct TestbedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Testbed {
public:
    explicit Testbed(TestbedOptions options);
    ~Testbed();  // stops
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Loads the PKI and deployment, binds every peer and starts the event-loop threads.
    // Throws TestbedError (bad options, non-loopback address, bind failure, unreadable PKI).
    void start();
    // Closes every socket and joins the threads. Idempotent.
    void stop();

    // Gateway `index` comes back at once as a restarted process would: its links reset and the
    // knocks it had accepted forgotten. Returns once the resets are done. Safe from any thread
    // but the testbed's own.
    void restartGateway(std::size_t index);

    // Sends the scenario's pushes marked "on": "signal" on every controller link whose user is
    // online (the testbed program does on SIGUSR1). Returns once they are queued.
    void sendSignalledPushes();

    // The bound endpoints (ports filled in when 0 was asked for). Valid after start().
    Endpoint controllerEndpoint() const;
    std::vector<Endpoint> gatewayEndpoints() const;

    const Deployment& deployment() const;
    Transcript& transcript();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelqa::testbed
