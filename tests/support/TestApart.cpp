#include "tests/support/TestApart.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <thread>

namespace zelqa::test {

SpawnResult runTestApart(const std::string& test, const ApartRun& how) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args(how.through.begin(), how.through.end());
    args.push_back(self);
    args.push_back("--gtest_also_run_disabled_tests");
    args.push_back("--gtest_filter=" + test);
    const std::string program = args.front();
    args.erase(args.begin());
    SpawnOptions options;
    options.mergeStderr = true;
    options.timeout = how.limit;
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto named = [&](const std::string& given) {
            const auto name = given.substr(0, given.find('=') + 1);
            return entry.starts_with(name);
        };
        // GoogleTest's own settings (a shard of the run that started us, a filter, brief output)
        // would choose or hide the one test the child is to run.
        if (entry.starts_with("GTEST_")) continue;
        if (std::none_of(how.environment.begin(), how.environment.end(), named))
            environment.emplace_back(entry);
    }
    environment.insert(environment.end(), how.environment.begin(), how.environment.end());
    options.environment = std::move(environment);
    SpawnResult r = spawnProgram(program, args, options);
    if (r.timedOut) return r;
    // A child that ran no test (a name that is not this program's) ends with status 0 too: only
    // its own lines say that the one test ran, and passed.
    const bool ran = r.out.find("[ RUN      ] " + test + "\n") != std::string::npos;
    const bool passed = r.out.find("[       OK ] " + test + " (") != std::string::npos &&
                        r.out.find("[  PASSED  ] 1 test.") != std::string::npos;
    if (!ran || (r.status == 0 && !passed)) {
        r.error +=
            (r.error.empty() ? "" : "; ") +
            std::string(ran ? "the test run apart did not pass: " : "the test run apart did not run: ") +
            test;
        r.status = 1;
    }
    return r;
}

std::optional<int> reapChild(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);  // our own child, not yet reaped: the pid is still its own
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

}  // namespace zelqa::test
