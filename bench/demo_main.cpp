// zelqa-demo: Zelqa's main job, shown step by step. Builds a throwaway organisation network (a
// controller, two gateways, and a web server and a DNS server reachable only behind them, each in
// network namespaces of this run), signs in from the client's namespace with zelqa-run through the
// version-2 path, fetches the wiki page by name through the tunnel (tunnat) and then through the
// SOCKS5 server, signs out after each, and removes everything it made.
//   zelqa-demo          (as root; scripts/demo builds it and runs it)
// Exit: 0 every step done, 1 a step failed (the message says which).
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "bench/ChildProcess.h"
#include "bench/NetBed.h"
#include "bench/ScratchFolder.h"
#include "platform/Spawn.h"

using namespace zelqa;
using namespace zelqa::run;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void step(const std::string& text) {
    std::cout << "\n== " << text << std::endl;
}

void show(const std::string& text) {
    std::string::size_type at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        std::cout << "  " << text.substr(at, nl == std::string::npos ? std::string::npos : nl - at) << "\n";
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    std::cout << std::flush;
}

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

fs::path ownFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// zelqa-run's lines, shown as they come, until one starts with `prefix`.
void follow(ChildProcess& client, const std::string& prefix, std::chrono::seconds wait) {
    std::vector<std::string> lines;
    const bool found = client.readUntil(prefix, lines, wait);
    for (const auto& l : lines) show("zelqa-run: " + l);
    if (!found) throw Failed("zelqa-run did not get to \"" + prefix + "\"");
}

std::string run(const NetBed& bed, const std::vector<std::string>& argv) {
    const auto all = bed.clientCommand(argv);
    const auto r =
        spawnProgram(all[0], std::vector<std::string>(all.begin() + 1, all.end()), limited(60s, false));
    if (r.status != 0) throw Failed(fs::path(argv[0]).filename().string() + " failed: " + r.err + r.error);
    return r.out;
}

void signOut(ChildProcess& client, const NetBed& bed, const NetBed::ClientState& before) {
    step("signing out");
    ::kill(client.pid(), SIGTERM);
    follow(client, "stopped", 30s);
    if (const int rc = client.stop(30s); rc != 0)
        throw Failed("zelqa-run ended with status " + std::to_string(rc));
    NetBed::ClientState now;
    if (!bed.waitForClientState(before, now, 15s))
        throw Failed("the client namespace was left changed:\n" + now.describe());
    show(
        "the client namespace is as it was: no tunnel interface, route, resolver change, listener or "
        "process");
}

int demo() {
    if (auto why = NetBed::unavailableReason()) throw Failed("cannot build the demo network: " + *why);
    const fs::path build = ownFolder().parent_path();
    ScratchFolder scratch("zelqa-demo");
    const fs::path& work = scratch.path();

    step("building the organisation network in throwaway namespaces");
    std::ifstream in(fs::path(ZELQA_SOURCE_DIR) / "testbed" / "scenarios" / "e2e.json");
    NetBedOptions o;
    o.testbedProgram = build / "testbed" / "testbed";
    o.runnerProgram = build / "bench" / "zelqa-run";
    o.scenario = json::parse(in);
    o.workDir = work;
    NetBed bed(o);
    show("controller " + std::string(NetBed::kControllerAddress) + ":" +
         std::to_string(NetBed::kControllerPort));
    for (const auto& g : bed.gatewayEndpoints()) show("gateway " + g);
    show("web server " + std::string(NetBed::kWebAddress) + ":" + std::to_string(NetBed::kWebPort) +
         " and DNS server " + NetBed::kDnsAddress + ", reachable only behind the gateways");
    show("the client's namespace: " + bed.clientNamespace());
    const auto before = bed.clientState();

    {
        step("signing in, capture mode tunnat (the UTun helper and its TUN interface)");
        ChildProcess client;
        bed.startClient(client, bed.runSettings("tunnat"));
        follow(client, "tunnel up", 120s);
        step("the tunnel as the system sees it");
        show(run(bed, {findProgram("ip")->string(), "-brief", "address", "show"}));
        show(run(bed, {findProgram("ip")->string(), "route", "show"}));
        step(std::string("resolving ") + NetBed::kWikiName + " through the tunnel's DNS server");
        show(run(bed, {findProgram("dig")->string(), "+short", "+time=2", "+tries=3", NetBed::kWikiName}));
        step("fetching " + bed.pageUrl() + " through the tunnel");
        show(run(bed, {findProgram("curl")->string(), "--silent", "--show-error", "--max-time", "30",
                       bed.pageUrl()}));
        signOut(client, bed, before);
    }
    {
        step("signing in, capture mode socks5");
        ChildProcess client;
        bed.startClient(client, bed.runSettings("socks5"));
        follow(client, "running;", 120s);
        step("fetching " + bed.pageUrl() + " through the SOCKS5 server (the gateway resolves the name)");
        show(run(bed, {findProgram("curl")->string(), "--silent", "--show-error", "--max-time", "30",
                       "--socks5-hostname", "127.0.0.1:1080", bed.pageUrl()}));
        signOut(client, bed, before);
    }
    step("stopping the testbed and removing the namespaces");
    return 0;
}

}  // namespace

int main() {
    try {
        const int rc = demo();
        std::cout << "\nzelqa-demo: done" << std::endl;
        return rc;
    } catch (const std::exception& e) {
        std::cerr << "\nzelqa-demo: " << e.what() << std::endl;
        return 1;
    }
}
