// A program a test runs in the background (a DNS server, ...), tracked and stopped by its own pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zelqa::testsupport {

class ChildProcess {
public:
    // Starts argv[0] (a path, or a name searched on PATH) with standard input, output and error on
    // /dev/null. running() is false when it could not be started.
    explicit ChildProcess(const std::vector<std::string>& argv);
    // stop().
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False once the process has ended (or never started).
    bool running();
    // SIGTERM, a wait of at most `grace`, then SIGKILL of that same pid; reaps it. Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
};

// `name` found as an executable file on PATH or in /usr/sbin and /sbin (daemons live
// there and a test's PATH may lack them); empty when none is.
std::string findProgram(const std::string& name);

}  // namespace zelqa::testsupport
