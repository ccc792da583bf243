// A child program for the runner and the benchmark (the testbed, stunnel, the runner itself):
// started from an argument vector without a shell, tracked by its pid, stopped with SIGTERM,
// waited for, then killed by that same pid. It also gets SIGTERM when its parent dies, so an
// interrupted run leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelqa::run {

class ChildProcess {
public:
    struct Options {
        bool captureStdout = false;  // readLine() reads it; otherwise it is the parent's
        bool quietStderr = false;    // standard error to /dev/null
    };
    ChildProcess() = default;
    ~ChildProcess();  // stops
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // `program` is an absolute path. Throws std::runtime_error when it cannot be started.
    void start(const std::string& program, const std::vector<std::string>& args, Options options);
    // The same with standard output and standard error both written to `outputFile` (created or
    // emptied, private to the user), for a long-lived program whose output is read later.
    void start(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& outputFile);
    // One line of its standard output without the line break; none at its end or after `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Reads lines into `lines` until one starts with `prefix` (true), the output ends or `wait`
    // passes (false).
    bool readUntil(const std::string& prefix, std::vector<std::string>& lines,
                   std::chrono::milliseconds wait);
    // The same, but true at once when a line already in `lines` starts with `prefix`.
    bool sawOrReadUntil(const std::string& prefix, std::vector<std::string>& lines,
                        std::chrono::milliseconds wait);
    // Whether it has exited (its status is then kept for stop()).
    bool exited();
    // SIGTERM, up to `grace` for it to end, then SIGKILL. Its exit code, 128 + signal when killed,
    // -1 when it was not running. Idempotent.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    pid_t pid() const { return pid_; }

private:
    void launch(const std::string& program, const std::vector<std::string>& args, Options options,
                const std::filesystem::path* outputFile);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

}  // namespace zelqa::run
