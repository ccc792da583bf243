// Child processes for the runner and the benchmark.
#include "bench/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. The child gets the parent's environment unchanged
// through it.
extern char** environ;

namespace zelqa::run {

// Can block for the default grace period of five seconds when the child ignores SIGTERM.
ChildProcess::~ChildProcess() {
    stop();
}

void ChildProcess::start(const std::string& program, const std::vector<std::string>& args, Options options) {
    launch(program, args, options, nullptr);
}

void ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& outputFile) {
    launch(program, args, Options{}, &outputFile);
}

void ChildProcess::launch(const std::string& program, const std::vector<std::string>& args, Options options,
                          const std::filesystem::path* outputFile) {
    // The pid is kept until stop(), so a child that ended by itself must still be stopped before
    // another start.
    if (pid_ > 0) throw std::runtime_error("child already started");
    // The argument vector points into these strings, so they must not change or move before exec.
    // It is built before the fork because allocating memory is not allowed in the child.
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // Descriptors opened here close themselves at exec; the copies dup2() makes on 1 and 2 do not
    // carry that flag and stay open.
    if (options.captureStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int devNull = options.quietStderr ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const int file =
        outputFile ? ::open(outputFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    if (outputFile && file < 0) throw std::runtime_error("cannot write " + outputFile->string());
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the parent has other threads.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal would come. A changed
        // parent pid shows this, and the child leaves at once.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask survives exec. If the calling thread had SIGTERM blocked, the program
        // would inherit that and stop() would have to wait out its grace period.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (pipeFds[1] >= 0) ::dup2(pipeFds[1], 1);
        if (devNull >= 0) ::dup2(devNull, 2);
        if (file >= 0) {
            ::dup2(file, 1);
            ::dup2(file, 2);
        }
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    pid_ = pid;
    status_.reset();
    buffer_.clear();
    if (devNull >= 0) ::close(devNull);
    if (file >= 0) ::close(file);
    // The parent must give up its write end, or the pipe would never report its end after the
    // child exits.
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    out_ = pipeFds[0];
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    // One fixed deadline for the whole call, so output arriving in small pieces cannot stretch the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered text is served first: after "a\nb\nc" arrives, two calls return "a" and "b"
        // without polling, and "c" waits for its line break or the end of the output.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        // At the end of the output, or on a read error, an unfinished last line is returned once;
        // later calls return none.
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            if (buffer_.empty()) return std::nullopt;
            std::string rest;
            rest.swap(buffer_);
            return rest;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool ChildProcess::readUntil(const std::string& prefix, std::vector<std::string>& lines,
                             std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto line = readLine(left);
        if (!line) return false;
        lines.push_back(*line);
        // Searching at position 0 only tests the start: "READY" matches "READY 5" but not "NOT
        // READY". The matching line is in `lines` too.
        if (line->rfind(prefix, 0) == 0) return true;
    }
}

bool ChildProcess::sawOrReadUntil(const std::string& prefix, std::vector<std::string>& lines,
                                  std::chrono::milliseconds wait) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return readUntil(prefix, lines, wait);
}

bool ChildProcess::exited() {
    if (pid_ <= 0) return true;
    if (status_) return true;
    int status = 0;
    // A successful waitpid() reaps the child, and its status cannot be fetched twice, so it is
    // kept. Exit code 3 stays 3; death by SIGTERM, signal 15, becomes 143.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    return false;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (!exited()) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!exited() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Checked once more, so that SIGKILL goes only to a child not yet reaped. The wait after
        // it has no time limit.
        if (!exited()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = 128 + SIGKILL;
        }
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    // Makes a second stop() return -1 and allows a new start().
    pid_ = -1;
    return status_.value_or(-1);
}

}  // namespace zelqa::run
