// The throwaway organisation network: namespaces, addresses, routes and the programs in them.
#include "bench/NetBed.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/Namespaces.h"
#include "platform/Spawn.h"

namespace zelqa::run {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For spawned programs whose run time must be bounded; with `mergeStderr` false the error text
// stays apart from output that is to be parsed or returned.
SpawnOptions limited(std::chrono::milliseconds limit, bool mergeStderr) {
    SpawnOptions o;
    o.timeout = limit;
    o.mergeStderr = mergeStderr;
    return o;
}

namespace {

void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// `count` bytes of data that compresses badly, written quickly.
void writeBigFile(const fs::path& p, std::uintmax_t count) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    // A fixed seed, so the same `count` gives the same bytes in every run.
    std::mt19937_64 rng(20261213);
    std::vector<std::uint64_t> block(8192);
    for (std::uintmax_t left = count; left > 0;) {
        for (auto& w : block) w = rng();
        // A block is 8192 words of 8 bytes, 65536 in all, and the last write is cut to what is
        // left: 100000 bytes go out as 65536 and then 34464.
        const auto n = std::min<std::uintmax_t>(left, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

std::optional<std::string> NetBed::unavailableReason() {
    if (::geteuid() != 0) return "needs root for network namespaces";
    for (const char* program : {"ip", "dnsmasq", "python3", "curl", "dig", "ss"})
        if (!findProgram(program)) return std::string("needs the program ") + program;
    // Root alone does not prove that namespaces can be made, for example in a container, so one is
    // made and deleted. Its letter p differs from the c, g and s of a bed, which a probe therefore
    // leaves alone.
    const std::string probeName = ownNamespaceName('p');
    const auto probe = spawnProgram(ipProgram(), {"netns", "add", probeName}, limited(10s, true));
    if (probe.status != 0) return "cannot make a network namespace here: " + probe.out;
    spawnProgram(ipProgram(), {"netns", "delete", probeName}, limited(10s, false));
    return std::nullopt;
}

NetBed::NetBed(NetBedOptions options) : options_(std::move(options)) {
    // Set before build(), since teardown() finds the namespaces to remove by these names. Index 0
    // is the client, 1 the gateway side and 2 the services; startIn takes the same indexes.
    names_ = {ownNamespaceName('c'), ownNamespaceName('g'), ownNamespaceName('s')};
    try {
        build();
    } catch (...) {
        // A constructor that throws gets no destructor call, so whatever build() had made is
        // removed here.
        teardown();
        throw;
    }
}

NetBed::~NetBed() {
    teardown();
}

void NetBed::build() {
    // Works from the network up: namespaces, links, addresses, routes, then files, services and
    // the testbed, each needing those before it. The client's c0 faces g0, and the gateway side's
    // g1 faces the services' s0. Any failure throws, and the constructor cleans up.
    removeStaleNamespaces();
    // Link-local addresses without duplicate detection: present at once, so a snapshot of the
    // routes taken before a run matches one taken after it.
    for (const auto& n : names_) addNamespace(n);
    const std::string& c = names_[0];
    const std::string& g = names_[1];
    const std::string& s = names_[2];
    // Both branches leave a link whose ends are c0 and g0, the names used by all later steps.
    if (options_.linkDelay.count() > 0)
        delayLink_ = std::make_unique<DelayLink>(c, "c0", g, "g0", options_.linkDelay);
    else
        ip({"link", "add", "c0", "netns", c, "type", "veth", "peer", "name", "g0", "netns", g});
    ip({"link", "add", "g1", "netns", g, "type", "veth", "peer", "name", "s0", "netns", s});
    // A scenario without gateways still gets one. gatewayEndpoints() counts in the same way, and
    // the two must agree, or the testbed would be told to listen on addresses that g0 lacks.
    const std::size_t gateways =
        std::max<std::size_t>(1, options_.scenario.value("gateways", json::array()).size());
    ip({"-n", g, "addr", "add", std::string(kControllerAddress) + "/24", "dev", "g0"});
    for (std::size_t i = 0; i < gateways; ++i)
        ip({"-n", g, "addr", "add", "10.77.0." + std::to_string(2 + i) + "/24", "dev", "g0"});
    ip({"-n", g, "addr", "add", "10.78.0.1/24", "dev", "g1"});
    ip({"-n", c, "addr", "add", std::string(kClientAddress) + "/24", "dev", "c0"});
    ip({"-n", s, "addr", "add", "10.78.0.2/24", "dev", "s0"});
    // The web and DNS addresses are single hosts on the services' loopback, apart from the address
    // of the link s0.
    ip({"-n", s, "addr", "add", std::string(kWebAddress) + "/32", "dev", "lo"});
    ip({"-n", s, "addr", "add", std::string(kDnsAddress) + "/32", "dev", "lo"});
    // The links come up before the routes below, because the kernel refuses a route through a
    // device that is down.
    for (const auto& [ns, dev] :
         std::vector<std::pair<std::string, std::string>>{{c, "c0"}, {g, "g0"}, {g, "g1"}, {s, "s0"}}) {
        std::vector<std::string> args{"-n", ns, "link", "set", dev};
        // An MTU of 0 leaves the one the link was made with.
        if (options_.linkMtu > 0) args.insert(args.end(), {"mtu", std::to_string(options_.linkMtu)});
        args.push_back("up");
        ip(args);
    }
    // On-link, the client asks for each destination's hardware address on c0 itself; otherwise
    // what lies outside its own subnet is sent to the controller's address.
    if (options_.onLinkGateways)
        ip({"-n", c, "route", "add", "default", "dev", "c0"});
    else
        ip({"-n", c, "route", "add", "default", "via", kControllerAddress});
    ip({"-n", g, "route", "add", "10.20.0.0/16", "via", "10.78.0.2"});
    // The way back for answers to the gateway side, whose address on g1 is the next hop.
    ip({"-n", s, "route", "add", "default", "via", "10.78.0.1"});
    // The gateway side must not route: the services are reachable only through a gateway relay.
    const auto forwarding = runMerged({ipProgram(), "netns", "exec", g, "sysctl", "-qw",
                                       "net.ipv4.conf.all.forwarding=0", "net.ipv6.conf.all.forwarding=0"});
    if (forwarding.status != 0) throw std::runtime_error("cannot turn forwarding off: " + forwarding.out);
    if (options_.gatewayFastOpen) {
        // The value 3 is a bit mask: 1 for the connecting side and 2 for the listening side.
        const auto fastOpen =
            runMerged({ipProgram(), "netns", "exec", g, "sysctl", "-qw", "net.ipv4.tcp_fastopen=3"});
        if (fastOpen.status != 0) throw std::runtime_error("cannot turn Fast Open on: " + fastOpen.out);
    }

    const fs::path& w = options_.workDir;
    // Both resolver files must exist before the first startIn, as every command run in a namespace
    // bind-mounts one of them.
    clientResolver_ = w / "client-resolv.conf";
    gatewayResolver_ = w / "gateway-resolv.conf";
    writeFile(clientResolver_, "# the client's own resolver\nnameserver 10.77.0.53\nsearch lan.invalid\n");
    writeFile(gatewayResolver_, "nameserver " + std::string(kDnsAddress) + "\n");
    fs::create_directories(w / "site");
    writeFile(w / "site" / "index.html", options_.page);
    if (options_.bigFileBytes > 0) writeBigFile(bigFile(), options_.bigFileBytes);

    startIn(web_, 2,
            {findProgram("python3")->string(), "-m", "http.server", std::to_string(kWebPort), "--bind",
             kWebAddress, "--directory", (w / "site").string()},
            true);  // its one line of standard output stays in the pipe, its log is dropped
    // No configuration file, hosts file or upstream server is read, so the answers do not depend
    // on the machine. The wiki's name gets the web address, and other names under the local domain
    // are answered here without being forwarded.
    startIn(dns_, 2,
            {findProgram("dnsmasq")->string(), "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
             "--no-hosts", "--pid-file=", "--bind-interfaces", std::string("--listen-address=") + kDnsAddress,
             std::string("--address=/") + kWikiName + "/" + kWebAddress, "--local=/corp.example.invalid/",
             "--log-facility=" + (w / "dnsmasq.log").string()},
            false);

    // Runs outside the namespaces and must finish before the testbed starts, which is given the
    // same folder.
    const auto made =
        spawnProgram(options_.testbedProgram.string(),
                     {"pki", (w / "pki").string(), "--server-name", kServerName}, limited(60s, true));
    if (made.status != 0) throw std::runtime_error("testbed pki failed: " + made.out);
    writeFile(w / "scenario.json", options_.scenario.dump(2));
    std::vector<std::string> bed{options_.testbedProgram.string(),
                                 "--scenario",
                                 (w / "scenario.json").string(),
                                 "--pki",
                                 (w / "pki").string(),
                                 "--run-for",
                                 "86400",
                                 "--controller",
                                 std::string(kControllerAddress) + ":" + std::to_string(kControllerPort),
                                 "--controller-knock",
                                 std::to_string(kControllerKnockPort)};
    if (options_.transcript) {
        bed.push_back("--transcript");
        bed.push_back(transcriptFile().string());
    }
    // Each endpoint gets a flag of its own, in the order of the indexes that cutOffGateway takes.
    for (const auto& e : gatewayEndpoints()) {
        bed.push_back("--gateway");
        bed.push_back(e);
    }
    startIn(testbed_, 1, bed, true);
    // The testbed's output is captured for this line: its first one must name the controller. None
    // within 30 s, or a different one, counts as a failed start.
    const auto ready = testbed_.readLine(30s);
    if (!ready || ready->find("controller") == std::string::npos)
        throw std::runtime_error("the testbed did not start in its namespace");

    // Asked from the gateway side, as the client has no direct way to the services. The URL holds
    // the wiki's name, so this passes only once the DNS server answers as well; curl's -f makes an
    // HTTP error count as not ready.
    const bool webUp = waitUntil(
        [&] {
            return runMerged(gatewaySideCommand({findProgram("curl")->string(), "-sf", "--max-time", "1",
                                                 "-o", "/dev/null", pageUrl()}))
                       .status == 0;
        },
        20s);
    if (!webUp) throw std::runtime_error("the web server behind the gateways did not come up");
    const bool dnsUp = waitUntil(
        [&] {
            const auto r = runMerged(gatewaySideCommand(
                {findProgram("dig")->string(), "+short", "+time=1", "+tries=1", kWikiName}));
            // dig also exits with 0 when the answer is empty, so the address itself must be in the
            // output.
            return r.status == 0 && r.out.find(kWebAddress) != std::string::npos;
        },
        20s);
    if (!dnsUp) throw std::runtime_error("the DNS server behind the gateways did not come up");
}

void NetBed::teardown() {
    // Programs stop before the link and the namespaces they use go away. This also runs after a
    // build() that failed halfway, so each step has to accept something that was never started.
    // removeNamespace then kills what is left inside, such as a client still running.
    testbed_.stop(5s);
    web_.stop(5s);
    dns_.stop(5s);
    delayLink_.reset();
    for (const auto& n : names_) removeNamespace(n);
}

int NetBed::clientTcpSocket() const {
    return namespaceTcpSocket(names_[0]);
}

int NetBed::servicesListener(int port) const {
    return namespaceListener(names_[2], kWebAddress, port);
}

void NetBed::killTestbed() {
    // The check on the pid matters: kill with 0 would signal this process's own group, and with -1
    // nearly every process on the machine.
    if (testbed_.pid() > 0) ::kill(testbed_.pid(), SIGKILL);
    testbed_.stop(5s);
}

void NetBed::signalTestbed() {
    // Guarded like killTestbed, but the testbed is left to handle the signal and is not stopped.
    if (testbed_.pid() > 0) ::kill(testbed_.pid(), SIGUSR1);
}

void NetBed::cutOffGateway(std::size_t index) {
    const auto endpoints = gatewayEndpoints();
    // Wrong use by the caller, hence a logic_error; the index is that of gatewayEndpoints().
    if (!options_.onLinkGateways || index >= endpoints.size())
        throw std::logic_error("cutOffGateway: no such on-link gateway");
    const std::string address = endpoints[index].substr(0, endpoints[index].find(':'));
    // A locally administered unicast address that nothing on the link uses.
    ip({"-n", names_[0], "neigh", "replace", address, "lladdr", "02:00:5e:10:de:ad", "dev", "c0", "nud",
        "permanent"});
}

std::vector<std::string> NetBed::gatewayEndpoints() const {
    std::vector<std::string> out;
    // At least one, as in build(); gateway i is 10.77.0.(2 + i), all on the same port.
    const std::size_t gateways =
        std::max<std::size_t>(1, options_.scenario.value("gateways", json::array()).size());
    for (std::size_t i = 0; i < gateways; ++i)
        out.push_back("10.77.0." + std::to_string(2 + i) + ":" + std::to_string(kGatewayPort));
    return out;
}

std::string NetBed::pageUrl(const std::string& path) const {
    return "http://" + std::string(kWikiName) + ":" + std::to_string(kWebPort) + path;
}

namespace {
// `ip netns exec NS sh -c ...`: the resolver file bind-mounted, on the client side a private /run
// (the helper keeps its records of changes there), then exec. The other sides keep /run/netns
// visible: the testbed checks there that it runs in a namespace of its own.
std::vector<std::string> inNamespace(const std::string& ns, const fs::path& resolver, bool privateRun,
                                     const std::vector<std::string>& env,
                                     const std::vector<std::string>& argv) {
    // In `sh -c` the first argument after the script is $0, here the resolver file, and the rest
    // are "$@", so paths and arguments need no quoting. `ip netns exec` gives the command its own
    // mount namespace, which keeps these mounts off the host. The && chain means the program does
    // not start if a mount fails.
    std::vector<std::string> out{ipProgram(),
                                 "netns",
                                 "exec",
                                 ns,
                                 "/bin/sh",
                                 "-c",
                                 std::string("mount --bind \"$0\" /etc/resolv.conf && ") +
                                     (privateRun ? "mount -t tmpfs -o mode=0755 tmpfs /run && " : "") +
                                     "exec \"$@\"",
                                 resolver.string(),
                                 findProgram("env")->string()};
    // NAME=VALUE entries must stand before the program for `env` to set them; with none it just
    // runs the program.
    out.insert(out.end(), env.begin(), env.end());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}
}  // namespace

std::vector<std::string> NetBed::clientCommand(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env) const {
    // Only builds the command line; the caller runs it. The mounts are made anew in each run, so
    // two client commands do not share /run.
    return inNamespace(names_[0], clientResolver_, true, env, argv);
}

std::string NetBed::runInClient(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
    const auto all = clientCommand(argv);
    const auto r =
        spawnProgram(all[0], std::vector<std::string>(all.begin() + 1, all.end()), limited(limit, false));
    if (r.status != 0)
        throw std::runtime_error(fs::path(argv.at(0)).filename().string() + " failed: " + r.err + r.error);
    return r.out;
}

std::vector<std::string> NetBed::gatewaySideCommand(const std::vector<std::string>& argv) const {
    return inNamespace(names_[1], gatewayResolver_, false, {}, argv);
}

void NetBed::startIn(ChildProcess& child, int ns, const std::vector<std::string>& argv, bool capture) {
    // Only index 0, the client, gets the client's resolver and a private /run.
    const auto all = inNamespace(names_[static_cast<std::size_t>(ns)],
                                 ns == 0 ? clientResolver_ : gatewayResolver_, ns == 0, {}, argv);
    child.start(all[0], std::vector<std::string>(all.begin() + 1, all.end()), {capture, true});
}

json NetBed::runSettings(const std::string& mode) const {
    json user = json::object();
    const json users = options_.scenario.value("users", json::array());
    // Without a usable first user the object stays empty, and the name and password below become
    // empty strings.
    if (users.is_array() && !users.empty() && users[0].is_object()) user = users[0];
    // The client is pointed at the controller's knock port. Its data folder carries the mode, as
    // in "client-data-socks5", so runs in different modes do not share it.
    json s{{"mode", mode},
           {"controller", std::string(kControllerAddress) + ":" + std::to_string(kControllerKnockPort)},
           {"resources", (options_.workDir / "pki").string()},
           {"library", (options_.workDir / ("client-data-" + mode)).string()},
           {"username", user.value("username", "")},
           {"password", user.value("password", "")},
           {"socks5", "127.0.0.1:1080"},
           {"signinTimeoutSeconds", 60}};
    // Left out when the user has none, so the client can tell no code from an empty one.
    if (user.contains("otp")) s["otp"] = user.value("otp", "");
    return s;
}

void NetBed::startClient(ChildProcess& child, const json& settings) const {
    // Settings without a mode are written to "run-socks5.json"; a second start in the same mode
    // overwrites the file of the first.
    const fs::path file = options_.workDir / ("run-" + settings.value("mode", "socks5") + ".json");
    writeFile(file, settings.dump(2));
    // One configuration folder serves all modes, unlike the data folder.
    fs::create_directories(options_.workDir / "config");
    const auto argv = clientCommand({options_.runnerProgram.string(), file.string()},
                                    {"XDG_CONFIG_HOME=" + (options_.workDir / "config").string()});
    child.start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {true, false});
}

NetBed::ClientState NetBed::clientState() const {
    // Collects what a client could leave changed, so that a snapshot from before a run can be
    // compared with one from after it.
    ClientState st;
    const std::string& c = names_[0];
    // Parsing does not throw here; output that is no JSON gives a value that is not an object and
    // is skipped. The state is kept with the name, so a link that goes down shows as a change.
    for (const auto& l : json::parse(ip({"-n", c, "-j", "link", "show"}), nullptr, false))
        if (l.is_object()) st.links.push_back(l.value("ifname", "") + " " + l.value("operstate", ""));
    // All tables, since routes outside the main one would otherwise go unnoticed.
    for (const char* family : {"-4", "-6"})
        for (const auto& r :
             json::parse(ip({"-n", c, family, "-j", "route", "show", "table", "all"}), nullptr, false))
            st.routes.push_back(r.dump());
    // This file is what the client sees as /etc/resolv.conf through the bind mount, so a write
    // made there shows up here.
    std::ifstream resolver(clientResolver_);
    for (std::string line; std::getline(resolver, line);) st.resolver.push_back(line);
    const auto listening = runMerged(clientCommand({findProgram("ss")->string(), "-Htlnu"}));
    std::istringstream in(listening.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) st.listeners.push_back(line);
    // Listed after ss has ended, so that ss is not among the processes.
    std::istringstream pids(ip({"netns", "pids", c}));
    for (std::string pid; pids >> pid;) {
        // A process that ended meanwhile has no such file and is listed with an empty name. The
        // pid is part of the entry, so a restarted program differs from the one before.
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        st.processes.push_back(pid + " " + name);
    }
    return st;
}

bool NetBed::waitForClientState(const ClientState& wanted, ClientState& now,
                                std::chrono::milliseconds limit) const {
    return waitUntil(
        [&] {
            // Stored in the caller's `now` at every poll, so after a timeout it holds the last
            // state seen, ready for describe().
            now = clientState();
            return now == wanted;
        },
        limit);
}

std::string NetBed::ClientState::describe() const {
    std::string out;
    auto list = [&](const char* title, const std::vector<std::string>& items) {
        // The title is written even when the list is empty, so the text always has all its
        // sections.
        out += std::string(title) + ":\n";
        for (const auto& i : items) out += "  " + i + "\n";
    };
    list("links", links);
    list("routes", routes);
    list("resolver", resolver);
    list("listeners", listeners);
    list("processes", processes);
    return out;
}

}  // namespace zelqa::run
