// testbed: run a local controller and gateways for a while, or make a throwaway PKI.
//   testbed pki DIR --server-name NAME
//   testbed --scenario FILE --pki DIR --run-for SECONDS [--controller ADDR:PORT] [--controller-knock PORT]
//           [--gateway ADDR:PORT ...]
//           [--transcript FILE] [--gateway-threads N]
//   SIGUSR1 sends the scenario's pushes marked "on": "signal"; SIGINT and SIGTERM end the run.
#include <malloc.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/JsonParse.h"
#include "testbed/Pki.h"
#include "testbed/Testbed.h"

namespace {

int usage() {
    std::cerr << "usage: testbed pki DIR --server-name NAME\n"
                 "       testbed --scenario FILE --pki DIR --run-for SECONDS [--controller ADDR:PORT]\n"
                 "               [--controller-knock PORT]\n"
                 "               [--gateway ADDR:PORT ...] [--transcript FILE] [--gateway-threads N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zelqa::testbed;
    // Relayed packets are short-lived buffers: keep freed heap for the next ones rather than
    // handing it back to the kernel (and faulting it in again) many times a second.
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "pki") {
            if (args.size() != 4 || args[2] != "--server-name") return usage();
            makePki(args[1], args[3]);
            std::cout << "PKI written to " << args[1] << "\n";
            return 0;
        }
        TestbedOptions o;
        std::optional<std::string> scenarioFile;
        long runFor = -1;
        for (std::size_t i = 0; i < args.size(); ++i) {
            auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
                return args[++i];
            };
            if (args[i] == "--scenario") {
                scenarioFile = value();
            } else if (args[i] == "--pki") {
                o.pkiDir = value();
            } else if (args[i] == "--run-for") {
                const std::string& v = value();
                if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
                    throw std::invalid_argument("--run-for needs whole seconds");
                runFor = std::stol(v);
            } else if (args[i] == "--controller") {
                const std::uint16_t knock = o.controller.knockPort;
                o.controller = parseEndpoint(value());
                o.controller.knockPort = knock;
            } else if (args[i] == "--controller-knock") {
                const std::string& v = value();
                if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
                    std::stoul(v) == 0 || std::stoul(v) > 65535)
                    throw std::invalid_argument("--controller-knock needs a port of 1..65535");
                o.controller.knockPort = static_cast<std::uint16_t>(std::stoul(v));
            } else if (args[i] == "--gateway") {
                o.gateways.push_back(parseEndpoint(value()));
            } else if (args[i] == "--transcript") {
                o.transcriptFile = value();
            } else if (args[i] == "--gateway-threads") {
                const std::string& v = value();
                if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos)
                    throw std::invalid_argument("--gateway-threads needs a count (0: the default)");
                o.gatewayThreads = std::stoul(v);
            } else {
                return usage();
            }
        }
        if (!scenarioFile || o.pkiDir.empty() || runFor < 0) return usage();
        o.keepTranscript = false;  // no one can ask this process for it: only --transcript shows it
        std::error_code readError;
        const std::string scenarioText = zelqa::readWholeFile(*scenarioFile, readError);
        if (readError) throw std::invalid_argument("cannot read the scenario " + *scenarioFile);
        o.scenario = zelqa::parseOutsideJson(scenarioText);
        if (o.scenario.is_discarded())
            throw std::invalid_argument("the scenario " + *scenarioFile + " is not JSON (or nests too deep)");

        sigset_t waitedSignals;
        sigemptyset(&waitedSignals);
        sigaddset(&waitedSignals, SIGINT);
        sigaddset(&waitedSignals, SIGTERM);
        sigaddset(&waitedSignals, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &waitedSignals, nullptr);  // the event-loop threads inherit this

        Testbed bed(std::move(o));
        bed.start();
        nlohmann::json ready{{"controller", bed.controllerEndpoint().address + ":" +
                                                std::to_string(bed.controllerEndpoint().port)},
                             {"controllerKnock", bed.controllerEndpoint().knock()},
                             {"gateways", nlohmann::json::array()}};
        for (const auto& g : bed.gatewayEndpoints())
            ready["gateways"].push_back(g.address + ":" + std::to_string(g.port));
        std::cout << ready.dump() << std::endl;

        // SIGUSR1 sends the scenario's pushes marked "on": "signal"; the run goes on.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(runFor);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
            timespec wait{static_cast<time_t>(whole.count()), static_cast<long>((left - whole).count())};
            siginfo_t info;
            const int received = sigtimedwait(&waitedSignals, &info, &wait);
            if (received == SIGUSR1) {
                bed.sendSignalledPushes();
                continue;
            }
            if (received < 0 && errno == EINTR) continue;
            break;  // SIGINT, SIGTERM or the end of the run
        }
        bed.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "testbed: " << e.what() << "\n";
        return 1;
    }
}
