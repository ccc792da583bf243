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
        if (std::none_of(how.environment.begin(), how.environment.end(), named))
            environment.emplace_back(entry);
    }
    environment.insert(environment.end(), how.environment.begin(), how.environment.end());
    options.environment = std::move(environment);
    return spawnProgram(program, args, options);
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
