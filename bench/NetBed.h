// A throwaway organisation network for end-to-end runs, the demo and the benchmark, built from
// three network namespaces of this run and never touching the machine's own network:
//
//   client  --veth--  gateway side  --veth--  services
//   (the client,      (the testbed: controller  (a web server and a DNS server on 10.20.0.0/16,
//    its helper)       and two gateways)         reachable only through a gateway's relay)
//
// The gateway side does not forward packets, so the services are reachable from the client only
// through the testbed gateways. Every program runs as a child process in its namespace (the
// caller's own threads stay where they are), with a resolver file of its own bind-mounted over
// /etc/resolv.conf and a private /run; the objects stop them by their pids and remove the
// namespaces when they go, and namespaces left by a run that died are removed by the next one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ChildProcess.h"
#include "bench/DelayLink.h"
#include "platform/Spawn.h"

namespace zelqa::run {

// Spawn options with a time limit (the child is killed by its pid past it).
SpawnOptions limited(std::chrono::milliseconds limit, bool mergeStderr);

struct NetBedOptions {
    std::filesystem::path testbedProgram;
    std::filesystem::path runnerProgram;  // zelqa-run
    nlohmann::json scenario;              // the testbed's scenario; see testbed/scenarios/e2e.json
    std::filesystem::path workDir;        // an empty private folder for the PKI, site, logs
    std::string page = "<html><body><h1>Zelqa: the internal wiki</h1></body></html>\n";
    std::uintmax_t bigFileBytes = 0;  // also serve /big of this size (0: none)
    // The client's default route leads straight out of its veth, with no next hop: the helper's
    // host routes to the gateways do the same, so each gateway is a neighbour of its own that
    // cutOffGateway() can take away without touching the others.
    bool onLinkGateways = false;
    // The MTU of the veth links between the namespaces; 0 leaves the kernel's default (1500).
    int linkMtu = 0;
    // The testbed writes its transcript (every message and flow event) to transcript.jsonl in the
    // work folder. A measurement turns it off: those writes would sit on the path it times.
    bool transcript = true;
    // The gateway side's system takes data in a SYN (TCP Fast Open's server side,
    // net.ipv4.tcp_fastopen=3), as a gateway host may choose; off leaves the kernel's default
    // (client side only), where a connect always takes its own round trip.
    bool gatewayFastOpen = true;
    // Above 0: the client's link to the gateway side is a DelayLink holding each packet this long
    // each way (a round trip of twice it) instead of a veth pair.
    std::chrono::microseconds linkDelay{0};
};

class NetBed {
public:
    // The fixed layout.
    static constexpr const char* kWikiName = "wiki.corp.example.invalid";
    static constexpr const char* kWebAddress = "10.20.0.80";
    static constexpr const char* kDnsAddress = "10.20.0.53";
    static constexpr const char* kControllerAddress = "10.77.0.1";
    static constexpr const char* kClientAddress = "10.77.0.100";
    static constexpr int kWebPort = 8080;
    // The controller listens on its default ports: TLS on 55860, knocks on 55840.
    static constexpr int kControllerPort = 55860;
    static constexpr int kControllerKnockPort = 55840;
    static constexpr int kGatewayPort = 4443;
    static constexpr const char* kServerName = "ctl.zelqa.test";

    // Why the bed cannot be built here (not root, no `ip`, no dnsmasq...); absent when it can.
    static std::optional<std::string> unavailableReason();

    // Builds the namespaces and starts the web server, the DNS server and the testbed; throws
    // std::runtime_error (with what failed) after undoing what it did.
    explicit NetBed(NetBedOptions options);
    ~NetBed();
    NetBed(const NetBed&) = delete;
    NetBed& operator=(const NetBed&) = delete;

    const std::string& clientNamespace() const { return names_[0]; }
    // The gateways' "ADDR:PORT", in the network answer's order.
    std::vector<std::string> gatewayEndpoints() const;
    // What the web server serves at "/" and "/big".
    const std::string& page() const { return options_.page; }
    std::filesystem::path bigFile() const { return options_.workDir / "site" / "big"; }
    std::string pageUrl(const std::string& path = "/") const;

    // An argument vector that runs `argv` in the client namespace with the client's resolver file
    // and the extra environment entries `env` ("NAME=value"); the program keeps the pid.
    std::vector<std::string> clientCommand(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env = {}) const;
    // `argv` run in the client namespace to its end (at most `limit`): its standard output. Throws
    // std::runtime_error naming the program, with its errors, when it fails.
    std::string runInClient(const std::vector<std::string>& argv,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // The same for the gateway side (curl or dig against the services, for readiness).
    std::vector<std::string> gatewaySideCommand(const std::vector<std::string>& argv) const;

    // zelqa-run settings for the client namespace: the testbed's controller as an outside
    // deployment, the PKI's resources, the scenario's first user and code.
    nlohmann::json runSettings(const std::string& mode) const;
    // Starts zelqa-run with `settings` in the client namespace, its standard output captured, its
    // user defaults in the work folder.
    void startClient(ChildProcess& child, const nlohmann::json& settings) const;
    // The file the client namespace sees as /etc/resolv.conf.
    const std::filesystem::path& clientResolver() const { return clientResolver_; }

    // What a client run may change in its namespace; equal before and after a clean run.
    struct ClientState {
        std::vector<std::string> links, routes, resolver, listeners, processes;
        bool operator==(const ClientState&) const = default;
        std::string describe() const;
    };
    ClientState clientState() const;
    // Polls until the client namespace is in `wanted` again (true) or `limit` passes; `now` holds
    // the last state seen.
    bool waitForClientState(const ClientState& wanted, ClientState& now,
                            std::chrono::milliseconds limit) const;
    friend void PrintTo(const ClientState& s, std::ostream* os) { *os << "\n" << s.describe(); }

    // A TCP socket of the client namespace (its routes, its tunnel), or a listening socket of the
    // services namespace on the web server's address and `port`, for a program that measures
    // through the bed from its own threads; -1 with errno set on failure.
    int clientTcpSocket() const;
    int servicesListener(int port) const;

    // Stops the testbed at once (the controller and the gateways die with it).
    void killTestbed();
    // Has the testbed send its scenario's pushes marked "on": "signal" to every user online (SIGUSR1).
    void signalTestbed();
    // The testbed's transcript (JSON lines, as it writes them), when the options keep one.
    std::filesystem::path transcriptFile() const { return options_.workDir / "transcript.jsonl"; }

    // Makes gateway `index` (network answer order) unreachable from the client while it keeps
    // running: a permanent neighbour entry in the client namespace sends its frames to a MAC
    // address no host has, so nothing answers and connects to it time out rather than fail.
    // Needs `onLinkGateways`.
    void cutOffGateway(std::size_t index);

private:
    void build();
    void teardown();
    void startIn(ChildProcess& child, int ns, const std::vector<std::string>& argv, bool capture);

    NetBedOptions options_;
    std::vector<std::string> names_;  // client, gateway side, services
    std::filesystem::path clientResolver_, gatewayResolver_;
    ChildProcess web_, dns_, testbed_;
    std::unique_ptr<DelayLink> delayLink_;

public:
    // The delayed link, when the options asked for one.
    const DelayLink* delayLink() const { return delayLink_.get(); }
};

}  // namespace zelqa::run
