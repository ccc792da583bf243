// zelqa-testbed-run: zelqa-run against a local testbed, for trying the client and for the tests.
// Starts the testbed (a child process with a throwaway PKI, the scenario's controller and
// gateways), then zelqa-run signed in as the scenario's first user unless the settings name
// another, with the same output; SIGINT, SIGTERM and SIGUSR1 go on to zelqa-run, and the testbed
// stops once zelqa-run has ended.
//   zelqa-testbed-run [SETTINGS.json]     zelqa-run's settings without "controller"; see
//                                         bench/TestbedRun.h for the "testbed" member
// Exit: zelqa-run's, or 2 for bad settings and 1 when the testbed cannot start.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "bench/ChildProcess.h"
#include "bench/TestbedRun.h"
#include "platform/Files.h"
#include "platform/JsonParse.h"
#include "run/ScratchFolder.h"
#include "testbed/Pki.h"
#include "testbed/Testbed.h"

using namespace zelqa;
using namespace zelqa::run;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

fs::path buildFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path().parent_path();
}

TestbedSettings defaults() {
    TestbedSettings t;
    t.program = buildFolder() / "testbed" / "testbed";
    t.scenario = fs::path(ZELQA_SOURCE_DIR) / "testbed" / "scenarios" / "signin-v2.json";
    return t;
}

// The testbed's controller once it listens; its first line names the bound endpoints.
HostPort startTestbed(ChildProcess& child, const TestbedRun& r) {
    const TestbedSettings& t = r.testbed;
    if (!fs::exists(t.program))
        throw std::runtime_error("no testbed program at " + t.program.string() + " (build it first)");
    testbed::makePki(r.pki, t.serverName);
    std::vector<std::string> args{"--scenario", t.scenario.string(), "--pki",     r.pki.string(), "--run-for",
                                  "86400",      "--controller",      t.controller};
    for (const auto& g : t.gateways) {
        args.push_back("--gateway");
        args.push_back(g);
    }
    if (t.transcript) {
        args.push_back("--transcript");
        args.push_back(t.transcript->string());
    }
    child.start(t.program.string(), args, {true, false});
    const auto line = child.readLine(15s);
    const json ready = line ? parseOutsideJson(*line) : json();
    if (!ready.is_object() || !ready.contains("controller") || !ready["controller"].is_string())
        throw std::runtime_error("the testbed did not start");
    std::string gateways;
    for (const auto& g : ready.value("gateways", json::array()))
        if (g.is_string()) gateways += (gateways.empty() ? "" : ", ") + g.get<std::string>();
    const HostPort controller = parseHostPort(ready["controller"].get<std::string>(), false);
    say("testbed up: controller " + controller.text() + ", gateways " +
        (gateways.empty() ? "none" : gateways));
    return controller;
}

// Runs zelqa-run on `settings` until it ends, passing the signals of `passed` (blocked here) on.
int runRunner(const fs::path& settings, const sigset_t& passed) {
    ChildProcess runner;
    runner.start((buildFolder() / "run" / "zelqa-run").string(), {settings.string()}, {false, false});
    const timespec tick{0, 100'000'000};
    while (!runner.exited()) {
        siginfo_t info;
        const int sig = sigtimedwait(&passed, &info, &tick);
        // Not yet reaped, so its pid is still its own.
        if (sig > 0 && !runner.exited()) ::kill(runner.pid(), sig);
    }
    return runner.stop();
}

}  // namespace

int main(int argc, char** argv) {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
        std::cerr << "usage: zelqa-testbed-run [SETTINGS.json]\n";
        return 2;
    }
    // The signals wait for the runner; the children start with them unblocked.
    sigset_t passed;
    sigemptyset(&passed);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&passed, sig);
    sigprocmask(SIG_BLOCK, &passed, nullptr);
    try {
        ScratchFolder scratch("zelqa-testbed-run");
        const bool helperAllowed = testbed::inThrowawayNamespace();
        TestbedRun r;
        try {
            r = argc == 2 ? loadTestbedRun(argv[1], defaults(), scratch.path() / "pki", helperAllowed)
                          : parseTestbedRun(json::object(), fs::current_path(), defaults(),
                                            scratch.path() / "pki", helperAllowed);
        } catch (const SettingsError& e) {
            std::cerr << "zelqa-testbed-run: settings " << e.what() << "\n";
            return 2;
        }
        say("starting the testbed (scenario " + r.testbed.scenario.filename().string() + ") …");
        ChildProcess bed;
        const HostPort controller = startTestbed(bed, r);
        // The runner's settings hold the password: private to the user, gone with the folder.
        const fs::path settings = scratch.path() / "run.json";
        if (const auto ec = writeFileAtomically(settings, r.withController(controller).dump()))
            throw std::runtime_error("cannot write " + settings.string() + ": " + ec.message());
        const int rc = runRunner(settings, passed);
        if (const int bedRc = bed.stop(); bedRc != 0)
            say("the testbed ended with status " + std::to_string(bedRc));
        return rc;
    } catch (const std::exception& e) {
        std::cerr << "zelqa-testbed-run: " << e.what() << "\n";
        return 1;
    }
}
